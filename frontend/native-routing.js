/* Native routing: the page side of the routing commands. Every call passes its fields as `input`. */
(function (root) {
  'use strict';

  var COMMANDS = [
    'norvi_routing_state_get', 'norvi_routing_consent_set', 'norvi_routing_consent_revoke',
    'norvi_brain_rotate', 'norvi_turn_send', 'norvi_turn_status_get', 'norvi_session_end'
  ];
  var UNAVAILABLE = 'Native routing bridge unavailable.';

  function stateInput(threadId) { return threadId ? { thread_id: String(threadId) } : {}; }
  function consentInput(choice, expectedRoute, threadId, clearOverride) {
    var input = { choice: choice, expected_route: expectedRoute };
    if (threadId) input.thread_id = String(threadId);
    if (clearOverride) input.clear_override = true;
    return input;
  }
  function revokeInput(scope, expectedRoute, threadId) {
    var input = { scope: scope, expected_route: expectedRoute };
    if (scope === 'thread' && threadId) input.thread_id = String(threadId);
    return input;
  }
  function turnInput(threadId, clientMessageId, payload) {
    return { thread_id: threadId == null ? null : String(threadId), client_message_id: clientMessageId, payload: payload };
  }
  function clientMessageId(bytes) {
    var hex = '';
    for (var i = 0; i < bytes.length; i++) hex += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return 'cm-' + hex;
  }

  var api = {
    COMMANDS: COMMANDS, stateInput: stateInput, consentInput: consentInput, revokeInput: revokeInput,
    turnInput: turnInput, clientMessageId: clientMessageId
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }

  function send(cmd, input) {
    if (COMMANDS.indexOf(cmd) < 0 || cmd === 'norvi_session_end') return Promise.reject('Unknown routing command.');
    var adapter = root.NorviAdapter;
    if (!adapter || !adapter.available()) return Promise.reject(UNAVAILABLE);
    return adapter.invoke(cmd, { input: input });
  }
  function newMessageId() {
    var b = new Uint8Array(16);
    root.crypto.getRandomValues(b);
    return clientMessageId(b);
  }

  api.available = function () { return !!(root.NorviAdapter && root.NorviAdapter.available()); };
  api.state = function (threadId) { return send('norvi_routing_state_get', stateInput(threadId)); };
  api.setConsent = function (choice, expectedRoute, threadId, clearOverride) {
    return send('norvi_routing_consent_set', consentInput(choice, expectedRoute, threadId, clearOverride));
  };
  api.revoke = function (scope, expectedRoute, threadId) {
    return send('norvi_routing_consent_revoke', revokeInput(scope, expectedRoute, threadId));
  };
  api.rotateBrain = function (target) { return send('norvi_brain_rotate', { target_brain: target }); };
  api.sendTurn = function (threadId, text) {
    return send('norvi_turn_send', turnInput(threadId, newMessageId(), { text: text }));
  };
  api.turnStatus = function (turnId) { return send('norvi_turn_status_get', { turn_id: String(turnId) }); };
  api.UNAVAILABLE = UNAVAILABLE;
  root.NorviRouting = api;
})(typeof window !== 'undefined' ? window : this);
