'use strict';
// The routing panel's view of a reply: its state, sentences and the controls the panel fields allow.
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');

const panel = load('routing-panel.js');
const route = { brain: 'SOL', provider: 'anthro', model_id: 'sol-m-1', route_generation: 'gen-1' };

function reply(value, extra) {
  return Object.assign({ status: 'OK', value: Object.assign({
    tarve_state: { active_route: route }, tarve_available: true, current_consent: 'NONE', next_send_override: 'NONE',
    thread_id: 'tarve-journal-1', thread_consent: 'NONE', consent_hold: false, pending_revocation: null,
    consent_retry_available: false, cloud_choices_enabled: true }, value), failure_code: null, safe_detail: null }, extra);
}

test('each state the panel shows, with its sentence and controls', () => {
  const ready = panel.view(reply({}));
  assert.equal(ready.state, 'ready');
  assert.equal(ready.line, 'Choose where turns may go.');
  assert.equal(ready.route, 'SOL · anthro · sol-m-1');
  assert.deepEqual(ready.controls, { once: true, thread: true, forever: true, local: true, clear: false,
    revokeForever: false, revokeThread: false });

  const forever = panel.view(reply({ current_consent: 'FOREVER' }));
  assert.equal(forever.line, 'Turns may go to this route until you stop it.');
  assert.equal(forever.controls.revokeForever, true);

  const pending = panel.view(reply({ current_consent: 'CONSENT_HOLD', consent_hold: true, cloud_choices_enabled: false,
    pending_revocation: { scope: 'FOREVER', expected_route: route, reason: 'GRANT_PENDING' } }));
  assert.equal(pending.state, 'pending');
  assert.equal(pending.pending, 'Allowing "always" waits for the Tarve\'s receipt.');
  assert.equal(pending.line, 'Consent is held until it is settled. Nothing new is sent.');
  assert.equal(pending.hold, '');  // said once, by the line
  assert.equal(pending.controls.once, false);
  assert.equal(pending.controls.revokeForever, true);

  const revoking = panel.view(reply({ consent_hold: true, thread_consent: 'NONE',
    pending_revocation: { scope: 'THIS_THREAD', thread_id: 't', expected_route: route, reason: 'REVOKE_PENDING' } }));
  assert.equal(revoking.pending, 'Stopping "this conversation" waits for the Tarve\'s receipt.');
  assert.equal(revoking.controls.revokeThread, true);
  assert.equal(revoking.hold, 'Consent is held until it is settled. Nothing new is sent.');

  const unavailable = panel.view(reply({ tarve_state: null, tarve_available: false, current_consent: 'CONSENT_HOLD',
    consent_hold: true, cloud_choices_enabled: false }, { status: 'HELD', failure_code: 'TARVE_UNAVAILABLE',
    safe_detail: 'Tarve is unavailable. Cloud sending is held; native turn IDs remain available for status checks.' }));
  assert.equal(unavailable.state, 'unavailable');
  assert.equal(unavailable.hold, 'Tarve is unavailable. Cloud sending is held; native turn IDs remain available for status checks.');
  assert.equal(unavailable.route, 'No model route is known yet.');
  assert.equal(unavailable.controls.local, true);

  const local = panel.view(reply({ next_send_override: 'LOCAL_PRIVATE' }));
  assert.equal(local.line, 'Turns stay on this computer.');
  assert.equal(local.controls.clear, true);
});

test('not paired, a held reply is a plain note; paired, an unavailable hub or a held consent keeps its warning', () => {
  const DETAIL = 'Tarve is unavailable. Cloud sending is held; native turn IDs remain available for status checks.';
  const HOLD = 'Consent is held until it is settled. Nothing new is sent.';
  const unavailable = reply({ tarve_state: null, tarve_available: false, current_consent: 'CONSENT_HOLD', consent_hold: true,
    cloud_choices_enabled: false }, { status: 'HELD', failure_code: 'TARVE_UNAVAILABLE', safe_detail: DETAIL });
  const held = reply({ current_consent: 'CONSENT_HOLD', consent_hold: true, cloud_choices_enabled: false });
  const keptHere = reply({ tarve_state: null, tarve_available: false, current_consent: 'CONSENT_HOLD', consent_hold: true,
    next_send_override: 'LOCAL_PRIVATE', cloud_choices_enabled: false }, { status: 'HELD', failure_code: 'TARVE_UNAVAILABLE', safe_detail: DETAIL });
  // [reply, connection word, state, line, note, hold]
  const cases = [
    [unavailable, 'Unpaired', 'unpaired', panel.UNPAIRED_SENTENCE, true, ''],
    [unavailable, 'Pairing', 'unpaired', panel.UNPAIRED_SENTENCE, true, ''],
    [held, 'Unpaired', 'unpaired', panel.UNPAIRED_SENTENCE, true, ''],
    [keptHere, 'Unpaired', 'unpaired', 'Turns stay on this computer.', true, ''],
    [unavailable, 'Connected', 'unavailable', HOLD, false, DETAIL],
    [unavailable, 'Offline', 'unavailable', HOLD, false, DETAIL],
    [unavailable, null, 'unavailable', HOLD, false, DETAIL],
    [held, 'Connected', 'held', HOLD, false, ''],
    [reply({}), 'Unpaired', 'ready', 'Choose where turns may go.', false, '']
  ];
  for (const [r, conn, state, line, note, hold] of cases) {
    const shown = panel.view(r, conn);
    assert.deepEqual([shown.state, shown.line, shown.note, shown.hold], [state, line, note, hold], `${conn} ${r.value.current_consent}`);
  }
});

test('the choice in force is the one shown as chosen: an armed override first, then the standing consent', () => {
  assert.equal(panel.view(reply({})).chosen, null);
  assert.equal(panel.view(reply({ next_send_override: 'LOCAL_PRIVATE', current_consent: 'FOREVER' })).chosen, 'local');
  assert.equal(panel.view(reply({ next_send_override: 'ONCE' })).chosen, 'once');
  assert.equal(panel.view(reply({ current_consent: 'THIS_THREAD' })).chosen, 'thread');
  assert.equal(panel.view(reply({ current_consent: 'FOREVER' })).chosen, 'forever');
  assert.equal(panel.view(reply({ current_consent: 'CONSENT_HOLD' })).chosen, null);
});

test('a turn\'s trace: its steps as its receipts show them, the route by its names', () => {
  const dock = load('trace-dock.js');
  const other = { brain: 'LUNA', provider: 'mist', model_id: 'luna-2', route_generation: 'gen-2' };
  const receipt = (type, turn, extra) => Object.assign({ receipt_type: type, turn_id: turn, route: other }, extra);
  const sent = (receipts) => reply({ turn_id: 'turn-1', client_message_id: 'draft-1' }, { tarve_receipts: receipts });
  const cases = [
    [[], { sent: true, routed: false, answered: false }, 'sent', 'SOL · anthro · sol-m-1'],
    [[receipt('ROUTE_SEND_AUTHORIZED_V1', 'turn-1'), receipt('ROUTE_DISPATCH_INTENT_V1', 'turn-1')],
      { sent: true, routed: true, answered: false }, 'routed', 'LUNA · mist · luna-2'],
    [[receipt('ROUTE_DISPATCH_V1', 'turn-1'), receipt('ROUTE_TURN_TERMINAL_V1', 'turn-1', { reply_committed: true })],
      { sent: true, routed: true, answered: true }, 'answered', 'LUNA · mist · luna-2'],
    [[receipt('ROUTE_TURN_TERMINAL_V1', 'turn-1', { reply_committed: false })], { sent: true, routed: false, answered: false }, 'sent', 'LUNA · mist · luna-2'],
    // Another turn's receipts say nothing about this one.
    [[receipt('ROUTE_TURN_TERMINAL_V1', 'turn-9', { reply_committed: true })], { sent: true, routed: false, answered: false }, 'sent', 'SOL · anthro · sol-m-1']
  ];
  for (const [receipts, steps, status, routeNames] of cases) {
    const t = dock.turnOf(sent(receipts), 'draft-1');
    assert.deepEqual([t.id, t.turnId, t.steps, t.status, t.route], ['draft-1', 'turn-1', steps, status, routeNames]);
  }
  // A draft kept on this computer was never bound to a turn: nothing to trace.
  assert.equal(dock.turnOf(reply({}, { status: 'BLOCKED' }), 'draft-2'), null);
  // The same turn answered later replaces its entry; the newest comes first.
  const a = { id: 'd1', status: 'sent' };
  const b = { id: 'd2', status: 'sent' };
  assert.deepEqual(dock.pushTrace(dock.pushTrace([a], b), { id: 'd1', status: 'answered' }).map((t) => t.id + ':' + t.status), ['d1:answered', 'd2:sent']);
});
