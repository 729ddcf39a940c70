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

  // ---- Until the weather module runs ----
  // The header's Weather opens this card on the workspace's Home, in view. While the weather module's card is not
  // there, the card says why: the weather module's state as the module list shows it, with what holds it, and the
  // module's step (Start) in focus when it has one. A refused step is said here too. The weather module's own card
  // takes the slot's place once it runs.
  var WEATHER = 'norvi.weather';
  var kit = root.NorviPageKit;
  var why = document.createElement('div');
  why.className = 'norvi-weather-why';
  why.setAttribute('data-problem-scope', '');
  var state = document.createElement('div');
  why.appendChild(state);
  slot.appendChild(why);
  // The refusal of the module list ("list") or of the module's step ("step"), below its state; null takes the
  // shown one away.
  function showRefusal(err, kind) {
    var old = why.querySelector('.norvi-weather-refusal');
    if (old) old.parentNode.removeChild(old);
    if (err == null) return null;
    var mods = root.NorviModuleBrackenfold;
    var line = kit.el('p', 'norvi-weather-refusal');
    line.setAttribute('role', 'alert');
    line.setAttribute('data-refused', kind);
    kit.markProblem(line, typeof err === 'string' && mods ? mods.refusalText(err) : root.NorviAdapter.problemOf(err));
    why.appendChild(line);
    return line;
  }
  // A step the owner took was refused: the refusal comes where the owner looks.
  function stepRefused(err) {
    var line = showRefusal(err, 'step');
    if (line) kit.bringIntoView(line);
  }
  function explain() {
    var mods = root.NorviModuleBrackenfold;
    if (!mods || typeof mods.list !== 'function' || !why.isConnected) return Promise.resolve();
    return mods.list().then(function (r) {
      state.textContent = '';
      var rows = r && Array.isArray(r.modules) ? r.modules : [];
      var row = rows.filter(function (m) { return m && m.module_id === WEATHER; })[0];
      if (!row) { showRefusal(r && typeof r.error === 'string' ? r.error : 'MODULE_UNKNOWN', 'list'); return; }
      var listRefused = why.querySelector('.norvi-weather-refusal[data-refused="list"]');
      if (listRefused) listRefused.parentNode.removeChild(listRefused);
      if (typeof row.hold_reason === 'string') state.appendChild(kit.el('p', 'surface-note norvi-weather-hold', mods.refusalText(row.hold_reason).text));
      var list = kit.el('ul', 'brackenfold-list');
      list.appendChild(mods.item(row, stepRefused, explain));
      state.appendChild(list);
    }, function (e) {
      state.textContent = '';
      showRefusal(e, 'list');
    });
  }
  // Shows the card: the weather module's forecast once it runs, else why it does not, on the workspace's Home.
  api.open = function () {
    var tab = document.getElementById('context-home');
    if (tab) tab.click();
    var card = root.VkWeather;
    var mounted = !!(card && typeof card.mounted === 'function' && card.mounted());
    if (mounted && typeof card.openForecast === 'function') card.openForecast();
    return (mounted ? Promise.resolve() : explain()).then(function () {
      // Core setup may come first (the tab opened it): the card then waits where it is.
      var model = root.NorviUiModel;
      if (!slot.getClientRects().length || (model && model.state().view !== 'view-realm')) return;
      var step = slot.querySelector('.brackenfold-action:not([disabled])');
      kit.bringIntoView(slot, step || undefined);
    });
  };
})(typeof window !== 'undefined' ? window : this);
