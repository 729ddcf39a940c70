'use strict';
// The module list's step per row and the weather card's requests and texts.
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');

const list = load('norvi-module-brackenfold.js');
const weather = load('modules/norvi.weather/payload/vk-weather.js');

test('the module list offers READY, REINSTALL or nothing by the row', () => {
  const v = { manifest_status: 'VERIFIED' };
  const cases = [
    [Object.assign({ state: 'AVAILABLE', health: 'AVAILABLE' }, v), 'READY'],
    [Object.assign({ state: 'AVAILABLE', health: 'HOLD', epoch_status: 'QUARANTINED_BUILD' }, v), 'READY'],
    [Object.assign({ state: 'ACTIVE', health: 'RECOVERY_REQUIRED' }, v), 'READY'],
    [Object.assign({ state: 'READY', health: 'HOLD' }, v), 'READY'],
    [Object.assign({ state: 'PERMISSIONS', health: 'AWAITING_PERMISSIONS' }, v), 'READY'],
    [Object.assign({ state: 'READY', health: 'RUNNING', dependency_error: 'MODULE_DEPENDENCY_UNAVAILABLE' }, v), 'READY'],
    [Object.assign({ state: 'DISCONNECTED', health: 'STOPPED' }, v), 'REINSTALL'],
    [Object.assign({ state: 'QUIET', health: 'RUNNING' }, v), null],
    [Object.assign({ state: 'HOLD', lifecycle_state: 'AVAILABLE' }, v), null],
    [{ state: 'AVAILABLE', manifest_status: 'HOLD', manifest_error: 'MODULE_FILE_HASH_MISMATCH' }, null],
    [null, null]
  ];
  for (const [row, want] of cases) assert.equal(list.actionOf(row), want, JSON.stringify(row));
});

test('refusals: a code reads as a sentence and keeps its code; any other text stays as it is', () => {
  assert.deepEqual(list.refusalText('JOURNAL_BUSY'), { text: 'The module registry is busy. Try again in a moment.', code: 'JOURNAL_BUSY' });
  assert.deepEqual(list.refusalText('MODULE_INSTANCE_CONFLICT'), { text: 'The module could not be changed.', code: 'MODULE_INSTANCE_CONFLICT' });
  // Reading the list changes nothing: its refusal never says a module could not be changed.
  assert.deepEqual(list.refusalText('MODULE_INSTANCE_CONFLICT', true),
    { text: 'The module registry cannot be read right now, so no module can start.', code: 'MODULE_INSTANCE_CONFLICT' });
  assert.equal(list.refusalText('JOURNAL_INVALID', true).text,
    'Norvi cannot use the module registry on this computer as it is now, so no module can start.');
  assert.deepEqual(list.refusalText('Disconnect the module before reinstalling it.'), { text: 'Disconnect the module before reinstalling it.', code: null });
  assert.deepEqual(weather.refusalText('MODULE_NETWORK_INACTIVE'), { text: 'Turn weather on to update it.', code: 'MODULE_NETWORK_INACTIVE' });
  assert.deepEqual(weather.refusalText('<b>x</b>'), { text: '<b>x</b>', code: null });
  assert.deepEqual(weather.lastErrorText('status:503'), { text: 'The weather provider answered with an error.', code: 'status:503' });
  assert.equal(weather.lastErrorText(undefined), null);
});

test('as root, a start that cannot run a service says why, in every language', () => {
  const packs = load.localePacks();
  const i18n = load('norvi-i18n.js');
  const r = list.refusalText('MODULE_SERVICE_AS_ROOT');
  assert.equal(r.code, 'MODULE_SERVICE_AS_ROOT');
  assert.match(r.text, /never run as the root user/);
  for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, r.text) !== null, c);
});

test('the weather card sends a trimmed label, the coordinates, the units and consent', () => {
  assert.deepEqual(weather.setRequest({ name: '  Austin ', lat: 30.27, lon: -97.74 }, 'fahrenheit'), { request:
    { action: 'set', label: 'Austin', latitude: 30.27, longitude: -97.74, units: 'fahrenheit', consent: true } });
  assert.equal(weather.setRequest({ name: '   ', lat: 0, lon: 0 }, 'celsius').request.label, null);
  assert.deepEqual(weather.request('refresh'), { request: { action: 'refresh' } });
  assert.equal(weather.pillText({ snapshot: { temp: -0.4 } }), '0\u00B0');
  assert.equal(weather.pillText({ status: 'off' }), 'Weather');
  assert.deepEqual(weather.statusText({ status: 'weird', snapshot: { temp: 1 } }), { text: '', at: null });
});
