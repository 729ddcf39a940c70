'use strict';
// What a new owner meets first, in headless Chromium: states that are merely not set up read as plain notes, a new
// attempt clears an old refusal, sent turns fill the turn history, a proposal from the poll shows at once with a
// held approval as a note, and the Gmail and family boards say things once and where the owner looks.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');

const browser = browserSuite();
const open = (t, opts) => browser.open(t, opts);
const route = { brain: 'SOL', provider: 'anthro', model_id: 'sol-m-1', route_generation: 'gen-1' };
const hub = { active_route: route, lease: { state: 'ACTIVE' }, target_brain: 'SOL', target_available: true, guard_state: 'LIVE',
  flash_state: 'OFF', hands_state: 'CLOSED', model_id_verified: true };
function routingReply(value, extra) {
  return Object.assign({ status: 'OK', value: Object.assign({ tarve_state: hub, tarve_available: true, current_consent: 'NONE',
    next_send_override: 'NONE', thread_id: 'thread-1', thread_consent: 'NONE', consent_hold: false, pending_revocation: null,
    consent_retry_available: false, cloud_choices_enabled: true }, value), tarve_state: hub, tarve_receipts: [], local_receipts: [],
  failure_code: null, safe_detail: null, retry_allowed: false }, extra);
}
// Every element that shows a failure in red, with its text.
const redLines = (page, scope) => page.evaluate((sel) => Array.from(document.querySelectorAll(sel + ' *'))
  .filter((e) => e.textContent.trim() && !e.children.length && e.getClientRects().length &&
    getComputedStyle(e).color === 'rgb(179, 38, 30)').map((e) => e.textContent.trim()), scope);

test('not set up: saved conversations, Gmail and recovered mail say nothing in red, and Gmail says it once', async (t) => {
  const { page, errors } = await open(t, { answers: {
    norvi_local_records_catalog: { err: 'RECORDS archive is unavailable. Configure an existing finalized local store.' },
    norvi_gmail: { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'NOT_CONFIGURED', message: 'Gmail app registration is not configured yet.',
      accounts: [], flow: null, configuration_required: true } },
    norvi_recovered_mail: { ok: { schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true, action: 'list', status: 'ABSENT', items: [], next_offset: null } }
  } });
  await page.waitForFunction(() => document.getElementById('records-archive').getAttribute('data-records-state') === 'not-set-up');
  assert.equal(await page.textContent('.records-note'), 'No saved conversations on this computer yet.');
  assert.equal(await page.getAttribute('.records-note', 'data-problem'), 'note');
  assert.equal(await page.isHidden('#norvi-open-recovered-mail'), true);
  assert.equal(await page.$eval('[data-open="view-recovered-mail"]', (b) => b.hidden), true);

  await page.evaluate(() => window.NorviUiModel.showView('view-local-mail'));
  await page.waitForFunction(() => document.querySelector('.gmail-registration').textContent !== '');
  const shown = await page.$$eval('#view-local-mail p', (ps) => ps.filter((p) => p.getClientRects().length).map((p) => p.textContent));
  assert.equal(shown.filter((l) => /not set up|not configured/i.test(l)).length, 1, shown.join(' | '));
  assert.ok(shown.includes('~/.local/share/org.velko.norvi.lite/gmail/google-desktop-client.json'));
  assert.deepEqual(await redLines(page, '#view-local-mail'), []);
  await page.evaluate(() => window.NorviI18n.setLanguage('es'));
  assert.match(await page.textContent('.gmail-registration'), /^Gmail aún no está configurado/);
  assert.deepEqual(errors, []);
});

test('recovered mail is offered once there is some', async (t) => {
  const item = { recovery_id: '0'.repeat(64), variant: 'TARVE_REPLY', source_state: 'UNSENT', bytes: 100 };
  const { page } = await open(t, { answers: { norvi_recovered_mail: { ok: { schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true,
    action: 'list', status: 'READY', view_revision: 'a'.repeat(64), total: 1, offset: 0, limit: 20, next_offset: null, items: [item] } } } });
  await page.waitForFunction(() => !document.getElementById('norvi-open-recovered-mail').hidden);
  await page.click('#norvi-open-recovered-mail');
  await page.waitForFunction(() => document.querySelectorAll('#view-recovered-mail .recovered-open').length === 1);
});

test('a new attempt clears the last refusal: composer, weather place', async (t) => {
  const weather = { ok: { enabled: false, status: 'off', place: null } };
  const { page } = await open(t, { answers: {
    save_draft: { ok: { ok: false, conn: 'Degraded', error: 'LOCAL: drafts lock held' } },
    norvi_weather: weather
  } });
  await page.waitForSelector('#thread .message-body');
  await page.fill('#input', 'milk');
  await page.click('#btn-send');
  await page.waitForFunction(() => document.getElementById('composer-status').getAttribute('data-problem') === 'error');
  // Saving again answers nothing yet: the old refusal is gone the moment the owner tries again.
  await page.evaluate(() => { window.__WEVRA__.core.invoke = () => new Promise(() => {}); });
  await page.click('#btn-save-draft');
  assert.equal(await page.getAttribute('#composer-status', 'data-problem'), null);

  // The weather card: "Choose a place first." goes once a place is picked.
  await page.waitForSelector('.vk-weather-save', { state: 'attached' });
  await page.$eval('.vk-weather-save', (b) => b.click());
  assert.equal(await page.$eval('.vk-weather-problem', (p) => p.textContent), 'Choose a place first.');
  assert.equal(await page.$eval('.vk-weather-problem', (p) => p.getAttribute('data-problem')), 'error');
  await page.$eval('.vk-weather-search', (i) => { i.value = 'Austin'; i.dispatchEvent(new Event('input')); });
  await page.waitForSelector('.vk-weather-results button', { state: 'attached' });
  await page.$eval('.vk-weather-results button', (b) => b.click());
  assert.equal(await page.$eval('.vk-weather-problem', (p) => p.textContent), '');
  assert.equal(await page.$eval('.vk-weather-problem', (p) => p.getAttribute('data-problem')), null);
});

test('two sent turns fill the turn history with their steps; the exchange steps follow the newest', async (t) => {
  const receipt = (type, turn, extra) => Object.assign({ receipt_type: type, turn_id: turn, route }, extra);
  const first = routingReply({ turn_id: 'turn-1', client_message_id: 'draft-1' }, { status: 'TERMINAL', tarve_receipts: [
    receipt('ROUTE_SEND_AUTHORIZED_V1', 'turn-1'), receipt('ROUTE_DISPATCH_V1', 'turn-1'),
    receipt('ROUTE_TURN_TERMINAL_V1', 'turn-1', { reply_committed: true })] });
  const second = routingReply({ turn_id: 'turn-2', client_message_id: 'draft-2' }, { status: 'OK', tarve_receipts: [
    receipt('ROUTE_SEND_AUTHORIZED_V1', 'turn-2')] });
  const { page, errors } = await open(t, { answers: {
    save_draft: { seq: [
      { ok: { ok: true, drafts: [{ client_msg_id: 'draft-1', text: 'one', state: 'LOCAL_DRAFT_NOT_SENT' }] } },
      { ok: { ok: true, drafts: [{ client_msg_id: 'draft-2', text: 'two', state: 'LOCAL_DRAFT_NOT_SENT' }] } }] },
    discard_draft: { ok: { ok: true, removed: true, drafts: [] } },
    norvi_turn_send: { seq: [{ ok: first }, { ok: second }] }
  } });
  await page.waitForSelector('#thread .message-body');
  assert.equal(await page.textContent('#trace-dock .trace-list'), 'No turns traced yet.');
  for (const text of ['one', 'two']) {
    await page.fill('#input', text);
    await page.click('#btn-send');
    await page.waitForFunction(() => document.getElementById('input').value === '');
  }
  await page.waitForFunction(() => document.querySelectorAll('#trace-dock .trace-turn').length === 2);
  const history = await page.$$eval('#trace-dock .trace-turn', (lis) => lis.map((li) => [li.getAttribute('data-turn-id'),
    li.querySelector('.trace-route').textContent,
    Array.from(li.querySelectorAll('.trace-step.is-done')).map((s) => s.textContent).join('/')]));
  assert.deepEqual(history, [['turn-2', 'SOL · anthro · sol-m-1', 'Sent'], ['turn-1', 'SOL · anthro · sol-m-1', 'Sent/Routed/Answered']]);
  assert.deepEqual(await page.$$eval('.exchange-step.is-done', (s) => s.map((x) => x.textContent)), ['Sent']);
  assert.deepEqual(errors, []);
});

test('routing: the choice in force shows as chosen; after Clear override the routing state decides the cloud choices', async (t) => {
  const once = routingReply({ next_send_override: 'ONCE' });
  // Clearing is answered locally (the hub not asked): the panel asks the routing state, which allows the cloud.
  const cleared = routingReply({ tarve_available: false, cloud_choices_enabled: false }, { tarve_receipts: [] });
  const { page } = await open(t, { answers: {
    norvi_routing_state_get: { ok: once },
    norvi_routing_consent_set: { ok: cleared }
  } });
  await page.waitForFunction(() => document.querySelector('#routing-panel .routing-once').getAttribute('aria-pressed') === 'true');
  assert.equal(await page.getAttribute('#routing-panel .routing-forever', 'aria-pressed'), 'false');
  // From now on the hub's state has no override and can route.
  const asked = await page.evaluate((fresh) => {
    const inner = window.__WEVRA__.core.invoke;
    window.__WEVRA__.core.invoke = (cmd, args) => {
      if (cmd !== 'norvi_routing_state_get') return inner(cmd, args);
      window.__calls.push({ cmd, args });
      return Promise.resolve(JSON.parse(JSON.stringify(fresh)));
    };
    return window.__calls.filter((c) => c.cmd === 'norvi_routing_state_get').length;
  }, routingReply({}));
  await page.click('#routing-panel .routing-clear');
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'norvi_routing_state_get').length > n, asked);
  await page.waitForFunction(() => !document.querySelector('#routing-panel .routing-once').disabled);
  assert.equal(await page.getAttribute('#routing-panel .routing-once', 'aria-pressed'), 'false');
  assert.equal(await page.isDisabled('#routing-panel .routing-forever'), false);
});

test('a proposal the poll brings shows at once; approving is held and says so as a note; Refuse leads', async (t) => {
  const proposal = { proposal_id: 'p-1', payload_sha256: 'a'.repeat(64), payload: { title: 'Water the garden' } };
  const queue = (proposals) => ({ ok: { ok: true, events: [], queue: { schema: 'velko.norvi.desktop.open-proposals.v1', proposals } } });
  const held = 'Approval is held until Tarve can bind the continuation to Routing & Consent. Nothing was approved.';
  const { page } = await open(t, { clock: true, answers: {
    approval_state: queue([]),
    poll: { ok: { ok: true, conn: 'Connected', status: {}, subscription_id: 'norvi-desktop-local-v1', head: 3,
      events: [{ seq: 3, stream_seq: 3, thread_id: 'thread-1', type: 'marlit.proposal.created', proposal_id: 'p-1' }] } },
    approval_decide: { ok: { ok: false, code: 'ROUTING_CONTINUATION_UNAVAILABLE', error: held } }
  } });
  await page.waitForFunction(() => document.querySelector('#decision-pane .surface-note'));
  // The hub now has the proposal; only the next poll tells the page.
  await page.evaluate((q) => {
    const inner = window.__WEVRA__.core.invoke;
    window.__WEVRA__.core.invoke = (cmd, args) => (cmd === 'approval_state' ? Promise.resolve(JSON.parse(JSON.stringify(q))) : inner(cmd, args));
  }, queue([proposal]).ok);
  assert.equal(await page.$$eval('#decision-pane .decision-card', (c) => c.length), 0);
  await page.clock.runFor(11000);
  await page.waitForSelector('#decision-pane .decision-card');
  await page.waitForFunction(() => document.querySelector('#rail-needs-you [data-needs="proposals"]'));
  assert.equal(await page.getAttribute('#decision-pane .decision-note', 'placeholder'), 'Note for the Tarve (optional)');
  assert.match(await page.getAttribute('#decision-pane .decision-refuse', 'class'), /\bprimary\b/);
  assert.doesNotMatch(await page.getAttribute('#decision-pane .decision-approve', 'class'), /\bprimary\b/);
  await page.click('#decision-pane .decision-approve');
  await page.waitForFunction(() => document.querySelector('.decision-status').getAttribute('data-problem') === 'note');
  assert.equal(await page.textContent('.decision-status'),
    'Approval is on hold: your Tarve can\'t yet link an approval to your routing choices. Nothing was approved. You can still refuse.');
  assert.deepEqual(await redLines(page, '#decision-pane'), []);
  await page.evaluate(() => window.NorviI18n.setLanguage('zh'));
  assert.equal(await page.getAttribute('#decision-pane .decision-note', 'placeholder'), '给 Tarve 的备注（可选）');
});

test('Gmail: a connected account is listed once; a failed connect offers Connect again', async (t) => {
  const summary = (accounts, flow) => ({ ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', message: null, accounts, flow, configuration_required: false } });
  const kim = { id: 'gmail-1', address: 'kim@example.com', name: 'Home', category: 'PERSONAL', state: 'CONNECTED' };
  const { page } = await open(t, { answers: {
    'norvi_gmail:state': { seq: [
      summary([kim], { id: 'f1', address: 'kim@example.com', state: 'CONNECTED', message: 'Gmail connected on this computer. You can read its inbox when you choose.', expires_in_seconds: 0 }),
      summary([kim], { id: 'f2', address: 'lee@example.com', state: 'FAILED', message: 'Google signed in a different account. Connect again and choose the email address you entered.', expires_in_seconds: 0 })] },
    'norvi_gmail:connect': summary([kim], { id: 'f3', address: 'lee@example.com', state: 'WAITING', message: null, expires_in_seconds: 300 })
  } });
  await page.evaluate(() => window.NorviUiModel.showView('view-local-mail'));
  await page.waitForSelector('.gmail-flow[data-flow-state="CONNECTED"]');
  const seen = await page.$$eval('#view-local-mail *', (els) => els.filter((e) => !e.children.length && e.getClientRects().length &&
    e.textContent === 'kim@example.com').length);
  assert.equal(seen, 1);
  assert.equal(await page.isHidden('.gmail-again'), true);
  await page.click('.gmail-refresh');
  await page.waitForSelector('.gmail-flow[data-flow-state="FAILED"]');
  await page.click('.gmail-again');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'norvi_gmail' && c.args.request.action === 'connect'));
  const connect = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'norvi_gmail' && c.args.request.action === 'connect').args.request);
  assert.equal(connect.address, 'lee@example.com');
});

test('family board: "Saved." in the section the owner used, a carried-out junk move leaves the list, addresses wrap between parts', async (t) => {
  const ledger = (queue) => ({ ok: { ok: true, data: { generation: 2, mail_scope: 's', accounts: [{ id: 'a1', name: '', address: 'kimberly.longname@mail.example.test', provider: 'Gmail', category: 'PERSONAL' }],
    interests: [], projects: [], events: [], memories: [], mobile: [], policy: {},
    messages: [{ id: 'm1', source_account: 'a1', sender: 'Port News', preview: 'Weekly' }, { id: 'm2', source_account: 'a1', sender: 'Shop', preview: 'Sale' }],
    queue } } });
  const job = { id: 'j1', action: 'JUNK', status: 'COMPLETED_MARLIT', execution_status: 'COMPLETED', account_id: 'a1', message_id: 'm1', payload: {} };
  const { page } = await open(t, { viewport: { width: 800, height: 600 }, answers: {
    'norvi_family:get': ledger([]),
    'norvi_family:queue': ledger([job])
  } });
  await page.click('#context-life');
  await page.waitForSelector('.velko-family .family-message', { state: 'attached' });
  await page.$$eval('.velko-family details', (ds) => ds.forEach((d) => { d.open = true; }));
  const messages = await page.$('.velko-family .family-messages');
  const body = await messages.evaluateHandle((ul) => ul.closest('.family-body'));
  await page.click('.velko-family .family-message button >> text=Junk');
  await page.waitForFunction(() => document.querySelector('.velko-family .family-status').textContent === 'Saved.');
  assert.equal(await page.evaluate((b) => b.contains(document.querySelector('.velko-family .family-status')), body), true);
  assert.deepEqual(await page.$$eval('.velko-family .family-messages .family-sender', (s) => s.map((x) => x.textContent)), ['Shop']);
  // The address breaks only where its parts meet.
  const parts = await page.$eval('.velko-family .family-address', (s) => {
    const range = document.createRange();
    const lines = new Map();
    s.childNodes.forEach((n) => {
      if (n.nodeType !== 3) return;
      for (let i = 0; i < n.data.length; i++) {
        range.setStart(n, i); range.setEnd(n, i + 1);
        const top = Math.round(range.getClientRects()[0].top);
        lines.set(top, (lines.get(top) || '') + n.data[i]);
      }
    });
    return Array.from(lines.values());
  });
  const address = 'kimberly.longname@mail.example.test';
  assert.equal(parts.join(''), address);
  for (const line of parts) assert.ok(['kimberly.longname@', 'mail', '.example', '.test'].some((p) => line.startsWith(p)), line);
});
