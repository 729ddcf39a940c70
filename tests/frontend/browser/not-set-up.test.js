'use strict';
// Things not set up yet read as plain notes with their next step; the error style is kept for failures. Over the
// page's not-set-up states (a computer not paired, no Gmail account, no recovered mail) nothing visible carries the
// error style; a hub needing repair does, and offers to pair again. Before pairing, the greeting offers the boards
// that work without a Tarve, and Mail's way back returns to where the owner came from.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');

const browser = browserSuite();
const DANGER = 'rgb(179, 38, 30)';
const hubAnswer = (conn) => ({ ok: false, conn, error: 'LOCAL: device not paired' });
function hubState(conn) {
  const refused = { ok: hubAnswer(conn) };
  return {
    app_state: { ok: { approval_code: null, client: { channel: 'lite' }, conn, core_build: false, device_id: 'dev-0123456789abcdef',
      drafts: [], tarve_fingerprint: null, tarve_id: null, tarve_url: null } },
    workspace_snapshot: refused, thread_page: refused, poll: refused, approval_state: refused
  };
}
const GMAIL = { 'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', message: null, accounts: [], flow: null,
  source: 'LOCAL_GMAIL', configuration_required: false, secure_storage: 'SYSTEM_KEYRING' } } };
const ABSENT = { 'norvi_recovered_mail:list': { ok: { schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true, action: 'list', source: 'RECOVERED_LOCAL',
  passive: true, source_current_verified: false, delivery_available: false, retry_available: false, active_conversion_available: false,
  requires_fresh_review: true, status: 'ABSENT', view_revision: null, total: 0, offset: 0, limit: 20, next_offset: null, items: [] } } };

// Every visible element in the error style: marked as a failure, or painted in the danger colour.
const errorStyled = (page) => page.evaluate((danger) => Array.from(document.querySelectorAll('body *')).filter((e) => {
  if (!e.getClientRects().length || !e.textContent.trim()) return false;
  const marked = e.matches('[data-problem="error"], .is-error, .conn[data-state="down"]');
  return marked || getComputedStyle(e).color === danger;
}).map((e) => (e.id || e.className) + ': ' + e.textContent.trim().slice(0, 80)), DANGER);
const view = (page) => page.evaluate(() => window.NorviUiModel.state().view);
// What the routing state answers while the hub cannot be asked: a computer not paired, or a paired hub away.
const { routingReply } = require('../lib/languages');
const HUB_AWAY = 'Tarve is unavailable. Cloud sending is held; native turn IDs remain available for status checks.';
const HELD_ROUTING = { norvi_routing_state_get: { ok: routingReply({ tarve_state: null, tarve_available: false,
  current_consent: 'CONSENT_HOLD', consent_hold: true, cloud_choices_enabled: false },
{ status: 'HELD', failure_code: 'TARVE_UNAVAILABLE', safe_detail: HUB_AWAY }) } };
// The routing panel as shown: its state, line, the line's colour and mark, and whether the hold box shows.
const routingShown = (page) => page.evaluate(() => {
  const line = document.querySelector('#routing-panel .routing-line');
  const hold = document.querySelector('#routing-panel .routing-hold');
  return { state: document.getElementById('routing-panel').getAttribute('data-routing-state'), line: line.textContent,
    colour: getComputedStyle(line).color, mark: line.getAttribute('data-problem'), hold: hold.getClientRects().length > 0 };
});

test('a computer not paired: the greeting offers the boards, the workspace says plainly what needs pairing', async (t) => {
  const s = await browser.open(t, { answers: Object.assign(hubState('Unpaired'), GMAIL, ABSENT, HELD_ROUTING) });
  const p = s.page;
  await p.waitForFunction(() => window.NorviUiModel.state().view === 'view-first-contact');
  const ways = await p.$$eval('#view-first-contact .without-tarve-way', (l) => l.map((b) => b.textContent));
  assert.deepEqual(ways, ['Modules', 'Work board', 'Life profile', 'Family accounts and calendar', 'Saved conversations', 'Mail']);
  assert.equal(await p.isVisible('#view-pair .without-tarve'), false);
  assert.deepEqual(await errorStyled(p), []);

  // Mail from the greeting, and back to the greeting.
  await p.click('#view-first-contact .without-tarve-way[data-way="view-local-mail"]');
  await p.waitForFunction(() => document.querySelector('#view-local-mail .gmail-registration').textContent !== '');
  assert.deepEqual(await errorStyled(p), [], 'no account connected yet');
  // Its way back names the greeting it returns to, not the workspace.
  assert.equal(await p.textContent('#view-local-mail .transmit-back'), 'Back to the welcome screen');
  await p.click('#view-local-mail .transmit-back');
  assert.equal(await view(p), 'view-first-contact');

  // The Work board: the workspace without the conversation's composer, a plain note with the way to pair.
  await p.click('#view-first-contact .without-tarve-way[data-way="board-commits"]');
  assert.equal(await view(p), 'view-realm');
  assert.equal(await p.evaluate(() => window.NorviUiModel.state().context), 'work');
  await p.waitForSelector('#decision-pane [data-problem="note"]');
  assert.equal(await p.isVisible('#composer'), false);
  assert.equal(await p.isVisible('#btn-send'), false);
  assert.equal(await p.textContent('#thread .unpaired-note .surface-note'),
    'The conversation with Norvi, decisions and routing need this computer paired with your Tarve.');
  assert.equal(await p.textContent('.conn-pair'), 'Pair with your Tarve');
  assert.deepEqual(await errorStyled(p), []);
  // Routing, held because nothing is paired, reads as the conversation's note does: no amber line, no hold box.
  await p.waitForFunction(() => document.getElementById('routing-panel').getAttribute('data-routing-state') === 'unpaired');
  assert.deepEqual(await routingShown(p), { state: 'unpaired', mark: 'note', hold: false, colour: 'rgb(93, 90, 85)',
    line: 'You choose where turns may go once this computer is paired with your Tarve.' });

  // Mail opened from the workspace goes back to the workspace; the recovered view with nothing recovered is plain.
  await p.click('#norvi-shell-nav .lp-more');
  await p.click('[data-open="view-local-mail"]');
  await p.click('#view-local-mail >> text=Back to the workspace');
  assert.equal(await view(p), 'view-realm');
  await p.evaluate(() => window.NorviUiModel.showView('view-recovered-mail'));
  await p.waitForFunction(() => document.querySelector('#view-recovered-mail .recovered-status').textContent !== '');
  assert.deepEqual(await errorStyled(p), [], 'no recovered mail');
  assert.equal(await p.textContent('#view-recovered-mail .recovered-back'), 'Back to the workspace');
  await p.evaluate(() => window.NorviUiModel.showView('view-realm'));

  await p.click('#thread .unpaired-note button');
  assert.equal(await view(p), 'view-pair');
  assert.equal(await p.isVisible('#view-pair .without-tarve'), true);
  // Mail from the pairing view goes back to pairing, and says so.
  await p.click('#view-pair .without-tarve-way[data-way="view-local-mail"]');
  assert.equal(await p.textContent('#view-local-mail .transmit-back'), 'Back to pairing');
  await p.click('#view-local-mail .transmit-back');
  assert.equal(await view(p), 'view-pair');
  assert.deepEqual(s.errors, []);
});

test('paired, a hub that is away keeps the routing panel\'s warning', async (t) => {
  const s = await browser.open(t, { answers: HELD_ROUTING });
  await s.page.waitForFunction(() => document.getElementById('routing-panel').getAttribute('data-routing-state') === 'unavailable');
  assert.deepEqual(await routingShown(s.page), { state: 'unavailable', mark: null, hold: true, colour: 'rgb(138, 75, 29)',
    line: 'Consent is held until it is settled. Nothing new is sent.' });
  assert.equal(await s.page.textContent('#routing-panel .routing-hold'), HUB_AWAY);
  assert.deepEqual(s.errors, []);
});

test('a hub needing repair is a failure in the error style, and offers to pair again', async (t) => {
  const s = await browser.open(t, { answers: hubState('RepairRequired') });
  const p = s.page;
  await p.waitForFunction(() => window.NorviUiModel.state().view === 'view-alarm');
  const red = await errorStyled(p);
  assert.ok(red.some((line) => /repair/i.test(line)), JSON.stringify(red));
  assert.equal(await p.textContent('.conn-pair'), 'Pair again');
  await p.click('.conn-pair');
  assert.equal(await view(p), 'view-pair');
  assert.deepEqual(s.errors, []);
});
