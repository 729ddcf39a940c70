/* Calendar: the month of today in the Today panel, named in the page's language, with today marked. */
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
  // The month's name with its year in a language ("October 2026", "octubre de 2026").
  function monthTitle(date, tag) {
    try { return new Intl.DateTimeFormat(tag, { month: 'long', year: 'numeric' }).format(date); } catch (e) {
      return date.getFullYear() + '-' + (date.getMonth() < 9 ? '0' : '') + (date.getMonth() + 1);
    }
  }
  // The seven weekday names, Monday first: the short form for the column head, the long one for screen readers.
  function weekdays(tag) {
    var out = [];
    for (var i = 0; i < 7; i++) {
      var day = new Date(Date.UTC(2024, 0, 1 + i, 12)); // 1 January 2024 was a Monday
      try {
        out.push([new Intl.DateTimeFormat(tag, { weekday: 'narrow', timeZone: 'UTC' }).format(day),
          new Intl.DateTimeFormat(tag, { weekday: 'long', timeZone: 'UTC' }).format(day)]);
      } catch (e) { out.push([['M', 'T', 'W', 'T', 'F', 'S', 'S'][i], '']); }
    }
    return out;
  }

  // A day of the month in a language's own digits, the digits its month title is written in ("٢٠" in Arabic).
  function dayNumber(day, tag) {
    try {
      var digits = new Intl.DateTimeFormat(tag).resolvedOptions().numberingSystem;
      return new Intl.NumberFormat(tag, { numberingSystem: digits, useGrouping: false }).format(day);
    } catch (e) {
      return String(day);
    }
  }

  var api = { monthGrid: monthGrid, monthTitle: monthTitle, weekdays: weekdays, dayNumber: dayNumber };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviCalendar = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-calendar', 'today') : null;
  if (!host) return;
  var table = null;

  function tag() {
    var i18n = root.NorviI18n;
    var code = i18n ? i18n.language() : 'en';
    var langs = i18n ? i18n.languages() : [];
    for (var i = 0; i < langs.length; i++) if (langs[i].code === code) return langs[i].tag;
    return 'en';
  }
  function render() {
    var now = new Date();
    var t = tag();
    var next = document.createElement('table');
    next.className = 'norvi-calendar';
    // Dates are named by the browser in the page's language; the language layer leaves them alone.
    next.setAttribute('data-i18n-skip', '');
    var caption = document.createElement('caption');
    caption.className = 'norvi-calendar-month';
    caption.textContent = monthTitle(now, t);
    next.appendChild(caption);
    var head = document.createElement('tr');
    weekdays(t).forEach(function (d) {
      var th = document.createElement('th');
      th.scope = 'col';
      th.textContent = d[0];
      if (d[1]) th.title = d[1];
      head.appendChild(th);
    });
    next.appendChild(head);
    monthGrid(now.getFullYear(), now.getMonth()).forEach(function (week) {
      var tr = document.createElement('tr');
      week.forEach(function (d) {
        var td = document.createElement('td');
        td.textContent = d ? dayNumber(d, t) : '';
        if (d) td.setAttribute('data-day', String(d));
        if (d === now.getDate()) { td.className = 'is-today'; td.setAttribute('aria-current', 'date'); }
        tr.appendChild(td);
      });
      next.appendChild(tr);
    });
    if (table) host.replaceChild(next, table); else host.appendChild(next);
    table = next;
  }
  render();
  root.addEventListener('norvi-language', render);
  // The month turns over while the page stays open.
  setInterval(function () {
    var today = table && table.querySelector('.is-today');
    if (!today || Number(today.getAttribute('data-day')) !== new Date().getDate()) render();
  }, 60000);
})(typeof window !== 'undefined' ? window : this);
