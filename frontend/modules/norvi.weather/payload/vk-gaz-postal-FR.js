/* Weather module gazetteer: postal areas of France. */
(function (root) {
  'use strict';
  var ROWS = [
    ['75', 'Paris', 48.86, 2.35],
    ['69', 'Lyon', 45.76, 4.84],
    ['13', 'Marseille', 43.3, 5.37],
    ['31', 'Toulouse', 43.6, 1.44],
    ['33', 'Bordeaux', 44.84, -0.58]
  ];
  var gaz = typeof module === 'object' && module.exports ? null : root.VkGaz;
  if (gaz) gaz.register('FR', ROWS);
  else if (typeof module === 'object' && module.exports) module.exports = ROWS;
})(typeof window !== 'undefined' ? window : this);
