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
    Unpaired: ['down', 'Hub: not paired', 'view-pair'],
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

  var api = { messagesOf: messagesOf, workspaceOf: workspaceOf, currentThreadId: currentThreadId, PAGE_LIMIT: PAGE_LIMIT, connOf: connOf, isFailure: isFailure };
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
  var pairStatus = document.getElementById('pair-status');
  var urlField = document.getElementById('tarve-url');
  var state = { threadId: null, head: 0, fingerprint: null, pairing: false };

  function setConn(kind, text) {
    if (!conn) return;
    var before = conn.getAttribute('data-state');
    conn.setAttribute('data-state', kind);
    conn.textContent = text;
    // Other surfaces (the routing panel) read the hub again when the connection changes.
    if (before !== kind) announce('norvi-connection', { state: kind });
  }
  function note(el, text, cls) {
    if (!el) return;
    var p = document.createElement('p');
    p.className = cls || 'surface-note';
    p.textContent = text;
    el.appendChild(p);
  }
  function errText(e) {
    if (isFailure(e) && typeof e.error === 'string') return e.error;
    if (isFailure(e)) { var c = connOf(e); return c ? c.text : 'The hub did not answer.'; }
    return adapter ? adapter.errorText(e) : String(e);
  }
  function showConn(reply) {
    var c = connOf(reply);
    if (c) setConn(c.kind, c.text);
    return c;
  }

  if (!adapter || !adapter.available()) {
    setConn('down', 'Hub: bridge unavailable');
    note(thread, 'Native bridge unavailable.', 'surface-note is-error');
    return;
  }
  function call(cmd, args) { return adapter.invoke(cmd, args || {}); }

  function renderMessages(list, replace) {
    if (replace) thread.textContent = '';
    if (!list.length && replace) { note(thread, 'No messages yet. Write to Norvi below.'); return; }
    list.forEach(function (m) {
      var row = document.createElement('article');
      row.className = 'message message-' + m.role;
      row.setAttribute('data-message-id', m.id);
      var who = document.createElement('div');
      who.className = 'message-author';
      who.textContent = m.role === 'owner' ? 'You' : 'Norvi';
      var body = document.createElement('div');
      body.className = 'message-body';
      if (m.role === 'norvi' && root.NorviResponse) root.NorviResponse.render(body, m.text);
      else body.textContent = m.text;
      row.appendChild(who);
      row.appendChild(body);
      thread.appendChild(row);
    });
    thread.scrollTop = thread.scrollHeight;
  }

  function renderDrafts(drafts) {
    if (!slot) return;
    slot.textContent = '';
    if (!Array.isArray(drafts) || !drafts.length) return;
    var h = document.createElement('h3');
    h.className = 'lp-slot-title';
    h.textContent = 'Drafts';
    slot.appendChild(h);
    drafts.forEach(function (d) {
      var box = document.createElement('div');
      box.className = 'draft';
      var p = document.createElement('p');
      p.textContent = String(d.text || '');
      var x = document.createElement('button');
      x.type = 'button';
      x.className = 'draft-discard';
      x.textContent = 'Discard';
      x.addEventListener('click', function () {
        call('discard_draft', { draftId: String(d.client_msg_id) }).then(function (r) {
          if (isFailure(r)) { composerStatus.textContent = errText(r); return; }
          renderDrafts(r && r.drafts);
        }, function (e) { composerStatus.textContent = errText(e); });
      });
      box.appendChild(p);
      box.appendChild(x);
      slot.appendChild(box);
    });
  }

  function loadThread() {
    if (!state.threadId) { renderMessages([], true); return Promise.resolve(); }
    return call('thread_page', { threadId: state.threadId, before: null, limit: PAGE_LIMIT }).then(function (r) {
      if (isFailure(r)) { showConn(r); thread.textContent = ''; note(thread, errText(r), 'surface-note is-error'); return; }
      renderMessages(messagesOf(r && r.page && r.page.events), true);
    }, function (e) { thread.textContent = ''; note(thread, errText(e), 'surface-note is-error'); });
  }

  function poll() {
    call('poll', { since: state.head }).then(function (r) {
      if (isFailure(r)) { showConn(r); return; }
      if (sequenceOf(r && r.head) !== null) state.head = r.head;
      showConn(r);
      var fresh = messagesOf(r && r.events);
      if (fresh.length) {
        var empty = thread.querySelector('.surface-note');
        if (empty) empty.remove();
        renderMessages(fresh, false);
      }
    }, function (e) { if (!showConn(e)) setConn('down', 'Hub: offline'); });
  }

  function announce(name, detail) {
    try { root.dispatchEvent(new CustomEvent(name, { detail: detail })); } catch (e) { /* ignore */ }
  }

  function start(appState) {
    if (isFailure(appState) && !connOf(appState)) {
      setConn('down', 'Hub: unavailable');
      note(thread, errText(appState), 'surface-note is-error');
      return;
    }
    announce('norvi-app-state', appState || {});
    var c = showConn(appState) || { word: 'Connected', view: 'view-realm' };
    var first = root.NorviFirstContact && root.NorviFirstContact.isFirstRun(appState);
    if (model) model.showView(first ? 'view-first-contact' : c.view);
    if (appState && typeof appState.tarve_fingerprint === 'string') state.fingerprint = appState.tarve_fingerprint;
    offerHandoff(c.word === 'Pairing' && appState && appState.tarve_url);
    if (c.word === 'Unpaired' || c.word === 'Pairing') {
      if (urlField && appState && typeof appState.tarve_url === 'string') urlField.value = appState.tarve_url;
      if (c.word === 'Pairing') {
        if (appState && typeof appState.approval_code === 'string') pairMessage('Approve this code on your Tarve: ' + appState.approval_code);
        waitForApproval();
      }
      return;
    }
    if (c.view === 'view-alarm') {
      var alarm = document.getElementById('alarm-text');
      if (alarm) alarm.textContent = c.word === 'Revoked' ? 'The Tarve revoked this computer. Pair it again to continue.' : 'The connection to your Tarve needs repair.';
      return;
    }
    renderDrafts(appState && appState.drafts);
    call('workspace_snapshot').then(function (snap) {
      var ws = workspaceOf(snap);
      if (!ws) { showConn(snap); note(thread, errText(snap), 'surface-note is-error'); return null; }
      state.threadId = currentThreadId(ws);
      if (sequenceOf(ws.journal_seq) !== null) state.head = ws.journal_seq;
      announce('norvi-workspace', ws);
      return loadThread();
    }, function (e) { note(thread, errText(e), 'surface-note is-error'); });
    call('norvi_onboarding', { request: { op: 'get' } }).then(function (o) {
      document.documentElement.setAttribute('data-norvi-onboarding', o && o.completed ? 'complete' : 'open');
    }, function () { /* onboarding surface reports its own error */ });
    call('norvi_core_request', { request: { action: 'status' } }).then(function (c) {
      var complete = !!(c && c.ok === true && c.core && c.core.complete === true);
      document.documentElement.setAttribute('data-norvi-core', complete ? 'complete' : 'open');
    }, function () { /* core setup surface reports its own error */ });
    if (!adapter.preview) setInterval(poll, POLL_MS);
  }

  call('app_state').then(start, function (e) {
    if (!showConn(e)) setConn('down', 'Hub: offline');
    note(thread, errText(e), 'surface-note is-error');
  });

  if (composer) {
    composer.addEventListener('submit', function (e) {
      e.preventDefault();
      var text = input.value.trim();
      if (!text) return;
      if (!state.threadId) { composerStatus.textContent = 'No conversation is open yet.'; return; }
      if (!root.NorviRouting) { composerStatus.textContent = 'Native routing bridge unavailable.'; return; }
      composerStatus.textContent = 'Sending\u2026';
      root.NorviRouting.sendTurn(state.threadId, text).then(function () {
        renderMessages([{ id: 'local-' + Date.now(), role: 'owner', text: text }], false);
        input.value = '';
        composerStatus.textContent = '';
      }, function (err) { composerStatus.textContent = errText(err); });
    });
  }
  var saveDraft = document.getElementById('btn-save-draft');
  if (saveDraft) {
    saveDraft.addEventListener('click', function () {
      var text = input.value;
      if (!text.trim()) return;
      call('save_draft', { text: text }).then(function (r) {
        if (isFailure(r)) { composerStatus.textContent = errText(r); return; }
        composerStatus.textContent = 'Draft saved.';
        renderDrafts(r && r.drafts);
      }, function (err) { composerStatus.textContent = errText(err); });
    });
  }

  // Pairing view.
  function pairMessage(text) { if (pairStatus) pairStatus.textContent = text; }
  function byId(id, fn) { var el = document.getElementById(id); if (el) el.addEventListener('click', fn); }
  byId('btn-local-tarve', function () { if (urlField) urlField.value = LOCAL_TARVE; });
  byId('btn-ask', function () {
    pairMessage('Asking the Tarve\u2026');
    call('ask_tarve', { url: urlField.value.trim() }).then(function (r) {
      if (isFailure(r)) { pairMessage(errText(r)); return; }
      state.fingerprint = r && typeof r.fingerprint === 'string' ? r.fingerprint : null;
      pairMessage(state.fingerprint ? 'Tarve key fingerprint: ' + state.fingerprint : 'The Tarve answered.');
    }, function (e) { pairMessage(errText(e)); });
  });
  byId('btn-pair', function () {
    pairMessage('Pairing\u2026');
    if (!state.fingerprint) { pairMessage('Ask the Tarve for its key first.'); return; }
    call('pair', { url: urlField.value.trim(), fingerprint: state.fingerprint }).then(function (r) {
      if (isFailure(r)) { pairMessage(errText(r)); return; }
      var code = r && r.approval_code;
      showConn({ conn: 'Pairing' });
      offerHandoff(urlField.value.trim());
      pairMessage(code ? 'Approve this code on your Tarve: ' + code : 'Waiting for approval on your Tarve.');
      waitForApproval();
    }, function (e) { pairMessage(errText(e)); });
  });
  function waitForApproval() {
    if (state.pairing) return;
    state.pairing = true;
    var timer = setInterval(function () {
      call('poll_pairing').then(function (r) {
        if (isFailure(r)) {
          clearInterval(timer); state.pairing = false;
          offerHandoff(null);
          pairMessage(errText(r));
        } else if (r && r.conn === 'Connected') {
          clearInterval(timer); state.pairing = false;
          call('app_state').then(start);
        } else {
          showConn(r);
        }
      }, function (e) { clearInterval(timer); state.pairing = false; pairMessage(errText(e)); });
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
  // hand the pending code to the local approval app. `url`: the pending pairing's address, or nothing.
  function offerHandoff(url) {
    var button = document.getElementById('btn-ulvan-handoff');
    var row = document.querySelector('#view-pair .pair-actions');
    if (!button && row) {
      button = document.createElement('button');
      button.type = 'button';
      button.id = 'btn-ulvan-handoff';
      button.textContent = 'Open the approval app on this computer';
      button.addEventListener('click', function () {
        button.disabled = true;
        pairMessage('Opening the approval app\u2026');
        api.openUlvan().then(function (r) {
          if (pairStatus) pairStatus.removeAttribute('title');
          if (r && r.ok === true) { pairMessage('The approval app is open. Approve the code there.'); return; }
          var text = r && typeof r.error === 'string' ? r.error : '';
          var sentence = text.indexOf('ULVAN approval could not open: ') === 0 ? 'ULVAN approval could not open.' : text;
          pairMessage(sentence || 'ULVAN approval could not open.');
          if (pairStatus) pairStatus.title = r && typeof r.code === 'string' ? r.code : text;
        }, function (e) { pairMessage(errText(e)); }).then(function () { button.disabled = false; });
      });
      row.appendChild(button);
    }
    if (button) button.hidden = url !== LOCAL_TARVE;
  }
})(typeof window !== 'undefined' ? window : this);
