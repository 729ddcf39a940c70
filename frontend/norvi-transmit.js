/* The Mail view's ground: its wording, the pure helpers (which the unit tests load), and the building blocks its
   parts share. The parts build on it in this order: the Gmail accounts panel (norvi-mail-accounts.js), the
   mailbox (norvi-mailbox.js), sending (norvi-mail-sending.js), and the view that wires them together
   (norvi-mail-view.js). */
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
  // A state this page has no words for.
  var UNKNOWN = 'Unknown';
  var ACTIVE = { WAITING: true, CONNECTING: true };
  // Flows that ended without an account: the owner may start again from the same address.
  var RETRY = { DENIED: true, EXPIRED: true, FAILED: true, CANCELLED: true };
  var REGISTRATION_LINES = {
    READY: 'Ready to connect Gmail accounts on this computer.',
    NOT_CONFIGURED: 'Gmail is not set up on this computer yet. To connect an account, put the Google app registration for a desktop app here:',
    CONFIGURATION_HELD: 'The Google app registration on this computer needs review before Gmail can connect.'
  };
  // What the owner reads for a code the Gmail commands answer; the code is kept for support (data-code).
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
  // A saved account whose keyring item belongs to the Gmail folder from before a restore or copy: the keyring
  // keeps that item bound to the folder it was written from, so the owner removes it and connects the account again.
  var HELD_ITEM_LINES = {
    lead: 'Connect this account again. Its connection in your keyring was made for this Gmail folder before it was restored or copied, so Norvi does not use it.',
    named: 'In your keyring manager (Passwords and Keys) this item is named:',
    remove: 'Remove that item there, then disconnect this account here and connect it again.'
  };
  // Where the registration goes when the data folder is the default one (XDG_DATA_HOME unset).
  var REGISTRATION_PATH = '~/.local/share/org.velko.norvi.lite/gmail/google-desktop-client.json';
  // The keyring's own texts, as the owner reads them in the words of this desktop (the login keyring, unlocked in
  // Passwords and Keys); the text itself is kept for support (data-code).
  var KEYRING_HELD = /^Mac Gmail Keychain access held \(status (-?\d+)\)\. Existing connections are preserved\.$/;
  var KEYRING_UNAVAILABLE = 'Mac Gmail Keychain access is unavailable or needs review. Existing connections are preserved.';
  var KEYRING_TEXTS = {
    // A keyring that is locked, or new and without the account's connection: either step ends it.
    'Mac Gmail Keychain access is unavailable or needs review. Existing connections are preserved.':
      'Norvi could not read the Gmail connection from your keyring. If your login keyring is locked, unlock it: open Passwords and Keys, right-click \u201cLogin\u201d under Passwords and choose Unlock. Then try again, or connect the account again.',
    'Mac Gmail credential role or binding needs review.': 'A Gmail connection in your keyring needs review.',
    'Mac Gmail private root or lock needs review.': 'The private Gmail folder on this computer needs review.',
    'Mac Gmail storage is busy. Try again.': 'Your keyring is busy. Try again.'
  };
  // The keyring's status numbers, each in its own words: locked (or only a password prompt could go on), no default
  // keyring, an item that went away while it was changed; any other number is a keyring that did not answer.
  var KEYRING_LOCKED = 'Your login keyring is locked, so Norvi cannot use your Gmail connections. Unlock it: open Passwords and Keys, right-click \u201cLogin\u201d under Passwords, choose Unlock and enter your login password. Then try again. Existing connections are preserved.';
  var KEYRING_STATUS = {
    '-25308': KEYRING_LOCKED,
    '-25294': 'Your desktop has no default keyring to keep the Gmail connection in. Open Passwords and Keys, right-click the \u201cLogin\u201d keyring (or create one) and choose Set as Default. Then try again. Existing connections are preserved.',
    '-25300': 'Your keyring changed while Norvi was using it. Try again. Existing connections are preserved.'
  };
  var KEYRING_SILENT = 'Your keyring did not answer. Log out and log in again so that your desktop starts its keyring, then try again. Existing connections are preserved.';
  // Beside each account not yet read in this run, once a mail request met a keyring that gave no connection.
  var KEYRING_ROW = 'Norvi could not read this account\u2019s connection from your keyring. If your login keyring is locked, unlock it in Passwords and Keys (right-click \u201cLogin\u201d under Passwords and choose Unlock), then read the mailbox again; otherwise connect this account again below.';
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
    var raw = typeof err === 'string' ? err : err && typeof err.error === 'string' ? err.error
      : err && typeof err.message === 'string' ? err.message : '';
    if (hasOwn(SENTENCES, raw)) return withTold({ text: SENTENCES[raw], code: raw }, err);
    if (/^(TRANSMIT|GMAIL)_[A-Z0-9_]+$/.test(raw)) return withTold({ text: GENERAL, code: raw }, err);
    var held = KEYRING_HELD.exec(raw);
    if (held) return { text: hasOwn(KEYRING_STATUS, held[1]) ? KEYRING_STATUS[held[1]] : KEYRING_SILENT, code: raw };
    if (hasOwn(KEYRING_TEXTS, raw)) return { text: KEYRING_TEXTS[raw], code: raw };
    if (adapterProblem) return adapterProblem(err);
    return { text: raw || GENERAL, code: null };
  }
  // A refusal about a file or folder of Norvi's mail stores carries the entry and what mends it (NorviPageKit.toldOf).
  function withTold(p, err) {
    var kit = typeof module === 'object' && module.exports ? require('./norvi-page-kit.js') : root.NorviPageKit;
    var told = kit && kit.toldOf ? kit.toldOf(err) : null;
    if (told) p.told = told;
    return p;
  }
  // Whether a refusal says the keyring gave no connection (unavailable, or access held).
  function keyringBlocked(err) {
    var raw = typeof err === 'string' ? err : err && typeof err.error === 'string' ? err.error
      : err && typeof err.message === 'string' ? err.message : '';
    return raw === KEYRING_UNAVAILABLE || KEYRING_HELD.test(raw);
  }
  // A mail refusal as the owner reads it: the mailbox's codes, then the Gmail texts (the keyring's in the page's
  // words), then what the page's adapter makes of the rest.
  function mailProblem(contract, err, adapterProblem) {
    return contract.mailProblemOf(err, function (e) { return problemOf(e, adapterProblem); });
  }

  // A sender as mail writes it ("Ann Lee <ann@example.com>", "ann@example.com"): {name, address}; the name is the
  // address when the header gives none.
  function senderParts(value) {
    var raw = text(value).trim();
    var m = /^(.*?)\s*<([^<>\s]+@[^<>\s]+)>\s*$/.exec(raw);
    if (!m) return { name: raw, address: raw };
    var name = m[1].trim().replace(/^"(.*)"$/, '$1').trim();
    // A name that draws nothing is none: the address stands for the sender.
    var kit = typeof module === 'object' && module.exports ? require('./norvi-page-kit.js') : root.NorviPageKit;
    return { name: name && !kit.drawsNothing(name) ? name : m[2].trim(), address: m[2].trim() };
  }
  // A Date header (or Unix seconds) as a Date, or null when it names no time.
  function mailTime(value) {
    var d = typeof value === 'number' ? new Date(value * 1000) : new Date(text(value));
    return isNaN(d.getTime()) ? null : d;
  }
  // Mailbox rows in the order the mailbox is read: newest first by the date each names, rows without a readable
  // date after them, rows of one time by their ids; the back end orders every page it answers so, and the rows the
  // page holds after More are ordered so as a whole.
  function newestFirst(rows) {
    return rows.map(function (row, i) {
      var d = mailTime(row && row.received_at);
      return { row: row, at: d ? d.getTime() : null, id: text(row && row.id), i: i };
    }).sort(function (a, b) {
      if ((a.at === null) !== (b.at === null)) return a.at === null ? 1 : -1;
      if (a.at !== b.at) return b.at - a.at;
      return a.id < b.id ? -1 : a.id > b.id ? 1 : a.i - b.i;
    }).map(function (x) { return x.row; });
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
  // What a Gmail connect takes, as the back end checks it (its refusals are sentences about these fields). The
  // address, white space around it aside: a local part of 1 to 64 ASCII letters, digits and .!#$%&'*+-/=?^_`{|}~,
  // one "@", and a domain of letters, digits, "-" and "." that holds a dot, neither starts nor ends with one and holds
  // no two in a row; 254 characters at most. The name: not blank, at most 100 bytes, no control character; the kind:
  // one of the four.
  var WHITE_SPACE = '[\\u0009-\\u000d\\u0020\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
  var AROUND = new RegExp('^' + WHITE_SPACE + '+|' + WHITE_SPACE + '+$', 'g');
  function gmailAddressOk(address) {
    var s = text(address).replace(AROUND, '');
    var at = s.indexOf('@');
    if (at < 0 || s.length > 254 || !/^[A-Za-z0-9.!#$%&'*+\-\/=?^_`{|}~]{1,64}$/.test(s.slice(0, at))) return false;
    var domain = s.slice(at + 1);
    return /^[A-Za-z0-9.-]{1,253}$/.test(domain) && domain.charAt(0) !== '.' && domain.charAt(domain.length - 1) !== '.' &&
      domain.indexOf('.') >= 0 && domain.indexOf('..') < 0;
  }
  function connectNameOk(name, category) {
    var s = text(name).replace(AROUND, '');
    return !!s && new TextEncoder().encode(s).length <= 100 && !/[\u0000-\u001f\u007f-\u009f]/.test(s) &&
      CATEGORIES.some(function (c) { return c[0] === category; });
  }

  var api = {
    senderParts: senderParts, mailTime: mailTime, newestFirst: newestFirst, shortDateOptions: shortDateOptions,
    showableAsText: showableAsText,
    addressOk: addressOk, gmailAddressOk: gmailAddressOk, connectNameOk: connectNameOk,
    POLL_MS: POLL_MS, POLL_FAILURES: POLL_FAILURES, CATEGORIES: CATEGORIES, ACCOUNT_WORDS: ACCOUNT_WORDS,
    FLOW_WORDS: FLOW_WORDS, RETRY: RETRY, REGISTRATION_LINES: REGISTRATION_LINES, REGISTRATION_PATH: REGISTRATION_PATH, SENTENCES: SENTENCES, GENERAL: GENERAL,
    HELD_ITEM_LINES: HELD_ITEM_LINES,
    KEYRING_TEXTS: KEYRING_TEXTS, KEYRING_LOCKED: KEYRING_LOCKED, KEYRING_STATUS: KEYRING_STATUS,
    KEYRING_SILENT: KEYRING_SILENT, KEYRING_ROW: KEYRING_ROW, POLL_QUIET: POLL_QUIET,
    keyringBlocked: keyringBlocked, mailProblem: mailProblem,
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
  // direction, so it is isolated from the page's, and shown as it is, nothing in it hidden (NorviPageKit.outside);
  // `lines` for text of several lines (a body).
  function mailText(tag, cls, value, lines) {
    return root.NorviPageKit.outside(tag, cls, value, lines);
  }
  // The same for a part that reads as nothing when it draws nothing (a subject of spaces alone): the view's words
  // for its absence instead (NorviPageKit.outsideOr).
  function mailTextOr(tag, cls, value, missing, lines) {
    return root.NorviPageKit.outsideOr(tag, cls, value, missing, lines);
  }
  // Whether mail text draws nothing, as an empty one (NorviPageKit.drawsNothing).
  function blank(value) { return root.NorviPageKit.drawsNothing(text(value)); }
  // A time in the page's language; `options` as Intl.DateTimeFormat takes them.
  function localTime(d, options) {
    var i18n = root.NorviI18n;
    if (i18n && i18n.dateTimeIn) return i18n.dateTimeIn(i18n.language(), d, options);
    try { return new Intl.DateTimeFormat(undefined, options).format(d); } catch (e) { return d.toISOString(); }
  }
  // A <time> element: the short (or given) form shown, the full date and time on hover; the text as it came (nothing
  // in it hidden) when unreadable.
  function timeElement(cls, value, options) {
    var d = mailTime(value);
    var t = own('time', cls, d ? localTime(d, options || shortDateOptions(d, new Date())) : root.NorviPageKit.shownText(text(value)));
    if (d) {
      t.setAttribute('datetime', d.toISOString());
      t.setAttribute('title', localTime(d, { dateStyle: 'full', timeStyle: 'short' }));
      t.__when = { date: d, options: options };
    } else {
      t.setAttribute('dir', 'auto');
    }
    return t;
  }
  // Writes the times of `container` that timeElement made again, in the page's language now. Nothing else is
  // built anew, so a form the owner is typing in keeps its text, its focus and its caret.
  function retime(container) {
    var times = container.querySelectorAll('time');
    for (var i = 0; i < times.length; i++) {
      var w = times[i].__when;
      if (!w) continue;
      times[i].textContent = localTime(w.date, w.options || shortDateOptions(w.date, new Date()));
      times[i].setAttribute('title', localTime(w.date, { dateStyle: 'full', timeStyle: 'short' }));
    }
  }
  // A state in words; the state itself is kept in data-state, never shown or read out.
  function word(words, code, cls) {
    var s = el('span', cls, hasOwn(words, code) ? words[code] : UNKNOWN);
    s.setAttribute('data-state', String(code));
    return s;
  }

  // A subject box filled from mail (a reply's "Re: ..."): it holds what NorviPageKit.fieldText leaves of the text, and
  // the note under the box (made by subjectNote) says so when characters were taken out. Filled with what the owner
  // typed or saved themselves, it holds that as it is.
  function subjectNote() {
    var n = el('p', 'surface-note transmit-subject-cleaned', 'Characters that could hide or reorder text were taken out of the subject.');
    n.hidden = true;
    return n;
  }
  function fillSubject(input, note, value) {
    var f = root.NorviPageKit.fieldText(value);
    input.value = f.value;
    note.hidden = !f.changed;
  }

  // What the Mail view's parts share (the accounts panel, the mailbox, sending, and the view that wires them).
  api.kit = {
    hasOwn: hasOwn, text: text, el: el, own: own, button: button, field: field, mailText: mailText, mailTextOr: mailTextOr,
    blank: blank,
    localTime: localTime, timeElement: timeElement, retime: retime, word: word, subjectNote: subjectNote, fillSubject: fillSubject
  };
})(typeof window !== 'undefined' ? window : this);
