/* Conversation workspace: hub state, pairing, the thread, drafts and the composer. */
(function (root) {
  'use strict';

  var PAGE_LIMIT = 50;
  var POLL_MS = 10000;
  var LOCAL_TARVE = 'http://127.0.0.1:7433';

  var COMMITTED = { 'user.message.committed': 'owner', 'norvi.response.committed': 'norvi' };

  // The committed messages among conversation events (a thread page's or a poll's "events").
  function messagesOf(events) {
    return (Array.isArray(events) ? events : []).filter(function (e) {
      return e && typeof e === 'object' && Object.prototype.hasOwnProperty.call(COMMITTED, e.type);
    }).map(function (e) {
      var text = typeof e.text === 'string' ? e.text : typeof e.content === 'string' ? e.content
        : e.payload && typeof e.payload.text === 'string' ? e.payload.text : '';
      return { id: String(e.stream_seq != null ? e.stream_seq : e.seq != null ? e.seq : ''), role: COMMITTED[e.type], text: text };
    });
  }
  // The workspace of a successful snapshot reply, or null.
  function workspaceOf(reply) {
    return reply && reply.ok === true && reply.workspace && typeof reply.workspace === 'object' ? reply.workspace : null;
  }
  function currentThreadId(workspace) {
    var heads = workspace && Array.isArray(workspace.thread_heads) ? workspace.thread_heads : [];
    return heads.length && typeof heads[0].id === 'string' ? heads[0].id : null;
  }
  function sequenceOf(value) { return typeof value === 'number' && value >= 0 && Math.floor(value) === value ? value : null; }

  // The hub connection word of a reply ("Unpaired", "Pairing", "Connected", "Degraded", "Offline",
  // "Revoked", "RepairRequired", "FakeTarve") as the chip shows it, and the view it asks for.
  var CONN = {
    // Not paired yet is a state to set up, not a failure: a neutral chip.
    Unpaired: ['idle', 'Hub: not paired', 'view-pair'],
    Pairing: ['wait', 'Hub: pairing', 'view-pair'],
    Connected: ['up', 'Hub: connected', 'view-realm'],
    Degraded: ['wait', 'Hub: degraded', 'view-realm'],
    Offline: ['down', 'Hub: offline', 'view-realm'],
    Revoked: ['down', 'Hub: revoked', 'view-alarm'],
    RepairRequired: ['down', 'Hub: repair required', 'view-alarm'],
    FakeTarve: ['down', 'Hub: identity check failed', 'view-alarm']
  };
  function connOf(reply) {
    var word = reply && typeof reply === 'object' && typeof reply.conn === 'string' ? reply.conn : null;
    return word && CONN[word] ? { word: word, kind: CONN[word][0], text: CONN[word][1], view: CONN[word][2] } : null;
  }
  // A hub-side failure reply: {ok: false, conn, error}.
  function isFailure(reply) { return !!(reply && typeof reply === 'object' && reply.ok === false); }

  // The composer's contract with the draft store and the routing commands. Every message is saved as a local draft
  // before it is sent, and the draft's id travels as the turn's client message id, so a send checked again (after
  // an unconfirmed delivery, a reload or a restart) names the same turn.

  // The id of the draft a save_draft reply added (the last of its list), or null when the save gave no stable id.
  function savedDraftOf(reply) {
    if (!reply || reply.ok !== true || !Array.isArray(reply.drafts) || !reply.drafts.length) return null;
    var d = reply.drafts[reply.drafts.length - 1];
    return d && typeof d.client_msg_id === 'string' && d.client_msg_id && typeof d.text === 'string'
      ? { id: d.client_msg_id, text: d.text, state: d.state } : null;
  }
  // What a resolved turn send means for its draft: "accepted" (the hub recorded and carried the turn: the draft
  // goes), "kept" (nothing left this computer, as under "Keep on this computer": the draft and its id stay), or
  // "spent" (the hub answered for the turn without carrying it: the text stays, a new send needs a new draft).
  function sendOutcome(reply) {
    var status = reply && reply.status;
    if (status === 'OK' || status === 'TERMINAL') return 'accepted';
    if (reply && reply.value && reply.value.draft_retained === true) return 'kept';
    return 'spent';
  }
  // The same for a refused send: an unconfirmed delivery keeps its id (the one-id-one-turn rule settles it on the
  // next send); a closed Once attempt or an id bound to another text can never be sent again under that id.
  function refusalOutcome(err) {
    var code = err && typeof err === 'object' ? err.code : null;
    if (err && err.outcome_ambiguous === true) return 'unconfirmed';
    if (code === 'TURN_ATTEMPT_CLOSED' || code === 'INVALID_INPUT') return 'spent';
    return 'kept';
  }
  // The sentence of a send the hub did not accept: the reply's own sentence, else one of ours; the code stays with it.
  function outcomeProblem(reply) {
    var code = reply && typeof reply.failure_code === 'string' ? reply.failure_code : null;
    var detail = reply && typeof reply.safe_detail === 'string' && reply.safe_detail ? reply.safe_detail : null;
    return { message: detail || 'The Tarve did not carry this turn. Your draft stays here.', code: code || (reply && reply.status) || null };
  }
  // A draft of the list: Send for a draft saved here, Review for one carried over from an older list whose delivery
  // is unknown.
  function draftAction(d) { return d && d.state === 'LEGACY_DELIVERY_UNKNOWN' ? 'review' : 'send'; }

  var api = {
    messagesOf: messagesOf, workspaceOf: workspaceOf, currentThreadId: currentThreadId, PAGE_LIMIT: PAGE_LIMIT, connOf: connOf,
    isFailure: isFailure, savedDraftOf: savedDraftOf, sendOutcome: sendOutcome, refusalOutcome: refusalOutcome,
    outcomeProblem: outcomeProblem, draftAction: draftAction
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviRealm = api;

  var adapter = root.NorviAdapter;
  var model = root.NorviUiModel;
  var thread = document.getElementById('thread');
  var conn = document.getElementById('conn');
  var input = document.getElementById('input');
  var composer = document.getElementById('composer');
  var composerStatus = document.getElementById('composer-status');
  var slot = document.getElementById('norvi-shell-composer-slot');
  // The conversation, the composer's place and the welcome above the stage scroll within their boxes: while more
  // follows below what one shows, a line under it says so.
  if (root.NorviPageKit) {
    [thread, slot, document.getElementById('norvi-welcome-home-root')].forEach(function (box) { if (box) root.NorviPageKit.moreBelow(box); });
  }
  var pairStatus = document.getElementById('pair-status');
  var urlField = document.getElementById('tarve-url');
  var state = { threadId: null, head: 0, fingerprint: null, pairing: false };

  // Beside the chip, the way to pair while the computer is not paired or its pairing needs doing again.
  var PAIR_WAYS = { 'Hub: not paired': 'Pair with your Tarve', 'Hub: repair required': 'Pair again',
    'Hub: revoked': 'Pair again', 'Hub: identity check failed': 'Pair again' };
  var pairWay = null;
  function offerPairing(text) {
    if (!conn || !conn.parentNode) return;
    if (!pairWay) {
      pairWay = document.createElement('button');
      pairWay.type = 'button';
      pairWay.className = 'conn-pair';
      pairWay.addEventListener('click', function () { if (model) model.showView('view-pair'); });
      conn.parentNode.insertBefore(pairWay, conn.nextSibling);
    }
    pairWay.hidden = !Object.prototype.hasOwnProperty.call(PAIR_WAYS, text);
    if (!pairWay.hidden) pairWay.textContent = PAIR_WAYS[text];
  }
  // `word` is the connection word of a reply ("Unpaired", "Connected", ...), or nothing when the page could not
  // learn one.
  var connWord = null;
  function setConn(kind, text, word) {
    if (!conn) return;
    var before = conn.getAttribute('data-state');
    var beforeWord = connWord;
    connWord = word || null;
    conn.setAttribute('data-state', kind);
    conn.textContent = text;
    offerPairing(text);
    // Other surfaces (the routing panel) read the hub again when the connection changes.
    if (before !== kind || beforeWord !== connWord) announce('norvi-connection', { state: kind, conn: connWord });
  }
  function note(el, text, cls) {
    if (!el) return;
    var p = document.createElement('p');
    p.className = cls || 'surface-note';
    p.textContent = text;
    el.appendChild(p);
  }
  // A failure as the owner reads it: a sentence, with the code kept for support.
  function failureOf(e) {
    if (isFailure(e) && typeof e.error !== 'string') {
      var c = connOf(e);
      return c ? c.text : 'The hub did not answer.';
    }
    return e;
  }
  function showProblem(el, e) { if (el && adapter) adapter.showProblem(el, failureOf(e)); }
  function clearProblem(el) { if (el && adapter) adapter.clearProblem(el); }
  function problemNote(el, e) {
    if (!el) return;
    var p = document.createElement('p');
    p.className = 'surface-note';
    showProblem(p, e);
    el.appendChild(p);
  }
  function showConn(reply) {
    var c = connOf(reply);
    if (c) setConn(c.kind, c.text, c.word);
    return c;
  }

  if (!adapter || !adapter.available()) {
    setConn('down', 'Hub: bridge unavailable');
    note(thread, 'Native bridge unavailable.', 'surface-note is-error');
    if (model) model.showView('view-realm');
    return;
  }
  function call(cmd, args) { return adapter.invoke(cmd, args || {}); }

  function renderMessages(list, replace) {
    if (replace) thread.textContent = '';
    if (!list.length && replace) { note(thread, 'No messages yet. Write to Norvi below.'); return; }
    var empty = !replace && list.length ? thread.querySelector(':scope > .surface-note') : null;
    if (empty) empty.remove();
    list.forEach(function (m) {
      var row = document.createElement('article');
      row.className = 'message message-' + m.role;
      row.setAttribute('data-message-id', m.id);
      var who = document.createElement('div');
      who.className = 'message-author';
      who.textContent = m.role === 'owner' ? 'You' : 'Norvi';
      var body = document.createElement('div');
      body.className = 'message-body';
      // A line in its own direction, as the rows are: an English sentence keeps its full stop on its right in a
      // right-to-left page. Text from the hub is shown as it is, nothing in it hidden.
      body.setAttribute('dir', 'auto');
      if (m.role === 'norvi' && root.NorviResponse) root.NorviResponse.render(body, m.text);
      else body.textContent = root.NorviPageKit.shownText(m.text, true);
      row.appendChild(who);
      row.appendChild(body);
      thread.appendChild(row);
    });
    thread.scrollTop = thread.scrollHeight;
  }

  // Saved drafts, newest last, each with Send (or Review) and Discard.
  var drafts = [];
  function renderDrafts(list) {
    if (Array.isArray(list)) drafts = list.filter(function (d) { return d && typeof d.client_msg_id === 'string'; });
    if (!slot) return;
    slot.textContent = '';
    slot.hidden = !drafts.length;
    if (!drafts.length) return;
    var h = document.createElement('h3');
    h.className = 'lp-slot-title';
    h.textContent = 'Drafts';
    slot.appendChild(h);
    var ul = document.createElement('ul');
    ul.className = 'draft-list';
    drafts.forEach(function (d) {
      var box = document.createElement('li');
      box.className = 'draft';
      box.setAttribute('data-draft-id', d.client_msg_id);
      var p = document.createElement('p');
      p.setAttribute('dir', 'auto');
      p.textContent = String(d.text || '');
      var actions = document.createElement('div');
      actions.className = 'draft-actions';
      var review = draftAction(d) === 'review';
      var go = document.createElement('button');
      go.type = 'button';
      go.className = review ? 'draft-review' : 'draft-send';
      go.textContent = review ? 'Review' : 'Send';
      go.addEventListener('click', function () {
        if (review) { bindComposer(d); return; }
        sendDraft({ id: d.client_msg_id, text: String(d.text) });
      });
      var x = document.createElement('button');
      x.type = 'button';
      x.className = 'draft-discard';
      x.textContent = 'Discard';
      x.addEventListener('click', function () { discardDraft(d.client_msg_id, true); });
      actions.appendChild(go);
      actions.appendChild(x);
      box.appendChild(p);
      box.appendChild(actions);
      ul.appendChild(box);
    });
    slot.appendChild(ul);
  }
  function discardDraft(id, shown) {
    return call('discard_draft', { draftId: String(id) }).then(function (r) {
      if (isFailure(r)) { if (shown) showProblem(composerStatus, r); return; }
      if (composerDraft && composerDraft.id === id) composerDraft = null;
      renderDrafts(r && r.drafts);
    }, function (e) { if (shown) showProblem(composerStatus, e); });
  }

  function loadThread() {
    if (!state.threadId) { renderMessages([], true); return Promise.resolve(); }
    return call('thread_page', { threadId: state.threadId, before: null, limit: PAGE_LIMIT }).then(function (r) {
      if (isFailure(r)) { showConn(r); thread.textContent = ''; problemNote(thread, r); return; }
      renderMessages(messagesOf(r && r.page && r.page.events), true);
    }, function (e) { thread.textContent = ''; problemNote(thread, e); });
  }

  function poll() {
    call('poll', { since: state.head }).then(function (r) {
      if (isFailure(r)) { showConn(r); return; }
      if (sequenceOf(r && r.head) !== null) state.head = r.head;
      showConn(r);
      // A proposal opened, decided or withdrawn: the decision pane reads its queue again.
      var events = r && Array.isArray(r.events) ? r.events : [];
      if (events.some(function (ev) { return ev && typeof ev.type === 'string' && ev.type.indexOf('marlit.') === 0; })) {
        announce('norvi-proposal-events', {});
      }
      var fresh = messagesOf(r && r.events);
      if (fresh.length) {
        var empty = thread.querySelector('.surface-note');
        if (empty) empty.remove();
        // A sent turn shown at once gives way to the hub's own record of it.
        fresh.forEach(function (m) {
          if (m.role !== 'owner') return;
          var mine = thread.querySelectorAll('.message[data-message-id^="local-"]');
          for (var i = 0; i < mine.length; i++) {
            var body = mine[i].querySelector('.message-body');
            if (body && body.textContent === m.text) { mine[i].remove(); break; }
          }
        });
        renderMessages(fresh, false);
      }
    }, function (e) { if (!showConn(e)) setConn('down', 'Hub: offline'); });
  }

  // The workspace of a computer that is not paired: the boards that work on this computer alone stay; the
  // conversation says in a plain note that it needs pairing, with the way to pair, and the composer is not offered.
  function unpairedWorkspace() {
    if (composer) composer.hidden = true;
    if (!thread || thread.querySelector('.unpaired-note')) return;
    var box = document.createElement('div');
    box.className = 'unpaired-note';
    var p = document.createElement('p');
    p.className = 'surface-note';
    p.setAttribute('data-problem', 'note');
    p.textContent = 'The conversation with Norvi, decisions and routing need this computer paired with your Tarve.';
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'primary';
    b.textContent = 'Pair with your Tarve';
    b.addEventListener('click', function () { if (model) model.showView('view-pair'); });
    box.appendChild(p);
    box.appendChild(b);
    thread.appendChild(box);
  }

  // Once paired, the conversation and its composer are back.
  function pairedWorkspace() {
    if (composer) composer.hidden = false;
    var old = thread ? thread.querySelector('.unpaired-note') : null;
    if (old) old.parentNode.removeChild(old);
  }

  function announce(name, detail) {
    try { root.dispatchEvent(new CustomEvent(name, { detail: detail })); } catch (e) { /* ignore */ }
  }

  // The app state could not be read: the workspace says why, and nothing can be sent from it.
  function unknownState(e) {
    if (composer) composer.hidden = true;
    problemNote(thread, e);
    if (model) model.showView('view-realm');
  }

  function start(appState) {
    if (isFailure(appState) && !connOf(appState)) {
      setConn('down', 'Hub: unavailable');
      unknownState(appState);
      return;
    }
    announce('norvi-app-state', appState || {});
    var c = showConn(appState) || { word: 'Connected', view: 'view-realm' };
    var first = root.NorviFirstContact && root.NorviFirstContact.isFirstRun(appState);
    if (model) model.showView(first ? 'view-first-contact' : c.view);
    if (appState && typeof appState.tarve_fingerprint === 'string') state.fingerprint = appState.tarve_fingerprint;
    offerHandoff(c.word === 'Pairing' && appState && appState.tarve_url);
    if (c.word === 'Unpaired' || c.word === 'Pairing') {
      unpairedWorkspace();
      if (urlField && appState && typeof appState.tarve_url === 'string') urlField.value = appState.tarve_url;
      if (c.word === 'Pairing') {
        if (appState && typeof appState.approval_code === 'string') showApprovalCode(appState.approval_code);
        waitForApproval();
      }
      return;
    }
    if (c.view === 'view-alarm') {
      // The workspace behind the alarm (a header tab brings it) is that of a computer to pair again: its boards
      // that work on this computer alone, the conversation's plain note with the way to pair, no composer.
      unpairedWorkspace();
      // The hub's alarm is ended by pairing again, never by the move's note.
      var repair = document.getElementById('btn-repair');
      if (repair) repair.hidden = false;
      var moveNote = document.getElementById('btn-migration-note');
      if (moveNote) moveNote.hidden = true;
      var alarm = document.getElementById('alarm-text');
      if (alarm) alarm.textContent = c.word === 'Revoked' ? 'The Tarve revoked this computer. Pair it again to continue.' : 'The connection to your Tarve needs repair.';
      return;
    }
    pairedWorkspace();
    renderDrafts(appState && appState.drafts);
    call('workspace_snapshot').then(function (snap) {
      var ws = workspaceOf(snap);
      if (!ws) { showConn(snap); problemNote(thread, snap); return null; }
      state.threadId = currentThreadId(ws);
      if (sequenceOf(ws.journal_seq) !== null) state.head = ws.journal_seq;
      announce('norvi-workspace', ws);
      return loadThread();
    }, function (e) { problemNote(thread, e); });
    call('norvi_onboarding', { request: { op: 'get' } }).then(function (o) {
      var done = !!(o && o.ok === true && o.data && o.data.completed === true);
      document.documentElement.setAttribute('data-norvi-onboarding', done ? 'complete' : 'open');
    }, function () { /* onboarding surface reports its own error */ });
    call('norvi_core_request', { request: { action: 'status' } }).then(function (c) {
      var complete = !!(c && c.ok === true && c.core && c.core.complete === true);
      document.documentElement.setAttribute('data-norvi-core', complete ? 'complete' : 'open');
    }, function () { /* core setup surface reports its own error */ });
    if (!adapter.preview) setInterval(poll, POLL_MS);
  }

  call('app_state').then(start, function (e) {
    if (!showConn(e)) setConn('down', 'Hub: offline');
    unknownState(e);
  });

  // The composer. `composerDraft` is the saved draft the composer's text belongs to: sending the same text again
  // reuses its id. It is "spent" once the hub has answered for that id without carrying the turn.
  var composerDraft = null;
  var sending = false;
  var saving = false;
  function bindComposer(d) {
    composerDraft = { id: d.client_msg_id, text: String(d.text), spent: false };
    input.value = composerDraft.text;
    input.focus();
    clearProblem(composerStatus);
    if (d.state === 'LEGACY_DELIVERY_UNKNOWN') composerStatus.textContent = 'Norvi does not know whether this draft was sent. Check the conversation before you send it.';
  }
  function status(text) { clearProblem(composerStatus); composerStatus.textContent = text; }
  function refusal(sentence, code) {
    showProblem(composerStatus, code ? { message: sentence, code: code } : sentence);
  }

  // A send refused for want of a route choice ("Choose where this turn may go. Nothing was sent.") is mended by the
  // owner's choice: once a routing reply shows a choice in force other than the one the refusal met, the
  // composer's line about it goes.
  var chosenRoute = null;
  var refusedUnder;
  root.addEventListener('norvi-routing-reply', function (e) {
    var panel = root.NorviRoutingPanel;
    chosenRoute = panel ? panel.chosen(e.detail && e.detail.value) : null;
    if (!composerStatus || composerStatus.getAttribute('data-problem') !== 'error') return;
    if (composerStatus.getAttribute('data-code') !== 'CONSENT_HOLD') return;
    if (chosenRoute && chosenRoute !== refusedUnder) clearProblem(composerStatus);
  });

  // The draft that holds the composer's text: the bound one, or a new save. Resolves {id, text} or null.
  function draftForComposer(text) {
    if (composerDraft && composerDraft.text === text && !composerDraft.spent) return Promise.resolve(composerDraft);
    var spent = composerDraft && composerDraft.spent ? composerDraft.id : null;
    return call('save_draft', { text: text }).then(function (r) {
      var saved = savedDraftOf(r);
      if (isFailure(r) || !saved) {
        refusal('This draft could not be saved with a stable id, so nothing was sent. Your text stays here.',
          isFailure(r) && typeof r.error === 'string' ? r.error : 'NO_DRAFT_ID');
        return null;
      }
      renderDrafts(r.drafts);
      composerDraft = { id: saved.id, text: text, spent: false };
      // The spent draft's text lives on in the new one.
      if (spent) discardDraft(spent, false);
      return composerDraft;
    }, function (e) {
      refusal('This draft could not be saved with a stable id, so nothing was sent. Your text stays here.', (adapter.problemOf(e).code || adapter.errorText(e)));
      return null;
    });
  }

  // Sends one saved draft as a turn of the open conversation. Only an accepted turn clears the composer and
  // removes the draft; anything else leaves both and says why.
  function sendDraft(d) {
    if (sending) return Promise.resolve();
    if (!state.threadId) { status('No conversation is open yet. Your draft is saved.'); return Promise.resolve(); }
    if (!root.NorviRouting) { status('Native routing bridge unavailable.'); return Promise.resolve(); }
    sending = true;
    status('Sending\u2026');
    return root.NorviRouting.sendTurn(state.threadId, d.id, d.text).then(function (reply) {
      var outcome = sendOutcome(reply);
      if (outcome === 'accepted') {
        renderMessages([{ id: 'local-' + d.id, role: 'owner', text: d.text }], false);
        if (composerDraft && composerDraft.id === d.id) { composerDraft = null; input.value = root.NorviPageKit.unsent(input.value, d.text); }
        status('');
        return discardDraft(d.id, true);
      }
      if (outcome === 'spent' && composerDraft && composerDraft.id === d.id) composerDraft.spent = true;
      var why = outcomeProblem(reply);
      refusal(why.message, why.code);
    }, function (err) {
      if (refusalOutcome(err) === 'spent' && composerDraft && composerDraft.id === d.id) composerDraft.spent = true;
      refusedUnder = chosenRoute;
      showProblem(composerStatus, err);
    }).then(function () { sending = false; });
  }

  if (composer) {
    composer.addEventListener('submit', function (e) {
      e.preventDefault();
      var text = input.value;
      if (!text.trim() || sending || saving) return;
      saving = true;
      status('Saving your draft\u2026');
      draftForComposer(text).then(function (d) {
        saving = false;
        if (d) return sendDraft(d);
      });
    });
  }
  var saveDraft = document.getElementById('btn-save-draft');
  if (saveDraft) {
    saveDraft.addEventListener('click', function () {
      var text = input.value;
      if (!text.trim()) return;
      if (composerDraft && composerDraft.text === text && !composerDraft.spent) { status('Draft saved.'); return; }
      clearProblem(composerStatus);
      call('save_draft', { text: text }).then(function (r) {
        var saved = savedDraftOf(r);
        if (isFailure(r)) { showProblem(composerStatus, r); return; }
        if (saved) composerDraft = { id: saved.id, text: text, spent: false };
        status('Draft saved.');
        renderDrafts(r && r.drafts);
      }, function (err) { showProblem(composerStatus, err); });
    });
  }

  // Pairing view. Each attempt starts from a clean line; a refusal shows its sentence with the code kept.
  function pairMessage(text, value) {
    if (!pairStatus) return;
    clearProblem(pairStatus);
    pairStatus.textContent = '';
    pairStatus.appendChild(document.createTextNode(text));
    if (value != null) {
      var v = document.createElement('span');
      v.className = 'pair-value';
      v.setAttribute('data-i18n-skip', '');
      v.textContent = String(value);
      pairStatus.appendChild(document.createTextNode(' '));
      pairStatus.appendChild(v);
    }
  }
  function pairRefusal(e) {
    showProblem(pairStatus, e);
    // An address other than the local Tarve's: the line goes once the field holds that address.
    if (pairStatus && urlField && pairStatus.getAttribute('data-code') === 'TWIN_LOCAL_TARVE_REQUIRED') {
      root.NorviPageKit.lineAbout(pairStatus, urlField, function () { return urlField.value.trim() !== LOCAL_TARVE; });
    }
    // Pairing waits for core setup: the refusal leads there.
    if (isFailure(e) && e.error === 'CORE_SETUP_INCOMPLETE' && root.NorviCoreSetup && root.NorviCoreSetup.open) root.NorviCoreSetup.open();
  }
  function showApprovalCode(code) {
    if (code) pairMessage('Approve this code on your Tarve:', code);
    else pairMessage('Waiting for approval on your Tarve.');
  }
  function byId(id, fn) { var el = document.getElementById(id); if (el) el.addEventListener('click', fn); }
  byId('btn-local-tarve', function () {
    if (!urlField) return;
    urlField.value = LOCAL_TARVE;
    urlField.dispatchEvent(new Event('input', { bubbles: true }));
  });
  byId('btn-ask', function () {
    pairMessage('Asking the Tarve\u2026');
    state.fingerprint = null;
    call('ask_tarve', { url: urlField.value.trim() }).then(function (r) {
      if (isFailure(r)) { pairRefusal(r); return; }
      state.fingerprint = r && typeof r.fingerprint === 'string' ? r.fingerprint : null;
      if (state.fingerprint) pairMessage('Tarve key fingerprint:', state.fingerprint);
      else pairMessage('The Tarve answered.');
    }, function (e) { pairRefusal(e); });
  });
  byId('btn-pair', function () {
    pairMessage('Pairing\u2026');
    if (!state.fingerprint) { pairMessage('Ask the Tarve for its key first.'); return; }
    call('pair', { url: urlField.value.trim(), fingerprint: state.fingerprint }).then(function (r) {
      if (isFailure(r)) { pairRefusal(r); return; }
      showConn({ conn: 'Pairing' });
      offerHandoff(urlField.value.trim());
      showApprovalCode(r && r.approval_code);
      waitForApproval();
    }, function (e) { pairRefusal(e); });
  });
  function waitForApproval() {
    if (state.pairing) return;
    state.pairing = true;
    var timer = setInterval(function () {
      call('poll_pairing').then(function (r) {
        if (isFailure(r)) {
          clearInterval(timer); state.pairing = false;
          offerHandoff(null);
          pairRefusal(r);
        } else if (r && r.conn === 'Connected') {
          clearInterval(timer); state.pairing = false;
          call('app_state').then(start);
        } else {
          showConn(r);
        }
      }, function (e) { clearInterval(timer); state.pairing = false; pairRefusal(e); });
    }, 2000);
  }
  byId('btn-repair', function () { if (model) model.showView('view-pair'); });

  // Hand-off buttons of the workspace.
  api.openMarlit = function (proposalId) {
    var args = proposalId ? { proposalId: String(proposalId) } : {};
    return call('open_marlit_approval', args);
  };
  api.openUlvan = function () { return call('open_ulvan_approval'); };

  // Decisions bell: its dot shows while proposals wait (the decision pane announces its queue); a click brings
  // the pane forward.
  root.addEventListener('norvi-proposals', function (e) {
    var dot = document.getElementById('vk-bell-dot');
    if (dot) dot.hidden = !(e.detail && e.detail.count > 0);
  });
  byId('vk-bell', function () { if (typeof root.__focusProposal === 'function') root.__focusProposal(null); });

  // Local approval hand-off: while a pairing with the Tarve on this computer waits, the pairing view offers to
  // hand the pending code to the local approval app. `url`: the pending pairing's address, or nothing. What the
  // hand-off answers is a note of its own beside the button: the approval code stays on the pairing line, since the
  // owner can still approve it on the Tarve.
  var HANDOFF_NOT_INSTALLED = 'ULVAN\'s local approval app is not installed on this device.';
  var HANDOFF_WHERE = 'Norvi looks for the approval app beside its own program, under this name:';
  var HANDOFF_PROGRAM = 'tarve-approval';
  var HANDOFF_STILL = 'You can still approve the code on your Tarve.';
  function handoffNote(lines, detail) {
    var note = document.getElementById('pair-handoff-note');
    if (!note) return;
    clearProblem(note);
    note.textContent = '';
    // A line is a sentence, or [sentence, a program's name kept whole and in its own form]. The lines are inline, one
    // below the other, so a screen reader reads them all (see the rule for lines in realm.css).
    lines.forEach(function (line, i) {
      if (i) note.appendChild(document.createElement('br'));
      var span = document.createElement('span');
      span.textContent = typeof line === 'string' ? line : line[0];
      if (typeof line !== 'string') {
        var name = document.createElement('code');
        name.className = 'pair-handoff-program';
        name.setAttribute('data-i18n-skip', '');
        name.textContent = line[1];
        span.appendChild(document.createTextNode(' '));
        span.appendChild(name);
      }
      note.appendChild(span);
    });
    if (detail) note.setAttribute('data-code', detail);
    note.hidden = !lines.length;
  }
  function offerHandoff(url) {
    var button = document.getElementById('btn-ulvan-handoff');
    var note = document.getElementById('pair-handoff-note');
    var row = document.querySelector('#view-pair .pair-actions');
    if (!button && row) {
      button = document.createElement('button');
      button.type = 'button';
      button.id = 'btn-ulvan-handoff';
      button.textContent = 'Open the approval app on this computer';
      note = document.createElement('p');
      note.id = 'pair-handoff-note';
      note.className = 'pair-handoff-note';
      note.setAttribute('role', 'status');
      note.hidden = true;
      button.addEventListener('click', function () {
        button.disabled = true;
        handoffNote(['Opening the approval app\u2026']);
        api.openUlvan().then(function (r) {
          if (r && r.ok === true) { handoffNote(['The approval app is open. Approve the code there.']); return; }
          var text = r && typeof r.error === 'string' ? r.error : '';
          if (text === HANDOFF_NOT_INSTALLED) { handoffNote([text, [HANDOFF_WHERE, HANDOFF_PROGRAM], HANDOFF_STILL]); return; }
          // The system's reason after this sentence is kept for support, out of what the owner reads.
          if (text.indexOf('ULVAN approval could not open: ') === 0) {
            handoffNote(['ULVAN approval could not open.', HANDOFF_STILL], text);
            return;
          }
          // Any other sentence of the hand-off is shown as it is; a code reads as the page reads refusals.
          if (text && !/^[A-Z][A-Z0-9_]*$/.test(text)) {
            handoffNote([text, HANDOFF_STILL]);
            return;
          }
          handoffNote([]);
          showProblem(note, r);
          note.hidden = false;
        }, function (e) { handoffNote([]); showProblem(note, e); note.hidden = false; })
          .then(function () { button.disabled = false; });
      });
      row.appendChild(button);
      row.appendChild(note);
    }
    if (button) button.hidden = url !== LOCAL_TARVE;
    if (note && url !== LOCAL_TARVE) handoffNote([]);
  }
})(typeof window !== 'undefined' ? window : this);
