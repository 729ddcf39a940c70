/* The Mail view: the Gmail accounts of this computer. It reads the Gmail state summary through "norvi_gmail"
   ({"action": "state"}), shows whether the Google app registration is usable, the saved accounts (SAVED until an
   access proves them in this run, then CONNECTED) and the pending connect; it starts a connect (address, name and
   one of four categories), follows it by asking for the state about once a second until the flow is final, cancels
   it, and disconnects an account after the owner confirms. Every request gives up after the contract's deadline;
   the command itself runs on in the back end, so the next state read shows what it did. Addresses and names are
   the owner's text and are shown as text only; refusals read as sentences with the code kept in the title. */
(function (root) {
  'use strict';

  var POLL_MS = 1000;
  // Polls in a row that may fail before the page stops following the flow and leaves it to Refresh.
  var POLL_FAILURES = 5;
  var CATEGORIES = [['PERSONAL', 'Personal'], ['WORK', 'Work'], ['PRIVATE', 'Private'], ['OTHER', 'Other']];
  var ACCOUNT_WORDS = { CONNECTED: 'Connected', SAVED: 'Saved on this computer' };
  var FLOW_WORDS = {
    WAITING: 'Waiting for Google sign-in', CONNECTING: 'Checking the account', CONNECTED: 'Connected',
    DENIED: 'Declined', EXPIRED: 'Expired', FAILED: 'Not connected', CANCELLED: 'Canceled'
  };
  var ACTIVE = { WAITING: true, CONNECTING: true };
  // Flows that ended without an account: the owner may start again from the same address.
  var RETRY = { DENIED: true, EXPIRED: true, FAILED: true, CANCELLED: true };
  var REGISTRATION_LINES = {
    READY: 'Ready to connect Gmail accounts on this computer.',
    NOT_CONFIGURED: 'Gmail is not set up on this computer yet. To connect an account, put the Google app registration for a desktop app here:',
    CONFIGURATION_HELD: 'The Google app registration on this computer needs review before Gmail can connect.'
  };
  // What the owner reads for a code the Gmail commands answer; the code stays in the title for support.
  var SENTENCES = {
    TRANSMIT_WINDOW_HIDDEN: 'The Norvi window was hidden, so Gmail setup did not go on. Show the window and try again.',
    TRANSMIT_OWNER_WINDOW_CHANGED: 'Gmail setup changed while this request ran. Check the accounts below, then try again.',
    TRANSMIT_NATIVE_PROFILE_CHANGED: 'Norvi could not confirm this computer\u2019s identity, so Gmail setup is held. Restart Norvi and try again.',
    TRANSMIT_NATIVE_PROFILE_UNAVAILABLE: 'Norvi could not confirm this computer\u2019s identity, so Gmail setup is held. Restart Norvi and try again.',
    TRANSMIT_SETUP_REQUIRED: 'Finish your local Norvi setup before connecting Gmail.',
    TRANSMIT_MAIN_WINDOW_REQUIRED: 'Gmail setup is available only in the main Norvi window.',
    TRANSMIT_SESSION_UNAVAILABLE: 'Mail is unavailable right now. Restart Norvi and try again.',
    GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED: 'Norvi could not put the earlier Gmail connection back in your keyring. Review it in your keyring, then connect again.'
  };
  var GENERAL = 'Norvi could not finish this Gmail request.';
  // Where the registration goes when the data folder is the default one (XDG_DATA_HOME unset).
  var REGISTRATION_PATH = '~/.local/share/org.velko.norvi.lite/gmail/google-desktop-client.json';
  // The keyring's own texts, as the owner reads them; the text itself stays in the title.
  var KEYRING_HELD = /^Mac Gmail Keychain access held \(status -?\d+\)\. Existing connections are preserved\.$/;
  var KEYRING_TEXTS = {
    'Mac Gmail Keychain access is unavailable or needs review. Existing connections are preserved.':
      'Your keyring is unavailable or needs review. Existing connections are preserved.',
    'Mac Gmail credential role or binding needs review.': 'A Gmail connection in your keyring needs review.',
    'Mac Gmail private root or lock needs review.': 'The private Gmail folder on this computer needs review.',
    'Mac Gmail storage is busy. Try again.': 'Your keyring is busy. Try again.'
  };
  var KEYRING_LOCKED = 'Your keyring is locked or did not allow access. Unlock it, then try again. Existing connections are preserved.';
  // Codes a poll meets while another request of this page resets the mail session or the window is away:
  // the next poll reads the state again.
  var POLL_QUIET = { TRANSMIT_OWNER_WINDOW_CHANGED: true, TRANSMIT_WINDOW_HIDDEN: true };

  function hasOwn(o, k) { return Object.prototype.hasOwnProperty.call(o, k); }
  function text(v) { return typeof v === 'string' ? v : ''; }

  // The invocation arguments of one Gmail request.
  function gmailRequest(action, fields) {
    var request = { action: action };
    Object.keys(fields || {}).forEach(function (k) { request[k] = fields[k]; });
    return { request: request };
  }
  function connectRequest(address, name, category) {
    return gmailRequest('connect', { address: String(address), name: String(name), category: String(category) });
  }

  // The summary of a reply, with what the panel shows; tolerant of missing members.
  function summaryOf(reply) {
    var r = reply && typeof reply === 'object' ? reply : {};
    var flow = r.flow && typeof r.flow === 'object' ? r.flow : null;
    return {
      state: text(r.state),
      message: text(r.message),
      accounts: (Array.isArray(r.accounts) ? r.accounts : []).filter(function (a) { return a && typeof a === 'object'; }),
      flow: flow,
      ready: r.state === 'READY'
    };
  }
  function flowActive(flow) { return !!(flow && hasOwn(ACTIVE, flow.state)); }
  // Seconds left as minutes and seconds ("4:05").
  function clockText(seconds) {
    var s = typeof seconds === 'number' && isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
    var m = Math.floor(s / 60);
    var r = s % 60;
    return m + ':' + (r < 10 ? '0' : '') + r;
  }

  // A refusal as the owner reads it: {text, code}. Gmail codes have their own sentences, the keyring's texts are
  // worded for this computer, and everything else reads as the page's adapter reads it (a sentence stays itself).
  function problemOf(err, adapterProblem) {
    var raw = typeof err === 'string' ? err : err && typeof err.message === 'string' ? err.message : '';
    if (hasOwn(SENTENCES, raw)) return { text: SENTENCES[raw], code: raw };
    if (/^(TRANSMIT|GMAIL)_[A-Z0-9_]+$/.test(raw)) return { text: GENERAL, code: raw };
    if (KEYRING_HELD.test(raw)) return { text: KEYRING_LOCKED, code: raw };
    if (hasOwn(KEYRING_TEXTS, raw)) return { text: KEYRING_TEXTS[raw], code: raw };
    if (adapterProblem) return adapterProblem(err);
    return { text: raw || GENERAL, code: null };
  }

  var api = {
    POLL_MS: POLL_MS, POLL_FAILURES: POLL_FAILURES, CATEGORIES: CATEGORIES, ACCOUNT_WORDS: ACCOUNT_WORDS,
    FLOW_WORDS: FLOW_WORDS, REGISTRATION_LINES: REGISTRATION_LINES, REGISTRATION_PATH: REGISTRATION_PATH, SENTENCES: SENTENCES, GENERAL: GENERAL,
    KEYRING_TEXTS: KEYRING_TEXTS, KEYRING_LOCKED: KEYRING_LOCKED, POLL_QUIET: POLL_QUIET,
    gmailRequest: gmailRequest, connectRequest: connectRequest, summaryOf: summaryOf, flowActive: flowActive,
    clockText: clockText, problemOf: problemOf
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviTransmit = api;

  var view = document.getElementById('view-local-mail');
  var contract = root.NorviTransmitContract;
  if (!view || !contract) return;
  var adapter = root.NorviAdapter;

  // ---- Building blocks (text only) ----
  var el = root.NorviPageKit.el;
  // The owner's own text (addresses, names): never translated, never markup.
  var own = root.NorviPageKit.own;
  function button(label, onClick, cls) { return root.NorviPageKit.button(label, cls || null, onClick); }
  function field(labelText, control) { return root.NorviPageKit.field('gmail-field', labelText, control); }
  function word(words, code, cls) {
    var s = el('span', cls, hasOwn(words, code) ? words[code] : String(code));
    s.setAttribute('title', String(code));
    s.setAttribute('data-state', String(code));
    return s;
  }
  function showProblem(target, err) {
    return root.NorviPageKit.markProblem(target, problemOf(err, adapter && adapter.problemOf));
  }

  // ---- The view ----
  view.appendChild(el('h1', null, 'Mail'));
  var actions = el('div', 'transmit-actions');
  actions.appendChild(button('Back to the workspace', function () { if (root.NorviUiModel) root.NorviUiModel.showView('view-realm'); }));
  view.appendChild(actions);

  var panel = el('section', 'gmail-settings');
  panel.setAttribute('aria-label', 'Gmail accounts');
  view.appendChild(panel);
  panel.appendChild(el('h2', null, 'Gmail accounts'));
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
    flowKey: null };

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
    var s = summaryOf(state.summary);
    var known = !!state.summary;
    registration.textContent = known && hasOwn(REGISTRATION_LINES, s.state) ? REGISTRATION_LINES[s.state] : '';
    registration.setAttribute('data-registration', s.state);
    if (s.state) registration.setAttribute('title', s.state); else registration.removeAttribute('title');
    // Not set up is no failure: one plain note that says where the registration goes (the back end's own line
    // would only say the same again). A registration held for review shows the back end's reason.
    var notSetUp = known && s.state === 'NOT_CONFIGURED';
    registrationDetail.textContent = s.ready || notSetUp ? '' : s.message;
    registrationDetail.hidden = s.ready || notSetUp || !s.message;
    registrationPath.hidden = !notSetUp;

    accountList.textContent = '';
    s.accounts.forEach(function (a) { accountList.appendChild(accountRow(a)); });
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

  function accountRow(a) {
    var li = el('li', 'gmail-account');
    li.setAttribute('data-account', text(a.id));
    li.setAttribute('data-state', text(a.state));
    var main = el('div', 'gmail-account-main');
    main.appendChild(own('span', 'gmail-account-name', text(a.name)));
    main.appendChild(own('span', 'gmail-account-address', text(a.address)));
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
    return li;
  }
  function focusConfirm(id) {
    var rows = accountList.querySelectorAll('.gmail-account');
    for (var i = 0; i < rows.length; i++) {
      if (rows[i].getAttribute('data-account') === id) { var b = rows[i].querySelector('.gmail-confirm-no'); if (b) b.focus(); }
    }
  }

  function renderFlow(flow) {
    var key = flow ? text(flow.state) + ':' + text(flow.id) : null;
    // A connect that reaches CONNECTED clears the form for the next account.
    if (flow && flow.state === 'CONNECTED' && key !== state.flowKey) { addressInput.value = ''; nameInput.value = ''; }
    state.flowKey = key;
    if (!flow) { flowBox.hidden = true; flowBox.removeAttribute('data-flow-state'); return; }
    var active = flowActive(flow);
    flowBox.hidden = false;
    flowBox.setAttribute('data-flow-state', text(flow.state));
    // A connected account is listed above with its state: the flow only says what happened.
    flowHead.hidden = flow.state === 'CONNECTED';
    againButton.hidden = !hasOwn(RETRY, flow.state);
    againButton.disabled = state.busy;
    flowAddress.textContent = text(flow.address);
    flowState.textContent = '';
    flowState.appendChild(word(FLOW_WORDS, flow.state, 'gmail-flow-word'));
    var m = flow.message ? problemOf(text(flow.message), null) : { text: '', code: null };
    flowMessage.textContent = m.text;
    if (m.code) flowMessage.setAttribute('title', m.code); else flowMessage.removeAttribute('title');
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
    var p = showProblem(status, err);
    if (p.unbuilt) { state.unbuilt = true; render(null); }
    return p;
  }
  function refresh() {
    if (!bridgeReady()) return Promise.resolve();
    state.pollFailures = 0;
    return send(gmailRequest('state')).then(function () { say(''); schedulePoll(); }, refused);
  }
  // A change: connect, cancel or disconnect. Buttons wait for it; its answer (or the state after it) is shown.
  function change(request, done) {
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
      // The command may have changed something before it was refused (or ran on after the deadline).
      send(gmailRequest('state')).then(schedulePoll, function () { /* the refusal stays shown */ });
    });
  }
  function connect() {
    state.confirming = null;
    return change(connectRequest(addressInput.value, nameInput.value, categorySelect.value), function () {
      say('');
    });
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
        status.setAttribute('title', reply.owner_state);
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
    });
  }
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    connect();
  });

  render(null);
  var shownBefore = false;
  if (root.NorviUiModel) root.NorviUiModel.subscribe(function (m) {
    var shown = m.view === 'view-local-mail';
    if (shown && !shownBefore) refresh();
    shownBefore = shown;
  });
  api.refresh = refresh;
  api.state = state;
})(typeof window !== 'undefined' ? window : this);
