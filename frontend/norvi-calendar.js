/* Calendar: a month grid in the Today panel with today marked. */
(function (root) {
  'use strict';

  // Weeks of a month as arrays of seven day numbers (0 for days outside the month), weeks starting Monday.
  function monthGrid(year, month) {
    var first = new Date(Date.UTC(year, month, 1)).getUTCDay();
    var offset = (first + 6) % 7;
    var days = new Date(Date.UTC(year, month + 1, 0)).getUTCDate();
    var weeks = [];
    var week = [];
    for (var i = 0; i < offset; i++) week.push(0);
    for (var d = 1; d <= days; d++) {
      week.push(d);
      if (week.length === 7) { weeks.push(week); week = []; }
    }
    if (week.length) { while (week.length < 7) week.push(0); weeks.push(week); }
    return weeks;
  }

  var api = { monthGrid: monthGrid };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviCalendar = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-calendar', 'today') : null;
  if (!host) return;
  var now = new Date();
  var table = document.createElement('table');
  table.className = 'norvi-calendar';
  table.setAttribute('data-i18n-skip', '');
  var head = document.createElement('tr');
  ['M', 'T', 'W', 'T', 'F', 'S', 'S'].forEach(function (d) { var th = document.createElement('th'); th.textContent = d; head.appendChild(th); });
  table.appendChild(head);
  monthGrid(now.getFullYear(), now.getMonth()).forEach(function (week) {
    var tr = document.createElement('tr');
    week.forEach(function (d) {
      var td = document.createElement('td');
      td.textContent = d ? String(d) : '';
      if (d === now.getDate()) td.className = 'is-today';
      tr.appendChild(td);
    });
    table.appendChild(tr);
  });
  host.appendChild(table);
})(typeof window !== 'undefined' ? window : this);
