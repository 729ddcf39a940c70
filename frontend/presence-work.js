/* Presence work: what Norvi is working on, under the presence line. */
(function (root) {
  'use strict';

  function workLine(count) { return count > 0 ? 'Working on ' + count + ' things' : 'Idle'; }

  var api = { workLine: workLine };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviPresenceWork = api;

  var host = document.getElementById('norvi-presence');
  if (!host) return;
  var p = document.createElement('p');
  p.className = 'presence-work';
  p.textContent = workLine(0);
  host.appendChild(p);
  root.addEventListener('norvi-workspace', function (e) {
    var work = e.detail && Array.isArray(e.detail.work) ? e.detail.work.length : 0;
    p.textContent = workLine(work);
  });
})(typeof window !== 'undefined' ? window : this);
