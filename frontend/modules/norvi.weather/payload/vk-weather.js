/* Weather module card: the owner's place, the current weather and forecast from the weather module's service, the
   weather switch and the place picker, through the weather command. Every text the service sends is shown as text
   only; the card's own lines are the page's wording. */
(function (root) {
  'use strict';

  var REFRESH_MS = 600000;
  var UNITS = { celsius: '\u00B0C', fahrenheit: '\u00B0F' };
  // The page's wording of the conditions the service names by kind.
  var KINDS = {
    clear: 'Clear', partly_cloudy: 'Partly cloudy', cloudy: 'Cloudy', fog: 'Fog', drizzle: 'Drizzle',
    freezing_rain: 'Freezing rain', rain: 'Rain', snow: 'Snow', showers: 'Showers', snow_showers: 'Snow showers',
    thunderstorm: 'Thunderstorm'
  };
  var STATUS = {
    off: 'Weather is off.',
    loading: 'Getting the weather\u2026',
    unavailable: 'Weather is unavailable right now.',
    last_known: 'Showing the last weather Norvi received.'
  };
  var LAST_ERRORS = {
    request: 'The weather provider could not be reached.',
    response: 'The weather provider sent an answer Norvi could not read.',
    place: 'The weather provider answered for another place.',
    host: 'The weather provider could not be verified.',
    storage: 'Weather could not read or save its files.'
  };
  // Refusal codes of the weather command, as the owner reads them.
  var REFUSALS = {
    CORE_SETUP_INCOMPLETE: 'Finish core setup to use weather.',
    // A core setup state that cannot be read holds weather; what ends it is added below (NorviPageKit).
    CORE_STATE_CUSTODY: 'The setup folder on this computer is not private to you, so Norvi will not use it.',
    CORE_STATE_CORRUPT: 'The saved setup state cannot be read.',
    CORE_BUNDLED_REVIEW_CHANGED: 'The weather module changed since you reviewed it. Review it in core setup.',
    MODULE_NETWORK_INACTIVE: 'Turn weather on to update it.',
    JOURNAL_BUSY: 'The module registry is busy. Try again in a moment.',
    MODULE_SERVICE_TIMEOUT: 'The weather module did not answer in time.',
    MODULE_SERVICE_CRASHED: 'The weather module stopped. Norvi will start it again.',
    MODULE_RECOVERY_REQUIRED: 'The weather module needs a restart. Start it from the module list.'
  };
  var CODE = /^[A-Z][A-Z0-9_]*$/;

  function request(action, extra) {
    var r = { action: action };
    if (extra) Object.keys(extra).forEach(function (k) { r[k] = extra[k]; });
    return { request: r };
  }
  // The "set" request for a chosen place; the label is trimmed as the owner typed or picked it.
  function setRequest(place, units) {
    var label = place && typeof place.name === 'string' ? place.name.trim() : '';
    return request('set', { label: label || null, latitude: place.lat, longitude: place.lon, units: units, consent: true });
  }
  function isNumber(v) { return typeof v === 'number' && isFinite(v); }
  function degrees(v) { return isNumber(v) ? Math.round(v) + '\u00B0' : ''; }
  function pillText(reply) {
    var s = reply && reply.snapshot;
    return s && isNumber(s.temp) ? degrees(s.temp) : 'Weather';
  }
  function conditionText(cond) {
    if (!cond || typeof cond !== 'object') return '';
    if (Object.prototype.hasOwnProperty.call(KINDS, cond.kind)) return KINDS[cond.kind];
    return typeof cond.label === 'string' ? cond.label : '';
  }
  // A text the card shows for a refusal: {text, code}. A code gets a sentence (the code stays for support); any
  // other text, the module host's or the service's own, is shown as it is.
  function refusalText(value) {
    var t = typeof value === 'string' ? value : String(value == null ? '' : value);
    if (!CODE.test(t)) return { text: t, code: null };
    var r = { text: Object.prototype.hasOwnProperty.call(REFUSALS, t) ? REFUSALS[t] : 'Weather could not be updated.', code: t };
    // Core setup's state refused for a file in its folder rather than for the folder, once that is told.
    if (t === 'CORE_STATE_CUSTODY') r.fileText = STATE_FILE;
    return r;
  }
  var STATE_FILE = 'A file Norvi keeps its setup in is not as Norvi keeps it, so Norvi will not use it.';
  function lastErrorText(word) {
    if (typeof word !== 'string' || !word) return null;
    if (Object.prototype.hasOwnProperty.call(LAST_ERRORS, word)) return { text: LAST_ERRORS[word], code: word };
    if (/^status:/.test(word)) return { text: 'The weather provider answered with an error.', code: word };
    return { text: 'Weather could not be updated.', code: word };
  }
  // Times and days in the page's language (Intl, through the page's language layer when it is there).
  function when(date, options) {
    if (root.NorviI18n && root.NorviI18n.dateTime) return root.NorviI18n.dateTime(date, options);
    try { return new Intl.DateTimeFormat('en-GB', options).format(date); } catch (e) { return ''; }
  }
  function clock(seconds) {
    return when(new Date(seconds * 1000), { hour: 'numeric', minute: '2-digit' });
  }
  // The provider's wall-clock texts of the place ("2026-05-01T09:00", "2026-05-01"), shown as they read there.
  function placeHour(text) {
    var m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(String(text || ''));
    return m ? when(new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5])), { hour: 'numeric', minute: '2-digit', timeZone: 'UTC' }) : '';
  }
  function placeDay(text) {
    var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(text || ''));
    return m ? when(new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], 12)), { weekday: 'short', day: 'numeric', month: 'short', timeZone: 'UTC' }) : '';
  }
  // The status line of a reply, the module host's own replies first, then the service's status words: {text, at}
  // where `at` is a time of day shown beside the text.
  function statusText(reply) {
    var none = { text: '', at: null };
    if (!reply || typeof reply !== 'object') return none;
    // A hold named by its code is told as a refusal (`holdOf`), never as setup still to finish.
    if (reply.core_setup_required === true) return { text: reply.hold_reason ? '' : 'Finish core setup to use weather.', at: null };
    if (reply.profile_retained === true) return { text: 'Weather is off. Your place is kept.', at: null };
    if (reply.unavailable === true && reply.module_running === false) {
      return { text: 'Start the weather module from the module list.', at: null };
    }
    if (reply.status === 'waiting') {
      return isNumber(reply.next_attempt_at) ? { text: 'Weather will try again at', at: clock(reply.next_attempt_at) }
        : { text: STATUS.unavailable, at: null };
    }
    if (Object.prototype.hasOwnProperty.call(STATUS, reply.status)) return { text: STATUS[reply.status], at: null };
    if (reply.snapshot && isNumber(reply.snapshot.fetched_at)) return { text: 'Updated at', at: clock(reply.snapshot.fetched_at) };
    return none;
  }

  // What holds weather while core setup cannot say whether it is complete: {text, code}, or null.
  function holdOf(reply) {
    return reply && reply.core_setup_required === true && typeof reply.hold_reason === 'string' && reply.hold_reason
      ? refusalText(reply.hold_reason) : null;
  }

  var api = {
    REFRESH_MS: REFRESH_MS, request: request, setRequest: setRequest, pillText: pillText, conditionText: conditionText,
    refusalText: refusalText, lastErrorText: lastErrorText, statusText: statusText, holdOf: holdOf
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }

  var host = document.getElementById('norvi-weather-card');
  var pill = document.getElementById('vk-glance-wx');
  var adapter = root.NorviAdapter;
  var card = null;
  var forecast = null;
  api.mounted = function () { return !!card; };
  api.openForecast = function () {
    if (!forecast) return;
    forecast.hidden = false;
    var ctx = document.getElementById('context-home');
    if (ctx) ctx.click();
  };
  root.VkWeather = api;
  if (!host) return;

  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text != null) n.textContent = text;
    return n;
  }
  // A service-given text: shown as text, and never taken for one of the page's own lines.
  function serviceText(tag, cls, text) {
    var n = el(tag, cls, text);
    n.setAttribute('data-i18n-skip', '');
    return n;
  }

  card = el('div', 'vk-weather');
  var head = el('div', 'vk-weather-head');
  var switchLabel = el('label', 'vk-weather-switch');
  var toggle = el('input');
  toggle.type = 'checkbox';
  switchLabel.appendChild(toggle);
  switchLabel.appendChild(el('span', null, 'Weather on'));
  head.appendChild(switchLabel);
  var placeLine = serviceText('p', 'vk-weather-place');
  var now = el('p', 'vk-weather-now');
  var temp = el('span', 'vk-weather-temp');
  var cond = el('span', 'vk-weather-cond');
  var range = el('span', 'vk-weather-range');
  now.appendChild(temp);
  now.appendChild(cond);
  now.appendChild(range);
  var status = el('p', 'vk-weather-status');
  var problem = el('p', 'vk-weather-problem');
  problem.hidden = true;
  var hours = el('ol', 'vk-weather-hours');
  forecast = el('ol', 'vk-weather-forecast');
  forecast.hidden = true;

  var form = el('div', 'vk-weather-form');
  var search = el('input', 'vk-weather-search');
  search.type = 'search';
  search.placeholder = 'Place or postal code';
  search.setAttribute('aria-label', 'Place or postal code');
  var results = el('ul', 'vk-weather-results');
  var chosen = serviceText('p', 'vk-weather-chosen');
  var units = el('select', 'vk-weather-units');
  units.setAttribute('aria-label', 'Temperature units');
  [['celsius', 'Celsius'], ['fahrenheit', 'Fahrenheit']].forEach(function (u) {
    var o = el('option', null, u[1]);
    o.value = u[0];
    units.appendChild(o);
  });
  var consentLabel = el('label', 'vk-weather-consent');
  var consent = el('input');
  consent.type = 'checkbox';
  consentLabel.appendChild(consent);
  consentLabel.appendChild(el('span', null, 'Send the approximate location to the weather provider. Only the latitude and longitude rounded to two decimals, the temperature units and an automatic time zone choice are sent, at most once an hour.'));
  var save = el('button', 'vk-weather-save', 'Save place');
  save.type = 'button';
  form.appendChild(search);
  form.appendChild(results);
  form.appendChild(chosen);
  form.appendChild(units);
  form.appendChild(consentLabel);
  form.appendChild(save);
  var forget = el('button', 'vk-weather-forget', 'Forget this place');
  forget.type = 'button';

  [head, placeLine, now, status, problem, hours, forecast, form, forget].forEach(function (n) { card.appendChild(n); });
  host.textContent = '';
  host.appendChild(card);

  var last = null;
  var pending = null;
  var busy = false;
  // A refusal carries the page's mark, so a new attempt on the card takes it away (the page kit's rule).
  card.setAttribute('data-problem-scope', '');
  function showProblem(p) {
    if (root.NorviPageKit) root.NorviPageKit.clearMark(problem);
    problem.textContent = '';
    problem.removeAttribute('data-code');
    problem.removeAttribute('data-problem');
    problem.hidden = !p;
    if (!p) return;
    problem.textContent = p.text;
    problem.setAttribute('data-problem', 'error');
    if (p.code) problem.setAttribute('data-code', p.code);
    // Followed, what the refusal tells is asked again: the weather's state as it is now.
    if (p.code && root.NorviPageKit) {
      root.NorviPageKit.showCoreStateHelp(problem, p.code, null, function () { ask(request('state')); }, p.fileText);
    }
  }

  function render(reply) {
    last = reply;
    var r = reply && typeof reply === 'object' ? reply : {};
    var enabled = r.enabled === true;
    var snap = r.snapshot && typeof r.snapshot === 'object' ? r.snapshot : null;
    var unit = r.place && UNITS[r.place.units] ? UNITS[r.place.units] : '';
    card.setAttribute('data-weather-status', typeof r.status === 'string' ? r.status : (r.unavailable ? 'unavailable' : ''));
    toggle.checked = enabled;
    placeLine.textContent = '';
    if (r.place && typeof r.place === 'object') {
      var label = typeof r.place.label === 'string' && r.place.label ? r.place.label
        : (isNumber(r.place.latitude) && isNumber(r.place.longitude) ? r.place.latitude.toFixed(2) + ', ' + r.place.longitude.toFixed(2) : '');
      placeLine.textContent = label;
    }
    temp.textContent = snap && isNumber(snap.temp) ? Math.round(snap.temp) + unit : '';
    cond.textContent = snap ? conditionText(snap.cond) : '';
    range.textContent = snap && isNumber(snap.high) && isNumber(snap.low) ? degrees(snap.high) + ' / ' + degrees(snap.low) : '';
    now.hidden = !snap;
    var line = statusText(r);
    status.textContent = '';
    status.appendChild(el('span', null, line.text));
    if (line.at) status.appendChild(serviceText('span', 'vk-weather-at', ' ' + line.at));
    showProblem(holdOf(r) || lastErrorText(r.last_error));
    hours.textContent = '';
    forecast.textContent = '';
    if (snap) {
      (Array.isArray(snap.hours) ? snap.hours : []).slice(0, 12).forEach(function (h) {
        if (!h || typeof h !== 'object') return;
        var li = el('li');
        li.appendChild(serviceText('span', 'vk-weather-hour', placeHour(h.time)));
        li.appendChild(el('span', 'vk-weather-hour-temp', degrees(h.temp)));
        hours.appendChild(li);
      });
      (Array.isArray(snap.days) ? snap.days : []).forEach(function (d) {
        if (!d || typeof d !== 'object') return;
        var li = el('li');
        li.appendChild(serviceText('span', 'vk-weather-day', placeDay(d.date)));
        li.appendChild(el('span', 'vk-weather-day-cond', conditionText(d.cond)));
        li.appendChild(el('span', 'vk-weather-day-range', degrees(d.high) + ' / ' + degrees(d.low)));
        forecast.appendChild(li);
      });
    }
    form.hidden = enabled && !!r.place;
    forget.hidden = !r.place;
    if (pill) pill.textContent = pillText(r);
  }

  function ask(req) {
    if (!adapter || !adapter.available()) {
      status.textContent = 'Native bridge unavailable.';
      return Promise.resolve(null);
    }
    busy = true;
    return adapter.invoke('norvi_weather', req).then(function (reply) {
      busy = false;
      render(reply);
      return reply;
    }, function (e) {
      busy = false;
      showProblem(refusalText(e));
      return null;
    });
  }
  function refresh() { return ask(request('refresh')); }
  // Times and days follow the page's language.
  root.addEventListener('norvi-language', function () { if (last) render(last); });

  toggle.addEventListener('change', function () {
    if (toggle.checked) {
      // Turning weather on needs a place and the owner's consent: the form asks for both.
      form.hidden = false;
      toggle.checked = !!(last && last.enabled === true);
      search.focus();
      return;
    }
    ask(request('off'));
  });
  forget.addEventListener('click', function () { ask(request('forget')); });
  // A line the form answers with comes into view, the focus on the control that mends it; it goes once the owner
  // mends what it is about (`holds` no longer true).
  function formAnswer(p, control, holds) {
    showProblem(p);
    if (!root.NorviPageKit) return;
    root.NorviPageKit.lineAbout(problem, control, holds, function () { showProblem(null); });
    root.NorviPageKit.bringIntoView(problem, control);
  }
  save.addEventListener('click', function () {
    if (!pending) { formAnswer({ text: 'Choose a place first.', code: null }, search, function () { return !pending && !search.value.trim(); }); return; }
    if (!consent.checked) { formAnswer({ text: 'Tick the box to agree to what is sent.', code: null }, consent, function () { return !consent.checked; }); return; }
    ask(setRequest(pending, units.value)).then(function (reply) {
      if (!reply) { if (!problem.hidden && root.NorviPageKit) root.NorviPageKit.bringIntoView(problem, save); return; }
      pending = null;
      chosen.textContent = '';
      consent.checked = false;
      refresh();
    });
  });
  // A name the place list does not hold is said so.
  search.addEventListener('input', function () {
    results.textContent = '';
    if (!root.VkPlaceSearch || !root.VkGaz) return;
    var hits = root.VkPlaceSearch.search(root.VkGaz, search.value);
    if (!hits.length && search.value.trim()) {
      results.appendChild(el('li', 'vk-weather-no-place', 'Norvi does not know this place. Try a larger town nearby, or a country code and a postal code, such as "US 10001".'));
    }
    hits.forEach(function (hit) {
      var li = el('li');
      var b = el('button', null, hit.name + ' (' + hit.country + ')');
      b.type = 'button';
      b.setAttribute('data-i18n-skip', '');
      b.addEventListener('click', function () {
        pending = { name: hit.name, lat: hit.lat, lon: hit.lon };
        chosen.textContent = hit.name;
        results.textContent = '';
        search.value = '';
      });
      li.appendChild(b);
      results.appendChild(li);
    });
  });

  ask(request('state')).then(function (reply) { if (reply && reply.enabled === true) refresh(); });
  setInterval(function () { if (!busy && last && last.enabled === true) refresh(); }, REFRESH_MS);
})(typeof window !== 'undefined' ? window : this);
