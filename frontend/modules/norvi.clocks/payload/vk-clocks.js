/* Country times module: the owner's chosen countries with their local time, in the left pane. */
(function (root) {
  'use strict';

  var STORE_KEY = 'norvi.clocks.countries.v1';

  // The time in a zone in the page's language (its digits and 12- or 24-hour clock); 24-hour without one. The
  // rows tick while the window is open, so the formatter is the page's kept one, not a new one at every tick.
  function timeIn(date, zone, tag) {
    try {
      var options = { hour: '2-digit', minute: '2-digit', timeZone: zone };
      var i18n = root.NorviI18n;
      var format = i18n && i18n.dateTimeFormat ? i18n.dateTimeFormat(tag || 'en-GB', options)
        : new Intl.DateTimeFormat(tag || 'en-GB', options);
      return format.format(date);
    } catch (e) { return '--'; }
  }
  function pageTag() {
    var i18n = root.NorviI18n;
    if (!i18n) return null;
    var code = i18n.language();
    var l = i18n.languages().filter(function (x) { return x.code === code; })[0];
    return l ? l.tag : null;
  }
  function chosen(raw, data) {
    var codes;
    try { codes = JSON.parse(raw); } catch (e) { codes = null; }
    if (!Array.isArray(codes)) codes = data.DEFAULT;
    return data.COUNTRIES.filter(function (c) { return codes.indexOf(c.code) >= 0; });
  }

  var api = { timeIn: timeIn, chosen: chosen };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.VkClocks = api;

  var host = document.getElementById('norvi-profile-clocks');
  var data = root.VkClocksData;
  if (!host || !data) return;
  var raw = null;
  try { raw = root.localStorage.getItem(STORE_KEY); } catch (e) { raw = null; }
  var list = document.createElement('ul');
  list.className = 'vk-clocks';
  host.textContent = '';
  host.appendChild(list);
  var rows = chosen(raw, data).map(function (c) {
    var li = document.createElement('li');
    var name = document.createElement('span');
    name.className = 'vk-clocks-name';
    name.textContent = c.name;
    var time = document.createElement('span');
    time.className = 'vk-clocks-time';
    time.setAttribute('data-i18n-skip', '');
    li.appendChild(name);
    li.appendChild(time);
    list.appendChild(li);
    return { zone: c.zone, time: time };
  });
  function tick() { var now = new Date(); var tag = pageTag(); rows.forEach(function (r) { r.time.textContent = timeIn(now, r.zone, tag); }); }
  tick();
  setInterval(tick, 15000);
  root.addEventListener('norvi-language', tick);
})(typeof window !== 'undefined' ? window : this);
