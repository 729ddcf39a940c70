/* Decision pane: the hub's open proposals, which the owner refuses with a note; an approval is held by the
   desktop and says so. Every answer is shown as a sentence, with the command's code or hub text kept for support
   (data-code), out of what the owner reads; hub text is only ever set as text. */
(function (root) {
  'use strict';

  // The open-proposal records of an approval_state reply, handed back unchanged when deciding.
  function proposalsOf(reply) {
    var q = reply && reply.ok === true && reply.queue && typeof reply.queue === 'object' ? reply.queue : null;
    return q && Array.isArray(q.proposals) ? q.proposals.filter(function (p) { return p && typeof p.proposal_id === 'string'; }) : [];
  }
  function decisionArgs(proposal, approve, note) {
    return { proposal: proposal, approve: approve === true, tovuNote: String(note || '') };
  }
  var pageKit = typeof module === 'object' && module.exports ? require('./norvi-page-kit.js') : root.NorviPageKit;
  // A text of the payload that reads as something (one that draws nothing is none).
  function drawn(v) { return typeof v === 'string' && !pageKit.drawsNothing(v) ? v : null; }
  // A short title for a record: its payload's own summary or title, else its id.
  function titleOf(p) {
    var pl = p && p.payload && typeof p.payload === 'object' ? p.payload : {};
    return drawn(pl.title) !== null ? pl.title : drawn(pl.summary) !== null ? pl.summary : p.proposal_id;
  }

  // Sentences the decision commands answer with; a hub failure's text after its kind ("REFUSED: …") is looked up
  // here too. Anything else becomes the fallback sentence of its kind.
  var KNOWN = [
    'Approval is held until Tarve can bind the continuation to Routing & Consent. Nothing was approved.',
    'Owner key required. This action cannot be decided here.',
    'Note is too long.',
    'Your Tarve needs the right-pane update before it can record decision context. Nothing ran.',
    'Native routing state is held. Your draft stays here.'
  ];
  // An approval is held by design, not refused by a fault: it reads as a plain note beside the proposal.
  var HELD = KNOWN[0];
  var UNPAIRED = 'Decisions appear here once this computer is paired with your Tarve.';
  var UNTITLED = 'A proposal without a title';
  var HUB_KINDS = /^(TARVE_OFFLINE|FAKE_TARVE|REPAIR_REQUIRED|REFUSED|PROTOCOL|LOCAL): /;
  // {text, code} for a failed reply of approval_state or approval_decide (`code`: the code or hub text kept for
  // support); `fallback` when nothing fits.
  function sentenceOf(reply, fallback) {
    var error = reply && typeof reply.error === 'string' ? reply.error : '';
    var code = reply && typeof reply.code === 'string' ? reply.code : '';
    var bare = error.replace(HUB_KINDS, '');
    if (KNOWN.indexOf(bare) >= 0) return { text: bare, code: code || (bare !== error ? error : '') };
    if (error === 'LOCAL: device not paired' || (reply && (reply.conn === 'Unpaired' || reply.conn === 'Pairing'))) {
      return { text: UNPAIRED, code: error };
    }
    if (reply && reply.conn === 'Revoked') return { text: 'The Tarve revoked this computer. Pair it again to continue.', code: error };
    if (reply && reply.conn === 'Offline') return { text: 'The hub did not answer.', code: error };
    return { text: fallback, code: code || error };
  }

  var api = { HELD: HELD, decisionArgs: decisionArgs, proposalsOf: proposalsOf, titleOf: titleOf, sentenceOf: sentenceOf };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviApprovalPane = api;

  var host = document.getElementById('decision-pane');
  if (!host) return;
  var adapter = root.NorviAdapter;
  var kit = root.NorviPageKit;
  var title = document.createElement('h2');
  title.className = 'rail-title';
  title.textContent = 'Decisions';
  var list = document.createElement('div');
  list.className = 'decision-list';
  host.appendChild(title);
  host.appendChild(list);

  function say(sentence, cls) {
    list.textContent = '';
    var p = document.createElement('p');
    p.className = cls || 'surface-note';
    p.textContent = sentence.text;
    if (sentence.code) p.setAttribute('data-code', sentence.code);
    list.appendChild(p);
  }
  if (!adapter || !adapter.available()) { say({ text: 'Native bridge unavailable.' }, 'surface-note is-error'); return; }

  function setPending(on) {
    if (on) document.body.setAttribute('data-norvi-decision-pending', 'true');
    else document.body.removeAttribute('data-norvi-decision-pending');
  }
  // The bell and the needs rail follow the queue.
  function announce(proposals) {
    try { root.dispatchEvent(new CustomEvent('norvi-proposals', { detail: { count: proposals.length, proposals: proposals } })); } catch (e) { /* ignore */ }
  }
  function show(el, sentence) {
    adapter.clearProblem(el);
    el.textContent = sentence.text;
    if (sentence.code) el.setAttribute('data-code', sentence.code);
  }
  // A failed answer: the decision sentences and pairing states read here, anything else as the page reads every
  // refusal (its kind's sentence, the code kept in data-code).
  function showFailure(el, reply, fallback) {
    var mine = sentenceOf(reply, null);
    if (mine.text) {
      show(el, mine);
      // Held by design, or not paired yet: a plain note; anything else failed.
      el.setAttribute('data-problem', mine.text === HELD || mine.text === UNPAIRED ? 'note' : 'error');
      return;
    }
    adapter.showProblem(el, reply && (typeof reply.error === 'string' || typeof reply.code === 'string') ? reply : fallback);
  }

  var shownRecord = new WeakMap();
  function card(p) {
    var el = document.createElement('article');
    shownRecord.set(el, JSON.stringify(p));
    el.className = 'decision-card';
    el.setAttribute('data-proposal-id', p.proposal_id);
    el.tabIndex = -1;
    var h = document.createElement('h3');
    // The hub's own words stay as they are, with nothing in them hidden; the proposal's id is the card's
    // (data-proposal-id), never what the owner reads: a proposal without a title says so in words.
    if (titleOf(p) === p.proposal_id) h.textContent = UNTITLED;
    else {
      h.textContent = kit.shownText(titleOf(p));
      h.setAttribute('data-i18n-skip', '');
      h.setAttribute('dir', 'auto');
    }
    var s = document.createElement('p');
    s.className = 'decision-detail';
    // A detail that draws nothing shows no line.
    s.textContent = kit.shownText(p.payload && drawn(p.payload.detail) !== null ? p.payload.detail : '', true);
    s.hidden = !s.textContent;
    s.setAttribute('data-i18n-skip', '');
    s.setAttribute('dir', 'auto');
    var note = document.createElement('input');
    note.type = 'text';
    note.className = 'decision-note';
    note.placeholder = 'Note for the Tarve (optional)';
    note.setAttribute('aria-label', 'Note for the Tarve (optional)');
    var row = document.createElement('div');
    row.className = 'decision-actions';
    var refuse = document.createElement('button');
    refuse.type = 'button';
    // Refusing is what works from here; approving is held (the note says why when it is asked for).
    refuse.className = 'decision-refuse primary';
    refuse.textContent = 'Refuse';
    var approve = document.createElement('button');
    approve.type = 'button';
    approve.className = 'decision-approve';
    approve.textContent = 'Approve';
    var status = document.createElement('p');
    status.className = 'decision-status';
    status.setAttribute('role', 'status');
    function decide(yes) {
      setPending(true);
      refuse.disabled = approve.disabled = true;
      if (!yes) show(status, { text: 'Refusing\u2026' });
      return adapter.invoke('approval_decide', decisionArgs(p, yes, note.value)).then(function (r) {
        if (r && r.ok === true) { show(status, { text: 'Refused.' }); return load(); }
        showFailure(status, r, 'The decision was not recorded.');
      }, function (e) { adapter.showProblem(status, e); }).then(function () { refuse.disabled = approve.disabled = false; setPending(false); });
    }
    refuse.addEventListener('click', function () { decide(false); });
    approve.addEventListener('click', function () { decide(true); });
    row.appendChild(refuse);
    row.appendChild(approve);
    el.appendChild(h);
    el.appendChild(s);
    el.appendChild(note);
    el.appendChild(row);
    el.appendChild(status);
    return el;
  }

  function render(state) {
    if (!state || state.ok !== true) {
      list.textContent = '';
      var p = document.createElement('p');
      p.className = 'surface-note';
      showFailure(p, state, 'Decisions are unavailable right now.');
      list.appendChild(p);
      announce([]);
      return;
    }
    var proposals = proposalsOf(state);
    if (!proposals.length) {
      say({ text: 'Nothing is waiting for your decision.' });
      announce(proposals);
      return;
    }
    // A card whose proposal still waits unchanged stays as it is, with the note the owner is typing and the focus;
    // cards of proposals that left go, new ones are added, in the queue's order.
    var existing = {};
    Array.prototype.forEach.call(list.querySelectorAll('.decision-card'), function (el) {
      existing[el.getAttribute('data-proposal-id')] = el;
    });
    var cards = proposals.map(function (p) {
      var el = existing[p.proposal_id];
      return el && shownRecord.get(el) === JSON.stringify(p) ? el : card(p);
    });
    Array.prototype.slice.call(list.childNodes).forEach(function (n) { if (cards.indexOf(n) < 0) list.removeChild(n); });
    cards.forEach(function (el, i) { if (list.children[i] !== el) list.insertBefore(el, list.children[i] || null); });
    announce(proposals);
  }
  var loading = null;
  function load() {
    if (loading) return loading;
    loading = adapter.invoke('approval_state', {}).then(render, function (e) {
      list.textContent = '';
      var p = document.createElement('p');
      p.className = 'surface-note';
      adapter.showProblem(p, e);
      list.appendChild(p);
    }).then(function () { loading = null; });
    return loading;
  }
  // Called by the back end's "open_marlit_approval": bring the pane forward, read the queue again, and show the
  // card of this proposal (none: the pane itself).
  root.__focusProposal = function (id) {
    host.scrollIntoView({ block: 'nearest' });
    load().then(function () {
      var cards = list.querySelectorAll('.decision-card');
      var target = null;
      for (var i = 0; i < cards.length; i++) {
        cards[i].classList.remove('is-focused');
        if (id != null && cards[i].getAttribute('data-proposal-id') === String(id)) target = cards[i];
      }
      if (target) {
        target.classList.add('is-focused');
        target.scrollIntoView({ block: 'nearest' });
        target.focus({ preventScroll: true });
      }
    });
  };
  load();
  // A newly paired or reconnected workspace reads the queue again, and so does a poll that brought proposal events.
  root.addEventListener('norvi-workspace', function () { load(); });
  root.addEventListener('norvi-proposal-events', function () { load(); });
})(typeof window !== 'undefined' ? window : this);
