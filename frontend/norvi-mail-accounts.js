/* The Mail view's Gmail accounts panel: the Gmail accounts of this computer. It reads the Gmail state summary
   through "norvi_gmail" ({"action": "state"}), shows whether the Google app registration is usable, the saved
   accounts (SAVED until an access proves them in this run, then CONNECTED; one whose keyring item belongs to the
   folder from before a restore names that item and says what to do) and the pending connect; it starts a
   connect (address, name and one of four categories), follows it by asking for the state about once a second until
   the flow is final, cancels it, and disconnects an account after the owner confirms. Every request gives up after
   the contract's deadline; the command itself runs on in the back end, so the next state read shows what it did.
   Addresses and names are the owner's text and are shown as text only; refusals read as sentences with the code
   kept for support, out of what the owner reads. */
(function (root) {
  'use strict';
  var T = root.NorviTransmit;
  if (!T || !T.kit) return;
  var hasOwn = T.kit.hasOwn, text = T.kit.text, el = T.kit.el, own = T.kit.own, button = T.kit.button,
    field = T.kit.field, word = T.kit.word;
  var POLL_MS = T.POLL_MS, POLL_FAILURES = T.POLL_FAILURES, CATEGORIES = T.CATEGORIES,
    ACCOUNT_WORDS = T.ACCOUNT_WORDS, FLOW_WORDS = T.FLOW_WORDS, RETRY = T.RETRY,
    REGISTRATION_LINES = T.REGISTRATION_LINES, HELD_ITEM_LINES = T.HELD_ITEM_LINES, KEYRING_ROW = T.KEYRING_ROW,
    REGISTRATION_PATH = T.REGISTRATION_PATH, POLL_QUIET = T.POLL_QUIET, gmailRequest = T.gmailRequest,
    connectRequest = T.connectRequest, summaryOf = T.summaryOf, flowActive = T.flowActive, clockText = T.clockText,
    problemOf = T.problemOf, gmailAddressOk = T.gmailAddressOk, connectNameOk = T.connectNameOk;

  // ---- The Gmail accounts panel: registration, saved accounts, the pending connect, disconnect ----
  // `on.summary` hears every state summary shown, `on.accounts` every change of the connected accounts.
  function buildAccounts(ctx) {
    var view = ctx.view, contract = ctx.contract, adapter = ctx.adapter;
    var on = { summary: null, accounts: null };
    function showProblem(target, err) {
      return root.NorviPageKit.markProblem(target, problemOf(err, adapter && adapter.problemOf));
    }

    // ---- The view ----
    view.appendChild(el('h1', null, 'Mail'));
    var actions = el('div', 'transmit-actions');
    var back = button('Back to the workspace', function () { if (root.NorviUiModel) root.NorviUiModel.showView('view-realm'); }, 'transmit-back');
    actions.appendChild(back);
    view.appendChild(actions);
    // The way back names where it goes: the view the owner opened Mail from.
    if (root.NorviUiModel && root.NorviUiModel.backWords) root.NorviUiModel.subscribe(function (m) {
      if (m.view === 'view-local-mail') back.textContent = root.NorviUiModel.backWords('view-local-mail');
    });

    var panel = el('section', 'gmail-settings');
    panel.setAttribute('aria-label', 'Gmail accounts');
    view.appendChild(panel);
    panel.appendChild(el('h2', null, 'Gmail accounts'));
    // Before any account is connected the next step comes first.
    var lead = el('p', 'gmail-connect-lead', 'Connect a Gmail account to read mail here.');
    lead.hidden = true;
    panel.appendChild(lead);
    var registration = el('p', 'gmail-registration');
    var registrationDetail = el('p', 'surface-note gmail-registration-detail');
    var registrationPath = own('p', 'gmail-registration-path', REGISTRATION_PATH);
    registrationPath.hidden = true;
    panel.appendChild(registration);
    panel.appendChild(registrationPath);
    panel.appendChild(registrationDetail);
    // What the last request did, or why it was refused: near the top, where it is seen in a small window too.
    var status = el('p', 'gmail-status');
    status.setAttribute('role', 'status');
    panel.appendChild(status);
    var accountList = el('ul', 'gmail-accounts');
    panel.appendChild(accountList);

    var flowBox = el('div', 'gmail-flow');
    flowBox.setAttribute('aria-live', 'polite');
    flowBox.hidden = true;
    var flowHead = el('p', 'gmail-flow-head');
    var flowAddress = own('span', 'gmail-flow-address');
    var flowState = el('span', 'gmail-flow-state');
    flowHead.appendChild(flowAddress);
    flowHead.appendChild(flowState);
    var flowMessage = el('p', 'gmail-flow-message');
    var flowTime = el('p', 'gmail-flow-time');
    flowTime.appendChild(el('span', null, 'Time left to finish sign-in'));
    var flowSeconds = own('span', 'gmail-seconds');
    flowTime.appendChild(flowSeconds);
    var cancelButton = button('Cancel', function () { cancel(); }, 'gmail-cancel');
    var againButton = button('Connect again', function () { connectAgain(); }, 'gmail-again');
    [flowHead, flowMessage, flowTime, cancelButton, againButton].forEach(function (e) { flowBox.appendChild(e); });
    panel.appendChild(flowBox);

    var form = el('form', 'gmail-connect');
    form.setAttribute('novalidate', '');
    form.appendChild(el('h3', null, 'Connect a Gmail account'));
    var addressInput = el('input');
    addressInput.type = 'email';
    addressInput.name = 'address';
    addressInput.autocomplete = 'email';
    addressInput.placeholder = 'name@gmail.com';
    addressInput.setAttribute('data-i18n-skip', '');
    var nameInput = el('input');
    nameInput.type = 'text';
    nameInput.name = 'name';
    nameInput.maxLength = 100;
    nameInput.placeholder = 'For example: Home';
    var categorySelect = el('select');
    categorySelect.name = 'category';
    CATEGORIES.forEach(function (c) { var o = el('option', null, c[1]); o.value = c[0]; categorySelect.appendChild(o); });
    form.appendChild(field('Gmail address', addressInput));
    form.appendChild(field('Account name', nameInput));
    form.appendChild(field('Kind of account', categorySelect));
    var connectButton = el('button', 'primary gmail-connect-button', 'Connect Gmail');
    connectButton.type = 'submit';
    form.appendChild(connectButton);
    form.appendChild(el('p', 'surface-note', 'Norvi opens Google sign-in in your browser. Come back here when Google says so.'));
    panel.appendChild(form);

    var footer = el('div', 'gmail-footer');
    footer.appendChild(el('p', 'surface-note', 'Gmail connections are kept in your system keyring, never in a file.'));
    var refreshButton = button('Refresh account status', function () { refresh(); }, 'gmail-refresh');
    footer.appendChild(refreshButton);
    panel.appendChild(footer);

    // ---- State ----
    var state = { summary: null, busy: false, seq: 0, shown: 0, pollTimer: null, pollFailures: 0, confirming: null, unbuilt: false,
      flowKey: null, keyring: false };

    function invoke(request) {
      return contract.withDeadline(adapter.invoke('norvi_gmail', request), contract.ACCOUNT_MS, contract.ACCOUNT_TIMEOUT);
    }
    // One request; its summary is shown unless a later request's answer was shown already.
    function send(request) {
      var seq = ++state.seq;
      return invoke(request).then(function (reply) {
        if (seq > state.shown && reply && reply.schema === 'NORVI_GMAIL_LOCAL_V1') { state.shown = seq; render(reply); }
        return reply;
      });
    }

    function say(line) {
      adapter.clearProblem(status);
      status.textContent = line || '';
    }
    function setBusy(busy) {
      state.busy = busy;
      render(state.summary);
    }

    // ---- Rendering ----
    function render(reply) {
      if (reply) state.summary = reply;
      if (reply && on.summary) on.summary();
      var s = summaryOf(state.summary);
      var known = !!state.summary;
      registration.textContent = known && hasOwn(REGISTRATION_LINES, s.state) ? REGISTRATION_LINES[s.state] : '';
      registration.setAttribute('data-registration', s.state);
      // Not set up is no failure: one plain note that says where the registration goes (the back end's own line
      // would only say the same again). A registration held for review shows the back end's reason.
      var notSetUp = known && s.state === 'NOT_CONFIGURED';
      registrationDetail.textContent = s.ready || notSetUp ? '' : s.message;
      registrationDetail.hidden = s.ready || notSetUp || !s.message;
      registrationPath.hidden = !notSetUp;

      lead.hidden = !(known && s.ready && !s.accounts.length);
      accountList.textContent = '';
      // The keyring items named are shown together: two that read alike are shown apart.
      var items = root.NorviPageKit.namesTogether(s.accounts.map(function (a) { return text(a.keyring_item); }), true);
      s.accounts.forEach(function (a) { accountList.appendChild(accountRow(a, items)); });
      if (known && !s.accounts.length && s.ready) accountList.appendChild(el('li', 'surface-note', 'No Gmail account is connected yet.'));
      accountList.hidden = !known;

      renderFlow(s.flow);
      var active = flowActive(s.flow);
      form.hidden = !known || !s.ready || state.unbuilt;
      connectButton.disabled = state.busy || active;
      [addressInput, nameInput, categorySelect].forEach(function (c) { c.disabled = active; });
      cancelButton.disabled = state.busy;
      refreshButton.hidden = state.unbuilt;
    }

    function accountRow(a, items) {
      var li = el('li', 'gmail-account');
      li.setAttribute('data-account', text(a.id));
      li.setAttribute('data-state', text(a.state));
      var main = el('div', 'gmail-account-main');
      main.appendChild(T.kit.mailText('span', 'gmail-account-name', text(a.name)));
      main.appendChild(T.kit.mailText('span', 'gmail-account-address', text(a.address)));
      li.appendChild(main);
      var marks = el('div', 'gmail-account-marks');
      marks.appendChild(word(hasOwn(ACCOUNT_WORDS, a.state) ? ACCOUNT_WORDS : {}, a.state, 'gmail-account-state'));
      var category = CATEGORIES.filter(function (c) { return c[0] === a.category; })[0];
      marks.appendChild(el('span', 'gmail-account-category', category ? category[1] : text(a.category)));
      li.appendChild(marks);
      if (state.confirming === a.id) {
        var confirm = el('div', 'gmail-confirm');
        confirm.setAttribute('role', 'group');
        confirm.appendChild(el('span', null, 'Disconnect this account? Norvi removes its saved connection from this computer and your keyring.'));
        var yes = button('Disconnect', function () { disconnect(a.id); }, 'danger gmail-confirm-yes');
        var no = button('Keep it', function () { state.confirming = null; render(null); }, 'gmail-confirm-no');
        yes.disabled = state.busy;
        confirm.appendChild(yes);
        confirm.appendChild(no);
        li.appendChild(confirm);
      } else {
        var ask = button('Disconnect', function () { state.confirming = a.id; say(''); render(null); focusConfirm(a.id); }, 'gmail-disconnect');
        ask.disabled = state.busy;
        li.appendChild(ask);
      }
      if (text(a.keyring_item)) li.appendChild(heldItem(text(a.keyring_item), items));
      else if (state.keyring && a.state !== 'CONNECTED') {
        var advice = el('p', 'gmail-account-advice', KEYRING_ROW);
        advice.setAttribute('role', 'note');
        li.appendChild(advice);
      }
      return li;
    }
    // The keyring item of a saved account that this computer's Gmail folder may no longer use (it was written
    // from the folder before a restore or copy), named as the keyring manager lists it: the back end gives the
    // label, the page never makes it up.
    function heldItem(label, items) {
      var box = el('p', 'gmail-account-item');
      box.setAttribute('role', 'note');
      box.appendChild(el('span', 'gmail-account-item-line', HELD_ITEM_LINES.lead));
      box.appendChild(el('span', 'gmail-account-item-line', HELD_ITEM_LINES.named));
      box.appendChild(root.NorviPageKit.nameNode('code', 'gmail-account-item-name', label, true, 'ltr', items));
      box.appendChild(el('span', 'gmail-account-item-line', HELD_ITEM_LINES.remove));
      return box;
    }
    function focusConfirm(id) {
      var rows = accountList.querySelectorAll('.gmail-account');
      for (var i = 0; i < rows.length; i++) {
        if (rows[i].getAttribute('data-account') === id) { var b = rows[i].querySelector('.gmail-confirm-no'); if (b) b.focus(); }
      }
    }

    function renderFlow(flow) {
      var key = flow ? text(flow.state) + ':' + text(flow.id) : null;
      // A connect that reaches CONNECTED clears the form for the next account, and the mailbox shows the account.
      if (flow && flow.state === 'CONNECTED' && key !== state.flowKey) {
        addressInput.value = '';
        nameInput.value = '';
        if (on.accounts) on.accounts();
      }
      state.flowKey = key;
      if (!flow) { flowBox.hidden = true; flowBox.removeAttribute('data-flow-state'); return; }
      var active = flowActive(flow);
      flowBox.hidden = false;
      flowBox.setAttribute('data-flow-state', text(flow.state));
      // A connected account is listed above with its state: the flow only says what happened.
      flowHead.hidden = flow.state === 'CONNECTED';
      againButton.hidden = !hasOwn(RETRY, flow.state);
      againButton.disabled = state.busy;
      flowAddress.textContent = root.NorviPageKit.shownText(text(flow.address));
      flowState.textContent = '';
      flowState.appendChild(word(FLOW_WORDS, flow.state, 'gmail-flow-word'));
      var m = flow.message ? problemOf(text(flow.message), null) : { text: '', code: null };
      flowMessage.textContent = m.text;
      if (m.code) flowMessage.setAttribute('data-code', m.code); else flowMessage.removeAttribute('data-code');
      flowMessage.hidden = !m.text;
      flowTime.hidden = !active;
      flowSeconds.textContent = clockText(flow.expires_in_seconds);
      cancelButton.hidden = !active;
    }

    // ---- Following a pending connect ----
    function stopPolling() {
      if (state.pollTimer) root.clearTimeout(state.pollTimer);
      state.pollTimer = null;
    }
    function schedulePoll() {
      stopPolling();
      if (!flowActive(summaryOf(state.summary).flow)) return;
      if (state.pollFailures >= POLL_FAILURES) return;
      state.pollTimer = root.setTimeout(poll, POLL_MS);
    }
    function poll() {
      state.pollTimer = null;
      // A flow that became final meanwhile (a cancel's own state read) is not followed any further.
      if (!flowActive(summaryOf(state.summary).flow)) return;
      // A change in flight answers with the newest state itself.
      if (state.busy) { schedulePoll(); return; }
      send(gmailRequest('state')).then(function () {
        state.pollFailures = 0;
        if (status.getAttribute('data-poll') === 'failed') { say(''); status.removeAttribute('data-poll'); }
      }, function (err) {
        var p = problemOf(err, adapter.problemOf);
        if (p.code && hasOwn(POLL_QUIET, p.code)) return;
        state.pollFailures += 1;
        showProblem(status, err);
        status.setAttribute('data-poll', 'failed');
      }).then(schedulePoll);
    }

    // ---- Requests ----
    function bridgeReady() {
      if (adapter && adapter.available()) return true;
      say('Native bridge unavailable.');
      return false;
    }
    function refused(err) {
      var p = problemOf(err, adapter && adapter.problemOf);
      // A refusal that tells a mend: followed, the accounts are read again.
      if (p.told) p.again = function () { refresh(); };
      root.NorviPageKit.markProblem(status, p);
      if (p.unbuilt) { state.unbuilt = true; render(null); }
      return p;
    }
    function refresh() {
      if (!bridgeReady()) return Promise.resolve();
      state.pollFailures = 0;
      return send(gmailRequest('state')).then(function () { say(''); schedulePoll(); }, refused);
    }
    // The refusals of a connect about its fields, as the back end words them: the fields, and whether the fault is
    // still there. The line goes as soon as the owner mends them.
    var CONNECT_FAULTS = [
      ['Enter a valid Gmail or Google Workspace email address.', [addressInput], function () { return !gmailAddressOk(addressInput.value); }],
      ['Choose an account name and category.', [nameInput, categorySelect], function () {
        return !connectNameOk(nameInput.value, categorySelect.value);
      }]
    ];
    // Ties a refusal about fields (one of `faults`) to them; answers the fields, or null for any other refusal.
    function aboutFields(err, faults) {
      var said = typeof err === 'string' ? err : err && typeof err.error === 'string' ? err.error : '';
      var fault = (faults || []).filter(function (f) { return f[0] === said; })[0];
      if (!fault) return null;
      root.NorviPageKit.lineAbout(status, fault[1], fault[2]);
      return fault[1];
    }
    // A change: connect, cancel or disconnect. Buttons wait for it; its answer (or the state after it) is shown. A
    // refusal about a field of the connect form (`faults`) is tied to the field, which takes the focus.
    function change(request, done, faults) {
      if (!bridgeReady() || state.busy) return Promise.resolve();
      say('Working\u2026');
      setBusy(true);
      return send(request).then(function (reply) {
        setBusy(false);
        state.pollFailures = 0;
        done(reply);
        schedulePoll();
      }, function (err) {
        setBusy(false);
        refused(err);
        var fields = aboutFields(err, faults);
        // The refusal answers what the owner did: it comes where the owner looks, with the focus (on the field it is
        // about, when it is about one).
        root.NorviPageKit.bringIntoView(status, fields ? fields[0] : undefined);
        // The command may have changed something before it was refused (or ran on after the deadline).
        send(gmailRequest('state')).then(schedulePoll, function () { /* the refusal stays shown */ });
      });
    }
    function connect() {
      state.confirming = null;
      return change(connectRequest(addressInput.value, nameInput.value, categorySelect.value), function () {
        say('');
      }, CONNECT_FAULTS);
    }
    // A new connect for the address of a flow that ended without an account; the form keeps the name and kind.
    function connectAgain() {
      var flow = summaryOf(state.summary).flow;
      if (flow && !addressInput.value.trim()) addressInput.value = text(flow.address);
      return connect();
    }
    function cancel() {
      var flow = summaryOf(state.summary).flow;
      if (!flow) return Promise.resolve();
      return change(gmailRequest('cancel', { flow_id: text(flow.id) }), function (reply) {
        // The canceled flow says so itself; the status line speaks only when the window was away meanwhile.
        say('');
        if (reply && typeof reply.owner_state === 'string' && reply.owner_state !== 'CURRENT') {
          say('Account setup canceled.');
          status.setAttribute('data-code', reply.owner_state);
        }
        // The cancel answer is not a summary: read the state to show the canceled flow.
        send(gmailRequest('state')).then(null, function () { /* shown at the next read */ });
      });
    }
    function disconnect(id) {
      return change(gmailRequest('disconnect', { account_id: String(id) }), function () {
        state.confirming = null;
        render(null);
        say('The account was disconnected from this computer.');
        if (on.accounts) on.accounts();
      });
    }
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      connect();
    });

    // Whether the last mail request met a keyring that gave no connection (an account read since says otherwise).
    function keyring(blocked) {
      if (state.keyring === !!blocked) return;
      state.keyring = !!blocked;
      render(null);
    }

    render(null);
    return { panel: panel, refresh: refresh, state: state, on: on, keyring: keyring };
  }
  T.buildAccounts = buildAccounts;
})(typeof window !== 'undefined' ? window : this);
