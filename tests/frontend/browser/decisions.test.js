'use strict';
// The decision pane, the bell, the needs rail and the pairing view's hand-off in headless Chromium.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');

const browser = browserSuite();
const open = (t, opts) => browser.open(t, opts);

const PROPOSALS = [
  { proposal_id: 'p-1', payload_sha256: 'a'.repeat(64), payload: { title: 'Water the garden', detail: 'At six.' } },
  { proposal_id: 'p-"2"', payload_sha256: 'b'.repeat(64), payload: { summary: '<b>Archive</b> old mail' } }
];
const queue = (proposals) => ({ ok: { ok: true, events: [], queue: { schema: 'velko.norvi.desktop.open-proposals.v1', proposals } } });

test('two waiting proposals: two cards, the bell dot, two in the needs rail; hub text stays text', async (t) => {
  const { page, errors } = await open(t, { answers: { approval_state: queue(PROPOSALS) } });
  await page.waitForFunction(() => document.querySelectorAll('#decision-pane .decision-card').length === 2);
  assert.deepEqual(await page.$$eval('#decision-pane .decision-card h3', (hs) => hs.map((x) => x.textContent)),
    ['Water the garden', '<b>Archive</b> old mail']);
  assert.equal(await page.$$eval('#decision-pane b', (b) => b.length), 0);
  await page.waitForFunction(() => !document.getElementById('vk-bell-dot').hidden);
  await page.waitForFunction(() => document.querySelector('#rail-needs-you [data-needs="proposals"] .needs-count'));
  assert.equal(await page.textContent('#rail-needs-you [data-needs="proposals"]'), 'Proposals waiting for your decision:2');
  // The bell brings the pane forward and reads the queue again.
  const before = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'approval_state').length);
  await page.click('#vk-bell');
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'approval_state').length > n, before);
  // The focus function marks the card of the proposal it names, whatever its id holds.
  await page.evaluate(() => window.__focusProposal && window.__focusProposal('p-"2"'));
  await page.waitForFunction(() => document.querySelector('.decision-card.is-focused'));
  assert.equal(await page.getAttribute('.decision-card.is-focused', 'data-proposal-id'), 'p-"2"');
  assert.deepEqual(errors, []);
});

test('an empty queue: no dot, the quiet sentence, and the hub count gives way', async (t) => {
  const { page } = await open(t, { answers: { approval_state: queue([]) } });
  await page.waitForFunction(() => document.querySelector('#decision-pane .surface-note'));
  assert.equal(await page.textContent('#decision-pane .surface-note'), 'Nothing is waiting for your decision.');
  await page.waitForFunction(() => !document.querySelector('#rail-needs-you [data-needs="proposals"]'));
  assert.equal(await page.isHidden('#vk-bell-dot'), true);
});

test('answers of a decision show as sentences in the page language, the code kept for support', async (t) => {
  const held = 'Approval is held until Tarve can bind the continuation to Routing & Consent. Nothing was approved.';
  const { page } = await open(t, { locale: 'es-MX', answers: {
    approval_state: queue(PROPOSALS.slice(0, 1)),
    approval_decide: { ok: { ok: false, code: 'ROUTING_CONTINUATION_UNAVAILABLE', error: held } }
  } });
  await page.waitForSelector('#decision-pane .decision-card');
  assert.equal(await page.textContent('#decision-pane .decision-refuse'), 'Rechazar');
  await page.click('#decision-pane .decision-approve');
  await page.waitForFunction(() => document.querySelector('.decision-status').getAttribute('data-code') === 'ROUTING_CONTINUATION_UNAVAILABLE');
  await page.waitForFunction(() => document.querySelector('.decision-status').textContent.startsWith('La aprobación queda en espera'));
  const args = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'approval_decide').map((c) => c.args));
  assert.deepEqual(args, [{ proposal: PROPOSALS[0], approve: true, tovuNote: '' }]);
});

test('a refusal the hub does not take names the reason; the hub text is kept for support', async (t) => {
  const rightPane = 'REFUSED: Your Tarve needs the right-pane update before it can record decision context. Nothing ran.';
  const { page } = await open(t, { answers: {
    approval_state: queue(PROPOSALS.slice(0, 1)),
    approval_decide: { ok: { ok: false, conn: 'Degraded', error: rightPane } }
  } });
  await page.waitForSelector('#decision-pane .decision-card');
  await page.fill('#decision-pane .decision-note', 'not today');
  await page.click('#decision-pane .decision-refuse');
  await page.waitForFunction(() => (document.querySelector('.decision-status').getAttribute('data-code') || '').startsWith('REFUSED: '));
  assert.equal(await page.textContent('.decision-status'), rightPane.slice('REFUSED: '.length));
  const args = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'approval_decide').args);
  assert.deepEqual(args, { proposal: PROPOSALS[0], approve: false, tovuNote: 'not today' });
});

test('a pending local pairing offers the approval app; other pairings do not', async (t) => {
  const base = { approval_code: '428913', client: { channel: 'lite' }, core_build: false, conn: 'Pairing', device_id: 'dev-1', drafts: [], tarve_fingerprint: null, tarve_id: 'tarve-test' };
  const { page } = await open(t, { answers: {
    app_state: { ok: Object.assign({ tarve_url: 'http://127.0.0.1:7433' }, base) },
    poll_pairing: { ok: { ok: true, conn: 'Pairing' } },
    open_ulvan_approval: { ok: { ok: false, error: 'ULVAN approval could not open: Permission denied' } }
  } });
  await page.waitForFunction(() => !document.getElementById('view-pair').hidden);
  await page.waitForSelector('#btn-ulvan-handoff:not([hidden])');
  assert.equal(await page.textContent('#btn-ulvan-handoff'), 'Open the approval app on this computer');
  await page.waitForFunction(() => document.getElementById('pair-status').textContent === 'Approve this code on your Tarve: 428913');
  await page.click('#btn-ulvan-handoff');
  // The hand-off's answer is a note beside its button, the system's reason kept for support; the code stays.
  await page.waitForFunction(() => document.getElementById('pair-handoff-note').textContent.indexOf('ULVAN approval could not open.') === 0);
  assert.deepEqual(await page.$$eval('#pair-handoff-note span', (s) => s.map((e) => e.textContent)),
    ['ULVAN approval could not open.', 'You can still approve the code on your Tarve.']);
  assert.equal(await page.getAttribute('#pair-handoff-note', 'data-code'), 'ULVAN approval could not open: Permission denied');
  assert.equal(await page.textContent('#pair-status'), 'Approve this code on your Tarve: 428913');
  assert.equal(await page.getAttribute('#pair-status', 'data-problem'), null);
  assert.deepEqual(await page.evaluate(() => window.__calls.find((c) => c.cmd === 'open_ulvan_approval').args), {});
  // Not installed: where the app would be, by its name.
  await page.evaluate(() => {
    window.__WEVRA__.core.invoke = ((orig) => (cmd, args) => cmd === 'open_ulvan_approval'
      ? Promise.resolve({ ok: false, error: 'ULVAN\'s local approval app is not installed on this device.' }) : orig(cmd, args))(window.__WEVRA__.core.invoke);
  });
  await page.click('#btn-ulvan-handoff');
  await page.waitForFunction(() => document.querySelector('#pair-handoff-note .pair-handoff-program'));
  assert.equal(await page.textContent('#pair-handoff-note .pair-handoff-program'), 'tarve-approval');
  assert.equal(await page.getAttribute('#pair-handoff-note', 'data-code'), null);
  assert.equal(await page.textContent('#pair-status'), 'Approve this code on your Tarve: 428913');

  const other = await open(t, { answers: {
    app_state: { ok: Object.assign({ tarve_url: 'https://tarve.example' }, base) },
    poll_pairing: { ok: { ok: true, conn: 'Pairing' } }
  } });
  await other.page.waitForFunction(() => !document.getElementById('view-pair').hidden);
  assert.equal(await other.page.isHidden('#btn-ulvan-handoff'), true);
});

test('reading the queue again keeps the card the owner is writing a note on', async (t) => {
  const { page } = await open(t, { answers: { approval_state: queue(PROPOSALS) } });
  await page.waitForFunction(() => document.querySelectorAll('#decision-pane .decision-card').length === 2);
  await page.click('#decision-pane .decision-note');
  await page.keyboard.type('not tod');
  await page.evaluate(() => { window.__firstCard = document.querySelector('#decision-pane .decision-card'); });
  const before = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'approval_state').length);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('norvi-workspace', { detail: {} })));
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'approval_state').length > n, before);
  await settle(page);
  await page.keyboard.type('ay');
  assert.equal(await page.inputValue('#decision-pane .decision-note'), 'not today');
  assert.equal(await page.evaluate(() => window.__firstCard === document.querySelector('#decision-pane .decision-card')), true);
  assert.equal(await page.$$eval('#decision-pane .decision-card', (cs) => cs.length), 2);
});
