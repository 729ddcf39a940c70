/* Weather module gazetteer: postal areas of Canada. */
(function (root) {
  'use strict';
  var ROWS = [
    ['M5V', 'Toronto', 43.64, -79.39],
    ['H2X', 'Montreal', 45.51, -73.57],
    ['V6B', 'Vancouver', 49.28, -123.11],
    ['T2P', 'Calgary', 51.05, -114.07],
    ['K1P', 'Ottawa', 45.42, -75.7]
  ];
  var gaz = typeof module === 'object' && module.exports ? null : root.VkGaz;
  if (gaz) gaz.register('CA', ROWS);
  else if (typeof module === 'object' && module.exports) module.exports = ROWS;
})(typeof window !== 'undefined' ? window : this);
