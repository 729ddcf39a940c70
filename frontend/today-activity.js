/* Today's activity: what happened today in the Today panel. */
(function (root) {
  'use strict';

  function sameDay(iso, now) {
    var d = new Date(iso);
    return !isNaN(d) && d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  }
  function countToday(threads, now) {
    return (Array.isArray(threads) ? threads : []).filter(function (t) { return sameDay(t.updated_at, now); }).length;
  }

  var api = { countToday: countToday };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviTodayActivity = api;

  var panel = document.getElementById('panel-today');
  if (!panel) return;
  var box = document.createElement('section');
  box.className = 'board today-activity';
  var h = document.createElement('h3');
  h.className = 'board-title';
  h.textContent = 'Today';
  var p = document.createElement('p');
  p.className = 'today-line';
  p.textContent = 'Nothing has happened yet today.';
  box.appendChild(h);
  box.appendChild(p);
  panel.appendChild(box);
  root.addEventListener('norvi-workspace', function (e) {
    var n = countToday(e.detail && e.detail.threads, new Date());
    p.textContent = n ? 'Conversations today: ' + n : 'Nothing has happened yet today.';
  });
})(typeof window !== 'undefined' ? window : this);
