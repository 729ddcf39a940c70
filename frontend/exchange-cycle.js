/* Exchange cycle: where the owner's latest turn is between sending and the answer. */
(function (root) {
  'use strict';

  var STEPS = ['sent', 'routed', 'answered'];
  function stepIndex(status) { return STEPS.indexOf(status); }

  var api = { STEPS: STEPS, stepIndex: stepIndex };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviExchangeCycle = api;

  var host = document.getElementById('thread-panel');
  if (!host) return;
  var box = document.createElement('div');
  box.className = 'exchange-cycle';
  var labels = { sent: 'Sent', routed: 'Routed', answered: 'Answered' };
  var marks = STEPS.map(function (s) {
    var span = document.createElement('span');
    span.className = 'exchange-step';
    span.textContent = labels[s];
    box.appendChild(span);
    return span;
  });
  host.appendChild(box);
  // The newest turn's steps, as its routing record shows them.
  root.addEventListener('norvi-turn', function (e) {
    var steps = e.detail && e.detail.steps;
    var i = stepIndex(e.detail && e.detail.status);
    marks.forEach(function (m, j) { m.classList.toggle('is-done', steps ? steps[STEPS[j]] === true : j <= i); });
  });
})(typeof window !== 'undefined' ? window : this);
