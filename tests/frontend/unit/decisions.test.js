'use strict';
// The decision pane's reading of the queue and of failed answers, and the needs rail's proposal line.
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');

const pane = load('approval-pane.js');
const rail = load('needs-rail.js');

test('the queue keeps records with a text id, unchanged', () => {
  const p = { proposal_id: 'p-1', payload: { title: 'Water the garden' }, payload_sha256: 'a'.repeat(64) };
  assert.deepEqual(pane.proposalsOf({ ok: true, queue: { proposals: [p, { proposal_id: 5 }, null] } }), [p]);
  assert.deepEqual(pane.proposalsOf({ ok: false, queue: { proposals: [p] } }), []);
  assert.deepEqual(pane.decisionArgs(p, false, undefined), { proposal: p, approve: false, tovuNote: '' });
  assert.equal(pane.titleOf({ proposal_id: 'p-2', payload: { summary: 'Archive it' } }), 'Archive it');
  assert.equal(pane.titleOf({ proposal_id: 'p-3', payload: [] }), 'p-3');
});

test('failed answers become sentences; codes and hub texts are kept for support', () => {
  const held = 'Approval is held until Tarve can bind the continuation to Routing & Consent. Nothing was approved.';
  const rightPane = 'Your Tarve needs the right-pane update before it can record decision context. Nothing ran.';
  const cases = [
    [{ ok: false, code: 'ROUTING_CONTINUATION_UNAVAILABLE', error: held }, { text: held, code: 'ROUTING_CONTINUATION_UNAVAILABLE' }],
    [{ ok: false, error: 'Note is too long.' }, { text: 'Note is too long.', code: '' }],
    [{ ok: false, conn: 'Degraded', error: 'REFUSED: ' + rightPane }, { text: rightPane, code: 'REFUSED: ' + rightPane }],
    [{ ok: false, conn: 'Degraded', error: 'LOCAL: device not paired' },
      { text: 'Decisions appear here once this computer is paired with your Tarve.', code: 'LOCAL: device not paired' }],
    [{ ok: false, conn: 'Offline', error: 'TARVE_OFFLINE: connect refused' }, { text: 'The hub did not answer.', code: 'TARVE_OFFLINE: connect refused' }],
    [{ ok: false, conn: 'Revoked', error: 'REVOKED' }, { text: 'The Tarve revoked this computer. Pair it again to continue.', code: 'REVOKED' }],
    [{ ok: false, conn: 'Degraded', error: 'PROTOCOL: no proposal_id' }, { text: 'fallback', code: 'PROTOCOL: no proposal_id' }],
    [{ ok: false, code: 'X', error: '<b>hub</b>' }, { text: 'fallback', code: 'X' }],
    [null, { text: 'fallback', code: '' }]
  ];
  for (const [reply, want] of cases) assert.deepEqual(pane.sentenceOf(reply, 'fallback'), want, JSON.stringify(reply));
});

test('the proposal line counts the queue once known, else the hub count', () => {
  const ws = { counts: { needs_you: 3 }, life: { home: { alerts: ['Door open'] } } };
  assert.deepEqual(rail.needs(ws), [{ text: 'Proposals waiting for your decision:', count: 3, kind: 'proposals' }, { text: 'Door open' }]);
  assert.deepEqual(rail.needs(ws, 1)[0], { text: 'One proposal waits for your decision.', kind: 'proposals' });
  assert.deepEqual(rail.needs(ws, 0), [{ text: 'Door open' }]);
  assert.deepEqual(rail.needs(null, 2), [{ text: 'Proposals waiting for your decision:', count: 2, kind: 'proposals' }]);
});
