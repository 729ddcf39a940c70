/* Weather module gazetteer: postal-code tables per country, registered by the postal files. */
(function (root) {
  'use strict';

  var tables = {};

  function normalizePostal(country, code) {
    var c = String(code || '').toUpperCase().replace(/\s+/g, '');
    if (country === 'GB' || country === 'CA') return c.slice(0, 3);
    if (country === 'US') return c.slice(0, 3);
    return c.slice(0, 2);
  }
  function register(country, rows) {
    tables[country] = rows.map(function (r) { return { prefix: r[0], name: r[1], lat: r[2], lon: r[3], country: country }; });
  }
  function byPostal(country, code) {
    var rows = tables[country] || [];
    var key = normalizePostal(country, code);
    for (var i = 0; i < rows.length; i++) if (rows[i].prefix === key) return rows[i];
    return null;
  }
  function byName(query) {
    var q = String(query || '').trim().toLowerCase();
    if (!q) return [];
    var out = [];
    Object.keys(tables).forEach(function (c) {
      tables[c].forEach(function (r) { if (r.name.toLowerCase().indexOf(q) === 0) out.push(r); });
    });
    return out.slice(0, 10);
  }
  function countries() { return Object.keys(tables).sort(); }

  var api = { register: register, byPostal: byPostal, byName: byName, countries: countries, normalizePostal: normalizePostal };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.VkGaz = api;
})(typeof window !== 'undefined' ? window : this);
