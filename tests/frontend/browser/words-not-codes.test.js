'use strict';
// What a screen reader reads of a refusal is its sentence, never its code: for one refusal of each surface, the
// page's accessibility tree (every name and description, as a screen reader gets them) holds no code, while the
// code stays in the page for tests and bug reports, in the data-code of the line that shows the sentence. A state
// the page has no word for reads "Unknown", the state kept in data-state.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle, DEFAULT_ANSWERS } = require('../lib/harness');
const { VIEWS } = require('../lib/languages');

const browser = browserSuite();
const CODE = /\b[A-Z][A-Z0-9]+(_[A-Z0-9]+)+\b/;
const click = (sel) => async (page) => { await page.click(sel); await settle(page); };
const hex = (c) => c.repeat(64);
const core = (phase) => ({ ok: { ok: true, core: { schema: 'NORVI_CORE_ONBOARDING_V1', phase, complete: phase === 'COMPLETE',
  machine: { os: 'linux', os_version: '12', architecture: 'x86_64', logical_cpus: 4, memory_bytes: 8589934592, display_available: false,
    display_backend: 'none', gpus: [] }, array: { mode: 'LOCAL_ONLY', devices: [] }, bundled: [] } } });
const mailView = (extra) => Object.assign({ schema: 'NORVI_TRANSMIT_MAIL_V1', ok: true, generation: hex('a'), folders: [],
  inventory: [{ account_id: 'gmail-1', address: 'owner@example.com' }], messages: [], pagination: { offset: 0, limit: 40 } }, extra);
const message = { id: 'mail-' + hex('3'), account_id: 'gmail-1', sender: 'Ann <ann@example.com>', subject: 'Plans', text: 'See the file.',
  received_at: 'Mon, 7 Dec 2026 10:00:00 +0000', source_revision: hex('2'), message_revision: hex('2') };
const view = (name) => VIEWS[name];
// States a later back end might send, that this page has no words for.
const NEW_STATE = 'HELD_FOR_A_LATER_RULE';
const NEW_RUN = 'WAITING_ON_A_LATER_STEP';
const familyWith = (queue) => { const r = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_family)); r.ok.data.queue = queue; return r; };
const gmailState = { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: 'gmail-1', address: 'owner@example.com',
  name: 'Home', category: 'PERSONAL', state: NEW_STATE }] } };
const lifeProfile = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_local_profile));
Object.assign(lifeProfile.ok.data, { permission: 'ALLOW' });
lifeProfile.ok.data.profile.payments = [{ id: hex('d'), value: { title: 'Rent', due_date: '2026-12-01', amount: '12', currency: 'EUR',
  status: NEW_STATE }, provenance: [{ source_id: hex('a'), record_ref: 'bills.csv#row/2' }] }];

// Each case: the answers and the steps that bring the refusal up, and the codes the page keeps for it.
const CASES = {
  'core setup, a box left unticked': { answers: { 'norvi_core_request:status': core('ARRAY_REVIEWED'),
    'norvi_core_request:accept_disclosures': { ok: { ok: false, error: 'CORE_DISCLOSURES_REQUIRED' } } },
  steps: [click('.core-accept-button')], codes: ['CORE_DISCLOSURES_REQUIRED'] },
  'core setup, its folder not private': Object.assign({ codes: ['CORE_STATE_CUSTODY'] }, view('core setup, its folder not private')),
  'pairing, an address other than the local Tarve': Object.assign({ codes: ['TWIN_LOCAL_TARVE_REQUIRED'] },
    view('pairing, an address other than the local Tarve')),
  'pairing, the hub offline': Object.assign({ codes: ['TARVE_OFFLINE: connection refused'] }, view('pairing, the hub offline')),
  'composer, kept on this computer': Object.assign({ codes: ['LOCAL_PRIVATE'] }, view('composer, kept on this computer')),
  'composer, delivery unconfirmed': Object.assign({ codes: ['SEND_OUTCOME_UNKNOWN'] }, view('composer, delivery unconfirmed')),
  'routing, a refused choice': Object.assign({ codes: ['CONSENT_HOLD'] }, view('routing, hub unavailable, and a refused choice')),
  'decisions, an approval held': { answers: {
    approval_state: { ok: { ok: true, events: [], queue: { proposals: [{ proposal_id: 'p-1', payload_sha256: hex('a'), payload: { title: 'Water' } }] } } },
    approval_decide: { ok: { ok: false, code: 'ROUTING_CONTINUATION_UNAVAILABLE',
      error: 'Approval is held until Tarve can bind the continuation to Routing & Consent. Nothing was approved.' } } },
  steps: [click('#decision-pane .decision-approve')], codes: ['ROUTING_CONTINUATION_UNAVAILABLE'] },
  'family, an address the ledger refuses': { answers: { 'norvi_family:account_put': { err: 'FAMILY_INVALID_EMAIL' } },
    steps: [click('#context-life'), click('#board-family [data-family="accounts"] summary'),
      click('#board-family [data-family="accounts"] button.primary')], codes: ['FAMILY_INVALID_EMAIL'] },
  'family, a job the Tarve held and rules it does not have': Object.assign({ codes: ['REFUSED: MAIL_DISPATCH_REFUSED', 'TARVE_OFFLINE: connection refused'] },
    view('workspace, Life with the family board'), { steps: view('workspace, Life with the family board').steps.slice(0, 3) }),
  'modules, a refused start': Object.assign({ codes: ['CORE_BUNDLED_REVIEW_CHANGED'] }, view('workspace, modules to start and a refused start'),
    { steps: [click('#context-norvi'), click('.brackenfold-action')] }),
  'weather, a refusal': { answers: { norvi_weather: { ok: { enabled: true, status: 'waiting', last_error: 'status:500', next_attempt_at: 1777003600,
    place: { label: 'Oslo', latitude: 1, longitude: 2, units: 'celsius' } } }, 'norvi_weather:refresh': { err: 'CORE_SETUP_INCOMPLETE' } },
  steps: [click('#context-home'), async (page) => {
    await page.waitForFunction(() => document.querySelector('.vk-weather-problem[data-code]'));
  }], codes: ['CORE_SETUP_INCOMPLETE'] },
  'records, a reader that failed its check': { answers: { norvi_local_records_catalog: { err: 'TWIN_TYPED_RESOURCE_BYTES_CHANGED' } },
    steps: [click('#context-norvi')], codes: ['TWIN_TYPED_RESOURCE_BYTES_CHANGED'] },
  'mail, a message that cannot be read': { answers: {
    'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: 'gmail-1', address: 'owner@example.com',
      name: 'Home', category: 'PERSONAL', state: 'CONNECTED' }] } },
    'norvi_transmit:folders': { ok: mailView() }, 'norvi_transmit:inbox': { ok: mailView({ messages: [message] }) },
    'norvi_transmit:message': { err: 'TRANSMIT_ATTACHMENT_NAME_HELD' }, 'norvi_transmit:drafts': { ok: { ok: true, drafts: [] } } },
  steps: [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]'), click('#view-local-mail .transmit-row-open')],
  codes: ['TRANSMIT_ATTACHMENT_NAME_HELD'] },
  'mail, Gmail not set up': Object.assign({ codes: [] }, view('mail, Gmail not set up')),
  'mail, the setup folder not private': Object.assign({ codes: ['CORE_STATE_CUSTODY'] }, view('mail, the setup folder not private')),
  'recovered mail, changed under the page': Object.assign({ codes: ['RECOVERED_VIEW_CHANGED'] }, view('recovered mail, changed under the page')),
  'family, a job in states this page does not know': { answers: { norvi_family: familyWith([{ id: 'j1', action: 'JUNK', status: NEW_STATE,
    execution_status: NEW_RUN, payload: {}, approval_token: 't', account_id: 'acc1', message_id: 'm1', created_at: 1 }]) },
  steps: [click('#context-life')], codes: [], states: [NEW_STATE, NEW_RUN] },
  'mail, an account in a state this page does not know': { answers: { norvi_gmail: gmailState },
    steps: [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]')], codes: [], states: [NEW_STATE] },
  'mail, a message sent from Norvi in a state this page does not know': { answers: { 'norvi_gmail:state': gmailState,
    'norvi_transmit:outgoing_status': { ok: { ok: true, operations: [{ operation_id: 'op-1', state: NEW_STATE, subject: 'Plans',
      to: ['ann@example.com'], account_address: 'owner@example.com', created_at: 1765000000 }] } } },
  steps: [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]')], codes: [], states: [NEW_STATE] },
  'life profile, a fact in a state this page does not know': { answers: { norvi_local_profile: lifeProfile },
    steps: [click('#context-life')], codes: [], states: [NEW_STATE] }
};

// Every name and description the accessibility tree gives, as a screen reader reads them.
async function readOut(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const said = [];
    for (const n of nodes) {
      if (n.ignored) continue;
      for (const part of [n.name, n.description]) if (part && typeof part.value === 'string' && part.value) said.push(part.value);
    }
    return said;
  } finally {
    await cdp.detach();
  }
}

for (const [name, c] of Object.entries(CASES)) {
  test(`a refusal is read in words, its code kept aside: ${name}`, async (t) => {
    const { page, errors } = await browser.open(t, { answers: c.answers, storage: { 'norvi.language.v1': 'en' } });
    await settle(page);
    for (const step of c.steps) await step(page);
    // The refusal (or the state) is shown once its code is somewhere in the page.
    for (const code of [...c.codes, ...(c.states || [])]) {
      await page.waitForFunction((v) => [...document.querySelectorAll('*')].some((e) => [...e.attributes].some((a) => a.value === v)), code);
    }
    assert.deepEqual((await readOut(page)).filter((s) => CODE.test(s)), [], name);
    const kept = await page.$$eval('[data-code]', (l) => l.map((e) => e.getAttribute('data-code')));
    for (const code of c.codes) assert.ok(kept.includes(code), `${code} kept in data-code`);
    // Each state this page has no word for: where it is kept, the word "Unknown" shows, and nowhere the state itself.
    for (const state of c.states || []) {
      const shown = await page.$$eval(`[data-state="${state}"]`, (l) => l.filter((e) => e.getClientRects().length).map((e) => e.textContent));
      assert.ok(shown.length > 0 && shown.every((w) => /Unknown/.test(w)), `${state}: ${JSON.stringify(shown)}`);
    }
    assert.deepEqual(errors, []);
  });
}

test('an id is never what the owner reads: a proposal and a conversation without a title say so in words', async (t) => {
  const ws = DEFAULT_ANSWERS.workspace_snapshot.ok;
  const { page, errors } = await browser.open(t, { answers: {
    workspace_snapshot: { ok: Object.assign({}, ws, { workspace: Object.assign({}, ws.workspace, {
      thread_heads: [{ id: 'thread-9c2e', context: 'norvi', updated_at: 1, message_count: 2 }] }) }) },
    approval_state: { ok: { ok: true, events: [], queue: { proposals: [{ proposal_id: 'prop-7f3a', payload_sha256: hex('a'), payload: {} }] } } } },
  storage: { 'norvi.language.v1': 'es' } });
  await settle(page);
  await click('#context-norvi')(page);
  assert.equal(await page.textContent('#decision-pane .decision-card h3'), 'Propuesta sin título');
  assert.equal(await page.textContent('.chat-history-title'), 'Conversación sin título');
  assert.deepEqual((await readOut(page)).filter((s) => /prop-7f3a|thread-9c2e/.test(s)), []);
  assert.deepEqual(errors, []);
});
