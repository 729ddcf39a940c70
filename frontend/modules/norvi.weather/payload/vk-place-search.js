/* Weather module place search: finds a place by postal code ("US 10001") or by the start of its name. */
(function (root) {
  'use strict';

  function search(gaz, query) {
    var q = String(query || '').trim();
    var m = /^([A-Za-z]{2})\s+(.+)$/.exec(q);
    if (m && gaz.countries().indexOf(m[1].toUpperCase()) >= 0) {
      var hit = gaz.byPostal(m[1].toUpperCase(), m[2]);
      if (hit) return [hit];
    }
    return gaz.byName(q);
  }

  var api = { search: search };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VkPlaceSearch = api;
})(typeof window !== 'undefined' ? window : this);
