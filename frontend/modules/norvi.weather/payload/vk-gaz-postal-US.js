/* Weather module gazetteer: postal areas of the United States. */
(function (root) {
  'use strict';
  var ROWS = [
    ['100', 'New York', 40.71, -74.01],
    ['021', 'Boston', 42.36, -71.06],
    ['606', 'Chicago', 41.88, -87.63],
    ['941', 'San Francisco', 37.77, -122.42],
    ['900', 'Los Angeles', 34.05, -118.24],
    ['981', 'Seattle', 47.61, -122.33],
    ['787', 'Austin', 30.27, -97.74]
  ];
  var gaz = typeof module === 'object' && module.exports ? null : root.VkGaz;
  if (gaz) gaz.register('US', ROWS);
  else if (typeof module === 'object' && module.exports) module.exports = ROWS;
})(typeof window !== 'undefined' ? window : this);
