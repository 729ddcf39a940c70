/* Velko life: greets the owner by name in the Life panel. */
(function (root) {
  'use strict';

  function greetingFor(name) {
    var n = typeof name === 'string' ? name.trim() : '';
    return n ? 'Hello, ' + n : 'Hello';
  }

  var api = { greetingFor: greetingFor };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.VelkoLife = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-life', 'life') : null;
  if (!host) return;
  var p = document.createElement('p');
  p.className = 'velkolife-greeting';
  p.textContent = greetingFor('');
  host.appendChild(p);
  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { p.textContent = 'Native bridge unavailable.'; return; }
  adapter.invoke('norvi_owner_display_name', {}).then(function (r) {
    var name = typeof r === 'string' ? r : r && r.name;
    p.textContent = greetingFor(name);
  }, function (e) { p.textContent = adapter.errorText(e); });
})(typeof window !== 'undefined' ? window : this);
