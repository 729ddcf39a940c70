/* Trace dock: the owner's recent turns, each with the steps its routing record shows (Sent, Routed, Answered) and
   the route it took, by the names the hub gives. */
(function (root) {
  'use strict';

  var MAX = 20;
  var STEPS = ['sent', 'routed', 'answered'];
  var LABELS = { sent: 'Sent', routed: 'Routed', answered: 'Answered' };
  var ROUTED = { ROUTE_DISPATCH_INTENT_V1: true, ROUTE_DISPATCH_V1: true };

  // A turn replaces its older entry (same client message id); the newest comes first.
  function pushTrace(list, entry) {
    var rest = (list || []).filter(function (t) { return !entry.id || t.id !== entry.id; });
    return [entry].concat(rest).slice(0, MAX);
  }

  function routeNames(route) {
    if (!route || typeof route !== 'object') return '';
    return [route.brain, route.provider, route.model_id].filter(function (p) { return typeof p === 'string' && p; }).join(' \u00b7 ');
  }

  // The trace entry of one norvi_turn_send (or norvi_turn_status_get) reply: {id, turnId, route, steps, status}, or
  // null when no turn was bound (a draft kept on this computer). Sent: the routing store froze the turn under a
  // turn id; Routed: the hub's receipts show its dispatch; Answered: its terminal receipt shows the reply committed.
  function turnOf(reply, clientMessageId) {
    var v = reply && reply.value && typeof reply.value === 'object' ? reply.value : null;
    if (!v || typeof v.turn_id !== 'string' || !v.turn_id) return null;
    var receipts = (Array.isArray(reply.tarve_receipts) ? reply.tarve_receipts : []).filter(function (r) {
      return r && typeof r === 'object' && r.turn_id === v.turn_id;
    });
    var route = null;
    var routed = false;
    var answered = false;
    receipts.forEach(function (r) {
      if (ROUTED[r.receipt_type]) { routed = true; route = r.route || route; }
      if (r.receipt_type === 'ROUTE_TURN_TERMINAL_V1') {
        route = r.route || route;
        if (r.reply_committed === true) { routed = true; answered = true; }
      }
    });
    if (!route) route = v.tarve_state && v.tarve_state.active_route;
    var steps = { sent: true, routed: routed, answered: answered };
    var status = answered ? 'answered' : routed ? 'routed' : 'sent';
    var id = typeof v.client_message_id === 'string' ? v.client_message_id : String(clientMessageId || v.turn_id);
    return { id: id, turnId: v.turn_id, route: routeNames(route), steps: steps, status: status };
  }

  var api = { pushTrace: pushTrace, turnOf: turnOf, routeNames: routeNames, STEPS: STEPS, LABELS: LABELS, MAX: MAX };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviTraceDock = api;

  var host = document.getElementById('trace-dock');
  if (!host) return;
  var h = document.createElement('h2');
  h.className = 'panel-title';
  h.textContent = 'Trace';
  var list = document.createElement('ol');
  list.className = 'trace-list';
  var empty = document.createElement('li');
  empty.className = 'surface-note';
  empty.textContent = 'No turns traced yet.';
  list.appendChild(empty);
  host.appendChild(h);
  host.appendChild(list);
  var entries = [];
  root.addEventListener('norvi-turn', function (e) {
    var t = e.detail;
    if (!t || !t.steps) return;
    entries = pushTrace(entries, t);
    list.textContent = '';
    entries.forEach(function (t) {
      var li = document.createElement('li');
      li.className = 'trace-turn';
      li.setAttribute('data-turn-id', t.turnId);
      li.setAttribute('data-turn-status', t.status);
      var route = document.createElement('span');
      route.className = 'trace-route';
      // Route names are the hub's: never translated.
      if (t.route) route.setAttribute('data-i18n-skip', '');
      route.textContent = t.route || 'No model route is known yet.';
      li.appendChild(route);
      var steps = document.createElement('span');
      steps.className = 'trace-steps';
      STEPS.forEach(function (s) {
        var mark = document.createElement('span');
        mark.className = 'trace-step' + (t.steps[s] ? ' is-done' : '');
        mark.setAttribute('data-step', s);
        mark.textContent = LABELS[s];
        steps.appendChild(mark);
      });
      li.appendChild(steps);
      list.appendChild(li);
    });
  });
})(typeof window !== 'undefined' ? window : this);
