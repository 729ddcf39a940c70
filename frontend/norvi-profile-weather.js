/* Profile weather: the place whose weather the owner follows, and the slot for the weather card. */
(function (root) {
  'use strict';

  var STORE_KEY = 'norvi.weather.place.v1';
  function parsePlace(raw) {
    try {
      var v = JSON.parse(raw);
      return v && typeof v.name === 'string' && typeof v.lat === 'number' && typeof v.lon === 'number' ? v : null;
    } catch (e) { return null; }
  }

  var api = { STORE_KEY: STORE_KEY, parsePlace: parsePlace };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }

  var place = null;
  try { place = parsePlace(root.localStorage.getItem(STORE_KEY)); } catch (e) { place = null; }
  api.place = function () { return place; };
  api.setPlace = function (p) {
    place = p;
    try { root.localStorage.setItem(STORE_KEY, JSON.stringify(p)); } catch (e) { /* ignore */ }
    try { root.dispatchEvent(new CustomEvent('norvi-weather-place', { detail: p })); } catch (e) { /* ignore */ }
  };
  root.NorviProfileWeather = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-weather', 'home') : null;
  if (!host) return;
  var slot = document.createElement('div');
  slot.id = 'norvi-weather-card';
  slot.className = 'norvi-weather-card';
  var p = document.createElement('p');
  p.className = 'surface-note';
  p.textContent = place ? 'Weather for:' : 'Weather appears here once the weather module runs.';
  if (place) {
    p.appendChild(document.createTextNode(' '));
    p.appendChild(root.NorviPageKit.outside('span', null, place.name));
  }
  slot.appendChild(p);
  host.appendChild(slot);
})(typeof window !== 'undefined' ? window : this);
