/* Presence: where Norvi is present in the home right now. */
(function (root) {
  'use strict';

  function presenceLine(presence) {
    if (presence && typeof presence.room === 'string' && presence.room) return 'Playing in ' + presence.room;
    return 'Not playing anywhere';
  }

  var api = { presenceLine: presenceLine };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviPresence = api;

  var host = document.getElementById('norvi-presence');
  if (!host) return;
  var h = document.createElement('h2');
  h.className = 'rail-title';
  h.textContent = 'Presence';
  host.insertBefore(h, host.firstChild);
  var line = document.createElement('p');
  line.className = 'presence-line';
  line.textContent = presenceLine(null);
  host.appendChild(line);
  root.addEventListener('norvi-workspace', function (e) { line.textContent = presenceLine(e.detail && e.detail.presence); });
})(typeof window !== 'undefined' ? window : this);
