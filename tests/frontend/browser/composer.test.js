'use strict';
// The composer in headless Chromium against a stub back end that keeps a draft list: every message is saved
// before it is sent, the draft's id is the turn's client message id, and only an accepted turn clears the composer
// and removes its draft.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');

const browser = browserSuite();

// A back end with a draft list: save_draft appends, discard_draft removes, norvi_turn_send answers from the
// queue window.__turnAnswers ({ok} or {err}; the last one repeats). Every call is recorded in window.__calls.
function statefulDrafts() {
  const inner = window.__WEVRA__.core.invoke;
  let next = 1;
  window.__drafts = [];
  window.__turnAnswers = [];
  window.__WEVRA__.core.invoke = (cmd, args) => {
    if (cmd === 'save_draft') {
      window.__calls.push({ cmd, args });
      const id = String(next++).padStart(16, '0');
      window.__drafts.push({ client_msg_id: id, text: args.text, saved_at: 1, state: 'LOCAL_DRAFT_NOT_SENT' });
      return Promise.resolve({ ok: true, drafts: JSON.parse(JSON.stringify(window.__drafts)) });
    }
    if (cmd === 'discard_draft') {
      window.__calls.push({ cmd, args });
      const before = window.__drafts.length;
      window.__drafts = window.__drafts.filter((d) => d.client_msg_id !== args.draftId);
      return Promise.resolve({ ok: true, removed: before !== window.__drafts.length, drafts: JSON.parse(JSON.stringify(window.__drafts)) });
    }
    if (cmd === 'norvi_turn_send') {
      window.__calls.push({ cmd, args });
      const a = window.__turnAnswers.length > 1 ? window.__turnAnswers.shift() : window.__turnAnswers[0];
      // {later: answer}: the hub answers once the test calls window.__release().
      if ('later' in a) return new Promise((resolve) => { window.__release = () => resolve(a.later.ok); });
      return 'err' in a ? Promise.reject(a.err) : Promise.resolve(a.ok);
    }
    return inner(cmd, args);
  };
}

const value = (extra) => Object.assign({ tarve_state: null, thread_id: 'thread-1', cloud_choices_enabled: false }, extra);
const kept = { ok: { status: 'BLOCKED', value: value({ draft_retained: true, cloud_bytes_sent: false }), tarve_state: null, tarve_receipts: [],
  local_receipts: [], failure_code: 'LOCAL_PRIVATE', safe_detail: 'This draft stays on this device and was not sent.', retry_allowed: false } };
const accepted = { ok: { status: 'TERMINAL', value: value({ draft_retained: false, cloud_choices_enabled: true }), tarve_state: null,
  tarve_receipts: [], local_receipts: [], failure_code: null, safe_detail: null, retry_allowed: false } };
const unconfirmed = { err: { code: 'SEND_OUTCOME_UNKNOWN', message: 'Delivery is unconfirmed. Check this turn\'s status before sending again.', retry_allowed: false, outcome_ambiguous: true } };
const blockedByHub = { ok: { status: 'BLOCKED', value: value({ draft_retained: false }), tarve_state: null, tarve_receipts: [], local_receipts: [],
  failure_code: 'ROUTE_STALE', safe_detail: null, retry_allowed: false } };

async function open(t, opts) {
  const s = await browser.open(t, opts || {});
  await s.page.waitForSelector('#thread .message-body');
  await s.page.evaluate(statefulDrafts);
  return s;
}
const sent = (page) => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_turn_send').map((c) => c.args.input));
const saves = (page) => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'save_draft').length);
const status = (page) => page.evaluate(() => {
  const s = document.getElementById('composer-status');
  return [s.textContent, s.getAttribute('data-code'), s.getAttribute('data-problem')];
});
const listed = (page) => page.$$eval('#norvi-shell-composer-slot .draft', (ds) => ds.map((d) => [d.getAttribute('data-draft-id'), d.querySelector('p').textContent]));

async function send(page, answers) {
  await page.evaluate((a) => { window.__turnAnswers = a; }, answers);
  const before = (await sent(page)).length;
  await page.click('#btn-send');
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'norvi_turn_send').length > n, before);
  await settle(page);
}

test('kept on this computer: the text stays in the composer and in the drafts with the reply\'s sentence; sending again reuses the draft', async (t) => {
  const { page } = await open(t);
  await page.fill('#input', '  Pick up the parcel\n');
  await send(page, [kept]);
  assert.deepEqual(await status(page), ['This draft stays on this device and was not sent.', 'LOCAL_PRIVATE', 'error']);
  assert.equal(await page.inputValue('#input'), '  Pick up the parcel\n');
  assert.deepEqual(await listed(page), [['0000000000000001', '  Pick up the parcel\n']]);
  // The draft's id travels as the client message id, its text exactly as saved.
  assert.deepEqual(await sent(page), [{ thread_id: 'thread-1', client_message_id: '0000000000000001', payload: '  Pick up the parcel\n' }]);
  await send(page, [kept]);
  assert.equal(await saves(page), 1, 'the same text keeps its draft');
  assert.equal((await sent(page))[1].client_message_id, '0000000000000001');
  // In another language the sentence reads in that language; the code stays.
  await page.click('[data-norvi-language-pick="es"]');
  assert.deepEqual(await status(page), ['Este borrador se queda en este dispositivo y no se envió.', 'LOCAL_PRIVATE', 'error']);
});

test('an accepted turn clears the composer and removes its draft; an unconfirmed one keeps its id for the next send', async (t) => {
  const { page } = await open(t);
  await page.fill('#input', 'Book the dentist');
  await send(page, [unconfirmed]);
  assert.deepEqual(await status(page), ['Delivery is unconfirmed. Check this turn\'s status before sending again.', 'SEND_OUTCOME_UNKNOWN', 'error']);
  assert.equal(await page.inputValue('#input'), 'Book the dentist');
  assert.deepEqual(await listed(page), [['0000000000000001', 'Book the dentist']]);
  await send(page, [accepted]);
  await page.waitForFunction(() => !document.querySelector('#norvi-shell-composer-slot .draft'));
  assert.deepEqual((await sent(page)).map((i) => i.client_message_id), ['0000000000000001', '0000000000000001']);
  assert.equal(await saves(page), 1);
  assert.equal(await page.inputValue('#input'), '');
  assert.deepEqual(await status(page), ['', null, null], 'the new attempt cleared the last refusal');
  assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'discard_draft').map((c) => c.args)), [{ draftId: '0000000000000001' }]);
  assert.deepEqual(await page.$$eval('#thread .message-owner .message-body', (b) => b.map((x) => x.textContent)), ['Trace', 'Book the dentist']);
});

test('text typed while a send is in flight stays once the hub accepts; only what was sent leaves the box', async (t) => {
  const { page } = await open(t);
  await page.fill('#input', 'What is on');
  await send(page, [{ later: accepted }]);
  await page.type('#input', ' the calendar tomorrow?');
  await page.evaluate(() => window.__release());
  await page.waitForFunction(() => !document.querySelector('#norvi-shell-composer-slot .draft'));
  assert.deepEqual((await sent(page)).map((i) => i.payload), ['What is on']);
  assert.equal(await page.inputValue('#input'), 'the calendar tomorrow?');
  // Text changed inside what was sent is the owner's new text: all of it stays.
  await page.fill('#input', 'Lunch at noon');
  await send(page, [{ later: accepted }]);
  await page.fill('#input', 'Lunch at one');
  await page.evaluate(() => window.__release());
  await page.waitForFunction(() => !document.querySelector('#norvi-shell-composer-slot .draft'));
  assert.equal(await page.inputValue('#input'), 'Lunch at one');
});

test('a turn the hub answered without carrying it: the text stays, and the next send is a new draft in place of the old', async (t) => {
  const { page } = await open(t);
  await page.fill('#input', 'Call the plumber');
  await send(page, [blockedByHub]);
  assert.deepEqual(await status(page), ['The Tarve did not carry this turn. Your draft stays here.', 'ROUTE_STALE', 'error']);
  assert.equal(await page.inputValue('#input'), 'Call the plumber');
  await send(page, [accepted]);
  await page.waitForFunction(() => !document.querySelector('#norvi-shell-composer-slot .draft'));
  assert.deepEqual((await sent(page)).map((i) => i.client_message_id), ['0000000000000001', '0000000000000002']);
  const discarded = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'discard_draft').map((c) => c.args.draftId).sort());
  assert.deepEqual(discarded, ['0000000000000001', '0000000000000002']);
});

test('saved drafts: Send sends a listed draft under its id; Review puts an older draft in the composer', async (t) => {
  const drafts = [{ client_msg_id: 'aaaaaaaaaaaaaaaa', text: 'milk and eggs', saved_at: 1, state: 'LOCAL_DRAFT_NOT_SENT' },
    { client_msg_id: 'bbbbbbbbbbbbbbbb', text: 'an older note', saved_at: 1, state: 'LEGACY_DELIVERY_UNKNOWN' }];
  const { page } = await open(t, { answers: { app_state: { ok: { conn: 'Connected', drafts, tarve_url: 'http://127.0.0.1:7433' } } } });
  await page.evaluate((d) => { window.__drafts = d; }, drafts);
  assert.deepEqual(await page.$$eval('#norvi-shell-composer-slot .draft', (ds) => ds.map((d) => [...d.querySelectorAll('button')].map((b) => b.textContent))),
    [['Send', 'Discard'], ['Review', 'Discard']]);
  // The list is in view at 1280 x 820 without scrolling.
  assert.equal(await page.evaluate(() => document.querySelector('.draft-review').getBoundingClientRect().bottom <= innerHeight), true);
  await page.evaluate(() => { window.__turnAnswers = [{ ok: { status: 'OK', value: { thread_id: 'thread-1' }, failure_code: null, safe_detail: null } }]; });
  await page.click('.draft-send');
  await page.waitForFunction(() => document.querySelectorAll('#norvi-shell-composer-slot .draft').length === 1);
  assert.deepEqual(await sent(page), [{ thread_id: 'thread-1', client_message_id: 'aaaaaaaaaaaaaaaa', payload: 'milk and eggs' }]);
  assert.equal(await saves(page), 0);
  await page.click('.draft-review');
  assert.equal(await page.inputValue('#input'), 'an older note');
  assert.match((await status(page))[0], /does not know whether this draft was sent/);
  await page.click('#btn-send');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'norvi_turn_send').length === 2);
  assert.equal((await sent(page))[1].client_message_id, 'bbbbbbbbbbbbbbbb', 'a reviewed draft is sent under its own id');
  await page.waitForFunction(() => !document.querySelector('#norvi-shell-composer-slot .draft'));
  assert.equal(await page.isHidden('#norvi-shell-composer-slot'), true);
});

test('a draft that cannot be saved with a stable id is not sent, and the text stays', async (t) => {
  const { page } = await open(t);
  await page.evaluate(() => { window.__WEVRA__.core.invoke = ((inner) => (cmd, args) => (cmd === 'save_draft'
    ? Promise.resolve({ ok: false, conn: 'Degraded', error: 'LOCAL: drafts lock held' }) : inner(cmd, args)))(window.__WEVRA__.core.invoke); });
  await page.fill('#input', 'x');
  await page.click('#btn-send');
  await page.waitForFunction(() => document.getElementById('composer-status').getAttribute('data-problem') === 'error');
  assert.deepEqual(await status(page), ['This draft could not be saved with a stable id, so nothing was sent. Your text stays here.', 'LOCAL: drafts lock held', 'error']);
  assert.deepEqual(await sent(page), []);
  assert.equal(await page.inputValue('#input'), 'x');
});

test('the Today calendar names its month and marks today, in the page\'s language', async (t) => {
  // A clock that starts at noon, so that the day the page drew is still the day the test reads back.
  const s = await browser.open(t, { clock: { time: '2026-05-14T12:00:00Z' } });
  const { page } = s;
  await page.click('#context-today');
  const now = [14, 'May 2026'];
  assert.equal(await page.textContent('.norvi-calendar-month'), now[1]);
  assert.deepEqual(await page.$$eval('.norvi-calendar td[aria-current="date"]', (tds) => tds.map((d) => [d.textContent, d.className])), [[String(now[0]), 'is-today']]);
  assert.equal(await page.$$eval('.norvi-calendar th', (ths) => ths.length), 7);
  await page.click('[data-norvi-language-pick="es"]');
  const es = 'mayo de 2026';
  assert.equal(await page.textContent('.norvi-calendar-month'), es);
  assert.equal(await page.$$eval('.norvi-calendar .is-today', (tds) => tds.length), 1);
});
