/* Velko life: greets the owner by name in the Life panel. */
(function (root) {
  'use strict';

  // The greeting and the owner's name (or null: none, or one that draws nothing).
  function greetingFor(name) {
    var kit = typeof module === 'object' && module.exports ? require('./norvi-page-kit.js') : root.NorviPageKit;
    var n = typeof name === 'string' ? name.trim() : '';
    return ['Hello', n && !kit.drawsNothing(n) ? n : null];
  }

  var api = { greetingFor: greetingFor };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.VelkoLife = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-life', 'life') : null;
  if (!host) return;
  var p = document.createElement('p');
  p.className = 'velkolife-greeting';
  function greet(name) {
    var g = greetingFor(name);
    p.textContent = '';
    p.appendChild(document.createTextNode(g[0]));
    if (g[1]) {
      p.appendChild(document.createTextNode(', '));
      p.appendChild(root.NorviPageKit.outside('span', null, g[1]));
    }
  }
  greet('');
  host.appendChild(p);
  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { p.textContent = 'Native bridge unavailable.'; return; }
  adapter.invoke('norvi_owner_display_name', {}).then(function (r) {
    greet(r && typeof r.display_name === 'string' ? r.display_name : '');
  }, function (e) {
    // Without the owner's name the greeting stays; a feature this build lacks is no error to show here.
    if (adapter.problemOf(e).unbuilt) return;
    var why = document.createElement('p');
    why.className = 'surface-note';
    adapter.showProblem(why, e);
    host.appendChild(why);
  });
})(typeof window !== 'undefined' ? window : this);
