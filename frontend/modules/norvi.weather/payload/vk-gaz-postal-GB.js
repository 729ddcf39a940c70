/* Weather module gazetteer: postal areas of the United Kingdom. */
(function (root) {
  'use strict';
  var ROWS = [
    ['SW1', 'London Westminster', 51.5, -0.13],
    ['EC1', 'London City', 51.52, -0.1],
    ['M1', 'Manchester', 53.48, -2.24],
    ['EH1', 'Edinburgh', 55.95, -3.19],
    ['CF1', 'Cardiff', 51.48, -3.18],
    ['BT1', 'Belfast', 54.6, -5.93]
  ];
  var gaz = typeof module === 'object' && module.exports ? null : root.VkGaz;
  if (gaz) gaz.register('GB', ROWS);
  else if (typeof module === 'object' && module.exports) module.exports = ROWS;
})(typeof window !== 'undefined' ? window : this);
