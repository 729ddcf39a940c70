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
  var api = {
    COMMANDS: COMMANDS, CHOICES: CHOICES, stateInput: stateInput, consentInput: consentInput, revokeInput: revokeInput,
    turnInput: turnInput
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }

  function notify(reply) {
    try { root.dispatchEvent(new CustomEvent('norvi-routing-reply', { detail: reply })); } catch (e) { /* no listeners */ }
  }
  // Readings only look; every other command may change what the panel fields say.
  var READINGS = ['norvi_routing_state_get', 'norvi_turn_status_get'];
  var changesAnswered = 0;
  // A reading asked before a change was answered may have been read before that change: announcing it would put
  // back what the change replaced, so only the caller gets it.
  function send(cmd, input) {
    if (COMMANDS.indexOf(cmd) < 0) return Promise.reject('Unknown routing command.');
    var adapter = root.NorviAdapter;
    if (!adapter || !adapter.available()) return Promise.reject(UNAVAILABLE);
    var reading = READINGS.indexOf(cmd) >= 0;
    var changesBefore = changesAnswered;
    return adapter.invoke(cmd, { input: input }).then(function (reply) {
      if (!reading) changesAnswered++;
      if (reply && reply.value && (!reading || changesAnswered === changesBefore)) notify(reply);
      return reply;
    });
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
  // The client message id is the id of the local draft that holds the text (the composer saves it first), so a
  // send repeated after an unconfirmed delivery, a reload or a restart names the same turn.
  // Each answer about a turn tells the trace dock and the exchange steps where that turn is.
  function traceTurn(reply, clientMessageId) {
    var t = root.NorviTraceDock && root.NorviTraceDock.turnOf(reply, clientMessageId);
    if (!t) return;
    try { root.dispatchEvent(new CustomEvent('norvi-turn', { detail: t })); } catch (e) { /* no listeners */ }
  }
  api.sendTurn = function (threadId, clientMessageId, text) {
    return send('norvi_turn_send', turnInput(threadId, String(clientMessageId), text)).then(function (reply) {
      traceTurn(reply, clientMessageId);
      return reply;
    });
  };
  api.turnStatus = function (turnId) {
    return send('norvi_turn_status_get', { turn_id: String(turnId) }).then(function (reply) {
      traceTurn(reply, null);
      return reply;
    });
  };
  api.UNAVAILABLE = UNAVAILABLE;
  root.NorviRouting = api;
})(typeof window !== 'undefined' ? window : this);
