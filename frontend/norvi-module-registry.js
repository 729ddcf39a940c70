/* Module host of the page: adds each ready module's interface files to the page. */
(function (root) {
  'use strict';

  var SAFE_ID = /^[a-z0-9]+(\.[a-z0-9-]+)+$/;
  var SAFE_FILE = /^[A-Za-z0-9_-]+(\/[A-Za-z0-9_.-]+)*\.(js|css)$/;

  // Page paths of a module's interface files; a module counts only when hash-verified and running.
  function payloadPaths(mod) {
    if (!mod || !SAFE_ID.test(String(mod.id)) || mod.verified !== true || mod.state !== 'running') return [];
    var files = Array.isArray(mod.interface) ? mod.interface : [];
    return files.filter(function (f) { return typeof f === 'string' && SAFE_FILE.test(f) && f.indexOf('..') < 0; })
      .map(function (f) { return 'modules/' + mod.id + '/' + f; });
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
