'use strict';
// The Gmail accounts panel of the Mail view: the requests it sends, how it reads replies and refusals, its wording.
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');

const mail = load('norvi-transmit.js');
const contract = load('norvi-transmit-contract.js');
const i18n = load('norvi-i18n.js');
const preview = load('preview.js');
const packs = {};
for (const c of ['en', 'zh', 'hi', 'es', 'ar']) packs[c] = i18n.makePack(load(`locales/norvi-locale-${c}.js`));

test('requests: every member a string, nothing more than the action needs', () => {
  assert.deepEqual(mail.gmailRequest('state'), { request: { action: 'state' } });
  assert.deepEqual(mail.connectRequest(' Owner@Example.COM ', 'Home', 'PERSONAL'),
    { request: { action: 'connect', address: ' Owner@Example.COM ', name: 'Home', category: 'PERSONAL' } });
  assert.deepEqual(mail.connectRequest('', 42, 'WORK').request.name, '42');
  assert.deepEqual(mail.gmailRequest('cancel', { flow_id: 'f1' }), { request: { action: 'cancel', flow_id: 'f1' } });
  assert.deepEqual(mail.gmailRequest('disconnect', { account_id: 'gmail-1' }), { request: { action: 'disconnect', account_id: 'gmail-1' } });
  assert.deepEqual(mail.CATEGORIES.map((c) => c[0]).sort(), ['OTHER', 'PERSONAL', 'PRIVATE', 'WORK']);
});

test('refusals read as sentences; codes and the keyring\'s own texts stay in the title', () => {
  const held = 'Mac Gmail Keychain access held (status -25308). Existing connections are preserved.';
  const cases = [
    ['TRANSMIT_WINDOW_HIDDEN', mail.SENTENCES.TRANSMIT_WINDOW_HIDDEN, 'TRANSMIT_WINDOW_HIDDEN'],
    ['TRANSMIT_OWNER_WINDOW_CHANGED', mail.SENTENCES.TRANSMIT_OWNER_WINDOW_CHANGED, 'TRANSMIT_OWNER_WINDOW_CHANGED'],
    ['TRANSMIT_SETUP_REQUIRED', 'Finish your local Norvi setup before connecting Gmail.', 'TRANSMIT_SETUP_REQUIRED'],
    ['GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED', mail.SENTENCES.GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED, 'GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED'],
    ['TRANSMIT_SOMETHING_NEW', mail.GENERAL, 'TRANSMIT_SOMETHING_NEW'],
    [held, mail.KEYRING_LOCKED, held],
    ['Mac Gmail storage is busy. Try again.', 'Your keyring is busy. Try again.', 'Mac Gmail storage is busy. Try again.'],
    ['Finish or cancel the current Gmail setup first.', 'Finish or cancel the current Gmail setup first.', null],
    ['', mail.GENERAL, null]
  ];
  for (const [raw, text, code] of cases) assert.deepEqual(mail.problemOf(raw), { text, code }, raw);
  // A held text with anything after it is not the keyring's.
  assert.equal(mail.problemOf(held + ' x').code, null);
  // The rest reads as the page's adapter reads it: a build without the command is a note.
  assert.deepEqual(mail.problemOf(preview.NOT_BUILT, preview.problemOf), { text: preview.NOT_BUILT, code: null, unbuilt: true });
  assert.equal(mail.problemOf({ message: 'Gmail setup is busy. Try again.' }, preview.problemOf).text, 'Gmail setup is busy. Try again.');
});

test('the summary tolerates missing members; a flow is followed only while it waits or connects', () => {
  const s = mail.summaryOf({ schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', message: null, accounts: [{ id: 'a' }, null, 'x'],
    flow: { id: 'f', state: 'WAITING', expires_in_seconds: 12 } });
  assert.equal(s.ready, true);
  assert.equal(s.accounts.length, 1);
  assert.equal(s.message, '');
  assert.deepEqual(mail.summaryOf(null), { state: '', message: '', accounts: [], flow: null, ready: false });
  assert.equal(mail.summaryOf({ state: 'NOT_CONFIGURED', accounts: 'no' }).ready, false);
  const cases = [['WAITING', true], ['CONNECTING', true], ['CONNECTED', false], ['DENIED', false], ['EXPIRED', false],
    ['FAILED', false], ['CANCELLED', false], ['waiting', false]];
  for (const [state, active] of cases) assert.equal(mail.flowActive({ state }), active, state);
  assert.equal(mail.flowActive(null), false);
});

test('seconds left read as minutes and seconds', () => {
  const cases = [[300, '5:00'], [299, '4:59'], [61, '1:01'], [9, '0:09'], [0, '0:00'], [-3, '0:00'], [12.9, '0:12'], [null, '0:00'], [NaN, '0:00']];
  for (const [n, want] of cases) assert.equal(mail.clockText(n), want, String(n));
});

test('every fixed line of the panel has a wording in every other language', () => {
  const lines = [...Object.values(mail.SENTENCES), mail.GENERAL, mail.KEYRING_LOCKED, ...Object.values(mail.KEYRING_TEXTS),
    ...Object.values(mail.ACCOUNT_WORDS), ...Object.values(mail.FLOW_WORDS), ...Object.values(mail.REGISTRATION_LINES),
    ...mail.CATEGORIES.map((c) => c[1]), contract.ACCOUNT_TIMEOUT];
  for (const lang of ['es', 'zh', 'hi', 'ar']) {
    for (const line of lines) assert.notEqual(i18n.lookup(packs, lang, line), null, `${lang}: ${line}`);
  }
});
