/* Weather module gazetteer: postal areas of Australia. */
(function (root) {
  'use strict';
  var ROWS = [
    ['20', 'Sydney', -33.87, 151.21],
    ['30', 'Melbourne', -37.81, 144.96],
    ['40', 'Brisbane', -27.47, 153.03],
    ['50', 'Adelaide', -34.93, 138.6],
    ['60', 'Perth', -31.95, 115.86],
    ['70', 'Hobart', -42.88, 147.33]
  ];
  var gaz = typeof module === 'object' && module.exports ? null : root.VkGaz;
  if (gaz) gaz.register('AU', ROWS);
  else if (typeof module === 'object' && module.exports) module.exports = ROWS;
})(typeof window !== 'undefined' ? window : this);
