/* Runtime signal: one status line about the answer in progress. */
(function (root) {
  'use strict';

  function signalText(kind, a, b) {
    if (kind === 'slow') return 'The answer took ' + a + ' seconds.';
    if (kind === 'search') return 'Searching for a better answer (' + a + ' of ' + b + ')';
    if (kind === 'thinking') return 'Norvi is thinking';
    return '';
  }

  var api = { signalText: signalText };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviRuntimeSignal = api;

  var line = document.getElementById('runtime-signal');
  api.show = function (kind, a, b) { if (line) line.textContent = signalText(kind, a, b); };
  api.clear = function () { if (line) line.textContent = ''; };
})(typeof window !== 'undefined' ? window : this);
