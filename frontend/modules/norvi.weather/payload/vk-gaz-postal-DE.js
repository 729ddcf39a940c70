/* Weather module gazetteer: postal areas of Germany. */
(function (root) {
  'use strict';
  var ROWS = [
    ['10', 'Berlin', 52.52, 13.4],
    ['20', 'Hamburg', 53.55, 9.99],
    ['50', 'Köln', 50.94, 6.96],
    ['60', 'Frankfurt am Main', 50.11, 8.68],
    ['80', 'München', 48.14, 11.58]
  ];
  var gaz = typeof module === 'object' && module.exports ? null : root.VkGaz;
  if (gaz) gaz.register('DE', ROWS);
  else if (typeof module === 'object' && module.exports) module.exports = ROWS;
})(typeof window !== 'undefined' ? window : this);
