/* Consciousness mark: a small breathing dot that says whether Norvi is listening. */
(function (root) {
  'use strict';

  function stateLabel(connected) { return connected ? 'Norvi is listening' : 'Norvi is resting'; }

  var api = { stateLabel: stateLabel };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviConsciousness = api;

  var host = document.getElementById('norvi-presence');
  if (!host) return;
  var row = document.createElement('div');
  row.className = 'consciousness';
  var dot = document.createElement('span');
  dot.className = 'consciousness-dot';
  dot.setAttribute('aria-hidden', 'true');
  var label = document.createElement('span');
  label.className = 'consciousness-label';
  label.textContent = stateLabel(false);
  row.appendChild(dot);
  row.appendChild(label);
  host.appendChild(row);
  root.addEventListener('norvi-app-state', function (e) {
    var on = !!(e.detail && e.detail.conn === 'Connected');
    row.setAttribute('data-awake', on ? 'true' : 'false');
    label.textContent = stateLabel(on);
  });
})(typeof window !== 'undefined' ? window : this);
