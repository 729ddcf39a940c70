'use strict';
// Command names and argument keys that the page files send.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const load = require('./load');

const routing = load('native-routing.js');
const preview = load('preview.js');
const registry = load('norvi-module-registry.js');
const transmit = load('norvi-transmit-contract.js');
const records = load('records-archive.js');
const review = load('norvi-module-review.js');

// Every command a page file invokes, as the file's source names it.
const INVOKES = {
  'realm.js': ['app_state', 'workspace_snapshot', 'thread_page', 'poll', 'pair', 'poll_pairing', 'ask_tarve', 'save_draft', 'discard_draft', 'open_ulvan_approval', 'open_marlit_approval', 'norvi_onboarding', 'norvi_core_request'],
  'approval-pane.js': ['approval_state', 'approval_decide'],
  'norvi-core-setup.js': ['norvi_core_request', 'norvi_modules_list', 'norvi_module_transition'],
  'norvi-onboarding.js': ['norvi_onboarding'],
  'norvi-module-review.js': ['norvi_onboarding', 'norvi_core_request'],
  'norvi-life-profile.js': ['norvi_local_profile'],
  'velkolife.js': ['norvi_owner_display_name'],
  'norvi-module-registry.js': ['norvi_modules_list', 'norvi_module_transition'],
  'norvi-module-brackenfold.js': ['norvi_modules_list', 'norvi_module_transition'],
  'modules/norvi.weather/payload/vk-weather.js': ['norvi_weather'],
  'norvi-mail-accounts.js': ['norvi_gmail'],
  'norvi-mailbox.js': ['norvi_transmit'],
  'norvi-mail-sending.js': ['norvi_transmit'],
  'velko-family.js': ['norvi_family'],
  'norvi-recovered-mail.js': ['norvi_recovered_mail'],
  'norvi-keyring-item.js': ['norvi_gmail'],
  'records-archive.js': ['norvi_local_records_catalog', 'norvi_local_records_list', 'norvi_local_records_read'],
  'commits-panel.js': ['norvi_recent_commits'],
  'norvi-project-explorer.js': ['norvi_project_explorer'],
  'norvi-office.js': ['norvi_office'],
  // What ends a core setup state that cannot be read names the folder core setup's status names.
  'norvi-page-kit.js': ['norvi_core_request'],
  'kill-button.js': ['velko_kill_ready', 'velko_kill'],
  // A finished move's note shown to the owner: the back end stops telling it.
  'recovery-warning.js': ['app_state']
};

test('each page file invokes exactly its commands', () => {
  for (const [file, cmds] of Object.entries(INVOKES)) {
    const src = fs.readFileSync(path.join(load.FRONTEND, file), 'utf8');
    const found = [...new Set([...src.matchAll(/(?:invoke|call)\('([a-z_]+)'/g)].map((m) => m[1]))].sort();
    assert.deepEqual(found, [...cmds].sort(), file);
  }
  const all = fs.readdirSync(load.FRONTEND).filter((f) => f.endsWith('.js'));
  for (const f of all) {
    if (INVOKES[f] || f === 'native-routing.js' || f === 'vk-weather.js') continue;
    const src = fs.readFileSync(path.join(load.FRONTEND, f), 'utf8');
    assert.doesNotMatch(src, /invoke\('[a-z_]+'/, `${f} invokes nothing`);
  }
});

test('routing inputs carry the keys of each command', () => {
  assert.deepEqual(routing.stateInput('t1'), { thread_id: 't1' });
  assert.deepEqual(routing.stateInput(null), {});
  const route = { brain: 'SOL', provider: 'p', model_id: 'm', route_generation: 'g' };
  assert.deepEqual(routing.consentInput('THIS_THREAD', route, 't1', false), { choice: 'THIS_THREAD', expected_route: route, thread_id: 't1' });
  assert.deepEqual(routing.consentInput('LOCAL_PRIVATE', null, null, false), { choice: 'LOCAL_PRIVATE' });
  assert.deepEqual(routing.consentInput('ONCE', null, null, true), { choice: 'ONCE', clear_override: true });
  assert.deepEqual(routing.revokeInput('THIS_THREAD', route, 't9'), { scope: 'THIS_THREAD', expected_route: route, thread_id: 't9' });
  assert.deepEqual(routing.revokeInput('FOREVER', route, null), { scope: 'FOREVER', expected_route: route });
  assert.deepEqual(routing.turnInput('t1', 'cm-00', 'hi'), { thread_id: 't1', client_message_id: 'cm-00', payload: 'hi' });
  assert.ok(routing.COMMANDS.includes('norvi_session_end'));
  const src = fs.readFileSync(path.join(load.FRONTEND, 'native-routing.js'), 'utf8');
  assert.match(src, /adapter\.invoke\(cmd, \{ input: input \}\)/);
  assert.doesNotMatch(src, /send\('norvi_session_end'/);
});

test('composer: the saved draft gives the turn its id; what each answer means for the draft', () => {
  const realm = load('realm.js');
  const d = (id, text, state) => ({ client_msg_id: id, text, saved_at: 1, state: state || 'LOCAL_DRAFT_NOT_SENT' });
  // save_draft answers the list after the save; the new draft is the last one
  assert.deepEqual(realm.savedDraftOf({ ok: true, drafts: [d('a', 'x'), d('b', 'y')] }), { id: 'b', text: 'y', state: 'LOCAL_DRAFT_NOT_SENT' });
  for (const bad of [{ ok: true, drafts: [] }, { ok: false, conn: 'Degraded', error: 'LOCAL: x' }, { ok: true, drafts: [{ text: 'y' }] }, null]) {
    assert.equal(realm.savedDraftOf(bad), null, JSON.stringify(bad));
  }
  const reply = (status, value, extra) => Object.assign({ status, value: value || {}, failure_code: null, safe_detail: null }, extra);
  assert.equal(realm.sendOutcome(reply('OK')), 'accepted');
  assert.equal(realm.sendOutcome(reply('TERMINAL')), 'accepted');
  // "Keep on this computer": nothing left the computer, the draft and its id stay
  const local = reply('BLOCKED', { draft_retained: true, cloud_bytes_sent: false }, { failure_code: 'LOCAL_PRIVATE', safe_detail: 'This draft stays on this device and was not sent.' });
  assert.equal(realm.sendOutcome(local), 'kept');
  assert.deepEqual(realm.outcomeProblem(local), { message: 'This draft stays on this device and was not sent.', code: 'LOCAL_PRIVATE' });
  // the hub answered for the turn without carrying it: that id is spent
  for (const s of ['BLOCKED', 'HELD', 'FAILED_OPEN']) assert.equal(realm.sendOutcome(reply(s, { draft_retained: false })), 'spent', s);
  assert.deepEqual(realm.outcomeProblem(reply('HELD', {}, { failure_code: 'TARVE_HOLD' })), { message: 'The Tarve did not carry this turn. Your draft stays here.', code: 'TARVE_HOLD' });
  // an unconfirmed delivery keeps its id; a closed Once or an id bound elsewhere cannot be sent again
  assert.equal(realm.refusalOutcome({ code: 'SEND_OUTCOME_UNKNOWN', outcome_ambiguous: true }), 'unconfirmed');
  assert.equal(realm.refusalOutcome({ code: 'TARVE_UNAVAILABLE', outcome_ambiguous: true }), 'unconfirmed');
  assert.equal(realm.refusalOutcome({ code: 'TURN_ATTEMPT_CLOSED' }), 'spent');
  assert.equal(realm.refusalOutcome({ code: 'INVALID_INPUT' }), 'spent');
  assert.equal(realm.refusalOutcome({ code: 'CONSENT_HOLD' }), 'kept');
  assert.equal(realm.refusalOutcome('Native routing bridge unavailable.'), 'kept');
  assert.equal(realm.draftAction(d('a', 'x')), 'send');
  assert.equal(realm.draftAction(d('a', 'x', 'LEGACY_DELIVERY_UNKNOWN')), 'review');
});

test('refusals read as sentences; the code stays for support; a feature this build lacks is a note', () => {
  const cases = [
    ['TWIN_LOCAL_TARVE_REQUIRED', 'Norvi pairs only with the Tarve on this computer. Use the address http://127.0.0.1:7433.', 'TWIN_LOCAL_TARVE_REQUIRED', false],
    ['CORE_SETUP_INCOMPLETE', 'Finish setting up this computer first.', 'CORE_SETUP_INCOMPLETE', false],
    [{ ok: false, conn: 'Offline', error: 'TARVE_OFFLINE: connection refused' }, 'Your Tarve did not answer. Check that it is running, then try again.', 'TARVE_OFFLINE: connection refused', false],
    ['TWIN_AUTHORITY_PIN_UNSAFE', 'Norvi could not keep the record of which Tarve this computer trusts.', 'TWIN_AUTHORITY_PIN_UNSAFE', false],
    ['SOMETHING_NEW', 'Norvi could not finish this request.', 'SOMETHING_NEW', false],
    [{ code: 'CONSENT_HOLD', message: 'Consent state could not be verified. No new turn was sent.', retry_allowed: false, outcome_ambiguous: false },
      'Consent state could not be verified. No new turn was sent.', 'CONSENT_HOLD', false],
    ['Native bridge unavailable.', 'Native bridge unavailable.', null, false],
    ['This feature is not available in this build.', 'This feature is not available in this build.', null, true],
    [{ ok: false, error: 'This feature is not available in this build.' }, 'This feature is not available in this build.', null, true]
  ];
  for (const [err, text, code, unbuilt] of cases) assert.deepEqual(preview.problemOf(err), { text, code, unbuilt }, JSON.stringify(err));
});

test('preview answers: synthetic data for five commands, fixed refusals for the rest', () => {
  const data = preview.syntheticData(Date.UTC(2026, 0, 1));
  for (const cmd of ['app_state', 'workspace_snapshot', 'thread_page', 'approval_state', 'poll']) {
    assert.equal(preview.previewAnswer(cmd, data).ok, true, cmd);
  }
  assert.deepEqual(preview.previewAnswer('save_draft', data), { ok: false, value: 'Synthetic preview is read-only.' });
  assert.deepEqual(preview.previewAnswer('open_marlit_approval', data), { ok: false, value: 'Synthetic preview cannot open a decision surface.' });
  assert.deepEqual(preview.previewAnswer('velko_kill', data), { ok: false, value: 'Unavailable in synthetic preview.' });
  assert.deepEqual(preview.previewAnswer('norvi_gmail', data), { ok: false, value: 'Unavailable in synthetic preview.' });
  assert.equal(preview.previewRequested('?preview=synthetic'), true);
  assert.equal(preview.previewRequested('?preview=1'), false);
  assert.equal(preview.previewRequested(''), false);
});

test('module payloads: only hash-verified running modules, only their own interface files', () => {
  const mod = { module_id: 'norvi.clocks', hash_verified: true, state: 'ACTIVE', health: 'RUNNING',
    entrypoints: { service: '', ui: ['payload/vk-clocks.js', 'payload/vk-clocks.css'] } };
  const ui = (list) => Object.assign({}, mod, { entrypoints: { service: '', ui: list } });
  assert.deepEqual(registry.payloadPaths(mod), ['modules/norvi.clocks/payload/vk-clocks.js', 'modules/norvi.clocks/payload/vk-clocks.css']);
  assert.deepEqual(registry.payloadPaths(Object.assign({}, mod, { hash_verified: 'true' })), []);
  assert.deepEqual(registry.payloadPaths(Object.assign({}, mod, { health: 'RECOVERY_REQUIRED' })), []);
  assert.deepEqual(registry.payloadPaths(Object.assign({}, mod, { module_id: '../x' })), []);
  assert.deepEqual(registry.payloadPaths(ui(['../../evil.js', 'https://x/y.js', 'payload/a.html', '/abs.js', 'payload/../../x.js'])), []);
  assert.deepEqual(registry.payloadPaths(ui(['payload/vk-clocks.js', 7])), ['modules/norvi.clocks/payload/vk-clocks.js']);
});

test('core setup requests move the phases in order', () => {
  const core = load('norvi-core-setup.js');
  assert.deepEqual(core.nextRequest('WELCOME'), { request: { action: 'check_machine' } });
  assert.deepEqual(core.nextRequest('DEVICE_CHECKED'), { request: { action: 'configure_array', mode: 'LOCAL_ONLY', devices: [] } });
  assert.deepEqual(core.nextRequest('ARRAY_REVIEWED', false), { request: { action: 'accept_disclosures', acknowledged: false } });
  assert.deepEqual(core.nextRequest('DISCLOSURES_ACCEPTED'), { request: { action: 'complete' } });
  assert.equal(core.nextRequest('COMPLETE'), null);
  assert.deepEqual(core.viewOf({ ok: true, core: { phase: 'COMPLETE', complete: true } }), { phase: 'COMPLETE', complete: true });
  assert.equal(core.viewOf({ ok: false, error: 'CORE_OWNER_WINDOW_REQUIRED' }), null);
  assert.equal(core.transitionTarget({ module_id: 'a', state: 'BOUND', health: 'BOUND', manifest_status: 'VERIFIED' }), 'READY');
  assert.equal(core.transitionTarget({ module_id: 'a', state: 'ACTIVE', health: 'RUNNING', manifest_status: 'VERIFIED' }), null);
  assert.equal(core.transitionTarget({ module_id: 'a', state: 'AVAILABLE', health: 'HOLD', manifest_status: 'HOLD' }), 'REINSTALL');
  assert.equal(core.transitionTarget({ module_id: 'a', state: 'HOLD', hold_reason: 'CORE_SETUP_INCOMPLETE' }), null);
  // The machine card names the system as the owner knows it.
  assert.equal(core.systemName({ os: 'linux', os_version: '12', os_name: 'Debian GNU/Linux' }), 'Debian GNU/Linux 12');
  assert.equal(core.systemName({ os: 'linux', os_version: '12', os_name: 'Debian GNU/Linux 12 (bookworm)' }), 'Debian GNU/Linux 12 (bookworm)');
  assert.equal(core.systemName({ os: 'linux', os_version: '12' }), 'Linux 12');
  assert.equal(core.systemName({ os: 'macos', os_version: null }), 'macOS');
  assert.deepEqual(core.machineLines({ os: 'linux', os_version: '12', architecture: 'x86_64', display_available: false,
    gpus: [{ model: 'Virtio GPU', vendor: 'other', driver: 'virtio_gpu', vram_bytes: 268435456 }] }).map((l) => [l[0], l[1]]), [
    ['System', [[['Linux 12', true]]]], ['Architecture', [[['x86_64', true]]]], ['Display', [[['No display', false]]]],
    ['Graphics', [[['Virtio GPU', true]], [['driver', false], ['virtio_gpu', true]], [['0.3 GiB', true], ['video memory', false]]]]]);
});

test('mail deadlines: 65 s for sync, 25 s otherwise; the page stops waiting with the fixed text', async () => {
  assert.equal(transmit.transmitDeadline({ action: 'sync' }), 65000);
  assert.equal(transmit.transmitDeadline({ action: 'list' }), 25000);
  const timers = { set: (fn, ms) => { timers.ms = ms; timers.fire = fn; return 1; }, clear: () => { timers.cleared = true; } };
  const never = new Promise(() => {});
  const p = transmit.withDeadline(never, 25000, transmit.ACCOUNT_TIMEOUT, timers);
  assert.equal(timers.ms, 25000);
  timers.fire();
  await assert.rejects(p, (e) => e === 'Account request timed out. Refresh account status before trying again.');
  const ok = await transmit.withDeadline(Promise.resolve(7), 10, 'x', timers);
  assert.equal(ok, 7);
});

test('records and module-review arguments', () => {
  assert.deepEqual(records.listArgs(null), { limit: 50, after: null });
  assert.deepEqual(records.readArgs(12, 0), { conversationId: '12', offset: 0, limit: 65536 });
  assert.equal(review.shouldRefresh(true, null, 0), false);
  assert.equal(review.shouldRefresh(false, 1000, 2999), false);
  assert.equal(review.shouldRefresh(false, 1000, 3000), true);
  assert.equal(review.shouldRefresh(false, null, 5), true);
});

test('workspace replies: committed messages, the current thread, the connection word', () => {
  const realm = load('realm.js');
  const events = [
    { seq: 1, type: 'user.message.committed', text: 'hi' },
    { seq: 2, type: 'marlit.proposal.created', proposal_id: 'p' },
    { seq: 3, stream_seq: 3, type: 'norvi.response.committed', text: 'hello' },
    null, 'x', { type: 'user.message.committed' }
  ];
  assert.deepEqual(realm.messagesOf(events), [
    { id: '1', role: 'owner', text: 'hi' }, { id: '3', role: 'norvi', text: 'hello' }, { id: '', role: 'owner', text: '' }]);
  assert.deepEqual(realm.messagesOf(undefined), []);
  const ws = { thread_heads: [{ id: 'thread-9' }], journal_seq: 4 };
  assert.equal(realm.currentThreadId(realm.workspaceOf({ ok: true, workspace: ws })), 'thread-9');
  assert.equal(realm.workspaceOf({ ok: false, conn: 'Unpaired' }), null);
  assert.equal(realm.currentThreadId({ thread_heads: [] }), null);
  assert.deepEqual(realm.connOf({ ok: false, conn: 'Offline', error: 'TARVE_OFFLINE: x' }), { word: 'Offline', kind: 'down', text: 'Hub: offline', view: 'view-realm' });
  assert.equal(realm.connOf({ conn: 'Elsewhere' }), null);
  assert.equal(realm.isFailure({ ok: false }), true);
  assert.equal(realm.isFailure({ ok: true }), false);
});
