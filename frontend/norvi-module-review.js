/* Module review: notices when a built-in module waits for the owner's review. */
(function (root) {
  'use strict';

  var QUIET_MS = 2000;

  // Whether a change event starts a refresh: never while one runs or within 2,000 ms after the last one ended.
  function shouldRefresh(running, lastEnded, now) {
    if (running) return false;
    return lastEnded == null || now - lastEnded >= QUIET_MS;
  }
  // Something waits for review when the preview of additions names any.
  function waiting(coreReply) {
    var core = coreReply && coreReply.ok === true ? coreReply.core : null;
    return !!(core && Array.isArray(core.additions) && core.additions.length > 0);
  }

  var api = { QUIET_MS: QUIET_MS, shouldRefresh: shouldRefresh, waiting: waiting };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviModuleReview = api;

  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) return;
  var running = false;
  var lastEnded = null;

  function preview() {
    return adapter.invoke('norvi_core_request', { request: { action: 'preview_additions' } });
  }
  function refresh() {
    if (!shouldRefresh(running, lastEnded, Date.now())) return;
    running = true;
    // The onboarding state is read first; the preview runs whether or not that read succeeds.
    adapter.invoke('norvi_onboarding', { request: { op: 'get' } }).then(preview, preview).then(function (r) {
      var core = r && r.ok === true ? r.core : null;
      if (waiting(r)) document.documentElement.setAttribute('data-norvi-review-waiting', '1');
      else document.documentElement.removeAttribute('data-norvi-review-waiting');
      if (core) {
        root.dispatchEvent(new CustomEvent('norvi-module-review', {
          detail: { additions: core.additions || [], permission_changes: core.permission_changes || [] }
        }));
      }
    }, function () { /* the core setup surface shows errors */ }).then(function () {
      running = false;
      lastEnded = Date.now();
    });
  }
  api.refresh = refresh;
  adapter.listen('norvi-modules-changed', refresh).then(null, function () { /* no events without the bridge */ });
  refresh();
})(typeof window !== 'undefined' ? window : this);
