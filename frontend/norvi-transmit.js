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

  // A sender as mail writes it ("Ann Lee <ann@example.com>", "ann@example.com"): {name, address}; the name is the
  // address when the header gives none.
  function senderParts(value) {
    var raw = text(value).trim();
    var m = /^(.*?)\s*<([^<>\s]+@[^<>\s]+)>\s*$/.exec(raw);
    if (!m) return { name: raw, address: raw };
    var name = m[1].trim().replace(/^"(.*)"$/, '$1').trim();
    return { name: name || m[2].trim(), address: m[2].trim() };
  }
  // A Date header (or Unix seconds) as a Date, or null when it names no time.
  function mailTime(value) {
    var d = typeof value === 'number' ? new Date(value * 1000) : new Date(text(value));
    return isNaN(d.getTime()) ? null : d;
  }
  // The options of a short local date: the time for today, day and month within the year, else the full date.
  function shortDateOptions(d, now) {
    if (d.toDateString() === now.toDateString()) return { hour: 'numeric', minute: '2-digit' };
    if (d.getFullYear() === now.getFullYear()) return { month: 'short', day: 'numeric' };
    return { year: 'numeric', month: 'short', day: 'numeric' };
  }
  // Attachments the view can show as text once read.
  function showableAsText(a) {
    var type = text(a && a.mime_type).toLowerCase();
    return !!a && a.read_available === true && (/^text\//.test(type) || /^application\/(json|xml)$/.test(type));
  }
  // An address as the owner may write it: one "@" with text on both sides and no space or bracket.
  function addressOk(a) { return /^[^\s@<>,;"()]+@[^\s@<>,;"()]+\.[^\s@<>,;"()]+$/.test(a); }

  var api = {
    senderParts: senderParts, mailTime: mailTime, shortDateOptions: shortDateOptions, showableAsText: showableAsText,
    addressOk: addressOk,
    POLL_MS: POLL_MS, POLL_FAILURES: POLL_FAILURES, CATEGORIES: CATEGORIES, ACCOUNT_WORDS: ACCOUNT_WORDS,
    FLOW_WORDS: FLOW_WORDS, REGISTRATION_LINES: REGISTRATION_LINES, REGISTRATION_PATH: REGISTRATION_PATH, SENTENCES: SENTENCES, GENERAL: GENERAL,
    KEYRING_TEXTS: KEYRING_TEXTS, KEYRING_LOCKED: KEYRING_LOCKED, POLL_QUIET: POLL_QUIET,
    gmailRequest: gmailRequest, connectRequest: connectRequest, summaryOf: summaryOf, flowActive: flowActive,
    clockText: clockText, problemOf: problemOf
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviTransmit = api;

  // ---- Building blocks (text only) ----
  function el(tag, cls, t) { return root.NorviPageKit.el(tag, cls, t); }
  // The owner's own text (addresses, names, mail): never translated, never markup.
  function own(tag, cls, t) { return root.NorviPageKit.own(tag, cls, t); }
  function button(label, onClick, cls) { return root.NorviPageKit.button(label, cls || null, onClick); }
  function field(labelText, control) { return root.NorviPageKit.field('gmail-field', labelText, control); }
  // Mail text (senders, subjects, bodies, attachment names, addresses): the mail's own, in any language and
  // direction, so it is isolated from the page's.
  function mailText(tag, cls, value) {
    var n = own(tag, cls, value);
    n.setAttribute('dir', 'auto');
    return n;
  }
  // A time in the page's language; `options` as Intl.DateTimeFormat takes them.
  function localTime(d, options) {
    var i18n = root.NorviI18n;
    if (i18n && i18n.dateTimeIn) return i18n.dateTimeIn(i18n.language(), d, options);
    try { return new Intl.DateTimeFormat(undefined, options).format(d); } catch (e) { return d.toISOString(); }
  }
  // A <time> element: the short (or given) form shown, the full date and time on hover; the raw text when unreadable.
  function timeElement(cls, value, options) {
    var d = mailTime(value);
    var t = own('time', cls, d ? localTime(d, options || shortDateOptions(d, new Date())) : text(value));
    if (d) {
      t.setAttribute('datetime', d.toISOString());
      t.setAttribute('title', localTime(d, { dateStyle: 'full', timeStyle: 'short' }));
    } else {
      t.setAttribute('dir', 'auto');
    }
    return t;
  }
  function word(words, code, cls) {
    var s = el('span', cls, hasOwn(words, code) ? words[code] : String(code));
    s.setAttribute('title', String(code));
    s.setAttribute('data-state', String(code));
    return s;
  }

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
      if (reply && on.summary) on.summary();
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

      lead.hidden = !(known && s.ready && !s.accounts.length);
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
        if (on.accounts) on.accounts();
      });
    }
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      connect();
    });

    render(null);
    return { panel: panel, refresh: refresh, state: state, on: on };
  }

  // ---- The mailbox: folders, pages of 40, search, one message with its attachments, reply drafts ----
  // Every request is one of the contract's eight shapes. The view's generation and the revisions of what is shown
  // go back to the command as they came; the page keeps them in its state and mirrors them in untranslated
  // elements. Mail text (senders, subjects, bodies, attachment text) is the mail's own: shown as text only.
  function buildMailbox(ctx) {
    var view = ctx.view, contract = ctx.contract, adapter = ctx.adapter;
    var FOLDER_WORDS = { INBOX: 'Inbox', SENT: 'Sent', SPAM: 'Spam', TRASH: 'Trash', ARCHIVE: 'Archive', STARRED: 'Starred',
      IMPORTANT: 'Important', ALL: 'All mail', PROVIDER_DRAFTS: 'Gmail drafts' };
    var m = { generation: '', where: { folder: 'INBOX' }, rows: [], next: null, folders: [], accounts: [], message: null,
      attachments: {}, drafts: [], gone: [], problems: {}, keepForm: false, busy: false, paused: false, retried: false,
      opened: false, started: false };

    var box = el('section', 'transmit-mailbox');
    box.setAttribute('aria-label', 'Mailbox');
    view.insertBefore(box, ctx.before);
    var head = el('div', 'transmit-head');
    head.appendChild(el('h2', null, 'Mailbox'));
    head.appendChild(el('span', 'transmit-readonly', 'Norvi sends nothing until you review and confirm it.'));
    box.appendChild(head);
    var status = el('p', 'transmit-status');
    status.setAttribute('role', 'status');
    box.appendChild(status);

    var bar = el('form', 'transmit-bar');
    bar.setAttribute('novalidate', '');
    var accountSelect = el('select', 'transmit-account');
    accountSelect.setAttribute('aria-label', 'Account');
    var query = el('input', 'transmit-query');
    query.type = 'search';
    query.name = 'q';
    query.maxLength = 2048;
    query.placeholder = 'Search mail';
    query.setAttribute('aria-label', 'Search mail');
    var searchButton = el('button', 'transmit-search', 'Search');
    searchButton.type = 'submit';
    var allButton = button('Show all mail', function () { query.value = ''; list({ folder: m.where.folder || 'INBOX' }); }, 'transmit-show-all');
    var reloadButton = button('Read again', function () { readAll(true); }, 'transmit-reload');
    [accountSelect, query, searchButton, allButton, reloadButton].forEach(function (c) { bar.appendChild(c); });
    box.appendChild(bar);
    bar.addEventListener('submit', function (e) { e.preventDefault(); search(); });
    accountSelect.addEventListener('change', function () { list(Object.assign({}, m.where)); });

    var panes = el('div', 'transmit-panes');
    var folderNav = el('nav', 'transmit-folders');
    folderNav.setAttribute('aria-label', 'Folders');
    var folderList = el('ul');
    folderNav.appendChild(folderList);
    var listPane = el('div', 'transmit-list-pane');
    var listHead = el('p', 'transmit-list-head');
    var rowList = el('ul', 'transmit-list');
    var moreButton = button('More', function () { more(); }, 'transmit-more');
    [listHead, rowList, moreButton].forEach(function (c) { listPane.appendChild(c); });
    var reader = el('article', 'transmit-message');
    reader.hidden = true;
    [folderNav, listPane, reader].forEach(function (c) { panes.appendChild(c); });
    box.appendChild(panes);

    var draftBox = el('section', 'transmit-drafts');
    draftBox.setAttribute('aria-label', 'Reply drafts');
    draftBox.appendChild(el('h3', null, 'Reply drafts'));
    draftBox.appendChild(el('p', 'surface-note', 'Reply drafts stay on this computer. Nothing is sent from here.'));
    var draftList = el('ul', 'transmit-draft-list');
    draftBox.appendChild(draftList);
    box.appendChild(draftBox);
    // The generation of the view the page shows, as the command gave it.
    var generationMark = own('span', 'transmit-generation');
    generationMark.hidden = true;
    box.appendChild(generationMark);

    // ---- Requests ----
    function invokeMail(request) {
      return contract.withDeadline(adapter.invoke('norvi_transmit', request), contract.transmitDeadline(request.request),
        contract.MAIL_TIMEOUT);
    }
    function say(line) { adapter.clearProblem(status); status.removeAttribute('title'); status.textContent = line || ''; }
    function setBusy(busy) { m.busy = busy; box.setAttribute('aria-busy', busy ? 'true' : 'false'); renderControls(); }
    // One request at a time; an owner's request also ends a pause (the window shows, or it could not be used).
    // A refusal shows where the owner acted (`place`: "attachment:<id>" or "draft:<id>"), else at the top.
    function send(request, owner, place) {
      if (m.busy) return Promise.resolve(null);
      // What the page holds does not make one of the eight requests (an odd row): nothing is sent.
      if (!request) { refused('TRANSMIT_REQUEST_HELD'); return Promise.resolve(null); }
      if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return Promise.resolve(null); }
      if (m.paused && !owner) return Promise.resolve(null);
      m.paused = false;
      setBusy(true);
      if (place && m.problems[place]) { delete m.problems[place]; renderMessage(); renderDrafts(); }
      return invokeMail(request).then(function (reply) {
        setBusy(false);
        // A read of the owner's own that went through may drop the view and read once more again.
        if (owner) m.retried = false;
        return reply;
      }, function (err) {
        setBusy(false);
        refused(err, place);
        return null;
      });
    }
    function refused(err, place) {
      var p = contract.mailProblemOf(err, adapter.problemOf);
      if (p.code === contract.WINDOW_HIDDEN) { m.paused = true; }
      else if (p.code && contract.LOST_OWNER.indexOf(p.code) >= 0) {
        dropView();
        if (!m.retried) { m.retried = true; root.setTimeout(function () { readAll(); }, 0); }
      }
      if (p.unbuilt) { m.unbuilt = true; box.hidden = true; }
      if (place && m.generation) { say(''); m.problems[place] = p; renderMessage(); renderDrafts(); return; }
      root.NorviPageKit.markProblem(status, p);
    }
    // The refusal of an action at its place, if there is one.
    function problemLine(place) {
      var p = m.problems[place];
      if (!p) return null;
      var line = el('p', 'transmit-problem');
      line.setAttribute('role', 'alert');
      root.NorviPageKit.markProblem(line, p);
      return line;
    }
    function takeGeneration(g) {
      if (typeof g !== 'string' || !/^[0-9a-fA-F]{64}$/.test(g)) return;
      m.generation = g;
      generationMark.textContent = g;
    }

    // ---- Reads ----
    // The whole mailbox: its folders, the first page of the place the owner was looking at, the reply drafts.
    function readAll(owner) {
      if (m.busy) return Promise.resolve();
      return send(contract.foldersRequest(null), owner).then(function (reply) {
        if (!contract.isView(reply)) return null;
        m.folders = contract.folderIds(reply);
        renderFolders();
        return list(Object.assign({}, m.where), true);
      }).then(function (shown) { if (shown) return readDrafts().then(function (done) { if (done) say(''); }); });
    }
    function currentAccount() { return accountSelect.value || null; }
    // The first page of a folder or of a search.
    function list(where, quiet) {
      var w = { folder: where.folder, q: where.q, account_id: currentAccount() };
      var request = contract.listRequest(w, null);
      return send(request, !quiet).then(function (reply) {
        if (!contract.isView(reply)) return false;
        m.where = { folder: w.folder, q: w.q };
        showPage(reply, false);
        if (!quiet) say('');
        return true;
      });
    }
    function search() {
      var q = query.value;
      if (!contract.queryOk(q)) { say('Type the words to search for (at most 2048 characters).'); query.focus(); return Promise.resolve(); }
      return list({ folder: m.where.folder === 'INBOX' ? undefined : m.where.folder, q: q });
    }
    function more() {
      if (!m.next) return Promise.resolve();
      var request = contract.listRequest({ folder: m.where.folder, q: m.where.q, account_id: currentAccount() }, m.next);
      var before = m.rows.length;
      return send(request, true).then(function (reply) {
        if (!contract.isView(reply)) return;
        showPage(reply, true);
        // The first new row comes into view and takes the focus, so the owner sees what More added.
        var first = rowList.children[before];
        var open = first && first.querySelector('.transmit-row-open');
        if (open) { if (first.scrollIntoView) first.scrollIntoView({ block: 'start' }); open.focus({ preventScroll: true }); }
      });
    }
    function showPage(reply, append) {
      var keep = append && reply.generation === m.generation;
      takeGeneration(reply.generation);
      var accounts = contract.accountsOf(reply);
      if (accounts.length) { m.accounts = accounts; renderAccounts(); }
      var rows = (Array.isArray(reply.messages) ? reply.messages : []).filter(function (r) { return r && typeof r === 'object'; });
      m.rows = keep ? m.rows.concat(rows) : rows;
      m.next = contract.nextPage(reply);
      renderList();
    }
    function openMessage(preview) {
      return send(contract.messageRequest(preview, m.generation), true).then(function (reply) {
        if (!contract.isView(reply)) return;
        takeGeneration(reply.generation);
        var full = (Array.isArray(reply.messages) ? reply.messages : [])[0];
        if (!full || typeof full !== 'object') { say('This message is no longer in the mailbox.'); return; }
        say('');
        m.message = full;
        m.attachments = {};
        renderMessage();
        renderList();
        if (reader.scrollIntoView) reader.scrollIntoView({ block: 'nearest' });
      });
    }
    function readAttachment(attachment) {
      var message = m.message;
      return send(contract.attachmentRequest(message, attachment, m.generation), true, 'attachment:' + attachment.id).then(function (reply) {
        if (!reply || reply.ok !== true || m.message !== message) return;
        say('');
        m.attachments[attachment.id] = contract.attachmentContent(reply);
        renderMessage();
      });
    }
    function readDrafts() {
      return send(contract.draftsRequest()).then(function (reply) {
        if (!reply || reply.ok !== true) return false;
        takeGeneration(reply.generation);
        m.drafts = (Array.isArray(reply.drafts) ? reply.drafts : []).filter(function (d) { return d && typeof d === 'object'; });
        // Drafts whose message Gmail no longer has: listed apart, to be discarded.
        m.gone = (Array.isArray(reply.gone_drafts) ? reply.gone_drafts : []).filter(function (d) { return d && typeof d === 'object'; });
        renderDrafts();
        renderMessage();
        return true;
      });
    }
    function saveDraft(subject, text) {
      var message = m.message;
      if (!contract.subjectOk(subject)) { say('The subject is too long or holds characters Norvi does not keep.'); return Promise.resolve(); }
      if (!contract.draftTextOk(text)) { say('Write your reply first (at most 16384 characters).'); return Promise.resolve(); }
      return send(contract.draftSaveRequest(message, m.generation, subject, text), true, 'draft:' + message.id).then(function (reply) {
        if (!reply || reply.ok !== true || !reply.draft) return;
        say('Reply draft saved on this computer.');
        // What the owner typed while the save ran stays in the form.
        m.keepForm = true;
        return readDrafts();
      });
    }
    function discardDraft(id) {
      return send(contract.draftDiscardRequest(id), true, 'draft:' + id).then(function (reply) {
        if (!reply || reply.ok !== true) return;
        say('Reply draft discarded.');
        return readDrafts();
      });
    }
    function dropView() {
      m.generation = '';
      generationMark.textContent = '';
      m.rows = [];
      m.next = null;
      m.message = null;
      m.attachments = {};
      m.drafts = [];
      m.gone = [];
      m.problems = {};
      renderList();
      renderMessage();
      renderDrafts();
    }

    // ---- Rendering ----
    function renderControls() {
      [searchButton, allButton, reloadButton, moreButton].forEach(function (b) { b.disabled = m.busy; });
      moreButton.hidden = !m.next;
      allButton.hidden = typeof m.where.q !== 'string';
      var buttons = box.querySelectorAll('.transmit-row-open, .transmit-folder, .transmit-attachment-open, .transmit-draft-save, .transmit-draft-discard, .transmit-draft-open');
      for (var i = 0; i < buttons.length; i++) buttons[i].disabled = m.busy;
    }
    function renderAccounts() {
      var chosen = accountSelect.value;
      accountSelect.textContent = '';
      var all = el('option', null, 'All accounts');
      all.value = '';
      accountSelect.appendChild(all);
      m.accounts.forEach(function (a) {
        var o = own('option', null, a.address || a.id);
        o.value = a.id;
        accountSelect.appendChild(o);
      });
      accountSelect.value = m.accounts.some(function (a) { return a.id === chosen; }) ? chosen : '';
      accountSelect.hidden = m.accounts.length < 2;
    }
    function renderFolders() {
      folderList.textContent = '';
      m.folders.forEach(function (id) {
        var li = el('li');
        var b = button(FOLDER_WORDS[id], function () { query.value = ''; list({ folder: id }); }, 'transmit-folder');
        b.setAttribute('data-folder', id);
        if (m.where.folder === id && typeof m.where.q !== 'string') b.setAttribute('aria-current', 'true');
        li.appendChild(b);
        folderList.appendChild(li);
      });
      folderNav.hidden = !m.folders.length;
    }
    function renderList() {
      renderFolders();
      listHead.textContent = '';
      if (typeof m.where.q === 'string') {
        listHead.appendChild(el('span', null, 'Search results for'));
        listHead.appendChild(document.createTextNode(' '));
        listHead.appendChild(own('q', 'transmit-query-shown', m.where.q));
      } else {
        listHead.appendChild(el('span', null, FOLDER_WORDS[m.where.folder || 'INBOX']));
      }
      if (m.rows.length) {
        listHead.appendChild(document.createTextNode(' '));
        var count = el('span', 'transmit-count');
        count.appendChild(el('span', null, 'Messages shown:'));
        count.appendChild(document.createTextNode(' '));
        count.appendChild(own('span', null, String(m.rows.length)));
        listHead.appendChild(count);
      }
      rowList.textContent = '';
      m.rows.forEach(function (row) { rowList.appendChild(previewRow(row)); });
      if (!m.rows.length && m.generation) rowList.appendChild(el('li', 'surface-note transmit-empty', 'No messages here.'));
      renderControls();
    }
    function previewRow(row) {
      var li = own('li', 'transmit-row');
      li.setAttribute('data-id', String(row.id));
      li.setAttribute('data-source-revision', String(row.source_revision));
      if (m.message && m.message.id === row.id) li.setAttribute('aria-current', 'true');
      var b = el('button', 'transmit-row-open');
      b.type = 'button';
      var who = senderParts(row.sender);
      var sender = mailText('span', 'transmit-row-sender', who.name);
      if (who.address) sender.setAttribute('title', who.address);
      b.appendChild(sender);
      b.appendChild(timeElement('transmit-row-date', row.received_at));
      b.appendChild(mailText('span', 'transmit-row-subject', text(row.subject)));
      b.appendChild(mailText('span', 'transmit-row-text', text(row.text)));
      b.addEventListener('click', function () { openMessage(row); });
      li.appendChild(b);
      return li;
    }
    function heldDraft(id) { return m.drafts.filter(function (d) { return d.id === id; })[0] || null; }
    function renderMessage() {
      var msg = m.message;
      // The reply form's text survives a render that keeps its draft (a save's answer).
      var kept = null;
      var liveSubject = reader.querySelector('.transmit-draft-subject');
      var liveBody = reader.querySelector('.transmit-draft-text');
      if (m.keepForm && msg && liveBody && reader.getAttribute('data-id') === String(msg.id)) {
        kept = { subject: liveSubject.value, body: liveBody.value };
      }
      m.keepForm = false;
      reader.textContent = '';
      reader.hidden = !msg;
      panes.classList.toggle('has-message', !!msg);
      if (!msg) { renderControls(); return; }
      reader.setAttribute('data-id', String(msg.id));
      var top = el('div', 'transmit-message-top');
      top.appendChild(mailText('h3', 'transmit-message-subject', text(msg.subject)));
      top.appendChild(button('Close', function () { m.message = null; renderMessage(); renderList(); }, 'transmit-message-close'));
      reader.appendChild(top);
      var facts = el('dl', 'transmit-message-facts');
      [['From', msg.sender], ['Reply to', msg.recipient]].forEach(function (f) {
        if (!text(f[1])) return;
        facts.appendChild(el('dt', null, f[0]));
        facts.appendChild(mailText('dd', null, text(f[1])));
      });
      if (text(msg.received_at)) {
        facts.appendChild(el('dt', null, 'Date'));
        var when = own('dd');
        when.appendChild(timeElement(null, msg.received_at, { dateStyle: 'medium', timeStyle: 'short' }));
        facts.appendChild(when);
      }
      reader.appendChild(facts);
      // The revision the next request about this message names.
      var revision = own('span', 'transmit-message-revision', text(msg.source_revision));
      revision.hidden = true;
      reader.appendChild(revision);
      reader.appendChild(mailText('div', 'transmit-message-body', text(msg.text)));
      var attachments = (Array.isArray(msg.attachments) ? msg.attachments : []).filter(function (a) { return a && typeof a === 'object'; });
      if (attachments.length) {
        reader.appendChild(el('h4', null, 'Attachments'));
        var ul = el('ul', 'transmit-attachments');
        attachments.forEach(function (a) { ul.appendChild(attachmentRow(a)); });
        reader.appendChild(ul);
        reader.appendChild(el('p', 'surface-note', 'Norvi shows text attachments here; it does not save attachments as files.'));
      }
      if (contract.replyEligible(msg)) {
        reader.appendChild(draftForm(msg));
        if (kept) {
          reader.querySelector('.transmit-draft-subject').value = kept.subject;
          reader.querySelector('.transmit-draft-text').value = kept.body;
        }
      }
      renderControls();
    }
    function attachmentRow(a) {
      var li = el('li', 'transmit-attachment');
      li.setAttribute('data-attachment', text(a.id));
      var line = el('div', 'transmit-attachment-line');
      var read = m.attachments[a.id];
      var name = mailText('span', 'transmit-attachment-name', text(a.filename));
      // The digest is for checking, not reading: on hover once the bytes were read.
      if (read && read.sha256) name.setAttribute('title', 'SHA-256 ' + read.sha256);
      line.appendChild(name);
      line.appendChild(own('span', 'transmit-attachment-type', text(a.mime_type)));
      line.appendChild(own('span', 'transmit-attachment-size', contract.sizeText(a.size)));
      if (showableAsText(a) && !read) line.appendChild(button('Open here', function () { readAttachment(a); }, 'transmit-attachment-open'));
      else if (!showableAsText(a)) line.appendChild(el('span', 'surface-note transmit-attachment-unshown', 'This attachment can\u2019t be shown here.'));
      li.appendChild(line);
      var problem = problemLine('attachment:' + a.id);
      if (problem) li.appendChild(problem);
      if (read) {
        if (typeof read.text === 'string') li.appendChild(mailText('pre', 'transmit-attachment-text', read.text));
        else li.appendChild(el('p', 'surface-note', 'Only text attachments can be shown here.'));
      }
      return li;
    }
    function draftForm(msg) {
      var held = heldDraft(msg.id);
      var form = el('form', 'transmit-draft-form');
      form.setAttribute('novalidate', '');
      form.appendChild(el('h4', null, held ? 'Your reply draft' : 'Write a reply draft'));
      var subject = el('input', 'transmit-draft-subject');
      subject.type = 'text';
      subject.dir = 'auto';
      subject.maxLength = 512;
      subject.value = held ? text(held.subject) : contract.replySubject(msg.subject);
      var body = el('textarea', 'transmit-draft-text');
      body.dir = 'auto';
      body.rows = 5;
      body.maxLength = 16384;
      body.value = held ? text(held.text) : '';
      form.appendChild(field('Subject', subject));
      form.appendChild(field('Your reply', body));
      var row = el('div', 'transmit-draft-actions');
      var save = el('button', 'primary transmit-draft-save', 'Save draft');
      save.type = 'submit';
      row.appendChild(save);
      if (held) row.appendChild(button('Discard draft', function () { discardDraft(msg.id); }, 'transmit-draft-discard'));
      form.appendChild(row);
      var problem = problemLine('draft:' + msg.id);
      if (problem) form.appendChild(problem);
      form.addEventListener('submit', function (e) { e.preventDefault(); saveDraft(subject.value, body.value); });
      return form;
    }
    function draftMain(d) {
      var main = own('div', 'transmit-draft-main');
      main.appendChild(mailText('span', 'transmit-draft-subject-shown', text(d.subject)));
      main.appendChild(mailText('span', 'transmit-draft-recipient', text(d.recipient)));
      main.appendChild(mailText('span', 'transmit-draft-text-shown', text(d.text)));
      return main;
    }
    function renderDrafts() {
      draftList.textContent = '';
      m.drafts.forEach(function (d) {
        var li = el('li', 'transmit-draft');
        li.setAttribute('data-id', text(d.id));
        li.appendChild(draftMain(d));
        li.appendChild(button('Open message', function () { openMessage(d); }, 'transmit-draft-open'));
        li.appendChild(button('Discard', function () { discardDraft(d.id); }, 'transmit-draft-discard'));
        var problem = problemLine('draft:' + d.id);
        if (problem) li.appendChild(problem);
        draftList.appendChild(li);
      });
      // A draft whose message was deleted in Gmail: said plainly, with the one thing left to do.
      m.gone.forEach(function (d) {
        var li = el('li', 'transmit-draft transmit-draft-gone');
        li.setAttribute('data-id', text(d.id));
        li.appendChild(draftMain(d));
        li.appendChild(el('p', 'surface-note', 'The message this draft answers is no longer in Gmail, so it cannot be sent.'));
        li.appendChild(button('Discard', function () { discardDraft(d.id); }, 'transmit-draft-discard'));
        var problem = problemLine('draft:' + d.id);
        if (problem) li.appendChild(problem);
        draftList.appendChild(li);
      });
      if (!m.drafts.length && !m.gone.length && m.generation) draftList.appendChild(el('li', 'surface-note', 'No reply drafts.'));
      renderControls();
    }

    // A read the window refused while hidden is made again once it shows.
    function resume() {
      if (m.paused && !document.hidden && m.opened) { m.paused = false; say(''); readAll(); }
    }
    document.addEventListener('visibilitychange', resume);
    root.addEventListener('focus', resume);
    // Dates follow the page's language.
    root.addEventListener('norvi-language', function () { renderList(); renderMessage(); });
    renderList();
    renderDrafts();
    return {
      open: function () { m.opened = true; m.retried = false; return readAll(); },
      show: function (shown) { if (!m.unbuilt) box.hidden = !shown; },
      readAll: readAll, heldDraft: heldDraft, discardDraft: discardDraft, state: m
    };
  }

  // ---- Sending: compose, preview and confirm, send status, saved drafts, earlier drafts ----
  // Every request here is one of the outgoing shapes of "norvi_transmit". Prepare shows exactly what would go out
  // (sender, recipients, subject, text, each attachment's name, size and SHA-256) and until when it may be
  // confirmed; confirm sends the token once, with its button disabled while it runs. A receipt that is not SENT
  // never offers to send again: only a send withdrawn before it started (AUTHORITY_WITHDRAWN) may be prepared anew.
  // Exports are shown in place (the window has no download path). Mail text and addresses are shown as text only.
  function buildOutgoing(ctx, mailbox) {
    var view = ctx.view, contract = ctx.contract, adapter = ctx.adapter;
    var OUT_SENTENCES = {
      TRANSMIT_OUTGOING_REQUEST_HELD: 'Norvi could not take this request. Check the message and try again.',
      TRANSMIT_OUTGOING_WINDOW_HELD: 'This window cannot send mail. Use the main Norvi window.',
      TRANSMIT_OUTGOING_NATIVE_OWNER_REQUIRED: 'Norvi could not confirm this computer\u2019s identity, so sending is held.',
      TRANSMIT_OUTGOING_BLOB_LIMIT: 'Too many or too large attachments: at most 16 files and 16 MB together.',
      TRANSMIT_OUTGOING_BLOB_CHANGED: 'An attachment belongs to an earlier window or expired. Attach it again.',
      TRANSMIT_OUTGOING_BLOB_UNAVAILABLE: 'An attachment is no longer held. Attach it again.',
      TRANSMIT_OUTGOING_SOURCE_CHANGED: 'The message you answer changed in Gmail. Open it again and write your answer anew.',
      TRANSMIT_OUTGOING_SOURCE_UNAVAILABLE: 'Open the message you answer again before sending.',
      TRANSMIT_SOURCE_MESSAGE_GONE: 'The message you answer is no longer in Gmail.',
      TRANSMIT_OUTGOING_OPERATION_NOT_PREPARED: 'This message is no longer waiting for confirmation.',
      TRANSMIT_OUTGOING_OPERATION_NOT_FOUND: 'Norvi has no record of this message.',
      TRANSMIT_OUTGOING_CONFIRMATION_BINDING_OR_EXPIRY: 'The confirmation expired or belongs to another window. Prepare the message again.',
      TRANSMIT_OUTGOING_ACCOUNT_CHANGED: 'The Gmail account changed. Prepare the message again.',
      TRANSMIT_SOURCE_CHANGED: 'Your Gmail setup changed since the mailbox was read. Read the mailbox again.',
      TRANSMIT_ACCOUNT_UNAVAILABLE: 'This Gmail account is not connected on this computer.',
      TRANSMIT_LEGACY_IMPORT_REQUIRED: 'Earlier drafts on this computer need your approval before they can be shown.',
      TRANSMIT_LEGACY_IMPORT_NOT_REQUIRED: 'There are no earlier drafts waiting for approval.',
      TRANSMIT_LEGACY_CONFIRM_HELD: 'The approval expired or was replaced. Start it again.'
    };
    var STATE_WORDS = { PREPARED: 'Waiting for your confirmation', SENDING: 'Sending', SENT: 'Sent',
      UNKNOWN: 'May have been sent', ABANDONED: 'Abandoned' };
    var o = { operations: [], drafts: [], legacy: [], blobs: [], prepared: null, receipt: null, source: null,
      kind: 'COMPOSE', resume: null, exported: null, recovery: null, busy: false, sentFields: null, replyDraft: null };

    var box = el('section', 'transmit-outgoing');
    box.setAttribute('aria-label', 'Send mail');
    view.insertBefore(box, ctx.before);
    box.appendChild(el('h2', null, 'Send mail'));
    var status = el('p', 'transmit-out-status');
    status.setAttribute('role', 'status');
    box.appendChild(status);

    // Compose.
    var form = el('form', 'transmit-compose');
    form.setAttribute('novalidate', '');
    var kindLine = el('p', 'transmit-compose-kind');
    var to = el('input', 'transmit-compose-to');
    var cc = el('input', 'transmit-compose-cc');
    var bcc = el('input', 'transmit-compose-bcc');
    var subject = el('input', 'transmit-compose-subject');
    subject.maxLength = 512;
    var body = el('textarea', 'transmit-compose-body');
    body.rows = 6;
    body.maxLength = 16384;
    [to, cc, bcc, subject].forEach(function (i) { i.type = 'text'; });
    [to, cc, bcc, subject, body].forEach(function (i) { i.dir = 'auto'; });
    // The browser's own file input speaks the system's language: it stays hidden behind the page's button.
    var fileInput = el('input', 'transmit-compose-file');
    fileInput.type = 'file';
    fileInput.hidden = true;
    var attachButton = button('Attach a file', function () { fileInput.click(); }, 'transmit-compose-attach');
    var blobList = el('ul', 'transmit-compose-blobs');
    var prepareButton = el('button', 'primary transmit-prepare', 'Show what will be sent');
    prepareButton.type = 'submit';
    var clearButton = button('New message', function () { reset(); }, 'transmit-compose-new');
    [kindLine, field('To (separate addresses with commas)', to), field('Cc', cc), field('Bcc', bcc),
      field('Subject', subject), field('Message', body), fileInput, attachButton, blobList].forEach(function (c) { form.appendChild(c); });
    var formActions = el('div', 'transmit-compose-actions');
    formActions.appendChild(prepareButton);
    formActions.appendChild(clearButton);
    form.appendChild(formActions);
    // Why the message could not be prepared, beside the button the owner pressed.
    var formProblem = el('p', 'transmit-problem transmit-compose-problem');
    formProblem.setAttribute('role', 'alert');
    form.appendChild(formProblem);
    // Starting the next message puts the last receipt away.
    form.addEventListener('input', function () { if (o.receipt) { o.receipt = null; renderReceipt(); } });
    box.appendChild(form);
    form.addEventListener('submit', function (e) { e.preventDefault(); prepare(); });
    fileInput.addEventListener('change', function () { upload(fileInput.files && fileInput.files[0]); });

    // Preview and confirm; the receipt.
    var previewBox = el('section', 'transmit-preview');
    previewBox.setAttribute('aria-label', 'What will be sent');
    previewBox.hidden = true;
    box.appendChild(previewBox);
    var receiptBox = el('section', 'transmit-receipt');
    receiptBox.setAttribute('aria-label', 'Send result');
    receiptBox.hidden = true;
    box.appendChild(receiptBox);

    // Status, saved drafts, earlier drafts.
    var opsBox = el('section', 'transmit-operations');
    opsBox.appendChild(el('h3', null, 'Sent and prepared messages'));
    var opsList = el('ul', 'transmit-operation-list');
    opsBox.appendChild(opsList);
    opsBox.appendChild(button('Check again', function () { readAllOut(); }, 'transmit-operations-reload'));
    box.appendChild(opsBox);
    var savedBox = el('section', 'transmit-saved');
    savedBox.appendChild(el('h3', null, 'Prepared drafts'));
    var savedList = el('ul', 'transmit-saved-list');
    savedBox.appendChild(savedList);
    var exportBox = el('div', 'transmit-export');
    exportBox.hidden = true;
    savedBox.appendChild(exportBox);
    box.appendChild(savedBox);
    var legacyBox = el('section', 'transmit-legacy');
    legacyBox.appendChild(el('h3', null, 'Earlier drafts'));
    var legacyStatus = el('div', 'transmit-legacy-status');
    var legacyList = el('ul', 'transmit-legacy-list');
    legacyBox.appendChild(legacyStatus);
    legacyBox.appendChild(legacyList);
    box.appendChild(legacyBox);

    // ---- Requests ----
    function say(line) { adapter.clearProblem(status); status.removeAttribute('title'); status.textContent = ''; if (line) status.appendChild(el('span', null, line)); }
    function problem(err) {
      var raw = typeof err === 'string' ? err : err && typeof err.message === 'string' ? err.message : '';
      if (Object.prototype.hasOwnProperty.call(OUT_SENTENCES, raw)) return { text: OUT_SENTENCES[raw], code: raw };
      return contract.mailProblemOf(err, adapter.problemOf);
    }
    function setBusy(busy) {
      o.busy = busy;
      box.setAttribute('aria-busy', busy ? 'true' : 'false');
      var buttons = box.querySelectorAll('button, input[type=file]');
      for (var i = 0; i < buttons.length; i++) buttons[i].disabled = busy;
    }
    // One request; a refusal shows in `where` (beside the owner's action), else at the top of the section.
    function call(request, quiet, where) {
      if (o.busy) return Promise.resolve(null);
      if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return Promise.resolve(null); }
      setBusy(true);
      return contract.withDeadline(adapter.invoke('norvi_transmit', { request: request }), contract.MAIL_MS,
        contract.MAIL_TIMEOUT).then(function (reply) { setBusy(false); return reply; }, function (err) {
        setBusy(false);
        if (!quiet) root.NorviPageKit.markProblem(where || status, problem(err));
        return { refused: problem(err).code || 'refused' };
      });
    }
    // A line under the form: `line` in the page's words, then `value` (an address) as the owner wrote it.
    function formSays(line, value) {
      root.NorviPageKit.clearMark(formProblem);
      [to, cc, bcc].forEach(function (i) { i.removeAttribute('aria-invalid'); });
      if (!line) return;
      formProblem.appendChild(el('span', null, line));
      if (value) { formProblem.appendChild(document.createTextNode(' ')); formProblem.appendChild(mailText('span', null, value)); }
      formProblem.setAttribute('data-problem', 'error');
    }
    function account() {
      var accounts = mailbox.state.accounts || [];
      var chosen = mailbox.state.message && mailbox.state.message.account_id;
      if (chosen) return chosen;
      return accounts.length ? accounts[0].id : null;
    }
    function addresses(v) { return v.split(',').map(function (a) { return a.trim(); }).filter(function (a) { return a.length; }); }

    // ---- Compose ----
    // A new message: the form, its attachments and the last receipt are cleared.
    function reset() {
      clearCompose();
      o.receipt = null;
      [to, cc, bcc, subject, body].forEach(function (i) { i.value = ''; });
      render();
    }
    function clearCompose() {
      o.blobs = []; o.prepared = null; o.source = null; o.kind = 'COMPOSE'; o.resume = null; o.resumeAccount = null;
      o.sentFields = null; o.replyDraft = null;
      fileInput.value = '';
      formSays('');
    }
    // A reply starts from the saved reply draft of the message when there is one: one reply, not two.
    function startFrom(kind) {
      var msg = mailbox.state.message;
      if (!msg) return;
      reset();
      o.kind = kind;
      o.source = { id: msg.id, source_revision: msg.source_revision, account_id: msg.account_id };
      var prefix = kind === 'REPLY' ? 'Re: ' : 'Fwd: ';
      var s = text(msg.subject);
      subject.value = s.toLowerCase().indexOf(prefix.toLowerCase()) === 0 ? s : prefix + s;
      if (kind === 'REPLY') {
        to.value = text(msg.recipient);
        var held = mailbox.heldDraft(msg.id);
        if (held) {
          o.replyDraft = msg.id;
          if (text(held.subject)) subject.value = text(held.subject);
          body.value = text(held.text);
        }
      }
      render();
      to.focus();
    }
    // The first address of a field that is not one, or null.
    function invalidAddress(input) {
      return addresses(input.value).filter(function (a) { return !addressOk(a); })[0] || null;
    }
    function toBase64(buffer) {
      var bytes = new Uint8Array(buffer), out = '';
      for (var i = 0; i < bytes.length; i += 0x8000) out += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return btoa(out);
    }
    function upload(file) {
      if (!file) return Promise.resolve();
      var id = account();
      if (!id || !mailbox.state.generation) { say('Read the mailbox of a connected Gmail account first.'); return Promise.resolve(); }
      return file.arrayBuffer().then(function (buffer) {
        return call({ action: 'outgoing_blob', account_id: id, generation: mailbox.state.generation, filename: file.name,
          mime_type: file.type || 'application/octet-stream', data_base64: toBase64(buffer) });
      }).then(function (reply) {
        fileInput.value = '';
        if (reply && reply.ok === true && reply.blob) { o.blobs.push(reply.blob); say('Attached.'); render(); }
      });
    }
    function importAttachment(attachment) {
      var msg = mailbox.state.message;
      return call({ action: 'outgoing_blob_import', account_id: msg.account_id, generation: mailbox.state.generation,
        id: msg.id, source_revision: msg.source_revision, attachment_id: attachment.id,
        attachment_revision: attachment.source_revision }).then(function (reply) {
        if (reply && reply.ok === true && reply.blob) { o.blobs.push(reply.blob); say('Attached.'); render(); }
      });
    }
    function prepare() {
      var id = o.resumeAccount || (o.source ? o.source.account_id : account());
      if (!id || !mailbox.state.generation) { say('Read the mailbox of a connected Gmail account first.'); return Promise.resolve(); }
      formSays('');
      var bad = null;
      [to, cc, bcc].some(function (input) { var a = invalidAddress(input); if (a) bad = { input: input, address: a }; return !!a; });
      if (bad) {
        formSays('This address is not valid:', bad.address);
        bad.input.setAttribute('aria-invalid', 'true');
        bad.input.focus();
        return Promise.resolve();
      }
      if (!addresses(to.value).length) { formSays('Write at least one address under To.'); to.setAttribute('aria-invalid', 'true'); to.focus(); return Promise.resolve(); }
      var draft = { kind: o.kind, to: addresses(to.value), cc: addresses(cc.value), bcc: addresses(bcc.value),
        subject: subject.value, body: body.value, blob_ids: o.blobs.map(function (b) { return b.blob_id; }) };
      if (!contract.subjectOk(draft.subject)) { formSays('The subject is too long or holds characters Norvi does not keep.'); return Promise.resolve(); }
      if (!contract.draftTextOk(draft.body)) { formSays('Write your message first (at most 16384 characters).'); return Promise.resolve(); }
      var fields = { to: to.value, cc: cc.value, bcc: bcc.value, subject: subject.value, body: body.value };
      var request = { action: 'outgoing_prepare', account_id: id, generation: mailbox.state.generation, draft: draft };
      if (o.resume) request.resume_operation_id = o.resume;
      else if (o.source) request.source = { id: o.source.id, source_revision: o.source.source_revision };
      return call(request, false, formProblem).then(function (reply) {
        if (!reply || reply.ok !== true || !reply.preview) return;
        o.prepared = reply;
        o.sentFields = fields;
        o.receipt = null;
        say('');
        render();
        return readAllOut();
      });
    }
    function confirmSend() {
      var p = o.prepared;
      if (!p) return Promise.resolve();
      o.prepared = null;
      render();
      return call({ action: 'outgoing_confirm', account_id: p.account_id, generation: p.generation,
        operation_id: p.operation_id, preview_sha256: p.preview_sha256, confirm_token: p.confirm_token }).then(function (reply) {
        var sentDraft = o.replyDraft;
        if (reply && reply.ok === true && reply.receipt) {
          // Only what was sent leaves the form; what the owner typed while it went stays.
          var was = o.sentFields || {};
          clearCompose();
          o.receipt = reply.receipt;
          [[to, 'to'], [cc, 'cc'], [bcc, 'bcc'], [subject, 'subject'], [body, 'body']].forEach(function (f) {
            f[0].value = root.NorviPageKit.unsent(f[0].value, was[f[1]]);
          });
          say('');
        }
        render();
        return readAllOut().then(function () {
          // The reply went: its saved reply draft is done with.
          if (sentDraft && reply && reply.receipt && reply.receipt.state === 'SENT' && mailbox.heldDraft(sentDraft)) {
            return mailbox.discardDraft(sentDraft);
          }
        });
      });
    }

    // ---- Status, saved drafts, exports, earlier drafts ----
    function readAllOut() {
      return call({ action: 'outgoing_status' }, true).then(function (reply) {
        if (reply && reply.ok === true) o.operations = Array.isArray(reply.operations) ? reply.operations : [];
        return call({ action: 'outgoing_drafts' }, true);
      }).then(function (reply) {
        if (reply && reply.ok === true) o.drafts = Array.isArray(reply.drafts) ? reply.drafts : [];
        return call({ action: 'outgoing_legacy_drafts' }, true);
      }).then(function (reply) {
        o.legacyHeld = !!(reply && reply.refused === 'TRANSMIT_LEGACY_IMPORT_REQUIRED');
        if (reply && reply.ok === true) o.legacy = Array.isArray(reply.drafts) ? reply.drafts : [];
        render();
      });
    }
    function resumeDraft(d) {
      reset();
      var a = d.authored || {};
      o.kind = text(a.kind) || 'COMPOSE';
      o.resume = d.operation_id;
      to.value = (a.to || []).join(', ');
      cc.value = (a.cc || []).join(', ');
      bcc.value = (a.bcc || []).join(', ');
      subject.value = text(a.subject);
      body.value = text(a.body);
      o.blobs = ((d.preview && d.preview.attachments) || []).map(function (x) {
        return { blob_id: x.id, filename: x.filename, mime_type: x.media_type, size: x.size, sha256: x.sha256 };
      });
      o.source = d.source ? { id: d.source.id, source_revision: d.source.source_revision, account_id: d.account.id } : null;
      o.resumeAccount = d.account && d.account.id;
      render();
      body.focus();
    }
    function abandonDraft(d) {
      return call({ action: 'outgoing_abandon', account_id: d.account.id, operation_id: d.operation_id }).then(function (reply) {
        if (reply && reply.ok === true) {
          say('The prepared draft was abandoned. It will not be sent.');
          // Its preview goes with it: nothing is left to confirm.
          if (o.prepared && o.prepared.operation_id === d.operation_id) { o.prepared = null; render(); }
        }
        return readAllOut();
      });
    }
    function exportDraft(d, format) {
      return call({ action: 'outgoing_draft_export', operation_id: d.operation_id, format: format }).then(function (reply) {
        if (reply && reply.ok === true && reply.export) { o.exported = reply.export; o.exportedOf = d; o.exportedFormat = format; render(); }
      });
    }
    function legacyRecover() {
      return call({ action: 'outgoing_legacy_recovery_prepare' }).then(function (reply) {
        if (reply && reply.ok === true && reply.recovery) { o.recovery = reply.recovery; render(); }
      });
    }
    function legacyConfirm() {
      var r = o.recovery;
      o.recovery = null;
      return call({ action: 'outgoing_legacy_recovery_confirm', handle: r.handle, sha256: r.sha256,
        confirm_token: r.confirm_token }).then(function (reply) {
        if (reply && reply.ok === true) say('Earlier drafts approved. They are shown for reading only.');
        return readAllOut();
      });
    }

    // ---- Rendering ----
    function fact(list, label, value) {
      list.appendChild(el('dt', null, label));
      list.appendChild(mailText('dd', null, value));
    }
    function attachmentFacts(parent, attachments) {
      var ul = el('ul', 'transmit-preview-attachments');
      (attachments || []).forEach(function (a) {
        var li = own('li', 'transmit-preview-attachment');
        var name = mailText('span', 'transmit-attachment-name', text(a.filename));
        // The digest is for checking: on hover.
        if (text(a.sha256)) name.setAttribute('title', 'SHA-256 ' + text(a.sha256));
        li.appendChild(name);
        li.appendChild(own('span', 'transmit-attachment-size', contract.sizeText(a.size)));
        ul.appendChild(li);
      });
      parent.appendChild(ul);
    }
    function whenText(seconds, options) {
      var d = mailTime(seconds);
      return d ? localTime(d, options || { dateStyle: 'medium', timeStyle: 'short' }) : '';
    }
    function receiptLine(r) {
      if (r.state === 'SENT') return 'Sent.';
      if (r.state === 'UNKNOWN' && r.reason === 'AUTHORITY_WITHDRAWN') return 'Not sent: the window or Gmail setup changed before sending. You can prepare it again.';
      if (r.state === 'UNKNOWN') return 'This message may have been sent. Check your Sent folder in Gmail; Norvi will not send it again.';
      return STATE_WORDS[r.state] || r.state;
    }
    function render() {
      kindLine.textContent = '';
      kindLine.appendChild(el('span', null, o.kind === 'REPLY' ? 'Reply' : o.kind === 'FORWARD' ? 'Forward' : 'New message'));
      if (o.resume) { kindLine.appendChild(document.createTextNode(' ')); kindLine.appendChild(el('span', null, '(resumed draft)')); }
      blobList.textContent = '';
      o.blobs.forEach(function (b, i) {
        var li = el('li', 'transmit-compose-blob');
        li.appendChild(mailText('span', 'transmit-attachment-name', text(b.filename)));
        li.appendChild(own('span', 'transmit-attachment-size', contract.sizeText(b.size)));
        li.appendChild(button('Remove', function () { o.blobs.splice(i, 1); render(); }, 'transmit-compose-blob-remove'));
        blobList.appendChild(li);
      });
      // The open message: reply, forward, or take one of its attachments.
      var msg = mailbox.state.message;
      var tools = box.querySelector('.transmit-compose-from-message');
      if (tools) tools.remove();
      if (msg) {
        tools = el('div', 'transmit-compose-from-message');
        if (contract.replyEligible(msg)) tools.appendChild(button('Reply to the open message', function () { startFrom('REPLY'); }, 'transmit-reply'));
        tools.appendChild(button('Forward the open message', function () { startFrom('FORWARD'); }, 'transmit-forward'));
        (Array.isArray(msg.attachments) ? msg.attachments : []).forEach(function (a) {
          var b = button('Attach', function () { importAttachment(a); }, 'transmit-import');
          var wrap = el('span', 'transmit-import-line');
          wrap.appendChild(b);
          wrap.appendChild(mailText('span', null, text(a.filename)));
          tools.appendChild(wrap);
        });
        form.insertBefore(tools, kindLine);
      }
      renderPreview();
      renderReceipt();
      renderOperations();
      renderSaved();
      renderLegacy();
      setBusy(o.busy);
    }
    function renderPreview() {
      var p = o.prepared;
      previewBox.textContent = '';
      previewBox.hidden = !p;
      if (!p) return;
      previewBox.appendChild(el('h3', null, 'This is exactly what will be sent'));
      var v = p.preview, list = el('dl', 'transmit-preview-facts');
      fact(list, 'From', text(v.from));
      fact(list, 'To', (v.to || []).join(', '));
      if ((v.cc || []).length) fact(list, 'Cc', v.cc.join(', '));
      if ((v.bcc || []).length) fact(list, 'Bcc', v.bcc.join(', '));
      fact(list, 'Subject', text(v.subject));
      previewBox.appendChild(list);
      previewBox.appendChild(mailText('pre', 'transmit-preview-body', text(v.body)));
      if ((v.attachments || []).length) { previewBox.appendChild(el('h4', null, 'Attachments')); attachmentFacts(previewBox, v.attachments); }
      var until = el('p', 'transmit-preview-expiry');
      until.appendChild(el('span', null, 'Confirm before'));
      until.appendChild(document.createTextNode(' '));
      until.appendChild(own('time', null, whenText(p.expires_at, { hour: 'numeric', minute: '2-digit' })));
      previewBox.appendChild(until);
      var actions = el('div', 'transmit-preview-actions');
      actions.appendChild(button('Send this message', function () { confirmSend(); }, 'primary transmit-confirm'));
      actions.appendChild(button('Back to editing', function () { o.prepared = null; render(); }, 'transmit-preview-back'));
      previewBox.appendChild(actions);
    }
    function renderReceipt() {
      var r = o.receipt;
      receiptBox.textContent = '';
      receiptBox.hidden = !r;
      if (!r) return;
      receiptBox.setAttribute('data-state', text(r.state));
      receiptBox.appendChild(el('p', 'transmit-receipt-line', receiptLine(r)));
    }
    function renderOperations() {
      opsList.textContent = '';
      o.operations.forEach(function (op) {
        var li = el('li', 'transmit-operation');
        li.setAttribute('data-id', text(op.operation_id));
        li.setAttribute('data-state', text(op.state));
        // What tells one message from another: its subject and who it is for, then what became of it and when.
        var what = el('span', 'transmit-operation-what');
        what.appendChild(mailText('span', 'transmit-operation-subject', text(op.subject)));
        what.appendChild(mailText('span', 'transmit-operation-to', (Array.isArray(op.to) ? op.to : []).join(', ')));
        li.appendChild(what);
        li.appendChild(el('span', 'transmit-operation-state', receiptLine(op)));
        var from = own('span', 'transmit-operation-account', text(op.account_address));
        from.setAttribute('dir', 'auto');
        li.appendChild(from);
        li.appendChild(own('time', 'transmit-operation-time', whenText(op.created_at)));
        opsList.appendChild(li);
      });
      if (!o.operations.length) opsList.appendChild(el('li', 'surface-note', 'Nothing sent from Norvi yet.'));
    }
    function renderSaved() {
      savedList.textContent = '';
      o.drafts.forEach(function (d) {
        var li = el('li', 'transmit-saved-draft');
        li.setAttribute('data-id', text(d.operation_id));
        var a = d.authored || {};
        li.appendChild(mailText('span', 'transmit-saved-subject', text(a.subject)));
        li.appendChild(mailText('span', 'transmit-saved-to', (a.to || []).join(', ')));
        li.appendChild(button('Resume', function () { resumeDraft(d); }, 'transmit-saved-resume'));
        li.appendChild(button('Abandon', function () { abandonDraft(d); }, 'transmit-saved-abandon'));
        // The readable text first; the raw message file (MIME, base64 parts) only on request.
        li.appendChild(button('Show the message file', function () { exportDraft(d, 'TEXT'); }, 'transmit-saved-text'));
        savedList.appendChild(li);
      });
      if (!o.drafts.length) savedList.appendChild(el('li', 'surface-note', 'No prepared drafts.'));
      exportBox.textContent = '';
      exportBox.hidden = !o.exported;
      if (o.exported) {
        var x = o.exported, head = el('p', 'transmit-export-head');
        var fileName = mailText('span', 'transmit-export-name', text(x.filename));
        if (text(x.sha256)) fileName.setAttribute('title', 'SHA-256 ' + text(x.sha256));
        head.appendChild(fileName);
        head.appendChild(own('span', 'transmit-export-size', contract.sizeText(x.size)));
        exportBox.appendChild(head);
        var raw = atob(text(x.data_base64));
        var shown = new TextDecoder().decode(Uint8Array.from(raw, function (c) { return c.charCodeAt(0); }));
        exportBox.appendChild(mailText('pre', 'transmit-export-text', shown));
        var of = o.exportedOf;
        if (o.exportedFormat === 'TEXT' && of) exportBox.appendChild(button('Show the raw message file', function () { exportDraft(of, 'EML'); }, 'transmit-saved-eml'));
        exportBox.appendChild(button('Close', function () { o.exported = null; render(); }, 'transmit-export-close'));
      }
    }
    function renderLegacy() {
      legacyStatus.textContent = '';
      legacyList.textContent = '';
      if (o.recovery) {
        var r = o.recovery, line = el('p', 'transmit-legacy-ask');
        line.appendChild(el('span', null, 'Earlier drafts to approve:'));
        line.appendChild(document.createTextNode(' '));
        line.appendChild(own('strong', null, String(r.count)));
        legacyStatus.appendChild(line);
        var until = el('p', 'transmit-legacy-expiry');
        until.appendChild(el('span', null, 'Approve before'));
        until.appendChild(document.createTextNode(' '));
        until.appendChild(own('time', null, whenText(r.expires_at, { hour: 'numeric', minute: '2-digit' })));
        legacyStatus.appendChild(until);
        legacyStatus.appendChild(button('Approve these drafts', function () { legacyConfirm(); }, 'primary transmit-legacy-confirm'));
      } else if (o.legacyHeld) {
        legacyStatus.appendChild(el('p', 'surface-note', 'Earlier drafts on this computer need your approval before they can be shown.'));
        legacyStatus.appendChild(button('Review earlier drafts', function () { legacyRecover(); }, 'transmit-legacy-recover'));
      }
      o.legacy.forEach(function (h) {
        var li = own('li', 'transmit-legacy-draft');
        li.appendChild(mailText('span', null, text(h.subject)));
        li.appendChild(mailText('span', null, text(h.recipient)));
        li.appendChild(mailText('pre', 'transmit-legacy-text', text(h.text)));
        legacyList.appendChild(li);
      });
      legacyBox.hidden = !o.legacy.length && !o.legacyHeld && !o.recovery;
    }

    // The open message decides whether reply, forward and its attachments are offered.
    var shownMessage = null;
    new MutationObserver(function () {
      if (mailbox.state.message !== shownMessage) { shownMessage = mailbox.state.message; render(); }
    }).observe(view, { childList: true, subtree: true });
    root.addEventListener('norvi-language', function () { render(); });
    render();
    return {
      open: function () { return readAllOut(); },
      show: function (shown) { box.hidden = !shown; },
      render: render, state: o
    };
  }
  // ---- The page: the three parts of the Mail view, wired together ----
  function start() {
    var view = document.getElementById('view-local-mail');
    var contract = root.NorviTransmitContract;
    if (!view || !contract) return;
    var ctx = { view: view, contract: contract, adapter: root.NorviAdapter };
    var accounts = buildAccounts(ctx);
    ctx.before = accounts.panel;
    var mailbox = buildMailbox(ctx);
    var outgoing = buildOutgoing(ctx, mailbox);
    var shownBefore = false;
    // The mailbox is read only once the registration is usable: without one there is no mail to read, and the
    // registration note already says what to do. It opens by itself when the registration becomes usable.
    // Without an account there is nothing to read or send: the connect form comes first, alone.
    function openMailbox() {
      var s = summaryOf(accounts.state.summary);
      var ready = s.ready && s.accounts.length > 0;
      view.classList.toggle('mail-unconnected', !!accounts.state.summary && s.ready && !s.accounts.length);
      mailbox.show(ready);
      outgoing.show(ready);
      if (ready && shownBefore && !mailbox.state.opened) mailbox.open();
    }
    accounts.on.summary = openMailbox;
    accounts.on.accounts = function () { mailbox.readAll(); };
    if (root.NorviUiModel) root.NorviUiModel.subscribe(function (m) {
      var shown = m.view === 'view-local-mail';
      if (shown && !shownBefore) { mailbox.state.opened = false; accounts.refresh().then(openMailbox); outgoing.open(); }
      shownBefore = shown;
    });
    api.refresh = accounts.refresh;
    api.state = accounts.state;
    api.mailbox = mailbox;
    api.outgoing = outgoing;
  }

  start();
})(typeof window !== 'undefined' ? window : this);
