/* Module host of the page: adds each ready module's interface files to the page. */
(function (root) {
  'use strict';

  var SAFE_ID = /^[a-z0-9]+(\.[a-z0-9-]+)+$/;
  var SAFE_FILE = /^[A-Za-z0-9_-]+(\/[A-Za-z0-9_.-]+)*\.(js|css)$/;

  // Page paths of a module's interface files (its row's entrypoints.ui); a module counts only when the
  // back end reports it hash-verified and running. Ids and file names that could leave the module's own
  // folder are refused.
  function payloadPaths(row) {
    if (!row || typeof row.module_id !== 'string' || !SAFE_ID.test(row.module_id)) return [];
    if (row.hash_verified !== true || row.health !== 'RUNNING') return [];
    var ui = row.entrypoints && Array.isArray(row.entrypoints.ui) ? row.entrypoints.ui : [];
    return ui.filter(function (f) { return typeof f === 'string' && SAFE_FILE.test(f) && f.indexOf('..') < 0; })
      .map(function (f) { return 'modules/' + row.module_id + '/' + f; });
  }

  var api = { payloadPaths: payloadPaths };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviModuleRegistry = api;

  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) return;
  var added = {};

  function add(path) {
    if (added[path]) return;
    added[path] = true;
    var el;
    if (/\.css$/.test(path)) {
      el = document.createElement('link');
      el.rel = 'stylesheet';
      el.href = path;
      document.head.appendChild(el);
    } else {
      el = document.createElement('script');
      el.src = path;
      el.async = false;
      document.body.appendChild(el);
    }
  }
  function refresh() {
    adapter.invoke('norvi_modules_list', {}).then(function (r) {
      var mods = r && Array.isArray(r.modules) ? r.modules : [];
      mods.forEach(function (m) { payloadPaths(m).forEach(add); });
    }, function () { /* the module list shows the error */ });
  }
  api.transition = function (moduleId, state) {
    return adapter.invoke('norvi_module_transition', { moduleId: String(moduleId), state: String(state) }).then(function (r) { refresh(); return r; });
  };
  if (!adapter.preview) adapter.listen('norvi-modules-changed', refresh).then(null, function () { /* no events */ });
  refresh();
})(typeof window !== 'undefined' ? window : this);
