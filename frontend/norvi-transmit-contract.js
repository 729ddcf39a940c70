/* Transmit contract: the page-side deadlines and texts of the mail commands, the eight mailbox request shapes the
   page may send through "norvi_transmit", and how the page reads the mailbox answers and refusals. Nothing here
   touches the page; the Mail view (norvi-transmit.js) builds on it. */
(function (root) {
  'use strict';

  var SYNC_MS = 65000;
  var MAIL_MS = 25000;
  var ACCOUNT_MS = 25000;
  var MAIL_TIMEOUT = 'mail timed out';
  var ACCOUNT_TIMEOUT = 'Account request timed out. Refresh account status before trying again.';

  function transmitDeadline(request) { return request && request.action === 'sync' ? SYNC_MS : MAIL_MS; }

  // Stops waiting after `ms`; the command itself runs on in the back end.
  function withDeadline(promise, ms, message, timers) {
    // The browser's timer functions must be called unbound (as methods of another object they throw).
    var t = timers || { set: function (fn, after) { return setTimeout(fn, after); }, clear: function (id) { clearTimeout(id); } };
    return new Promise(function (resolve, reject) {
      var id = t.set(function () { reject(message); }, ms);
      promise.then(function (v) { t.clear(id); resolve(v); }, function (e) { t.clear(id); reject(e); });
    });
  }

  // ---- The mailbox requests ----
  var PAGE = 40;
  var MAX_OFFSET = 100000;
  var ACTIONS = ['inbox', 'search', 'folders', 'drafts', 'message', 'attachment', 'draft_save', 'draft_discard'];
  var FOLDERS = ['INBOX', 'SENT', 'SPAM', 'TRASH', 'ARCHIVE', 'STARRED', 'IMPORTANT', 'ALL', 'PROVIDER_DRAFTS'];
  var HEX64 = /^[0-9a-fA-F]{64}$/;
  var CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
  var CONTROL_BUT_BREAKS = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;
  // Unicode White_Space.
  var BLANK = /^[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/;

  function str(v) { return typeof v === 'string' ? v : ''; }
  function chars(s) { return Array.from(s).length; }
  function accountOk(v) { return typeof v === 'string' && chars(v) >= 1 && chars(v) <= 128 && !CONTROL.test(v); }
  function mailIdOk(v) { return typeof v === 'string' && v.indexOf('mail-') === 0 && HEX64.test(v.slice(5)); }
  function hexOk(v) { return typeof v === 'string' && HEX64.test(v); }
  function offsetOk(v) { return typeof v === 'number' && Math.floor(v) === v && v >= 0 && v <= MAX_OFFSET && v % PAGE === 0; }

  // Search words the command takes: 1 to 2048 characters, no control character, not only white space.
  function queryOk(q) { return typeof q === 'string' && chars(q) <= 2048 && !CONTROL.test(q) && !BLANK.test(q); }
  // A reply draft the command takes: a subject of at most 512 characters without control characters (may be
  // empty), a text of at most 16384 characters with no control character but TAB, LF and CR, not only white space.
  function subjectOk(s) { return typeof s === 'string' && chars(s) <= 512 && !CONTROL.test(s); }
  function draftTextOk(t) { return typeof t === 'string' && chars(t) <= 16384 && !CONTROL_BUT_BREAKS.test(t) && !BLANK.test(t); }

  function mailRequest(request) { return { request: request }; }

  // A list read: "inbox", or "search" when `where.q` is given. `where`: account_id, folder, q. `at`: nothing (the
  // first page), {offset}, or {cursor, generation}. Members the command would refuse are left out; null when the
  // request would be refused as a whole.
  function listRequest(where, at) {
    var w = where || {};
    var request = { action: typeof w.q === 'string' ? 'search' : 'inbox' };
    if (accountOk(w.account_id)) request.account_id = w.account_id;
    if (request.action === 'search') {
      if (!queryOk(w.q)) return null;
      request.q = w.q;
    }
    if (FOLDERS.indexOf(w.folder) >= 0) request.folder = w.folder;
    if (at && typeof at.cursor === 'string') {
      if (!/^cursor-[0-9a-fA-F]{64}$/.test(at.cursor) || !hexOk(at.generation)) return null;
      request.cursor = at.cursor;
      request.generation = at.generation;
    } else if (at && at.offset != null) {
      if (!offsetOk(at.offset)) return null;
      request.offset = at.offset;
    }
    return mailRequest(request);
  }
  // Where the next page starts: the view's cursor with its generation when Gmail paged it, else its next offset.
  function nextPage(view) {
    var p = view && view.pagination && typeof view.pagination === 'object' ? view.pagination : null;
    if (!p) return null;
    if (typeof p.next_cursor === 'string' && hexOk(view.generation)) return { cursor: p.next_cursor, generation: view.generation };
    if (offsetOk(p.next_offset)) return { offset: p.next_offset };
    return null;
  }
  function foldersRequest(accountId) {
    return mailRequest(accountOk(accountId) ? { action: 'folders', account_id: accountId } : { action: 'folders' });
  }
  function draftsRequest() { return mailRequest({ action: 'drafts' }); }
  // One message of the view, by the preview or message object the page holds and the view's generation.
  function messageRequest(message, generation) {
    var m = message || {};
    if (!accountOk(m.account_id) || !mailIdOk(m.id) || !hexOk(generation) || !hexOk(m.source_revision)) return null;
    return mailRequest({ action: 'message', account_id: m.account_id, id: m.id, generation: generation, source_revision: m.source_revision });
  }
  function attachmentRequest(message, attachment, generation) {
    var m = message || {};
    var a = attachment || {};
    if (!accountOk(m.account_id) || !mailIdOk(m.id) || !hexOk(generation) || !hexOk(m.source_revision) ||
        !(typeof a.id === 'string' && a.id.indexOf('attachment-') === 0 && HEX64.test(a.id.slice(11))) || !hexOk(a.source_revision)) return null;
    return mailRequest({ action: 'attachment', account_id: m.account_id, id: m.id, generation: generation,
      source_revision: m.source_revision, attachment_id: a.id, attachment_revision: a.source_revision });
  }
  function draftSaveRequest(message, generation, subject, text) {
    var m = message || {};
    if (!mailIdOk(m.id) || !hexOk(generation) || !hexOk(m.source_revision) || !subjectOk(subject) || !draftTextOk(text)) return null;
    return mailRequest({ action: 'draft_save', id: m.id, generation: generation, source_revision: m.source_revision,
      subject: subject, text: text });
  }
  function draftDiscardRequest(id) { return mailIdOk(id) ? mailRequest({ action: 'draft_discard', id: id }) : null; }

  // A message the owner may keep a reply draft for.
  function replyEligible(m) { return !!(m && m.reply_eligible === true && m.body_available === true); }
  // The subject a new reply draft starts with.
  function replySubject(subject) {
    var s = str(subject);
    var reply = /^re:/i.test(s) ? s : 'Re: ' + s;
    return Array.from(reply).slice(0, 512).join('').replace(/[\u0000-\u001f\u007f-\u009f]/g, ' ');
  }

  // ---- Reading the answers ----
  function isView(reply) { return !!(reply && reply.schema === 'NORVI_TRANSMIT_MAIL_V1' && reply.ok === true); }
  function objects(list) { return (Array.isArray(list) ? list : []).filter(function (o) { return o && typeof o === 'object' && !Array.isArray(o); }); }
  // The folders of the view, one per folder id (in the order of FOLDERS), whatever account showed them first.
  function folderIds(view) {
    var seen = {};
    objects(view && view.folders).forEach(function (f) { if (FOLDERS.indexOf(f.id) >= 0) seen[f.id] = true; });
    return FOLDERS.filter(function (id) { return seen[id]; });
  }
  // The accounts this read covered: [{id, address}].
  function accountsOf(view) {
    return objects(view && view.inventory).filter(function (a) { return accountOk(a.account_id); })
      .map(function (a) { return { id: a.account_id, address: str(a.address) }; });
  }

  // The bytes of an attachment answer, and its text when it is a text attachment of valid UTF-8.
  var TEXT_TYPE = /^(text\/[a-z0-9.+-]+|application\/(json|xml))$/i;
  function attachmentContent(reply) {
    var a = reply && reply.attachment && typeof reply.attachment === 'object' ? reply.attachment : {};
    var out = { sha256: str(a.sha256), text: null, size: typeof a.size === 'number' ? a.size : null };
    if (!TEXT_TYPE.test(str(a.mime_type)) || typeof a.data_base64 !== 'string') return out;
    try {
      var raw = (typeof atob === 'function' ? atob : function (b) { return Buffer.from(b, 'base64').toString('binary'); })(a.data_base64);
      var bytes = new Uint8Array(raw.length);
      for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
      out.text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch (e) { out.text = null; }
    return out;
  }
  // A size as the owner reads it, in international units.
  function sizeText(n) {
    if (typeof n !== 'number' || !isFinite(n) || n < 0) return '';
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (Math.round(n / 102.4) / 10) + ' KB';
    return (Math.round(n / 104857.6) / 10) + ' MB';
  }

  // Codes after which the page's view belongs to no one: it is dropped and read once more.
  var LOST_OWNER = ['TRANSMIT_NATIVE_PROFILE_CHANGED', 'TRANSMIT_NATIVE_PROFILE_UNAVAILABLE', 'TRANSMIT_OWNER_WINDOW_CHANGED',
    'TRANSMIT_SETUP_REQUIRED', 'TRANSMIT_MAIN_WINDOW_REQUIRED', 'CORE_STATE_CUSTODY', 'CORE_STATE_CORRUPT'];
  var WINDOW_HIDDEN = 'TRANSMIT_WINDOW_HIDDEN';
  // What the owner reads for a code the mailbox answers; the code is kept for support (data-code).
  var MAIL_SENTENCES = {
    TRANSMIT_WINDOW_HIDDEN: 'The Norvi window was hidden, so mail was not read. Norvi reads it again when the window shows.',
    TRANSMIT_OWNER_WINDOW_CHANGED: 'Gmail setup changed while mail was read. Open the mailbox again.',
    TRANSMIT_NATIVE_PROFILE_CHANGED: 'Norvi could not confirm this computer\u2019s identity, so mail is held. Restart Norvi and try again.',
    TRANSMIT_NATIVE_PROFILE_UNAVAILABLE: 'Norvi could not confirm this computer\u2019s identity, so mail is held. Restart Norvi and try again.',
    TRANSMIT_SETUP_REQUIRED: 'Finish your local Norvi setup before reading mail.',
    // The core setup state cannot be read: finishing setup cannot help; what can is added below the sentence
    // (NorviPageKit.markProblem).
    CORE_STATE_CUSTODY: 'Mail is held because Norvi\u2019s setup folder is not private to you.',
    CORE_STATE_CORRUPT: 'Mail is held because Norvi\u2019s saved setup state is damaged, so Norvi cannot tell whether setup is complete. Your mail and Gmail accounts are not affected.',
    TRANSMIT_MAIN_WINDOW_REQUIRED: 'Mail is available only in the main Norvi window.',
    TRANSMIT_SESSION_UNAVAILABLE: 'Mail is unavailable right now. Restart Norvi and try again.',
    TRANSMIT_LOCAL_GMAIL_UNAVAILABLE: 'Mail is unavailable right now. Try again.',
    TRANSMIT_STALE_READ: 'Your mailbox changed while Norvi read it. Try again.',
    TRANSMIT_SOURCE_CHANGED: 'This message changed since the mailbox was read. Open it again from the list.',
    TRANSMIT_REQUEST_HELD: 'Norvi could not take this mail request. Read the mailbox again and retry; you can keep up to 50 reply drafts.',
    TRANSMIT_STORED_DRAFT_BINDING: 'A saved reply draft no longer matches its message, so reply drafts are held for this mailbox.',
    TRANSMIT_STORED_DRAFT_HELD: 'The reply drafts saved on this computer need review, so Norvi left them as they are.',
    TRANSMIT_SOURCE_MESSAGE_GONE: 'This message is no longer in Gmail.',
    // A message Norvi does not open (every attachment must pass, and the whole of it must be shown as it is): it
    // stays in Gmail, where the owner can read it.
    TRANSMIT_ATTACHMENT_NAME_HELD: 'Norvi does not open this message: one of its attachments has a name with invisible or control characters, or characters a file name cannot hold, which could hide what the file is. The message is still in your Gmail account; open it in Gmail on the web.',
    TRANSMIT_LOCAL_GMAIL_BODY_UNSUPPORTED: 'Norvi cannot show this message: it is encrypted, holds another message, or is written in a form Norvi does not read. The message is still in your Gmail account; open it in Gmail on the web.',
    TRANSMIT_LOCAL_GMAIL_BODY_TOO_LARGE: 'This message is too long for Norvi to show. The message is still in your Gmail account; open it in Gmail on the web.'
  };
  var MAIL_GENERAL = 'Norvi could not finish this mail request.';
  var MAIL_STATE_FILE = 'Mail is held because a file Norvi keeps its setup in is not as Norvi keeps it.';
  var MAIL_LATE = 'Mail did not answer in time. Norvi may still finish the request; read the mailbox again to see.';

  // A mailbox refusal as the owner reads it: {text, code}. A sentence of a lower part stays itself; the page's
  // adapter reads what is not the mailbox's.
  // A rejection that tells a file or folder of Norvi's mail stores is an object: its "error" is the text, and the
  // refusal carries the entry and what mends it (`told`, NorviPageKit.toldOf).
  function mailProblemOf(err, adapterProblem) {
    var raw = typeof err === 'string' ? err : err && typeof err.error === 'string' ? err.error
      : err && typeof err.message === 'string' ? err.message : '';
    var p = null;
    if (Object.prototype.hasOwnProperty.call(MAIL_SENTENCES, raw)) p = { text: MAIL_SENTENCES[raw], code: raw };
    else if (raw === MAIL_TIMEOUT) p = { text: MAIL_LATE, code: raw };
    else if (/^(TRANSMIT|GMAIL)_[A-Z0-9_]+$/.test(raw)) p = { text: MAIL_GENERAL, code: raw };
    else if (adapterProblem) return adapterProblem(err);
    else return { text: raw || MAIL_GENERAL, code: null };
    // Core setup's state refused for a file in its folder rather than for the folder, where that is told.
    if (raw === 'CORE_STATE_CUSTODY') p.fileText = MAIL_STATE_FILE;
    var kit = typeof module === 'object' && module.exports ? require('./norvi-page-kit.js') : root.NorviPageKit;
    var told = kit && kit.toldOf ? kit.toldOf(err) : null;
    if (told) p.told = told;
    if (told && p.fileText) p.text = kit.coreStateSentence(p.code, told, p.text, p.fileText);
    return p;
  }

  var api = {
    SYNC_MS: SYNC_MS, MAIL_MS: MAIL_MS, ACCOUNT_MS: ACCOUNT_MS, MAIL_TIMEOUT: MAIL_TIMEOUT,
    ACCOUNT_TIMEOUT: ACCOUNT_TIMEOUT, transmitDeadline: transmitDeadline, withDeadline: withDeadline,
    PAGE: PAGE, ACTIONS: ACTIONS, FOLDERS: FOLDERS, LOST_OWNER: LOST_OWNER, WINDOW_HIDDEN: WINDOW_HIDDEN,
    MAIL_SENTENCES: MAIL_SENTENCES, MAIL_STATE_FILE: MAIL_STATE_FILE, MAIL_GENERAL: MAIL_GENERAL, MAIL_LATE: MAIL_LATE,
    queryOk: queryOk, subjectOk: subjectOk, draftTextOk: draftTextOk,
    listRequest: listRequest, nextPage: nextPage, foldersRequest: foldersRequest, draftsRequest: draftsRequest,
    messageRequest: messageRequest, attachmentRequest: attachmentRequest, draftSaveRequest: draftSaveRequest,
    draftDiscardRequest: draftDiscardRequest, replyEligible: replyEligible, replySubject: replySubject,
    isView: isView, folderIds: folderIds, accountsOf: accountsOf, attachmentContent: attachmentContent,
    sizeText: sizeText, mailProblemOf: mailProblemOf
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviTransmitContract = api;
})(typeof window !== 'undefined' ? window : this);
