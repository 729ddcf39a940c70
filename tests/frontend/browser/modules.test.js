'use strict';
// The module list and the weather card in headless Chromium: the steps the list offers, the weather card's
// requests, and every text of the back end shown as text only.
const test = require('node:test');
const assert = require('node:assert/strict');
const { DEFAULT_ANSWERS } = require('../lib/harness');
const { browserSuite } = require('../lib/suite');

const browser = browserSuite();
const open = (t, opts) => browser.open(t, opts);
const weatherCalls = (page) => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_weather').map((c) => c.args.request));
const MARKUP = '<img src=x onerror="window.__ran=1"><b>bold</b>';
const running = DEFAULT_ANSWERS.norvi_modules_list.ok.modules;
const snapshot = { temp: 21.5, cond: { kind: 'partly_cloudy', night: false, label: 'Partly cloudy' }, high: 24.5, low: 15.5,
  hours: [{ time: '2026-05-01T12:00', cond: { kind: 'rain', night: false, label: 'Rain' }, temp: 21.5 }],
  days: [{ date: '2026-05-01', cond: { kind: 'cloudy', night: false, label: 'Overcast' }, high: 24.5, low: 15.5 }], fetched_at: 1777000000 };
const current = { enabled: true, status: 'current', place: { label: 'Oslo', latitude: 59.91, longitude: 10.75, units: 'celsius' }, snapshot };

test('the module list offers Start and Reinstall and shows refusals as text', async (t) => {
  const rows = [
    { module_id: 'norvi.clocks', state: 'AVAILABLE', health: 'AVAILABLE', manifest_status: 'VERIFIED', hash_verified: true },
    { module_id: 'norvi.weather', state: 'DISCONNECTED', health: 'STOPPED', manifest_status: 'VERIFIED', hash_verified: true },
    { module_id: 'norvi.held', state: 'HOLD', hold_reason: 'CORE_SETUP_INCOMPLETE', lifecycle_state: 'READY', manifest_status: 'VERIFIED' },
    { module_id: 'norvi.running', state: 'READY', health: 'RUNNING', manifest_status: 'VERIFIED', hash_verified: true }
  ];
  const { page, errors } = await open(t, { answers: {
    norvi_modules_list: { ok: { modules: rows } },
    norvi_module_transition: { err: MARKUP }
  } });
  await page.waitForSelector('.brackenfold-item[data-module-id="norvi.held"]', { state: 'attached' });
  const offered = await page.$$eval('.brackenfold-item', (items) => items.map((li) => {
    const b = li.querySelector('.brackenfold-action');
    return [li.getAttribute('data-module-id'), b ? b.textContent : null, b ? b.getAttribute('data-target') : null];
  }));
  assert.deepEqual(offered, [['norvi.clocks', 'Start', 'READY'], ['norvi.weather', 'Reinstall', 'REINSTALL'],
    ['norvi.held', null, null], ['norvi.running', null, null]]);
  assert.equal(await page.getAttribute('.brackenfold-item[data-module-id="norvi.held"] .brackenfold-state', 'data-code'), 'CORE_SETUP_INCOMPLETE');

  await page.evaluate(() => document.querySelector('.brackenfold-item[data-module-id="norvi.clocks"] .brackenfold-action').click());
  await page.waitForSelector('.brackenfold-refusal:not([hidden])', { state: 'attached' });
  const sent = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_module_transition').map((c) => c.args));
  assert.deepEqual(sent, [{ moduleId: 'norvi.clocks', state: 'READY' }]);
  // The refusal text holds markup: it shows literally and adds no element.
  assert.equal(await page.textContent('.brackenfold-refusal'), MARKUP);
  assert.equal(await page.$$eval('.brackenfold-refusal *', (n) => n.length), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(errors, []);
});

test('a refusal code in the module list reads as a sentence with the code kept for support', async (t) => {
  const rows = [{ module_id: 'norvi.clocks', state: 'AVAILABLE', health: 'AVAILABLE', manifest_status: 'VERIFIED' }];
  const { page } = await open(t, { answers: {
    norvi_modules_list: { ok: { modules: rows } },
    norvi_module_transition: { err: 'CORE_BUNDLED_REVIEW_CHANGED' }
  } });
  await page.waitForSelector('.brackenfold-action', { state: 'attached' });
  await page.evaluate(() => document.querySelector('.brackenfold-action').click());
  await page.waitForSelector('.brackenfold-refusal:not([hidden])', { state: 'attached' });
  assert.equal(await page.textContent('.brackenfold-refusal'), 'This module changed since you reviewed it. Review it in core setup.');
  assert.equal(await page.getAttribute('.brackenfold-refusal', 'data-code'), 'CORE_BUNDLED_REVIEW_CHANGED');
});

test('the weather card asks for the state at mount and refreshes only while weather is on', async (t) => {
  const { page } = await open(t, { clock: true, answers: { norvi_weather: { ok: current } } });
  await page.waitForFunction(() => document.getElementById('vk-glance-wx').textContent === '22\u00B0');
  assert.deepEqual((await weatherCalls(page)).map((r) => r.action), ['state', 'refresh']);
  assert.equal(await page.textContent('.vk-weather-temp'), '22\u00B0C');
  assert.equal(await page.textContent('.vk-weather-cond'), 'Partly cloudy');
  assert.equal(await page.textContent('.vk-weather-place'), 'Oslo');
  assert.equal(await page.getAttribute('.vk-weather', 'data-weather-status'), 'current');
  await page.clock.runFor(600000);
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'norvi_weather').length === 3);
  assert.equal((await weatherCalls(page))[2].action, 'refresh');
});

test('with weather off the card offers the place picker and sends the place with consent, then a refresh', async (t) => {
  const { page, errors } = await open(t, { clock: true, answers: {
    norvi_weather: { ok: { enabled: false, status: 'off' } },
    'norvi_weather:set': { ok: Object.assign({}, current, { status: 'loading', snapshot: undefined }) },
    'norvi_weather:refresh': { ok: current }
  } });
  await page.waitForSelector('#norvi-weather-card .vk-weather', { state: 'attached' });
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'norvi_weather'));
  await page.clock.runFor(600000);
  assert.deepEqual((await weatherCalls(page)).map((r) => r.action), ['state'], 'no refresh while weather is off');
  assert.equal(await page.textContent('.vk-weather-status'), 'Weather is off.');

  await page.click('#context-home');
  await page.fill('.vk-weather-search', 'Bost');
  await page.click('.vk-weather-results button');
  await page.click('.vk-weather-save');
  assert.equal(await page.textContent('.vk-weather-problem'), 'Tick the box to agree to what is sent.');
  assert.deepEqual((await weatherCalls(page)).map((r) => r.action), ['state']);
  await page.check('.vk-weather-consent input');
  await page.click('.vk-weather-save');
  await page.waitForFunction(() => document.getElementById('vk-glance-wx').textContent === '22\u00B0');
  const calls = await weatherCalls(page);
  assert.deepEqual(calls.slice(1), [
    { action: 'set', label: 'Boston', latitude: 42.36, longitude: -71.06, units: 'celsius', consent: true },
    { action: 'refresh' }]);
  assert.deepEqual(errors, []);
});

test('the weather switch turns weather off and the link forgets the place', async (t) => {
  const { page } = await open(t, { answers: {
    norvi_weather: { ok: current },
    'norvi_weather:off': { ok: { enabled: false, status: 'off', place: current.place } },
    'norvi_weather:forget': { ok: { enabled: false, status: 'off', forgotten: true } }
  } });
  await page.waitForFunction(() => document.getElementById('vk-glance-wx').textContent === '22\u00B0');
  await page.click('#context-home');
  await page.uncheck('.vk-weather-switch input');
  await page.waitForFunction(() => document.getElementById('vk-glance-wx').textContent === 'Weather');
  await page.click('.vk-weather-forget');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'norvi_weather').length === 4);
  assert.deepEqual((await weatherCalls(page)).map((r) => r.action), ['state', 'refresh', 'off', 'forget']);
  assert.equal(await page.isVisible('.vk-weather-forget'), false);
});

test('the weather card shows every text of the service and the host as text only', async (t) => {
  const marked = Object.assign({}, current, {
    place: { label: '<i>Oslo</i>', latitude: 59.91, longitude: 10.75, units: 'celsius' },
    snapshot: Object.assign({}, snapshot, { cond: { kind: 'odd', night: false, label: '<u>odd</u>' } })
  });
  const { page, errors } = await open(t, { answers: {
    norvi_weather: { ok: marked },
    // The service's "error" member becomes the rejection text unchanged.
    'norvi_weather:refresh': { err: MARKUP }
  } });
  await page.waitForSelector('.vk-weather-problem:not([hidden])', { state: 'attached' });
  assert.equal(await page.textContent('.vk-weather-problem'), MARKUP);
  assert.equal(await page.getAttribute('.vk-weather-problem', 'data-code'), null);
  assert.equal(await page.textContent('.vk-weather-place'), '<i>Oslo</i>');
  assert.equal(await page.textContent('.vk-weather-cond'), '<u>odd</u>');
  assert.equal(await page.$$eval('.vk-weather img, .vk-weather b, .vk-weather i, .vk-weather u', (n) => n.length), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(errors, []);
});

test('weather refusals and the service\'s reasons read as sentences in the page\'s language', async (t) => {
  const waiting = { enabled: true, status: 'waiting', last_error: 'status:500', next_attempt_at: 1777003600,
    place: { label: 'Today', latitude: 1, longitude: 2, units: 'celsius' } };
  const { page } = await open(t, { locale: 'es-MX', answers: {
    norvi_weather: { ok: waiting },
    'norvi_weather:refresh': { err: 'CORE_SETUP_INCOMPLETE' }
  } });
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'norvi_weather').length === 2);
  await page.waitForFunction(() => document.querySelector('.vk-weather-problem').getAttribute('data-code') === 'CORE_SETUP_INCOMPLETE');
  assert.equal(await page.textContent('.vk-weather-problem'), 'Termina la configuración básica para usar el clima.');
  // The owner's own place name is never taken for a line of the page.
  assert.equal(await page.textContent('.vk-weather-place'), 'Today');
  // Spanish: a 24-hour clock, the hour without a leading zero.
  assert.match(await page.textContent('.vk-weather-status'), /^El clima lo intentará de nuevo a las \d{1,2}:\d\d$/);
});

test('before core setup the card says what is missing', async (t) => {
  const { page } = await open(t, { answers: {
    norvi_modules_list: { ok: { modules: running } },
    norvi_weather: { ok: { core_setup_required: true, enabled: false, module_running: false, unavailable: true } }
  } });
  await page.waitForFunction(() => (document.querySelector('.vk-weather-status') || {}).textContent === 'Finish core setup to use weather.');
  assert.deepEqual((await weatherCalls(page)).map((r) => r.action), ['state']);
});
