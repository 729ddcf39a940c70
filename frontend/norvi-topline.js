/* Header topline: six world clocks, local time glance and the weather pill. */
(function (root) {
  'use strict';

  var CLOCKS = [
    { label: 'CA', zone: 'America/Los_Angeles' },
    { label: 'NY', zone: 'America/New_York' },
    { label: 'LON', zone: 'Europe/London' },
    { label: 'DE', zone: 'Europe/Berlin' },
    { label: 'DXB', zone: 'Asia/Dubai' },
    { label: 'PNQ', zone: 'Asia/Kolkata' }
  ];
  var REFRESH_MS = 15000;

  // Hour and two-digit minute in a zone, in the convention of the language tag (English: "4:05am", spaces removed,
  // lower case; Spanish and Chinese on a 24-hour clock; Arabic and Hindi with their own digits and day-part words);
  // "--" when the zone cannot be formatted. The clocks tick for as long as the window is open, so each zone's
  // formatter is the page's kept one rather than a new one at every tick.
  function clockFormat(lang, zone) {
    var options = { hour: 'numeric', minute: '2-digit', timeZone: zone };
    var i18n = root.NorviI18n;
    return i18n && i18n.dateTimeFormat ? i18n.dateTimeFormat(lang, options) : new Intl.DateTimeFormat(lang, options);
  }
  function formatClock(date, zone, tag) {
    try {
      var lang = tag || 'en-US';
      var text = clockFormat(lang, zone).format(date);
      return /^en\b/.test(lang) ? text.replace(/\s+/g, '').toLowerCase() : text;
    } catch (e) {
      return '--';
    }
  }
  function pageTag() {
    var i18n = root.NorviI18n;
    if (!i18n) return 'en-US';
    var code = i18n.language();
    var l = i18n.languages().filter(function (x) { return x.code === code; })[0];
    return l && l.code !== 'en' ? l.tag : 'en-US';
  }

  var api = { CLOCKS: CLOCKS, REFRESH_MS: REFRESH_MS, formatClock: formatClock };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviTopline = api;

  var world = document.getElementById('vk-world');
  var glance = document.getElementById('vk-glance-clock');
  if (glance) glance.setAttribute('data-i18n-skip', '');
  var cells = [];
  if (world) {
    CLOCKS.forEach(function (c) {
      var cell = document.createElement('span');
      cell.className = 'vk-world-clock';
      cell.setAttribute('data-zone', c.zone);
      cell.setAttribute('data-i18n-skip', '');
      var label = document.createElement('span');
      label.className = 'vk-world-label';
      label.textContent = c.label;
      var time = document.createElement('span');
      time.className = 'vk-world-time';
      cell.appendChild(label);
      cell.appendChild(time);
      world.appendChild(cell);
      cells.push({ zone: c.zone, time: time });
    });
  }
  function tick() {
    var now = new Date();
    var tag = pageTag();
    cells.forEach(function (c) { c.time.textContent = formatClock(now, c.zone, tag); });
    if (glance) glance.textContent = formatClock(now, undefined, tag);
  }
  tick();
  setInterval(tick, REFRESH_MS);
  root.addEventListener('norvi-language', tick);

  // The weather pill opens the weather card, in view: the forecast once the weather module runs, else why it does
  // not and the module's step.
  var pill = document.getElementById('vk-glance-wx');
  if (pill) {
    pill.addEventListener('click', function () {
      var weather = root.NorviProfileWeather;
      if (weather && typeof weather.open === 'function') weather.open();
    });
  }
})(typeof window !== 'undefined' ? window : this);
