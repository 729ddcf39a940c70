/* Module list: the built-in modules with their state, refreshed when the registry changes. */
(function (root) {
  'use strict';

  function stateLabel(m) {
    var s = m && m.state;
    if (s === 'running') return 'Running';
    if (s === 'stopped') return 'Stopped';
    if (s === 'installed') return 'Installed';
    return 'Not installed';
  }

  var api = { stateLabel: stateLabel };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviModuleBrackenfold = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-modules', 'norvi') : null;
  if (!host) return;
  var list = document.createElement('ul');
  list.className = 'brackenfold-list';
  host.appendChild(list);
  function say(t) { list.textContent = ''; var li = document.createElement('li'); li.className = 'surface-note'; li.textContent = t; list.appendChild(li); }
  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return; }
  function refresh() {
    adapter.invoke('norvi_modules_list', {}).then(function (r) {
      var mods = r && Array.isArray(r.modules) ? r.modules : [];
      if (!mods.length) { say('No modules.'); return; }
      list.textContent = '';
      mods.forEach(function (m) {
        var li = document.createElement('li');
        li.className = 'brackenfold-item';
        var n = document.createElement('span');
        n.textContent = String(m.name || m.id);
        var s = document.createElement('span');
        s.className = 'brackenfold-state';
        s.textContent = stateLabel(m);
        li.appendChild(n);
        li.appendChild(s);
        list.appendChild(li);
      });
    }, function (e) { say(adapter.errorText(e)); });
  }
  adapter.listen('norvi-modules-changed', refresh).then(null, function () { /* no events */ });
  refresh();
})(typeof window !== 'undefined' ? window : this);
