/* Recovery warning: turns a hub or migration alarm in the app state into the alarm view. */
(function (root) {
  'use strict';

  function alarmText(state) {
    if (!state || typeof state !== 'object') return null;
    if (typeof state.alarm === 'string' && state.alarm) return state.alarm;
    if (state.migration && state.migration.recovery_required) return 'Moving your data from the Free edition needs your attention.';
    return null;
  }

  var api = { alarmText: alarmText };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviRecoveryWarning = api;

  root.addEventListener('norvi-app-state', function (e) {
    var text = alarmText(e.detail);
    if (!text) return;
    var p = document.getElementById('alarm-text');
    if (p) p.textContent = text;
    if (root.NorviUiModel) root.NorviUiModel.showView('view-alarm');
  });
})(typeof window !== 'undefined' ? window : this);
