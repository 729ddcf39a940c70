/* Native routing: the page side of the seven routing commands. Every call passes its fields as `input`. */
(function (root) {
  'use strict';

  var COMMANDS = [
    'norvi_routing_state_get', 'norvi_routing_consent_set', 'norvi_routing_consent_revoke',
    'norvi_brain_rotate', 'norvi_turn_send', 'norvi_turn_status_get', 'norvi_session_end'
  ];
  var CHOICES = ['ONCE', 'THIS_THREAD', 'FOREVER', 'LOCAL_PRIVATE'];
  var UNAVAILABLE = 'Native routing bridge unavailable.';

  function stateInput(threadId) { return threadId ? { thread_id: String(threadId) } : {}; }
  // LOCAL_PRIVATE and clearing an override need no route; every other choice names the route it is for.
  function consentInput(choice, expectedRoute, threadId, clearOverride) {
    var input = { choice: choice };
    if (expectedRoute != null) input.expected_route = expectedRoute;
    if (threadId) input.thread_id = String(threadId);
    if (clearOverride) input.clear_override = true;
    return input;
  }
  function revokeInput(scope, expectedRoute, threadId) {
    var input = { scope: scope, expected_route: expectedRoute };
    if (threadId) input.thread_id = String(threadId);
    return input;
  }
  function turnInput(threadId, clientMessageId, payload) {
    return { thread_id: threadId == null ? null : String(threadId), client_message_id: clientMessageId, payload: String(payload) };
  }
  function clientMessageId(bytes) {
    var hex = '';
    for (var i = 0; i < bytes.length; i++) hex += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return 'cm-' + hex;
  }
  // A message keeps its id until the back end has answered for it, so sending the same text again in the same
  // conversation asks after the first send instead of sending twice.
  function messageKey(threadId, text) { return String(threadId) + '\u0000' + String(text); }
  function keepsId(err) { return !err || err.code !== 'INVALID_INPUT'; }

  var api = {
    COMMANDS: COMMANDS, CHOICES: CHOICES, stateInput: stateInput, consentInput: consentInput, revokeInput: revokeInput,
    turnInput: turnInput, clientMessageId: clientMessageId, messageKey: messageKey, keepsId: keepsId
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }

  var pendingIds = {};

  function notify(reply) {
    try { root.dispatchEvent(new CustomEvent('norvi-routing-reply', { detail: reply })); } catch (e) { /* no listeners */ }
  }
  function send(cmd, input) {
    if (COMMANDS.indexOf(cmd) < 0) return Promise.reject('Unknown routing command.');
    var adapter = root.NorviAdapter;
    if (!adapter || !adapter.available()) return Promise.reject(UNAVAILABLE);
    return adapter.invoke(cmd, { input: input }).then(function (reply) {
      if (reply && reply.value) notify(reply);
      return reply;
    });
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
    var key = messageKey(threadId, text);
    var id = pendingIds[key] || (pendingIds[key] = newMessageId());
    return send('norvi_turn_send', turnInput(threadId, id, text)).then(function (reply) {
      delete pendingIds[key];
      return reply;
    }, function (err) {
      if (!keepsId(err)) delete pendingIds[key];
      throw err;
    });
  };
  api.turnStatus = function (turnId) { return send('norvi_turn_status_get', { turn_id: String(turnId) }); };
  api.UNAVAILABLE = UNAVAILABLE;
  root.NorviRouting = api;
})(typeof window !== 'undefined' ? window : this);
