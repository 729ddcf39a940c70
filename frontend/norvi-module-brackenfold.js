/* Module list: the built-in modules with their state, refreshed when the registry changes. */
(function (root) {
  'use strict';

  // What the owner sees for a row of the module list.
  function stateLabel(row) {
    if (!row) return 'Not installed';
    if (row.state === 'HOLD' || row.health === 'HOLD' || row.manifest_status === 'HOLD') return 'On hold';
    if (row.health === 'RECOVERY_REQUIRED') return 'Needs a restart';
    if (row.health === 'RUNNING') return 'Running';
    if (row.health === 'STOPPED' || row.state === 'DISCONNECTED') return 'Stopped';
    if (row.state === 'AVAILABLE') return 'Not installed';
    return 'Installed';
  }
  function moduleName(row) {
    return row && row.manifest && typeof row.manifest.name === 'string' ? row.manifest.name : String(row && row.module_id || '');
  }

  var api = { stateLabel: stateLabel, moduleName: moduleName };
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
        n.textContent = moduleName(m);
        n.setAttribute('data-i18n-skip', '');
        var s = document.createElement('span');
        s.className = 'brackenfold-state';
        s.textContent = stateLabel(m);
        li.appendChild(n);
        li.appendChild(s);
        list.appendChild(li);
      });
    }, function (e) { say(''); adapter.showProblem(list.firstChild, e); });
  }
  adapter.listen('norvi-modules-changed', refresh).then(null, function () { /* no events */ });
  refresh();
})(typeof window !== 'undefined' ? window : this);
