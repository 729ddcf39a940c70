/* The Mail view's sending (built on norvi-transmit.js). */
(function (root) {
  'use strict';
  var T = root.NorviTransmit;
  if (!T || !T.kit) return;
  var text = T.kit.text, el = T.kit.el, own = T.kit.own, button = T.kit.button, field = T.kit.field,
    mailText = T.kit.mailText, localTime = T.kit.localTime, fillSubject = T.kit.fillSubject;
  var mailTime = T.mailTime, addressOk = T.addressOk;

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
    var subjectCleaned = T.kit.subjectNote();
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
    // What is wrong with an address field is said right under it, tied to it for assistive technology.
    var fieldLines = [[to, 'to'], [cc, 'cc'], [bcc, 'bcc']].map(function (f) {
      var line = el('p', 'transmit-problem transmit-field-problem');
      line.id = 'transmit-compose-' + f[1] + '-problem';
      line.setAttribute('role', 'alert');
      return { input: f[0], line: line };
    });
    function lineOf(input) { return fieldLines.filter(function (f) { return f.input === input; })[0].line; }
    [kindLine, field('To (separate addresses with commas)', to), lineOf(to), field('Cc', cc), lineOf(cc), field('Bcc', bcc),
      lineOf(bcc), field('Subject', subject), subjectCleaned, field('Message', body), fileInput, attachButton, blobList].forEach(function (c) { form.appendChild(c); });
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
    function say(line) { adapter.clearProblem(status); if (line) status.appendChild(el('span', null, line)); }
    function problem(err) {
      var raw = typeof err === 'string' ? err : err && typeof err.error === 'string' ? err.error
        : err && typeof err.message === 'string' ? err.message : '';
      if (Object.prototype.hasOwnProperty.call(OUT_SENTENCES, raw)) return { text: OUT_SENTENCES[raw], code: raw };
      if (T.keyringBlocked(err) && ctx.keyring) ctx.keyring(true);
      return T.mailProblem(contract, err, adapter.problemOf);
    }
    function setBusy(busy) {
      o.busy = busy;
      box.setAttribute('aria-busy', busy ? 'true' : 'false');
      var buttons = box.querySelectorAll('button, input[type=file]');
      for (var i = 0; i < buttons.length; i++) buttons[i].disabled = busy;
    }
    // A request has ended. A read asked for meanwhile waits until the steps that follow it have run (a step after
    // this one takes the section again first).
    function ended() {
      setBusy(false);
      if (o.reread) root.setTimeout(rereadWhenIdle, 0);
    }
    // One request; a refusal shows in `where` (beside the owner's action), else at the top of the section, and
    // comes into view with the focus: it answers what the owner did.
    function call(request, quiet, where) {
      if (o.busy) return Promise.resolve(null);
      if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return Promise.resolve(null); }
      setBusy(true);
      return contract.withDeadline(adapter.invoke('norvi_transmit', { request: request }), contract.MAIL_MS,
        contract.MAIL_TIMEOUT).then(function (reply) { ended(); return reply; }, function (err) {
        ended();
        if (!quiet) {
          var p = problem(err);
          // A refusal that tells a mend: followed, the journal is read again, and once it answers the refusal goes.
          if (p.told) p.again = askAgain;
          root.NorviPageKit.markProblem(where || status, p);
          root.NorviPageKit.bringIntoView(where || status);
        }
        return { refused: problem(err).code || 'refused' };
      });
    }
    // A line under the form, or under the address field `input` when one is given: `line` in the page's words, then
    // `value` (an address) as the owner wrote it. The field is marked invalid and names its line; an empty `line`
    // clears every line and mark.
    function formSays(line, value, input) {
      root.NorviPageKit.clearMark(formProblem);
      fieldLines.forEach(function (f) { root.NorviPageKit.clearMark(f.line); });
      if (!line) return;
      var target = input ? lineOf(input) : formProblem;
      target.appendChild(el('span', null, line));
      if (value) { target.appendChild(document.createTextNode(' ')); target.appendChild(mailText('span', null, value)); }
      target.setAttribute('data-problem', 'error');
      if (input) {
        input.setAttribute('aria-invalid', 'true');
        input.setAttribute('aria-describedby', target.id);
      }
    }
    // A field the message cannot go with: its sentence under it, the field focused, and both brought into view. The
    // sentence goes as soon as `holds()` no longer finds the fault in what the owner typed.
    function fieldRefused(input, line, value, holds) {
      formSays(line, value, input);
      root.NorviPageKit.lineAbout(lineOf(input), input, holds);
      root.NorviPageKit.bringIntoView(lineOf(input), input);
      return Promise.resolve();
    }
    // A line under the form, about one of its fields when `input` is given: it goes once the field holds what `ok`
    // takes, and comes into view with the focus on the field (without one, on the line).
    function formLine(line, input, ok) {
      formSays(line);
      if (input) root.NorviPageKit.lineAbout(formProblem, input, function () { return !ok(input.value); });
      root.NorviPageKit.bringIntoView(formProblem, input || undefined);
      return Promise.resolve();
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
      subjectCleaned.hidden = true;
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
      fillSubject(subject, subjectCleaned, s.toLowerCase().indexOf(prefix.toLowerCase()) === 0 ? s : prefix + s);
      if (kind === 'REPLY') {
        // An address is never changed unsaid: a hidden character in it is written out, and the address check says
        // what is wrong with it.
        to.value = root.NorviPageKit.shownText(text(msg.recipient));
        var held = mailbox.heldDraft(msg.id);
        if (held) {
          o.replyDraft = msg.id;
          if (text(held.subject)) fillSubject(subject, subjectCleaned, text(held.subject));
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
      if (!id || !mailbox.state.generation) return formLine('Read the mailbox of a connected Gmail account first.');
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
      if (!id || !mailbox.state.generation) return formLine('Read the mailbox of a connected Gmail account first.');
      formSays('');
      var bad = null;
      [to, cc, bcc].some(function (input) { var a = invalidAddress(input); if (a) bad = { input: input, address: a }; return !!a; });
      if (bad) return fieldRefused(bad.input, 'This address is not valid:', bad.address, function () { return invalidAddress(bad.input) !== null; });
      if (!addresses(to.value).length) return fieldRefused(to, 'Write at least one address under To.', null, function () { return !addresses(to.value).length; });
      var draft = { kind: o.kind, to: addresses(to.value), cc: addresses(cc.value), bcc: addresses(bcc.value),
        subject: subject.value, body: body.value, blob_ids: o.blobs.map(function (b) { return b.blob_id; }) };
      if (!contract.subjectOk(draft.subject)) return formLine('The subject is too long or holds characters Norvi does not keep.', subject, contract.subjectOk);
      if (!contract.draftTextOk(draft.body)) return formLine('Write your message first (at most 16384 characters).', body, contract.draftTextOk);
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
        // The preview is the answer: it comes into view with its Send button in focus.
        return readAllOut().then(function () {
          if (o.prepared === reply) root.NorviPageKit.bringIntoView(previewBox, previewBox.querySelector('.transmit-confirm'));
        });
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
    // The draft store the earlier drafts are read from was written elsewhere (a reply draft saved or discarded, or
    // done with once its reply went): they are read again now, or as soon as the request that runs has ended.
    function storeChanged() { o.reread = true; rereadWhenIdle(); }
    function askAgain() {
      return call({ action: 'outgoing_status' }).then(function (reply) {
        if (!reply || reply.ok !== true) return;
        say('');
        o.reread = true;
        rereadWhenIdle();
      });
    }
    function rereadWhenIdle() {
      if (!o.reread || o.busy) return;
      o.reread = false;
      readAllOut();
    }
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
      fillSubject(subject, subjectCleaned, text(a.subject));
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
    // A file's name as it is, with what would hide or reorder it made visible.
    // A file's name as names are shown (NorviPageKit.nameNode), in an element of its own; as it is shown among the
    // names of its list (`together`, NorviPageKit.namesTogether), where given.
    function fileName(cls, value, together) {
      return root.NorviPageKit.nameNode('span', cls, text(value), true, null, together);
    }
    // The names of a list of files shown together: two that read alike are shown apart.
    function namesOf(files) {
      return root.NorviPageKit.namesTogether((files || []).map(function (f) { return text(f.filename); }), true);
    }
    function fact(list, label, value) {
      list.appendChild(el('dt', null, label));
      list.appendChild(mailText('dd', null, value));
    }
    function attachmentFacts(parent, attachments) {
      var ul = el('ul', 'transmit-preview-attachments');
      var together = namesOf(attachments);
      (attachments || []).forEach(function (a) {
        var li = own('li', 'transmit-preview-attachment');
        var name = fileName('transmit-attachment-name', a.filename, together);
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
      // A state this page does not know reads as such; the state itself is kept in data-state.
      return Object.prototype.hasOwnProperty.call(STATE_WORDS, r.state) ? STATE_WORDS[r.state] : 'Unknown';
    }
    function render() {
      kindLine.textContent = '';
      kindLine.appendChild(el('span', null, o.kind === 'REPLY' ? 'Reply' : o.kind === 'FORWARD' ? 'Forward' : 'New message'));
      if (o.resume) { kindLine.appendChild(document.createTextNode(' ')); kindLine.appendChild(el('span', null, '(resumed draft)')); }
      blobList.textContent = '';
      var blobNames = namesOf(o.blobs);
      o.blobs.forEach(function (b, i) {
        var li = el('li', 'transmit-compose-blob');
        li.appendChild(fileName('transmit-attachment-name', b.filename, blobNames));
        li.appendChild(own('span', 'transmit-attachment-size', contract.sizeText(b.size)));
        li.appendChild(button('Remove', function () { o.blobs.splice(i, 1); render(); }, 'transmit-compose-blob-remove'));
        blobList.appendChild(li);
      });
      renderTools();
      renderPreview();
      renderReceipt();
      renderOperations();
      renderSaved();
      renderLegacy();
      setBusy(o.busy);
    }
    // The open message: reply, forward, or take one of its attachments.
    function renderTools() {
      var msg = mailbox.state.message;
      var tools = box.querySelector('.transmit-compose-from-message');
      if (tools) tools.remove();
      if (!msg) return;
      tools = el('div', 'transmit-compose-from-message');
      if (contract.replyEligible(msg)) tools.appendChild(button('Reply to the open message', function () { startFrom('REPLY'); }, 'transmit-reply'));
      tools.appendChild(button('Forward the open message', function () { startFrom('FORWARD'); }, 'transmit-forward'));
      var attachments = Array.isArray(msg.attachments) ? msg.attachments : [];
      var together = namesOf(attachments);
      attachments.forEach(function (a) {
        var b = button('Attach', function () { importAttachment(a); }, 'transmit-import');
        var wrap = el('span', 'transmit-import-line');
        wrap.appendChild(b);
        wrap.appendChild(fileName(null, a.filename, together));
        tools.appendChild(wrap);
      });
      var buttons = tools.querySelectorAll('button');
      for (var i = 0; i < buttons.length; i++) buttons[i].disabled = o.busy;
      form.insertBefore(tools, kindLine);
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
      root.NorviPageKit.moreBelow(previewBox.appendChild(mailText('pre', 'transmit-preview-body', text(v.body), true)));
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
        li.appendChild(mailText('span', 'transmit-operation-account', text(op.account_address)));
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
        var exportName = fileName('transmit-export-name', x.filename);
        if (text(x.sha256)) exportName.setAttribute('title', 'SHA-256 ' + text(x.sha256));
        head.appendChild(exportName);
        head.appendChild(own('span', 'transmit-export-size', contract.sizeText(x.size)));
        exportBox.appendChild(head);
        var raw = atob(text(x.data_base64));
        var shown = new TextDecoder().decode(Uint8Array.from(raw, function (c) { return c.charCodeAt(0); }));
        root.NorviPageKit.moreBelow(exportBox.appendChild(mailText('pre', 'transmit-export-text', shown, true)));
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
        li.appendChild(T.kit.mailTextOr('span', null, text(h.subject), '(no subject)'));
        li.appendChild(mailText('span', null, text(h.recipient)));
        root.NorviPageKit.moreBelow(li.appendChild(mailText('pre', 'transmit-legacy-text', text(h.text), true)));
        legacyList.appendChild(li);
      });
      legacyBox.hidden = !o.legacy.length && !o.legacyHeld && !o.recovery;
    }

    // The open message decides whether reply, forward and its attachments are offered; nothing else here changes
    // with it.
    var shownMessage = null;
    new MutationObserver(function () {
      if (mailbox.state.message !== shownMessage) { shownMessage = mailbox.state.message; renderTools(); }
    }).observe(view, { childList: true, subtree: true });
    root.addEventListener('norvi-language', function () { render(); });
    render();
    return {
      open: function () { return readAllOut(); },
      show: function (shown) { box.hidden = !shown; },
      storeChanged: storeChanged, render: render, state: o
    };
  }
  T.buildOutgoing = buildOutgoing;
})(typeof window !== 'undefined' ? window : this);
