/* Today's activity: what happened today in the Today panel. */
(function (root) {
  'use strict';

  // updated_at of a thread head is Unix seconds.
  function sameDay(seconds, now) {
    if (typeof seconds !== 'number') return false;
    var d = new Date(seconds * 1000);
    return !isNaN(d) && d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  }
  // Committed messages of the threads that changed today.
  function countToday(heads, now) {
    return (Array.isArray(heads) ? heads : []).filter(function (t) { return t && sameDay(t.updated_at, now); })
      .reduce(function (n, t) { return n + (typeof t.message_count === 'number' ? t.message_count : 0); }, 0);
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
    var n = countToday(e.detail && e.detail.thread_heads, new Date());
    p.textContent = n ? 'Messages in conversations that changed today: ' + n : 'Nothing has happened yet today.';
  });
})(typeof window !== 'undefined' ? window : this);
