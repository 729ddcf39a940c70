/* The Mail view's mailbox (built on norvi-transmit.js). */
(function (root) {
  'use strict';
  var T = root.NorviTransmit;
  if (!T || !T.kit) return;
  var text = T.kit.text, el = T.kit.el, own = T.kit.own, button = T.kit.button, field = T.kit.field,
    mailText = T.kit.mailText, mailTextOr = T.kit.mailTextOr, blank = T.kit.blank, timeElement = T.kit.timeElement, retime = T.kit.retime, fillSubject = T.kit.fillSubject;
  var senderParts = T.senderParts, showableAsText = T.showableAsText, newestFirst = T.newestFirst;
  // What a row or a message says of a part it lacks, or whose text draws nothing.
  var NO_SUBJECT = '(no subject)';
  var NO_SENDER = '(no sender)';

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
    // The rows scroll within their box: while more follow below what it shows, a line under it says so.
    root.NorviPageKit.moreBelow(rowList);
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
    function say(line) { adapter.clearProblem(status); status.textContent = line || ''; }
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
        var shown = refused(err, place);
        // The refusal answers what the owner did: it comes where the owner looks, with the focus.
        if (owner && shown) root.NorviPageKit.bringIntoView(shown);
        return null;
      });
    }
    // Shows a refusal, at `place` when it has one; answers the element it shows in.
    function refused(err, place) {
      var p = T.mailProblem(contract, err, adapter.problemOf);
      if (T.keyringBlocked(err) && ctx.keyring) ctx.keyring(true);
      if (p.code === contract.WINDOW_HIDDEN) { m.paused = true; }
      else if (p.code && contract.LOST_OWNER.indexOf(p.code) >= 0) {
        dropView();
        if (!m.retried) { m.retried = true; root.setTimeout(function () { readAll(); }, 0); }
      }
      if (p.unbuilt) { m.unbuilt = true; box.hidden = true; }
      if (place && m.generation) return showAt(place, p);
      // A refusal that tells a mend: followed, the mailbox is read again.
      if (p.told) p.again = function () { readAll(); };
      root.NorviPageKit.markProblem(status, p);
      return status;
    }
    // A refusal {text, code} at its place (the first line of it shown); answers that line.
    function showAt(place, p) {
      say('');
      m.problems[place] = p;
      renderMessage();
      renderDrafts();
      return box.querySelector('.transmit-problem[data-place="' + place + '"]');
    }
    // Takes the refusal at `place` away where it shows, without drawing the message again (its form may be in use).
    function dropProblem(place) {
      delete m.problems[place];
      var lines = box.querySelectorAll('.transmit-problem[data-place="' + place + '"]');
      for (var i = 0; i < lines.length; i++) lines[i].parentNode.removeChild(lines[i]);
      if (replyForm.problem && !replyForm.problem.isConnected) replyForm.problem = null;
    }
    // The refusal of an action at its place, if there is one.
    function problemLine(place) {
      var p = m.problems[place];
      if (!p) return null;
      var line = el('p', 'transmit-problem');
      line.setAttribute('role', 'alert');
      line.setAttribute('data-place', place);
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
        if (ctx.keyring) ctx.keyring(false);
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
      if (!contract.queryOk(q)) {
        say('Type the words to search for (at most 2048 characters).');
        root.NorviPageKit.lineAbout(status, query, function () { return !contract.queryOk(query.value); });
        query.focus();
        return Promise.resolve();
      }
      return list({ folder: m.where.folder === 'INBOX' ? undefined : m.where.folder, q: q });
    }
    function more() {
      if (!m.next) return Promise.resolve();
      var request = contract.listRequest({ folder: m.where.folder, q: m.where.q, account_id: currentAccount() }, m.next);
      var held = Object.create(null);
      m.rows.forEach(function (r) { held[String(r.id)] = true; });
      return send(request, true).then(function (reply) {
        if (!contract.isView(reply)) return;
        showPage(reply, true);
        // The newest of the rows More added comes into view and takes the focus, so the owner sees what it added.
        var first = rowList.firstElementChild;
        while (first && held[first.getAttribute('data-id')]) first = first.nextElementSibling;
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
      m.rows = keep ? newestFirst(m.rows.concat(rows)) : rows;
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
        markCurrent();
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
      if (!contract.subjectOk(subject)) return formLine(message, 'The subject is too long or holds characters Norvi does not keep.', replyForm.subject, contract.subjectOk);
      if (!contract.draftTextOk(text)) return formLine(message, 'Write your reply first (at most 16384 characters).', replyForm.body, contract.draftTextOk);
      return send(contract.draftSaveRequest(message, m.generation, subject, text), true, 'draft:' + message.id).then(function (reply) {
        if (!reply || reply.ok !== true || !reply.draft) return;
        say('Reply draft saved on this computer.');
        // What the owner typed while the save ran stays in the form; from here the form follows the saved draft
        // until the owner types again.
        m.keepForm = true;
        replyForm.typed = false;
        draftsChanged();
        return readDrafts();
      });
    }
    // A line about a field of the reply form, in the form of `message`: it comes into view with the focus on the field,
    // and goes once the field holds what `ok` takes.
    function formLine(message, line, input, ok) {
      var place = 'draft:' + message.id;
      var shown = showAt(place, { text: line, code: null });
      if (!shown) return Promise.resolve();
      root.NorviPageKit.lineAbout(shown, input, function () { return !ok(input.value); }, function () { dropProblem(place); });
      root.NorviPageKit.bringIntoView(shown, input);
      return Promise.resolve();
    }
    function discardDraft(id) {
      return send(contract.draftDiscardRequest(id), true, 'draft:' + id).then(function (reply) {
        if (!reply || reply.ok !== true) return;
        // The form of the discarded draft starts anew.
        if (replyForm.id === id) replyForm.typed = false;
        say('Reply draft discarded.');
        draftsChanged();
        return readDrafts();
      });
    }
    // The drafts store was written: whoever lists it too is told (on.drafts).
    var on = {};
    function draftsChanged() { if (on.drafts) on.drafts(); }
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
        var o = own('option', null, root.NorviPageKit.shownText(a.address || a.id));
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
    // Opening or closing a message moves only the mark of the open row: the rows themselves stay as they are, so
    // reading message after message builds no new list.
    function markCurrent() {
      var id = m.message ? String(m.message.id) : null;
      for (var li = rowList.firstElementChild; li; li = li.nextElementSibling) {
        if (id !== null && li.getAttribute('data-id') === id) li.setAttribute('aria-current', 'true');
        else li.removeAttribute('aria-current');
      }
    }
    function previewRow(row) {
      var li = own('li', 'transmit-row');
      li.setAttribute('data-id', String(row.id));
      li.setAttribute('data-source-revision', String(row.source_revision));
      if (m.message && m.message.id === row.id) li.setAttribute('aria-current', 'true');
      var b = el('button', 'transmit-row-open');
      b.type = 'button';
      var who = senderParts(row.sender);
      var sender = mailTextOr('span', 'transmit-row-sender', who.name, NO_SENDER);
      if (!blank(who.address)) sender.setAttribute('title', root.NorviPageKit.shownText(who.address));
      b.appendChild(sender);
      b.appendChild(timeElement('transmit-row-date', row.received_at));
      b.appendChild(mailTextOr('span', 'transmit-row-subject', text(row.subject), NO_SUBJECT));
      // A message without text shows no line for it.
      if (!blank(row.text)) b.appendChild(mailText('span', 'transmit-row-text', text(row.text)));
      b.addEventListener('click', function () { openMessage(row); });
      li.appendChild(b);
      return li;
    }
    function heldDraft(id) { return m.drafts.filter(function (d) { return d.id === id; })[0] || null; }
    function renderMessage() {
      var msg = m.message;
      // The reply form's text survives a render that keeps its draft (a save's answer), and every render of the
      // message it was typed for (the mailbox read again when the view comes back, the drafts read again).
      var kept = !!(msg && replyForm.id === msg.id && (replyForm.typed || (m.keepForm && reader.contains(replyForm.form))));
      m.keepForm = false;
      reader.textContent = '';
      reader.hidden = !msg;
      panes.classList.toggle('has-message', !!msg);
      if (!msg) { renderControls(); return; }
      reader.setAttribute('data-id', String(msg.id));
      var top = el('div', 'transmit-message-top');
      top.appendChild(mailTextOr('h3', 'transmit-message-subject', text(msg.subject), NO_SUBJECT));
      top.appendChild(button('Close', function () { m.message = null; renderMessage(); markCurrent(); }, 'transmit-message-close'));
      reader.appendChild(top);
      var facts = el('dl', 'transmit-message-facts');
      [['From', msg.sender], ['Reply to', msg.recipient]].forEach(function (f) {
        if (blank(f[1])) return;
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
      if (!blank(msg.text)) reader.appendChild(mailText('div', 'transmit-message-body', text(msg.text), true));
      var attachments = (Array.isArray(msg.attachments) ? msg.attachments : []).filter(function (a) { return a && typeof a === 'object'; });
      if (attachments.length) {
        reader.appendChild(el('h4', null, 'Attachments'));
        var ul = el('ul', 'transmit-attachments');
        // The attachments' names are shown together: two that read alike are shown apart.
        var together = root.NorviPageKit.namesTogether(attachments.map(function (a) { return text(a.filename); }), true);
        attachments.forEach(function (a) { ul.appendChild(attachmentRow(a, together)); });
        reader.appendChild(ul);
        reader.appendChild(el('p', 'surface-note', 'Norvi shows text attachments here; it does not save attachments as files.'));
      }
      if (contract.replyEligible(msg)) reader.appendChild(draftForm(msg, kept));
      renderControls();
    }
    function attachmentRow(a, together) {
      var li = el('li', 'transmit-attachment');
      li.setAttribute('data-attachment', text(a.id));
      var line = el('div', 'transmit-attachment-line');
      var read = m.attachments[a.id];
      var name = root.NorviPageKit.nameNode('span', 'transmit-attachment-name', text(a.filename), true, null, together);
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
        if (typeof read.text === 'string') root.NorviPageKit.moreBelow(li.appendChild(mailText('pre', 'transmit-attachment-text', read.text, true)));
        else li.appendChild(el('p', 'surface-note', 'Only text attachments can be shown here.'));
      }
      return li;
    }
    // The reply draft form is made once and shown, filled for the message, under every message that can be
    // answered: text fields made anew at each message opened are given back by the web engine only slowly, and
    // reading message after message grew the page without end.
    var replyForm = (function () {
      var form = el('form', 'transmit-draft-form');
      form.setAttribute('novalidate', '');
      var heading = el('h4');
      var subject = el('input', 'transmit-draft-subject');
      subject.type = 'text';
      subject.dir = 'auto';
      subject.maxLength = 512;
      var body = el('textarea', 'transmit-draft-text');
      body.dir = 'auto';
      body.rows = 5;
      body.maxLength = 16384;
      var cleaned = T.kit.subjectNote();
      form.appendChild(heading);
      form.appendChild(field('Subject', subject));
      form.appendChild(cleaned);
      form.appendChild(field('Your reply', body));
      var row = el('div', 'transmit-draft-actions');
      var save = el('button', 'primary transmit-draft-save', 'Save draft');
      save.type = 'submit';
      row.appendChild(save);
      form.appendChild(row);
      var discard = button('Discard draft', function () { if (m.message) discardDraft(m.message.id); }, 'transmit-draft-discard');
      form.addEventListener('submit', function (e) { e.preventDefault(); saveDraft(subject.value, body.value); });
      var made = { form: form, heading: heading, subject: subject, cleaned: cleaned, body: body, row: row, discard: discard,
        problem: null, id: null, typed: false };
      // Typed in: the form keeps its text for this message until it is saved, the draft is discarded or another
      // message is answered.
      form.addEventListener('input', function () { made.typed = true; });
      return made;
    })();
    // The form for `msg`: its held draft (with Discard), else a new reply; `kept` leaves the text as it is.
    function draftForm(msg, kept) {
      var held = heldDraft(msg.id);
      if (replyForm.id !== msg.id) replyForm.typed = false;
      replyForm.id = msg.id;
      replyForm.heading.textContent = held ? 'Your reply draft' : 'Write a reply draft';
      if (!kept) {
        fillSubject(replyForm.subject, replyForm.cleaned, held ? text(held.subject) : contract.replySubject(msg.subject));
        replyForm.body.value = held ? text(held.text) : '';
      }
      if (held) replyForm.row.appendChild(replyForm.discard);
      else if (replyForm.discard.parentNode) replyForm.discard.parentNode.removeChild(replyForm.discard);
      if (replyForm.problem) replyForm.form.removeChild(replyForm.problem);
      replyForm.problem = problemLine('draft:' + msg.id);
      if (replyForm.problem) replyForm.form.appendChild(replyForm.problem);
      return replyForm.form;
    }
    function draftMain(d) {
      var main = own('div', 'transmit-draft-main');
      main.appendChild(mailTextOr('span', 'transmit-draft-subject-shown', text(d.subject), NO_SUBJECT));
      if (!blank(d.recipient)) main.appendChild(mailText('span', 'transmit-draft-recipient', text(d.recipient)));
      if (!blank(d.text)) main.appendChild(mailText('span', 'transmit-draft-text-shown', text(d.text), true));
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
    // Dates follow the page's language; the rows, the open message and the reply being typed stay as they are.
    root.addEventListener('norvi-language', function () { retime(box); });
    renderList();
    renderDrafts();
    return {
      open: function () { m.opened = true; m.retried = false; return readAll(); },
      show: function (shown) { if (!m.unbuilt) box.hidden = !shown; },
      readAll: readAll, heldDraft: heldDraft, discardDraft: discardDraft, state: m, on: on
    };
  }
  T.buildMailbox = buildMailbox;
})(typeof window !== 'undefined' ? window : this);
