'use strict';
// The family board of the Life context in headless Chromium, against a stub page API: what it reads and shows,
// the requests its buttons send, how it answers refusals, and that mail text stays text.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');
const { hubTexts, meaningOf, TOLD } = require('../lib/hub-texts');

const browser = browserSuite();

const HOSTILE = '<img src=x onerror=alert(1)>';
const job = (id, action, status, extra) => Object.assign({ id, action, status, payload: {}, created_at: 1, approval_token: 'token-' + id,
  account_id: 'acc1', message_id: 'm1', recipient: 'news@port.test' }, extra);
function ledger(generation, extra) {
  return { ok: true, data: Object.assign({
    schema: 'velko.norvi.family.v1', generation, mail_scope: 'scope-1', mail_observed_at: 1, products: [], plugins: [],
    accounts: [{ id: 'account-1', name: 'Kim', address: 'kim@example.test', provider: 'Gmail', category: 'PERSONAL', status: 'CONFIGURATION_ONLY' }],
    interests: [{ id: 'interest-a', topic: 'maritime', label: 'Maritime', status: 'INFERRED', provenance: [] },
      { id: 'interest-b', topic: 'chess', label: 'Chess', status: 'USER', provenance: [] }],
    projects: [{ id: 'project-a', title: 'Explore Maritime', status: 'IDEA', origin: 'MAIL_INTEREST', next_step: 'Choose what you want to build or learn; this is an inferred idea.' }],
    events: [{ id: 'family-work-e', title: 'Dentist', start: '2026-05-01T09:30:00Z', end: '2026-05-01T10:00:00Z', notes: '' }],
    memories: [{ id: 'memory-a', title: 'Interest: Maritime', text: 'Inferred from Port News: ' + HOSTILE }],
    mobile: [{ id: 'family-work-n', note: 'Pick up milk' }],
    // m0 was moved to junk (family-work-1 carried it out): it has left the list.
    messages: [{ id: 'm0', source_account: 'acc1', recipient: 'news@port.test', sender: 'Old Junk', preview: 'Gone', digest: 'd0' },
      { id: 'm1', source_account: 'acc1', recipient: 'news@port.test', sender: 'Port News', preview: HOSTILE, digest: 'd1' }],
    queue: [job('family-work-1', 'JUNK', 'COMPLETED_MARLIT', { execution_status: 'COMPLETED', message_id: 'm0' }),
      job('family-work-2', 'WRITE_EMAIL', 'APPROVED_NEEDS_CONNECTOR', { execution_status: 'HOLD', last_code: 'REFUSED: MAIL_DISPATCH_REFUSED',
        retry_available: false, payload: { text: 'Thanks' } }),
      job('family-work-3', 'JUNK', 'AWAITING_REVIEW', { intent_id: 'intent-3' })],
    policy: { auto_reply: false, auto_junk: false, auto_memory: true, calendar_sync: false, mobile_sync: false, reply_template: '', blacklist: ['spam@x.test'] }
  }, extra || {}) };
}

async function openBoard(t, answers) {
  const s = await browser.open(t, { answers });
  await s.page.click('#context-life');
  await s.page.waitForSelector('#board-family .family-job', { state: 'attached' });
  await s.page.evaluate(() => document.querySelectorAll('#board-family details').forEach((d) => { d.open = true; }));
  return s;
}
const familyCalls = (page) => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_family').map((c) => c.args.request));

test('the board reads the ledger and shows every list, learned records marked, mail text as text', async (t) => {
  const s = await openBoard(t, { 'norvi_family:get': { ok: ledger(7) } });
  const { page, errors } = s;
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  assert.deepEqual((await familyCalls(page))[0], { op: 'get' });
  const board = '#board-family';
  assert.match(await page.textContent(board + ' [data-family="accounts"]'), /Kim.*kim@example\.test/);
  const interests = await page.$$eval(board + ' [data-family="interests"] li', (l) => l.map((li) => li.textContent));
  assert.equal(interests.length, 2);
  assert.match(interests[0], /Maritime.*Learned from mail/);
  assert.doesNotMatch(interests[1], /Learned from mail/);
  assert.match(await page.textContent(board + ' [data-family="projects"]'), /Explore Maritime/);
  assert.match(await page.textContent(board + ' [data-family="calendar"]'), /Dentist/);
  // The hostile preview is text, in the message and in the memory made from it; no element and no script.
  assert.equal(await page.textContent(board + ' .family-preview'), HOSTILE);
  assert.deepEqual(await page.$$eval(board + ' .family-sender', (l) => l.map((x) => x.textContent)), ['Port News']);
  assert.match(await page.textContent(board + ' [data-family="notes"]'), /Inferred from Port News: <img src=x onerror=alert\(1\)>/);
  assert.equal(await page.$$eval(board + ' img', (l) => l.length), 0);
  // The queue, newest first, with its words and, on hover, what a state means.
  const jobs = await page.$$eval(board + ' .family-job', (l) => l.map((li) => li.getAttribute('data-job')));
  assert.deepEqual(jobs, ['family-work-3', 'family-work-2', 'family-work-1']);
  const states = await page.$$eval(board + ' .family-job [data-state]', (l) => l.map((s) => [s.getAttribute('title'), s.textContent]));
  assert.deepEqual(states.slice(0, 2), [[null, 'Move to junk'], ['Nothing is done until you approve it or cancel it.', 'Waiting for your review']]);
  assert.equal(await page.textContent('[data-job="family-work-1"] [data-state="COMPLETED"]'), 'Carried out');
  assert.equal(await page.textContent('[data-job="family-work-2"] .family-why'), 'Your Tarve refused this request.');
  assert.equal(await page.getAttribute('[data-job="family-work-2"] .family-why', 'data-code'), 'REFUSED: MAIL_DISPATCH_REFUSED');
  assert.equal(await page.inputValue(board + ' [data-family="rules"] textarea >> nth=1'), 'spam@x.test');
  await settle(page);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);
});

test('changes carry the last generation; approve sends the latest token; a plan hold is shown', async (t) => {
  const queued = ledger(9);
  queued.queued = job('family-work-4', 'JUNK', 'AWAITING_REVIEW', { approval_token: 'token-new' });
  queued.data.queue.push(queued.queued);
  queued.connector_hold = 'TARVE_OFFLINE: connection refused';
  const s = await openBoard(t, { 'norvi_family:get': { ok: ledger(7) }, 'norvi_family:account_put': { ok: ledger(8) },
    'norvi_family:queue': { ok: queued }, 'norvi_family:approve': { ok: ledger(10) } });
  const { page, errors } = s;
  const accounts = '#board-family [data-family="accounts"]';
  await page.fill(accounts + ' input[type="text"] >> nth=0', 'Ana');
  await page.fill(accounts + ' input[type="email"]', ' ana@example.test ');
  await page.selectOption(accounts + ' select', 'WORK');
  await page.click(accounts + ' button.primary');
  await page.waitForFunction(() => document.querySelector('#board-family .family-status').textContent === 'Saved.');
  await page.click('#board-family .family-message button >> text="Junk"');
  await page.waitForSelector('[data-job="family-work-4"] .family-hold');
  assert.equal(await page.textContent('[data-job="family-work-4"] .family-hold .family-why'),
    'Your Tarve did not answer. Check that it is running, then try again.');
  await page.click('[data-job="family-work-4"] button >> text=Approve');
  await page.waitForFunction(() => document.querySelectorAll('#board-family .family-job').length === 3);
  const sent = await familyCalls(page);
  assert.deepEqual(sent.slice(1), [
    { op: 'account_put', expected_generation: 7, account: { name: 'Ana', address: 'ana@example.test', provider: '', category: 'WORK' } },
    { op: 'queue', expected_generation: 8, action: 'JUNK', account_id: 'acc1', message_id: 'm1', payload: {} },
    { op: 'approve', expected_generation: 9, id: 'family-work-4', token: 'token-new' }
  ]);
  assert.deepEqual(errors, []);
});

test('a stale generation reads the ledger again; stale mail offers learning again; other refusals keep their code', async (t) => {
  const s = await openBoard(t, {
    'norvi_family:get': { seq: [{ ok: ledger(7) }, { ok: ledger(8) }] },
    'norvi_family:approve': { err: 'FAMILY_STALE_GENERATION' },
    'norvi_family:queue': { err: 'FAMILY_MAIL_STALE' },
    'norvi_family:learn_mail': { ok: ledger(9) },
    'norvi_family:account_put': { err: 'FAMILY_INVALID_EMAIL' }
  });
  const { page, errors } = s;
  const status = '#board-family .family-status';
  await page.click('[data-job="family-work-3"] button >> text=Approve');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'norvi_family' && c.args.request.op === 'get').length === 2);
  assert.equal(await page.textContent(status), 'The family board changed in the meantime. It was read again; check it and try once more.');
  assert.equal(await page.getAttribute(status, 'data-code'), 'FAMILY_STALE_GENERATION');

  await page.click('#board-family .family-message button >> text="Blacklist"');
  await page.waitForSelector('#board-family .family-status-actions button');
  assert.equal(await page.getAttribute(status, 'data-code'), 'FAMILY_MAIL_STALE');
  await page.click('#board-family .family-status-actions button');
  await page.waitForFunction(() => document.querySelector('#board-family .family-status').textContent === 'Learned from mail.');

  await page.click('#board-family [data-family="accounts"] button.primary');
  await page.waitForFunction(() => document.querySelector('#board-family .family-status').getAttribute('data-code') === 'FAMILY_INVALID_EMAIL');
  assert.equal(await page.textContent(status), 'Enter a valid e-mail address.');
  const ops = (await familyCalls(page)).map((r) => r.op);
  assert.deepEqual(ops, ['get', 'approve', 'get', 'queue', 'learn_mail', 'account_put']);
  assert.deepEqual((await familyCalls(page))[3], { op: 'queue', expected_generation: 8, action: 'BLACKLIST', account_id: 'acc1', message_id: 'm1', payload: {} });
  assert.deepEqual(errors, []);
});

test('a reply, local work and the rules are queued and saved as the owner wrote them', async (t) => {
  const synced = ledger(8);
  synced.policy_sync = { status: 'HOLD', error: 'REFUSED: MAIL_POLICY_REFUSED' };
  const s = await openBoard(t, { 'norvi_family:get': { ok: ledger(7) }, 'norvi_family:queue': { ok: ledger(8) },
    'norvi_family:policy_put': { ok: synced } });
  const { page, errors } = s;
  await page.click('#board-family .family-message button >> text="Reply"');
  await page.fill('#board-family .family-reply textarea', 'Thank you!');
  await page.click('#board-family .family-reply button');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'norvi_family').length === 2);
  const calendar = '#board-family [data-family="calendar"]';
  await page.fill(calendar + ' input[type="text"] >> nth=0', 'Dentist');
  await page.fill(calendar + ' .family-start', '2026-05-01 09:30');
  await page.fill(calendar + ' .family-end', '2026-05-01T10:00');
  await page.click(calendar + ' button.primary');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'norvi_family').length === 3);
  const rules = '#board-family [data-family="rules"]';
  await page.check(rules + ' input[type="checkbox"] >> nth=1');
  await page.fill(rules + ' textarea >> nth=1', 'spam@x.test\n  more@x.test  \n');
  await page.click(rules + ' button.primary');
  await page.waitForSelector(rules + ' .family-sync .family-why');
  assert.equal(await page.textContent(rules + ' .family-sync .family-why'), 'Your Tarve refused this request.');
  const sent = (await familyCalls(page)).slice(1);
  assert.deepEqual(sent[0], { op: 'queue', expected_generation: 7, action: 'WRITE_EMAIL', account_id: 'acc1', message_id: 'm1', payload: { text: 'Thank you!' } });
  assert.deepEqual(sent[1], { op: 'queue', expected_generation: 8, action: 'CALENDAR_EVENT', payload: { title: 'Dentist',
    start: '2026-05-01T09:30:00Z', end: '2026-05-01T10:00:00Z', notes: '' } });
  assert.deepEqual(sent[2], { op: 'policy_put', expected_generation: 8, policy: { reply_template: '', blacklist: ['spam@x.test', 'more@x.test'],
    auto_reply: false, auto_junk: true, auto_memory: true, calendar_sync: false, mobile_sync: false } });
  assert.deepEqual(errors, []);
});

// What the Tarve has of the rules just saved, for a text of each meaning the hub client can answer with
// (lib/hub-texts.js): a computer not paired yet keeps them, and a plain note says how they reach the Tarve; for any
// other failure the line says the Tarve does not have them yet, and why, as a failure.
test('saved rules the Tarve does not have say why in words; on a computer not paired yet, in a plain note', async (t) => {
  const byMeaning = new Map();
  for (const h of hubTexts()) if (!byMeaning.has(meaningOf(h))) byMeaning.set(meaningOf(h), h.text);
  assert.ok(byMeaning.has('unpaired') && byMeaning.size > 2);
  const held = [...byMeaning.values()].map((error) => Object.assign(ledger(8), { policy_sync: { status: 'HOLD', error } }));
  const s = await openBoard(t, { 'norvi_family:get': { ok: ledger(7) }, 'norvi_family:policy_put': { seq: held.map((r) => ({ ok: r })) } });
  const { page, errors } = s;
  const rules = '#board-family [data-family="rules"]';
  const told = [];
  for (const [meaning, error] of byMeaning) {
    await page.click(rules + ' button.primary');
    await page.waitForFunction(([sel, e]) => [...document.querySelectorAll(sel + ', ' + sel + ' [data-code]')]
      .some((n) => n.getAttribute('data-code') === e), [rules + ' .family-sync', error]);
    told.push([meaning, await page.$eval(rules + ' .family-sync', (n) => ({ text: n.textContent, mark: n.getAttribute('data-problem'),
      why: [...n.querySelectorAll('.family-why')].map((w) => [w.textContent, w.getAttribute('data-problem')]) }))]);
  }
  assert.deepEqual(told, [...byMeaning.keys()].map((meaning) => [meaning, meaning === 'unpaired'
    ? { text: 'The mail rules are saved on this computer. Once this computer is paired with your Tarve, save them again and they reach it.',
      mark: 'note', why: [] }
    : { text: 'Your Tarve does not have the new mail rules yet.' + TOLD[meaning], mark: null, why: [[TOLD[meaning], 'error']] }]));
  assert.deepEqual(errors, []);
});

test('an export is shown read-only with its file name and digest', async (t) => {
  const exported = ledger(7);
  exported.mobile = { filename: 'norvi-care-handoff.json', content: '{"authority":"NONE"}', integrity_sha256: 'ab'.repeat(32), status: 'LOCAL_EXPORT' };
  const s = await openBoard(t, { 'norvi_family:get': { ok: ledger(7) }, 'norvi_family:mobile_export': { ok: exported } });
  const { page, errors } = s;
  await page.click('#board-family [data-family="export"] button >> text=Export care hand-off');
  await page.waitForSelector('#board-family .family-export:not([hidden])');
  assert.equal(await page.textContent('#board-family .family-export-name'), 'norvi-care-handoff.json');
  assert.equal(await page.textContent('#board-family .family-export-digest'), 'SHA-256 ' + 'ab'.repeat(32));
  assert.equal(await page.inputValue('#board-family .family-export-text'), '{"authority":"NONE"}');
  assert.equal(await page.getAttribute('#board-family .family-export-text', 'readonly'), '');
  assert.deepEqual((await familyCalls(page))[1], { op: 'mobile_export' });
  assert.deepEqual(errors, []);
});
