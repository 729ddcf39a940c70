/* Decision pane: open proposals of the hub, refused or handed to the approval app by the owner. */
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
  // A short title for a record: its payload's own summary or title, else its id.
  function titleOf(p) {
    var pl = p && p.payload && typeof p.payload === 'object' ? p.payload : {};
    return typeof pl.title === 'string' ? pl.title : typeof pl.summary === 'string' ? pl.summary : p.proposal_id;
  }

  var api = { decisionArgs: decisionArgs, proposalsOf: proposalsOf, titleOf: titleOf };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviApprovalPane = api;

  var host = document.getElementById('decision-pane');
  if (!host) return;
  var adapter = root.NorviAdapter;
  var title = document.createElement('h2');
  title.className = 'rail-title';
  title.textContent = 'Decisions';
  var list = document.createElement('div');
  list.className = 'decision-list';
  host.appendChild(title);
  host.appendChild(list);

  function say(text, cls) {
    list.textContent = '';
    var p = document.createElement('p');
    p.className = cls || 'surface-note';
    p.textContent = text;
    list.appendChild(p);
  }
  // A refusal as its sentence (a feature this build lacks reads as a plain note).
  function sayProblem(err) {
    list.textContent = '';
    var p = document.createElement('p');
    p.className = 'surface-note';
    adapter.showProblem(p, err);
    list.appendChild(p);
  }
  if (!adapter || !adapter.available()) { say('Native bridge unavailable.', 'surface-note is-error'); return; }

  function setPending(on) {
    if (on) document.body.setAttribute('data-norvi-decision-pending', 'true');
    else document.body.removeAttribute('data-norvi-decision-pending');
  }

  function render(state) {
    if (state && state.ok === false) { sayProblem(typeof state.error === 'string' ? state.error : 'Decisions are unavailable right now.'); return; }
    var proposals = proposalsOf(state);
    list.textContent = '';
    if (!proposals.length) { say('Nothing is waiting for your decision.'); return; }
    proposals.forEach(function (p) {
      var card = document.createElement('article');
      card.className = 'decision-card';
      card.setAttribute('data-proposal-id', p.proposal_id);
      var h = document.createElement('h3');
      h.textContent = titleOf(p);
      // The hub's own words stay as they are.
      h.setAttribute('data-i18n-skip', '');
      var s = document.createElement('p');
      s.className = 'decision-detail';
      s.textContent = p.payload && typeof p.payload.detail === 'string' ? p.payload.detail : '';
      s.setAttribute('data-i18n-skip', '');
      var note = document.createElement('input');
      note.type = 'text';
      note.className = 'decision-note';
      note.placeholder = 'Note for Tovu (optional)';
      var row = document.createElement('div');
      row.className = 'decision-actions';
      var refuse = document.createElement('button');
      refuse.type = 'button';
      refuse.textContent = 'Refuse';
      var hand = document.createElement('button');
      hand.type = 'button';
      hand.className = 'primary';
      hand.textContent = 'Open the approval app';
      var status = document.createElement('p');
      status.className = 'decision-status';
      status.setAttribute('role', 'status');
      refuse.addEventListener('click', function () {
        setPending(true);
        adapter.clearProblem(status);
        adapter.invoke('approval_decide', decisionArgs(p, false, note.value)).then(function (r) {
          if (r && r.ok === false) { adapter.showProblem(status, typeof r.error === 'string' ? r.error : 'The decision was not recorded.'); return; }
          adapter.clearProblem(status);
          status.textContent = 'Refused.';
          load();
        }, function (e) { adapter.showProblem(status, e); }).then(function () { setPending(false); });
      });
      hand.addEventListener('click', function () {
        if (!root.NorviRealm || !root.NorviRealm.openMarlit) return;
        adapter.clearProblem(status);
        root.NorviRealm.openMarlit(p.proposal_id).then(null, function (e) { adapter.showProblem(status, e); });
      });
      row.appendChild(refuse);
      row.appendChild(hand);
      card.appendChild(h);
      card.appendChild(s);
      card.appendChild(note);
      card.appendChild(row);
      card.appendChild(status);
      list.appendChild(card);
    });
  }
  function load() {
    adapter.invoke('approval_state', {}).then(render, sayProblem);
  }
  root.__focusProposal = function (id) {
    var card = null;
    var cards = list.querySelectorAll('.decision-card');
    for (var i = 0; i < cards.length; i++) if (cards[i].getAttribute('data-proposal-id') === String(id)) card = cards[i];
    if (card) { card.classList.add('is-focused'); card.scrollIntoView({ block: 'nearest' }); }
    else load();
  };
  load();
})(typeof window !== 'undefined' ? window : this);
