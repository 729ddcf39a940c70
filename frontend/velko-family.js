/* The family board of the Life context: the family ledger read with {"op": "get"}, the owner's accounts,
   interests, projects, calendar and notes, what Norvi learned from the mail the Tarve observes, the review queue
   with its hub status, the mail rules and the two exports. Every change goes through "norvi_family" with the
   generation of the last reply; mail-derived and owner texts are shown as text only, never as markup. */
(function (root) {
  'use strict';

  // What the owner reads for a refusal; the code itself is kept for support (data-code).
  var SENTENCES = {
    FAMILY_STALE_GENERATION: 'The family board changed in the meantime. It was read again; check it and try once more.',
    FAMILY_SOURCE_CHANGED: 'Something changed while this request waited. The family board was read again; try once more.',
    FAMILY_MAIL_STALE: 'The mail Norvi saw is out of date. Learn from mail again, then try once more.',
    FAMILY_MAIL_UNAVAILABLE: 'Your Tarve has no mail to show right now, so what Norvi learned from mail was cleared.',
    FAMILY_MESSAGE_CHANGED: 'That message changed since Norvi saw it. Learn from mail again.',
    FAMILY_MESSAGE_BINDING: 'That message is no longer among the mail Norvi saw.',
    FAMILY_POLICY_CHANGED: 'The mail rules changed since this was queued. Cancel it and queue it again.',
    FAMILY_REVIEW_CHANGED: 'This item changed since you saw it. Look at it again before you approve.',
    FAMILY_JOB_STATE: 'This item is no longer waiting for that step.',
    FAMILY_RETRY_HELD: 'This item cannot be tried again.',
    FAMILY_INVALID_EMAIL: 'Enter a valid e-mail address.',
    FAMILY_DUPLICATE_ACCOUNT: 'An account with that address is already listed.',
    FAMILY_DATE: 'Enter a complete date and time.',
    FAMILY_DATE_RANGE: 'The end must come after the start.',
    FAMILY_EMPTY_DRAFT: 'Write the reply first.',
    FAMILY_INVALID_TEXT: 'A text is too long or holds characters Norvi does not keep.',
    FAMILY_CREDENTIAL_NOT_ALLOWED: 'That text looks like a secret key, so Norvi will not keep it.',
    FAMILY_ID_REQUIRED: 'Fill in the missing field.',
    FAMILY_LIMIT: 'This list is full.',
    FAMILY_MAIL_LIMIT: 'Your Tarve sent more messages than Norvi reads at once.',
    FAMILY_OWNER_WINDOW_REQUIRED: 'The family board is available only in the main Norvi window.',
    FAMILY_UNSAFE_FILE: 'A file Norvi keeps the family board in is not as Norvi keeps it, so Norvi will not use it. Nothing was changed.',
    FAMILY_OWNER_OR_SCHEMA: 'The saved family board belongs to another identity of Norvi or was changed outside Norvi, so Norvi will not use it. Nothing was changed.'
  };
  var GENERAL = 'Norvi could not finish this family request.';
  var UNPAIRED_RULES = 'The mail rules are saved on this computer. Once this computer is paired with your Tarve, save them again and they reach it.';
  // Codes after which the board reads the ledger again.
  var REREAD = { FAMILY_STALE_GENERATION: true, FAMILY_SOURCE_CHANGED: true };

  var STATUS_WORDS = {
    AWAITING_REVIEW: 'Waiting for your review',
    APPROVED_NEEDS_CONNECTOR: 'Approved, waiting for your Tarve',
    COMPLETED_LOCAL: 'Done on this computer',
    COMPLETED_MARLIT: 'Done by your Tarve',
    CANCELLED: 'Cancelled',
    INVALID_SCOPE: 'No longer valid: the mail changed'
  };
  var EXECUTION_WORDS = {
    COMPLETED: 'Carried out',
    HOLD: 'Held: your Tarve did not carry it out',
    RECEIPT_PENDING: 'Carried out, receipt still to come',
    PENDING: 'Still running at your Tarve',
    APPROVED: 'Approved at your Tarve'
  };
  // What each state means, shown when the pointer rests on its words.
  var STATUS_TIPS = {
    AWAITING_REVIEW: 'Nothing is done until you approve it or cancel it.',
    APPROVED_NEEDS_CONNECTOR: 'You approved it. Your Tarve carries it out once it can.',
    COMPLETED_LOCAL: 'Carried out on this computer, without your Tarve.',
    COMPLETED_MARLIT: 'Your Tarve carried it out.',
    CANCELLED: 'Cancelled before it was carried out.',
    INVALID_SCOPE: 'The message it was for has changed, so it will not be carried out.'
  };
  var EXECUTION_TIPS = {
    COMPLETED: 'Your Tarve reports it done.',
    HOLD: 'Your Tarve held it and did not carry it out.',
    RECEIPT_PENDING: 'Done. The receipt from your Tarve has not arrived yet.',
    PENDING: 'Your Tarve is still working on it.',
    APPROVED: 'Your Tarve approved it and will carry it out.'
  };
  var ACTION_WORDS = {
    JUNK: 'Move to junk', BLACKLIST: 'Block sender', AUTO_REPLY: 'Automatic reply', WRITE_EMAIL: 'Reply',
    CALENDAR_EVENT: 'Calendar event', FILE_MEMORY: 'Memory', MOBILE_SYNC: 'Note for the phone'
  };
  var CATEGORIES = [['PERSONAL', 'Personal'], ['WORK', 'Work'], ['PRIVATE', 'Private'], ['OTHER', 'Other']];
  var POLICY_FLAGS = [['auto_reply', 'Automatic replies'], ['auto_junk', 'Move junk automatically'],
    ['auto_memory', 'Keep memories of interests'], ['calendar_sync', 'Calendar sync'], ['mobile_sync', 'Phone sync']];

  function hasOwn(o, k) { return Object.prototype.hasOwnProperty.call(o, k); }
  function list(v) { return Array.isArray(v) ? v : []; }
  function text(v) { return typeof v === 'string' ? v : ''; }

  // The invocation arguments of one family request; changes carry the generation of the last reply.
  function familyRequest(op, fields, generation) {
    var request = { op: op };
    if (typeof generation === 'number') request.expected_generation = generation;
    Object.keys(fields || {}).forEach(function (k) { request[k] = fields[k]; });
    return { request: request };
  }

  // A refusal as the owner reads it: {text, code}, and `told` where it is about a file or folder of the ledger's
  // (NorviPageKit.toldOf: the entry and what mends it). Family codes have their own sentences; hub texts
  // ("REFUSED: …") and sentences read as the page's adapter reads them.
  function problemOf(err, adapterProblem) {
    var raw = typeof err === 'string' ? err : err && typeof err.error === 'string' ? err.error
      : err && typeof err.message === 'string' ? err.message : '';
    if (/^FAMILY_[A-Z0-9_]+$/.test(raw)) {
      var p = { text: hasOwn(SENTENCES, raw) ? SENTENCES[raw] : GENERAL, code: raw };
      var kit = root.NorviPageKit;
      var told = kit && kit.toldOf ? kit.toldOf(err) : null;
      if (told) p.told = told;
      return p;
    }
    if (adapterProblem) return adapterProblem(err);
    return { text: raw || GENERAL, code: null };
  }
  function recoveryOf(code) {
    if (hasOwn(REREAD, code)) return 'reread';
    if (code === 'FAMILY_MAIL_STALE') return 'learn';
    return null;
  }

  // A local date and time as the owner types it ("2031-05-01 09:30", seconds and a "T" allowed), as the UTC text
  // "YYYY-MM-DDTHH:MM:SSZ" the ledger keeps; the text unchanged when it is not one (the ledger then refuses it).
  function utcStamp(local) {
    var m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(String(local || '').trim());
    if (!m) return String(local || '');
    var d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0));
    if (isNaN(d.getTime())) return String(local);
    return d.toISOString().replace(/\.\d{3}Z$/, 'Z');
  }
  // An address as the ledger keeps it: one "@" with text on both sides, at most 254 characters, no white space and
  // none of the characters " , ; < > \ (the ledger refuses any other with FAMILY_INVALID_EMAIL).
  function addressOk(value) {
    var a = String(value == null ? '' : value).trim();
    var at = a.indexOf('@');
    return a.length <= 254 && at > 0 && at < a.length - 1 && a.indexOf('@', at + 1) < 0 && !/[\s",;<>\\]/.test(a);
  }
  // A UTC text the ledger takes as a date and time ("YYYY-MM-DDTHH:MM:SSZ").
  function stampOk(t) { return /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/.test(t) && !isNaN(new Date(t).getTime()); }
  // An event's span in the page's language: the ledger's UTC texts shown as local date and time through Intl; a
  // text that is not a date stays as it is.
  function eventWhen(start, end, dateTime) {
    return localWhen(start, dateTime) + ' \u2013 ' + localWhen(end, dateTime);
  }
  // One of the ledger's UTC texts as a local date and time (through `dateTime`, the page's kept formatters).
  function localWhen(t, dateTime) {
    var fmt = dateTime || function (d, o) { try { return new Intl.DateTimeFormat('en', o).format(d); } catch (e) { return ''; } };
    var s = String(t == null ? '' : t);
    var d = /^\d{4}-\d{2}-\d{2}T/.test(s) ? new Date(s) : null;
    return d && !isNaN(d.getTime()) ? fmt(d, { dateStyle: 'medium', timeStyle: 'short' }) || s : s;
  }
  // An address cut into the parts a line may break between: after "@" and before each "." of its domain, so a
  // narrow list wraps it there and never inside a word.
  function addressParts(address) {
    var t = String(address == null ? '' : address);
    var at = t.lastIndexOf('@');
    if (at < 0) return [t];
    var parts = [t.slice(0, at + 1)];
    t.slice(at + 1).split('.').forEach(function (p, i) { parts.push(i ? '.' + p : p); });
    return parts.filter(function (p) { return p !== ''; });
  }
  // The messages the board lists: a message whose move to junk was carried out has left the inbox.
  function messagesShown(view) {
    return view.messages.filter(function (m) {
      return !view.queue.some(function (j) {
        return j && j.action === 'JUNK' && j.execution_status === 'COMPLETED' && m && j.message_id === m.id &&
          j.account_id === m.source_account;
      });
    });
  }
  function addressLines(value) {
    return String(value || '').split(/\r?\n/).map(function (s) { return s.trim(); }).filter(Boolean);
  }

  // The ledger of a reply, with the lists the board shows.
  function viewOf(reply) {
    var d = reply && reply.data && typeof reply.data === 'object' ? reply.data : {};
    return {
      generation: typeof d.generation === 'number' ? d.generation : null,
      accounts: list(d.accounts), projects: list(d.projects), events: list(d.events), memories: list(d.memories),
      mobile: list(d.mobile), messages: list(d.messages), queue: list(d.queue),
      interests: list(d.interests).map(function (i) { return { item: i, learned: i && i.status === 'INFERRED' }; }),
      policy: d.policy && typeof d.policy === 'object' ? d.policy : {},
      mailScope: d.mail_scope == null ? null : d.mail_scope
    };
  }
  function messageOf(view, job) {
    for (var i = 0; i < view.messages.length; i++) {
      var m = view.messages[i];
      if (m && m.id === job.message_id && m.source_account === job.account_id) return m;
    }
    return null;
  }
  // The owner's or the mail's words for one job (shown as text, each through `shown` when given), a date in it as a
  // local one (see localWhen).
  function jobSummary(view, job, dateTime, shown) {
    var p = job && job.payload && typeof job.payload === 'object' ? job.payload : {};
    var t = function (v) { return shown ? shown(text(v)) : text(v); };
    switch (job && job.action) {
      case 'CALENDAR_EVENT': return t(p.title) + ' \u00b7 ' + localWhen(text(p.start), dateTime);
      case 'FILE_MEMORY': return t(p.title);
      case 'MOBILE_SYNC': return t(p.note);
      default: {
        var m = messageOf(view, job);
        var who = m ? t(m.sender) : t(job && job.recipient);
        return p.text ? who + ' \u00b7 ' + t(p.text) : who;
      }
    }
  }
  function jobButtons(job) {
    var out = [];
    if (job.status === 'AWAITING_REVIEW') out.push('approve');
    if (job.status === 'APPROVED_NEEDS_CONNECTOR' && job.retry_available === true) out.push('retry');
    if (job.status === 'AWAITING_REVIEW' || job.status === 'APPROVED_NEEDS_CONNECTOR') out.push('cancel');
    return out;
  }

  var api = {
    SENTENCES: SENTENCES, GENERAL: GENERAL, UNPAIRED_RULES: UNPAIRED_RULES, STATUS_WORDS: STATUS_WORDS, EXECUTION_WORDS: EXECUTION_WORDS,
    STATUS_TIPS: STATUS_TIPS, EXECUTION_TIPS: EXECUTION_TIPS,
    ACTION_WORDS: ACTION_WORDS, CATEGORIES: CATEGORIES, POLICY_FLAGS: POLICY_FLAGS,
    familyRequest: familyRequest, problemOf: problemOf, recoveryOf: recoveryOf, utcStamp: utcStamp, addressOk: addressOk, stampOk: stampOk, eventWhen: eventWhen, addressParts: addressParts, messagesShown: messagesShown,
    addressLines: addressLines, viewOf: viewOf, jobSummary: jobSummary, jobButtons: jobButtons
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.VelkoFamily = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-family', 'life') : null;
  if (!host) return;
  var adapter = root.NorviAdapter;

  // ---- Building blocks (text only) ----
  var el = root.NorviPageKit.el;
  // Text that is the owner's own or comes from mail: never translated, never markup, shown as it is with nothing in
  // it hidden, in its own direction.
  var own = root.NorviPageKit.own;
  var outside = root.NorviPageKit.outside;
  var outsideOr = root.NorviPageKit.outsideOr;
  // Whether a text from outside reads as something (one that draws nothing reads as none, as an empty one does).
  function drawn(v) { return !root.NorviPageKit.drawsNothing(text(v)); }
  // What a row says of a part it lacks.
  var MISSING = { title: '(no title)', sender: '(no sender)', note: '(no text)' };
  function button(label, onClick, cls) { return root.NorviPageKit.button(label, cls || null, onClick); }
  function field(labelText, control) { return root.NorviPageKit.field('family-field', labelText, control); }
  function input(type, placeholder) {
    var i = el(type === 'textarea' ? 'textarea' : 'input');
    if (type !== 'textarea') i.type = type;
    if (placeholder) i.placeholder = placeholder;
    return i;
  }
  function section(title, key) {
    var d = el('details', 'family-section');
    d.setAttribute('data-family', key);
    d.appendChild(el('summary', null, title));
    var body = el('div', 'family-body');
    d.appendChild(body);
    root_.appendChild(d);
    return body;
  }
  // `again`: how the board asks the ledger again where the refusal tells a mend (NorviPageKit.markProblem).
  function showProblem(target, err, again) {
    var p = problemOf(err, adapter && adapter.problemOf);
    if (again) p.again = again;
    return root.NorviPageKit.markProblem(target, p);
  }

  var root_ = el('div', 'velko-family');
  host.appendChild(root_);
  var status = el('p', 'surface-note family-status');
  status.setAttribute('role', 'status');
  root_.appendChild(status);
  var statusAction = el('div', 'family-status-actions');
  root_.appendChild(statusAction);

  var state = { view: viewOf(null), holds: {}, policySync: null };

  // ---- Sections ----
  var accountsBody = section('Accounts', 'accounts');
  var accountsList = el('ul', 'family-list');
  var accName = input('text', 'Name');
  var accAddress = input('email', 'E-mail address');
  var accProvider = input('text', 'Mail provider');
  var accCategory = el('select');
  CATEGORIES.forEach(function (c) { var o = el('option', null, c[1]); o.value = c[0]; accCategory.appendChild(o); });
  accountsBody.appendChild(accountsList);
  [field('Name', accName), field('E-mail address', accAddress), field('Mail provider', accProvider),
    field('Kind of account', accCategory)].forEach(function (f) { accountsBody.appendChild(f); });
  accountsBody.appendChild(button('Add account', function () {
    change('account_put', { account: { name: accName.value, address: accAddress.value.trim(), provider: accProvider.value,
      category: accCategory.value } }, function () { accName.value = accAddress.value = accProvider.value = ''; });
  }, 'primary'));

  var interestsBody = section('Interests', 'interests');
  var interestsList = el('ul', 'family-list');
  var intLabel = input('text', 'Interest');
  interestsBody.appendChild(interestsList);
  interestsBody.appendChild(field('Interest', intLabel));
  interestsBody.appendChild(button('Add interest', function () {
    var label = intLabel.value.trim();
    change('interest_put', { interest: { topic: label.toLowerCase(), label: label } }, function () { intLabel.value = ''; });
  }, 'primary'));

  var projectsBody = section('Projects', 'projects');
  var projectsList = el('ul', 'family-list');
  projectsBody.appendChild(projectsList);

  var calendarBody = section('Calendar', 'calendar');
  var eventsList = el('ul', 'family-list');
  var evTitle = input('text', 'What is happening');
  // Plain text fields: typed the same way with any keyboard in every engine; the example shows the form.
  var evStart = input('text', '2031-05-01 09:30');
  var evEnd = input('text', '2031-05-01 10:00');
  evStart.className = 'family-start';
  evEnd.className = 'family-end';
  var evNotes = input('textarea', 'Notes');
  calendarBody.appendChild(eventsList);
  [field('Title', evTitle), field('Starts', evStart), field('Ends', evEnd), field('Notes', evNotes)]
    .forEach(function (f) { calendarBody.appendChild(f); });
  calendarBody.appendChild(button('Queue event for review', function () {
    queueLocal('CALENDAR_EVENT', { title: evTitle.value, start: utcStamp(evStart.value), end: utcStamp(evEnd.value),
      notes: evNotes.value }, function () { evTitle.value = evStart.value = evEnd.value = evNotes.value = ''; });
  }, 'primary'));

  var notesBody = section('Memories and phone notes', 'notes');
  var memoriesList = el('ul', 'family-list');
  var mobileList = el('ul', 'family-list');
  var memTitle = input('text', 'Title');
  var memText = input('textarea', 'What to remember');
  var mobNote = input('textarea', 'Note for the phone');
  notesBody.appendChild(memoriesList);
  notesBody.appendChild(field('Title', memTitle));
  notesBody.appendChild(field('Memory', memText));
  notesBody.appendChild(button('Queue memory for review', function () {
    queueLocal('FILE_MEMORY', { title: memTitle.value, text: memText.value }, function () { memTitle.value = memText.value = ''; });
  }, 'primary'));
  notesBody.appendChild(mobileList);
  notesBody.appendChild(field('Phone note', mobNote));
  notesBody.appendChild(button('Queue phone note for review', function () {
    queueLocal('MOBILE_SYNC', { note: mobNote.value }, function () { mobNote.value = ''; });
  }, 'primary'));

  var mailBody = section('Mail', 'mail');
  var mailNote = el('p', 'surface-note');
  var messagesList = el('ul', 'family-list family-messages');
  mailBody.appendChild(button('Learn from mail', learnFromMail, 'primary'));
  mailBody.appendChild(mailNote);
  mailBody.appendChild(messagesList);

  var queueBody = section('Review queue', 'queue');
  var queueList = el('ul', 'family-list family-queue');
  queueBody.appendChild(queueList);

  var rulesBody = section('Mail rules', 'rules');
  var flagBoxes = {};
  POLICY_FLAGS.forEach(function (f) {
    var box = input('checkbox');
    flagBoxes[f[0]] = box;
    var l = el('label', 'family-check');
    l.appendChild(box);
    l.appendChild(el('span', null, f[1]));
    rulesBody.appendChild(l);
  });
  var replyTemplate = input('textarea', 'Text of automatic replies');
  var blacklist = input('textarea', 'One address a line');
  // The note about what the two fields do not show, above them; brought into view when the section opens.
  var rulesNote = root.NorviPageKit.storedNote();
  rulesBody.appendChild(rulesNote);
  rulesBody.appendChild(field('Automatic reply', replyTemplate));
  rulesBody.appendChild(field('Blocked senders', blacklist));
  rulesBody.parentNode.addEventListener('toggle', function (e) {
    if (e.target.open) root.NorviPageKit.noteInView(rulesNote);
  });
  var syncNote = el('p', 'surface-note family-sync');
  // The rules as saved, shown without what could hide or reorder them; a field left as it was saves them as they
  // were (NorviPageKit.fillStored), a changed one what it shows.
  var savedBlacklist = [];
  rulesBody.appendChild(button('Save mail rules', function () {
    var kit = root.NorviPageKit;
    var policy = { reply_template: kit.storedValue(replyTemplate),
      blacklist: kit.storedUnchanged(blacklist) ? savedBlacklist.slice() : addressLines(blacklist.value) };
    POLICY_FLAGS.forEach(function (f) { policy[f[0]] = !!flagBoxes[f[0]].checked; });
    change('policy_put', { policy: policy });
  }, 'primary'));
  rulesBody.appendChild(syncNote);

  var exportBody = section('Export', 'export');
  var exportName = el('p', 'family-export-name');
  var exportDigest = own('p', 'family-export-digest');
  var exportText = input('textarea');
  exportText.readOnly = true;
  exportText.className = 'family-export-text';
  var exportBox = el('div', 'family-export');
  exportBox.hidden = true;
  exportBody.appendChild(button('Export calendar', function () { exportLedger('calendar_export', 'calendar'); }));
  exportBody.appendChild(button('Export care hand-off', function () { exportLedger('mobile_export', 'mobile'); }));
  [exportName, exportDigest, exportText].forEach(function (e) { exportBox.appendChild(e); });
  // Copy puts the selected text on the clipboard with the page's own copy command, inside the click (the window's
  // asynchronous clipboard call never settles); where that is refused, the text stays selected and in focus for
  // Ctrl+C. The line under the button says which, in view with the text.
  var copyLine = el('p', 'surface-note family-copy-line');
  copyLine.setAttribute('role', 'status');
  exportBox.appendChild(button('Copy', function () {
    exportText.focus({ preventScroll: true });
    exportText.select();
    var copied = false;
    try { copied = document.execCommand('copy') === true; } catch (e) { copied = false; }
    copyLine.textContent = copied ? 'Copied.' : 'The text is selected. Press Ctrl+C to copy it.';
    root.NorviPageKit.bringIntoView(copyLine, exportText);
  }));
  exportBox.appendChild(copyLine);
  exportBody.appendChild(exportBox);

  // ---- Rendering ----
  // The owner's address as text, with break points only between its parts.
  function address(cls, value) {
    var span = outside('span', (cls ? cls + ' ' : '') + 'family-address', '');
    addressParts(root.NorviPageKit.shownText(value)).forEach(function (p, i) {
      if (i) span.appendChild(el('wbr'));
      span.appendChild(document.createTextNode(p));
    });
    return span;
  }
  function row(parent, main, extra) {
    var li = el('li');
    li.appendChild(main);
    (extra || []).forEach(function (e) { if (e) li.appendChild(e); });
    parent.appendChild(li);
    return li;
  }
  function empty(parent, line) { parent.appendChild(el('li', 'surface-note', line)); }
  // A state or kind in words; `tips` (when given) says in words what it means, on hover.
  function word(words, code, tips) {
    var s = el('span', 'family-state', hasOwn(words, code) ? words[code] : 'Unknown');
    if (tips && hasOwn(tips, code)) s.setAttribute('title', tips[code]);
    s.setAttribute('data-state', String(code));
    return s;
  }

  function render(reply) {
    var view = viewOf(reply);
    state.view = view;
    accountsList.textContent = '';
    view.accounts.forEach(function (a) {
      row(accountsList, drawn(a.name) ? outside('span', null, text(a.name)) : address(null, a.address), [address('family-sub', a.address),
        word({ PERSONAL: 'Personal', WORK: 'Work', PRIVATE: 'Private', OTHER: 'Other' }, a.category),
        button('Remove', function () { change('account_remove', { id: a.id }); })]);
    });
    if (!view.accounts.length) empty(accountsList, 'No accounts yet.');

    interestsList.textContent = '';
    view.interests.forEach(function (i) {
      var mark = i.learned ? el('span', 'family-learned', 'Learned from mail') : null;
      row(interestsList, outsideOr('span', null, drawn(i.item.label) ? text(i.item.label) : text(i.item.topic), MISSING.title),
        [mark, button('Remove', function () { change('interest_remove', { id: i.item.id }); })]);
    });
    if (!view.interests.length) empty(interestsList, 'No interests yet.');

    projectsList.textContent = '';
    view.projects.forEach(function (p) {
      row(projectsList, outsideOr('span', null, text(p.title), MISSING.title), [p.origin === 'MAIL_INTEREST' ? el('span', 'family-learned', 'Learned from mail') : null,
        drawn(p.next_step) ? outside('span', 'family-sub', text(p.next_step)) : null]);
    });
    if (!view.projects.length) empty(projectsList, 'No projects yet.');

    renderEvents(view);

    memoriesList.textContent = '';
    view.memories.forEach(function (m) {
      row(memoriesList, outsideOr('span', null, text(m.title), MISSING.title), [drawn(m.text) ? outside('span', 'family-sub', text(m.text), true) : null]);
    });
    if (!view.memories.length) empty(memoriesList, 'No memories yet.');
    mobileList.textContent = '';
    view.mobile.forEach(function (m) { row(mobileList, outsideOr('span', null, text(m.note), MISSING.note, true)); });
    if (!view.mobile.length) empty(mobileList, 'No phone notes yet.');

    renderMessages(view);
    renderQueue(view);

    POLICY_FLAGS.forEach(function (f) { flagBoxes[f[0]].checked = view.policy[f[0]] === true; });
    // The rules go into fields the owner edits and saves again (a blocked sender's address may come from a mail).
    root.NorviPageKit.fillStored(replyTemplate, text(view.policy.reply_template), true, rulesNote);
    savedBlacklist = list(view.policy.blacklist).filter(function (a) { return typeof a === 'string'; });
    root.NorviPageKit.fillStored(blacklist, savedBlacklist.join('\n'), true, rulesNote);
  }

  // The calendar's dates are written in the page's language: a change of language writes the list again (and
  // nothing else, so what the owner is typing on the board stays as it is).
  function renderEvents(view) {
    eventsList.textContent = '';
    view.events.forEach(function (e) {
      var at = own('span', 'family-sub', eventWhen(e.start, e.end, root.NorviI18n && root.NorviI18n.dateTime));
      at.setAttribute('title', text(e.start) + ' \u2013 ' + text(e.end));
      row(eventsList, outsideOr('span', null, text(e.title), MISSING.title), [at]);
    });
    if (!view.events.length) empty(eventsList, 'No events yet.');
  }
  // The review queue's dates are written again too, in place, the buttons left as they are.
  root.addEventListener('norvi-language', function () {
    renderEvents(state.view);
    var summaries = queueList.querySelectorAll('.family-job-summary');
    for (var i = 0; i < summaries.length; i++) summaries[i].textContent = summaryText(state.view, summaries[i].__job);
  });
  // A job's words as the queue shows them: the mail's and the owner's text as it is, a date in the page's language.
  function summaryText(view, job) {
    return jobSummary(view, job, root.NorviI18n && root.NorviI18n.dateTime, root.NorviPageKit.shownText);
  }
  function summaryOf(view, job) {
    var n = own('span', 'family-sub family-job-summary', summaryText(view, job));
    n.setAttribute('dir', 'auto');
    n.__job = job;
    return n;
  }

  function renderMessages(view) {
    messagesList.textContent = '';
    mailNote.textContent = view.mailScope == null ? 'Nothing learned from mail yet.' : '';
    messagesShown(view).forEach(function (m) {
      var li = el('li', 'family-message');
      li.appendChild(outsideOr('span', 'family-sender', text(m.sender), MISSING.sender));
      if (drawn(m.preview)) li.appendChild(outside('span', 'family-preview', text(m.preview)));
      var actions = el('div', 'family-actions');
      var replyBox = input('textarea', 'Your reply');
      var replyRow = el('div', 'family-reply');
      replyRow.hidden = true;
      replyRow.appendChild(replyBox);
      replyRow.appendChild(button('Queue reply for review', function () {
        queueMail('WRITE_EMAIL', m, { text: replyBox.value }, { FAMILY_EMPTY_DRAFT: [[replyBox], function () { return !replyBox.value.trim(); }] });
      }, 'primary'));
      actions.appendChild(button('Junk', function () { queueMail('JUNK', m, {}); }));
      actions.appendChild(button('Blacklist', function () { queueMail('BLACKLIST', m, {}); }));
      actions.appendChild(button('Reply', function () { replyRow.hidden = !replyRow.hidden; if (!replyRow.hidden) replyBox.focus(); }));
      li.appendChild(actions);
      li.appendChild(replyRow);
      messagesList.appendChild(li);
    });
  }

  function renderQueue(view) {
    queueList.textContent = '';
    view.queue.slice().reverse().forEach(function (job) {
      if (!job || typeof job !== 'object') return;
      var li = el('li', 'family-job');
      li.setAttribute('data-job', text(job.id));
      var head = el('div', 'family-job-head');
      head.appendChild(word(ACTION_WORDS, job.action));
      head.appendChild(word(STATUS_WORDS, job.status, STATUS_TIPS));
      li.appendChild(head);
      li.appendChild(summaryOf(view, job));
      if (job.execution_status) {
        var exec = el('p', 'family-execution');
        exec.appendChild(word(EXECUTION_WORDS, job.execution_status, EXECUTION_TIPS));
        if (job.execution_status === 'HOLD' && typeof job.last_code === 'string') {
          var why = el('span', 'family-why');
          showProblem(why, job.last_code);
          exec.appendChild(why);
        }
        li.appendChild(exec);
      }
      if (hasOwn(state.holds, job.id) && !job.intent_id) {
        var hold = el('p', 'family-hold');
        hold.appendChild(el('span', null, 'Your Tarve has not reviewed this yet.'));
        var reason = el('span', 'family-why');
        showProblem(reason, state.holds[job.id]);
        hold.appendChild(reason);
        li.appendChild(hold);
      }
      var actions = el('div', 'family-actions');
      jobButtons(job).forEach(function (b) {
        if (b === 'approve') actions.appendChild(button('Approve', function () { change('approve', { id: job.id, token: job.approval_token }); }, 'primary'));
        if (b === 'retry') actions.appendChild(button('Try again', function () { change('retry', { id: job.id }); }));
        if (b === 'cancel') actions.appendChild(button('Cancel', function () { change('cancel', { id: job.id }); }));
      });
      li.appendChild(actions);
      queueList.appendChild(li);
    });
    if (!queueList.firstChild) empty(queueList, 'Nothing waits for review.');
  }

  // ---- Requests ----
  function say(line) {
    adapter.clearProblem(status);
    status.textContent = line || '';
    statusAction.textContent = '';
  }
  function send(op, fields, generation) {
    return adapter.invoke('norvi_family', familyRequest(op, fields, generation));
  }
  function load(note) {
    if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return Promise.resolve(); }
    return send('get').then(function (reply) { render(reply); if (note !== undefined) say(note); }, refused);
  }
  // The refusals about a field of a form, by the change refused and its code: the fields, and whether the fault is
  // still there. The line goes as soon as the owner mends it. (One code is about another field in another form: a
  // blocked sender that is no address is refused as an account's address is.)
  var FIELD_FAULTS = {
    account_put: {
      FAMILY_INVALID_EMAIL: [[accAddress], function () { return !addressOk(accAddress.value); }],
      FAMILY_DUPLICATE_ACCOUNT: [[accAddress], function () { return listedAddress(accAddress.value); }]
    },
    queue: {
      FAMILY_DATE: [[evStart, evEnd], function () { return !stampOk(utcStamp(evStart.value)) || !stampOk(utcStamp(evEnd.value)); }],
      FAMILY_DATE_RANGE: [[evStart, evEnd], function () { return !(utcStamp(evEnd.value) > utcStamp(evStart.value)); }]
    },
    policy_put: {
      FAMILY_INVALID_EMAIL: [[blacklist], function () { return addressLines(blacklist.value).some(function (a) { return !addressOk(a); }); }]
    }
  };
  function listedAddress(value) {
    var a = String(value || '').trim().toLowerCase();
    return state.view.accounts.some(function (x) { return x && text(x.address).toLowerCase() === a; });
  }
  // A refusal, of the change `op` when it answers one; `own` are the faults of that change's own fields, when its form
  // is one of many (a reply under each message).
  function refused(err, op, own) {
    // A mend followed, the board reads the ledger again: the refusal goes once it answers.
    var p = showProblem(status, err, function () { load(''); });
    var faults = own || (op && hasOwn(FIELD_FAULTS, op) ? FIELD_FAULTS[op] : {});
    var fault = p.code && hasOwn(faults, p.code) ? faults[p.code] : null;
    if (fault) root.NorviPageKit.lineAbout(status, fault[0], fault[1]);
    root.NorviPageKit.keepInView(status);
    statusAction.textContent = '';
    var recovery = recoveryOf(p.code);
    if (recovery === 'reread') {
      send('get').then(render, function () { /* the refusal stays shown */ });
    } else if (recovery === 'learn') {
      statusAction.appendChild(button('Learn from mail again', learnFromMail, 'primary'));
    }
  }
  // The status line stands at the top of the section the owner last used, and is brought into view, so what a
  // change answers is read where the owner is looking.
  var lastSection = null;
  root_.addEventListener('click', function (e) {
    var body = e.target && e.target.closest ? e.target.closest('.family-body') : null;
    if (body) lastSection = body;
  }, true);
  function statusHere() {
    var body = lastSection && lastSection.isConnected ? lastSection : null;
    if (body && status.parentNode !== body) {
      body.insertBefore(statusAction, body.firstChild);
      body.insertBefore(status, statusAction);
    }
    root.NorviPageKit.keepInView(status);
  }
  // One change with the generation of the last reply; `done` runs after it succeeded; `faults` as refused takes them.
  function change(op, fields, done, faults) {
    if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return Promise.resolve(); }
    statusHere();
    say('Working\u2026');
    return send(op, fields, state.view.generation).then(function (reply) {
      if (reply && reply.queued && typeof reply.connector_hold === 'string') state.holds[reply.queued.id] = reply.connector_hold;
      render(reply);
      say('Saved.');
      statusHere();
      // What the Tarve has of rules just saved answers the save too: it comes whole into view as well.
      if (reply && reply.policy_sync) { showSync(reply.policy_sync); root.NorviPageKit.keepInView(syncNote); }
      if (done) done(reply);
    }, function (err) { refused(err, op, faults); });
  }
  function queueLocal(action, payload, done) { return change('queue', { action: action, payload: payload }, done); }
  function queueMail(action, message, payload, faults) {
    return change('queue', { action: action, account_id: message.source_account, message_id: message.id, payload: payload }, null, faults);
  }
  function learnFromMail() {
    if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return Promise.resolve(); }
    say('Asking your Tarve for mail\u2026');
    return send('learn_mail').then(function (reply) { render(reply); say('Learned from mail.'); }, function (err) {
      refused(err);
      if (String(err) === 'FAMILY_MAIL_UNAVAILABLE') send('get').then(render, function () { /* stays shown */ });
    });
  }
  // What the Tarve has of the rules just saved. A computer not paired yet keeps them here, which is no fault: the
  // line says how they reach the Tarve (nothing sends them at pairing: the next save does).
  function showSync(sync) {
    root.NorviPageKit.clearMark(syncNote);
    if (sync.status === 'TARVE_COMMITTED') { syncNote.textContent = 'Your Tarve has the new mail rules.'; return; }
    var p = problemOf(sync.error, adapter && adapter.problemOf);
    if (p.unpaired) { root.NorviPageKit.markNote(syncNote, UNPAIRED_RULES, p.code); return; }
    syncNote.appendChild(el('span', null, 'Your Tarve does not have the new mail rules yet.'));
    var why = el('span', 'family-why');
    showProblem(why, sync.error);
    syncNote.appendChild(why);
  }
  function exportLedger(op, key) {
    if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return Promise.resolve(); }
    return send(op).then(function (reply) {
      var file = reply && reply[key] ? reply[key] : {};
      render(reply);
      say('');
      exportName.textContent = root.NorviPageKit.shownName(text(file.filename), true);
      exportName.setAttribute('data-i18n-skip', '');
      exportDigest.textContent = file.integrity_sha256 ? 'SHA-256 ' + file.integrity_sha256 : '';
      exportText.value = text(file.content);
      copyLine.textContent = '';
      exportBox.hidden = false;
    }, refused);
  }

  api.load = load;
  api.state = state;
  load();
})(typeof window !== 'undefined' ? window : this);
