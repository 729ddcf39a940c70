/* Earlier weather card (one line, no forecast). The weather module ships its own interface files;
   this version is kept with the front end and loaded by no page. */
(function (root) {
  'use strict';

  function line(w) {
    if (!w || typeof w.temp_c !== 'number') return 'Weather unavailable';
    return Math.round(w.temp_c) + '\u00B0C ' + String(w.summary || '');
  }

  var api = { line: line };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.VkWeatherClassic = api;

  var el = document.querySelector('.vk-weather-classic');
  var w = root.__WEVRA__;
  if (!el) return;
  if (!w || !w.core || typeof w.core.invoke !== 'function') { el.textContent = 'Native bridge unavailable.'; return; }
  w.core.invoke('norvi_weather', { request: { action: 'current' } }).then(function (r) { el.textContent = line(r); }, function () { el.textContent = line(null); });
})(typeof window !== 'undefined' ? window : this);
