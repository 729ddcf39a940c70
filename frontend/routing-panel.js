/* Routing panel: where this conversation's turns may go, and the owner's consent. It shows only what the last
   routing reply carries: the back end fills those fields from answers whose receipts it has checked. */
(function (root) {
  'use strict';

  var HOLD_SENTENCE = 'Consent is held until it is settled. Nothing new is sent.';
  // A computer not paired yet holds every cloud send by its nature: nothing is wrong and nothing is unavailable, so
  // the panel says plainly what pairing opens, as the conversation's own note does.
  var UNPAIRED_SENTENCE = 'You choose where turns may go once this computer is paired with your Tarve.';
  var NOT_PAIRED = { Unpaired: true, Pairing: true };

  function routeText(route) {
    if (!route || typeof route !== 'object') return 'No model route is known yet.';
    return [route.brain, route.provider, route.model_id].filter(function (p) { return typeof p === 'string'; }).join(' \u00b7 ');
  }

  // The sentence for the consent the panel fields report.
  function consentText(v) {
    if (!v) return 'Routing state is not known yet.';
    if (v.next_send_override === 'LOCAL_PRIVATE') return 'Turns stay on this computer.';
    switch (v.current_consent) {
      case 'CONSENT_HOLD': return HOLD_SENTENCE;
      case 'FOREVER': return 'Turns may go to this route until you stop it.';
      case 'THIS_THREAD': return 'Turns in this conversation may go to this route.';
      default: return v.next_send_override === 'ONCE' ? 'The next turn may go to this route once.' : 'Choose where turns may go.';
    }
  }

  function pendingText(p) {
    if (!p) return '';
    var what = p.scope === 'THIS_THREAD' ? 'this conversation' : 'always';
    return p.reason === 'REVOKE_PENDING'
      ? 'Stopping "' + what + '" waits for the Tarve\'s receipt.'
      : 'Allowing "' + what + '" waits for the Tarve\'s receipt.';
  }

  // Which controls a reply's panel fields allow.
  function controls(v) {
    v = v || {};
    var cloud = v.cloud_choices_enabled === true;
    var pending = v.pending_revocation || null;
    return {
      once: cloud,
      thread: cloud && !!v.thread_id,
      forever: cloud,
      local: true,
      clear: v.next_send_override === 'ONCE' || v.next_send_override === 'LOCAL_PRIVATE',
      revokeForever: v.current_consent === 'FOREVER' || !!(pending && pending.scope === 'FOREVER'),
      revokeThread: !!v.thread_id && (v.thread_consent === 'ACTIVE' || v.thread_consent === 'ROUTE_CHANGED' ||
        !!(pending && pending.scope === 'THIS_THREAD'))
    };
  }

  // The choice in force, shown as chosen: an armed override first, else the standing consent.
  function chosen(v) {
    v = v || {};
    if (v.next_send_override === 'LOCAL_PRIVATE') return 'local';
    if (v.next_send_override === 'ONCE') return 'once';
    if (v.current_consent === 'THIS_THREAD') return 'thread';
    if (v.current_consent === 'FOREVER') return 'forever';
    return null;
  }

  // The panel's view of one reply: {state, line, note, route, pending, hold, controls, chosen}. `state` is one of
  // "ready", "pending", "held", "unavailable" and "unpaired"; `conn` is the page's hub connection word, when known.
  // Unpaired (or waiting for the pairing's approval), a hold is no warning: the line is a plain note (`note` true)
  // and the hub's hold detail is not shown. Paired, a hub that is unavailable or a consent held keeps its warning.
  function view(reply, conn) {
    var v = reply && reply.value;
    var state = 'ready';
    if (reply && reply.failure_code === 'TARVE_UNAVAILABLE') state = 'unavailable';
    else if (v && v.pending_revocation) state = 'pending';
    else if (v && v.consent_hold) state = 'held';
    var unpaired = NOT_PAIRED[conn] === true && state !== 'ready' && state !== 'pending';
    if (unpaired) state = 'unpaired';
    var route = v && v.tarve_state && v.tarve_state.active_route;
    var line = consentText(v);
    return {
      state: state,
      line: unpaired && line === HOLD_SENTENCE ? UNPAIRED_SENTENCE : line,
      note: unpaired,
      route: routeText(route),
      pending: pendingText(v && v.pending_revocation),
      hold: state === 'unavailable' ? (reply.safe_detail || '')
        : ((state === 'held' || state === 'pending') && line !== HOLD_SENTENCE ? HOLD_SENTENCE : ''),
      controls: controls(v),
      chosen: chosen(v)
    };
  }

  var api = {
    chosen: chosen, routeText: routeText, consentText: consentText, pendingText: pendingText, controls: controls, view: view,
    UNPAIRED_SENTENCE: UNPAIRED_SENTENCE
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviRoutingPanel = api;

  var host = document.getElementById('routing-panel');
  if (!host) return;
  var el = root.NorviPageKit.el;
  var title = el('h2', 'rail-title', 'Routing');
  var line = el('p', 'routing-line');
  var routeLine = el('p', 'routing-route');
  var pendingLine = el('p', 'routing-pending');
  var holdLine = el('p', 'routing-hold');
  var errorLine = el('p', 'routing-error');
  var choices = el('div', 'routing-actions routing-choices');
  var stops = el('div', 'routing-actions routing-stops');
  [title, line, routeLine, pendingLine, holdLine, errorLine, choices, stops].forEach(function (n) { host.appendChild(n); });

  var routing = root.NorviRouting;
  if (!routing || !routing.available()) { line.textContent = 'Native routing bridge unavailable.'; return; }
  var last = null;
  var busy = false;
  var conn = null;  // the page's hub connection word, once the app state or a reply has told it

  function expectedRoute() {
    var v = last && last.value;
    return (v && v.tarve_state && v.tarve_state.active_route) || null;
  }
  function threadId() { return (last && last.value && last.value.thread_id) || null; }

  var buttons = {};
  // A local answer (the hub not asked, as for clearing an override) cannot say whether cloud choices may open:
  // the panel asks the routing state, whose answer decides.
  function button(parent, key, label, run) {
    var b = el('button', 'routing-' + key, label);
    b.type = 'button';
    b.addEventListener('click', function () {
      if (busy) return;
      busy = true;
      paint();
      root.NorviAdapter.clearProblem(errorLine);
      // The reply itself reaches the panel as the routing bridge announces it.
      run().then(function (reply) {
        busy = false;
        paint();
        if (reply && reply.value && reply.value.tarve_available !== true) refresh();
      }, function (err) {
        busy = false;
        // A routing store that tells a mend: followed, the routing state is read again.
        root.NorviAdapter.showProblem(errorLine, err, askAgain);
        errorLine.setAttribute('data-code', (err && err.code) || '');
        refresh();
      });
    });
    parent.appendChild(b);
    buttons[key] = b;
  }
  button(choices, 'once', 'Once', function () { return routing.setConsent('ONCE', expectedRoute(), null, false); });
  button(choices, 'thread', 'This conversation', function () {
    return routing.setConsent('THIS_THREAD', expectedRoute(), threadId(), false);
  });
  button(choices, 'forever', 'Always', function () { return routing.setConsent('FOREVER', expectedRoute(), null, false); });
  button(choices, 'local', 'Keep on this computer', function () { return routing.setConsent('LOCAL_PRIVATE', null, null, false); });
  button(stops, 'clear', 'Clear override', function () { return routing.setConsent('ONCE', null, null, true); });
  button(stops, 'revokeThread', 'Stop for this conversation', function () {
    return routing.revoke('THIS_THREAD', expectedRoute(), threadId());
  });
  button(stops, 'revokeForever', 'Stop always', function () { return routing.revoke('FOREVER', expectedRoute(), null); });

  function paint() {
    var shown = view(last, conn);
    host.setAttribute('data-routing-state', last ? shown.state : 'loading');
    Object.keys(buttons).forEach(function (k) {
      var allowed = !!shown.controls[k];
      buttons[k].hidden = (k === 'clear' || k === 'revokeThread' || k === 'revokeForever') && !allowed;
      buttons[k].disabled = busy || !allowed;
      if (choices.contains(buttons[k])) buttons[k].setAttribute('aria-pressed', shown.chosen === k ? 'true' : 'false');
    });
  }
  function show(reply) {
    if (!reply || !reply.value) return;
    last = reply;
    var shown = view(reply, conn);
    line.textContent = shown.line;
    if (shown.note) line.setAttribute('data-problem', 'note'); else line.removeAttribute('data-problem');
    // A route is names (brain, provider, model): the language layer leaves it as it is.
    var named = !!(reply.value.tarve_state && reply.value.tarve_state.active_route);
    if (named) routeLine.setAttribute('data-i18n-skip', ''); else routeLine.removeAttribute('data-i18n-skip');
    routeLine.textContent = shown.route;
    pendingLine.textContent = shown.pending;
    holdLine.textContent = shown.hold;
    paint();
  }
  // The routing state read afresh, the refusal shown before taken away (shown again if it still stands).
  function askAgain() {
    root.NorviAdapter.clearProblem(errorLine);
    refresh();
  }
  function refresh() {
    routing.state(null).then(null, function (e) {
      root.NorviAdapter.showProblem(errorLine, e, askAgain);
      paint();
    });
  }
  // Every routing reply the bridge announces carries the panel fields: the panel's own, and the composer's sends.
  root.addEventListener('norvi-routing-reply', function (e) { if (e.detail !== last) show(e.detail); });
  // Pairing or losing the hub changes what the panel can show: the last reply is shown again in the new light, and
  // the routing state is read again.
  root.addEventListener('norvi-connection', function (e) {
    conn = e.detail && typeof e.detail.conn === 'string' ? e.detail.conn : null;
    if (last) show(last);
    refresh();
  });
  paint();
  refresh();
})(typeof window !== 'undefined' ? window : this);
