/* Recovered mail: the read-only mail recovered when the Free edition's data moved here. The page lists it 20 rows
   at a time, opens one item, and exports its text, its JSON form, its message file or an attachment. Every request
   names the view revision the page was given; a changed store is refused and the list starts again. Mail text is
   outside input: every field is set as text, never as markup. */
(function (root) {
  'use strict';

  var PAGE = 20;
  var VARIANTS = {
    TARVE_REPLY: 'Reply draft for your Tarve',
    NATIVE_GMAIL_REPLY: 'Gmail reply draft',
    OUTGOING_AUTHORED: 'Written message'
  };
  // The state an item had where it came from, in words; the list never shows the raw state.
  var STATES = {
    UNSENT: 'Not sent',
    PREPARED: 'Prepared, not sent',
    SENDING: 'Sending was not confirmed',
    SENT: 'Sent',
    UNKNOWN: 'Not known whether it was sent',
    ABANDONED: 'Abandoned'
  };
  var NO_STATE = 'State not recorded';
  var LINES = {
    title: 'Recovered mail',
    back: 'Back to the workspace',
    unavailable: 'Native bridge unavailable.',
    absent: 'No mail was recovered on this computer.',
    empty: 'No recovered mail.',
    more: 'More',
    refresh: 'Refresh from the first page',
    passive: 'Kept as history only: it was not checked against where it came from, it cannot be sent or tried again from here, and it needs your fresh review.',
    subject: 'Subject',
    text: 'Written text',
    preview: 'Saved preview',
    from: 'From',
    to: 'To',
    cc: 'Cc',
    bcc: 'Bcc',
    attachments: 'Attachments',
    noAttachments: 'No attachments.',
    exportText: 'Export text',
    exportJson: 'Export as JSON',
    exportEml: 'Export message file',
    exportAttachment: 'Export attachment',
    exported: 'Saved in the recovered mail exports folder:',
    exportsFolder: 'That folder is:',
    noSubject: '(no subject)',
    replyTo: 'Reply to',
    close: 'Close',
    failed: 'Recovered mail could not be reached.'
  };
  // Refusals of the core setup state, which finishing setup cannot mend: what holds recovered mail. What ends it is
  // added below, as the refusal tells it (NorviPageKit.markProblem).
  var CORE_STATE = {
    CORE_STATE_CUSTODY: 'Recovered mail stays closed because Norvi\u2019s setup folder is not private to you.',
    CORE_STATE_CORRUPT: 'Recovered mail stays closed because Norvi\u2019s saved setup state is damaged, so Norvi cannot tell whether setup is complete. Your recovered mail is not affected.'
  };
  // CORE_STATE_CUSTODY where the setup folder is private and a file in it is what is wrong.
  var CORE_STATE_FILE = 'Recovered mail stays closed because a file Norvi keeps its setup in is not as Norvi keeps it.';
  // A refusal about a file or folder of the recovered mail's own store (its folder, its lock file): what holds it,
  // told with that entry and what mends it (NorviPageKit.markProblem).
  var HELD_BY_ENTRY = 'Recovered mail stays closed because a file or folder Norvi keeps it in is missing or not as Norvi keeps it. Your recovered mail is kept as it is.';

  function listRequest(offset, expectedView) {
    return { request: { action: 'list', offset: offset, expected_view: expectedView == null ? null : expectedView, selector: null } };
  }
  function readRequest(id, view) { return { request: { action: 'read', recovery_id: id, expected_view: view } }; }
  function exportRequest(id, view, part) {
    return { request: { action: 'export', recovery_id: id, expected_view: view, part: part } };
  }
  function attachmentPart(attachmentId) { return { kind: 'ATTACHMENT', attachment_id: attachmentId }; }
  function text(v) { return typeof v === 'string' ? v : ''; }
  var pageKit = typeof module === 'object' && module.exports ? require('./norvi-page-kit.js') : root.NorviPageKit;
  function drawsNothing(v) { return pageKit.drawsNothing(v); }
  function list(v) { return Array.isArray(v) ? v.filter(function (x) { return typeof x === 'string'; }) : []; }
  function variantLine(v) { return Object.prototype.hasOwnProperty.call(VARIANTS, v) ? VARIANTS[v] : ''; }
  function stateLine(v) { return Object.prototype.hasOwnProperty.call(STATES, v) ? STATES[v] : NO_STATE; }
  // The row's other party: a reply answers the sender of a message, a written message went to its recipients. A
  // party whose text draws nothing is none.
  function partyOf(entry) {
    var who = text(entry.party);
    if (!who || drawsNothing(who)) return null;
    var others = typeof entry.others === 'number' && entry.others > 0 ? entry.others : 0;
    return { label: entry.variant === 'OUTGOING_AUTHORED' ? LINES.to : LINES.replyTo, who: who, others: others };
  }
  // The row's date: a written message's time of writing (Unix seconds), else the recorded arrival of the message a
  // reply answers. A recorded text that is not a date is shown as it was stored.
  function dateOf(entry, format) {
    if (typeof entry.written_at === 'number' && isFinite(entry.written_at)) return format(new Date(entry.written_at * 1000));
    var at = text(entry.received_at);
    if (!at) return '';
    var d = new Date(at);
    return isNaN(d.getTime()) ? at : (format(d) || at);
  }
  function sizeText(bytes) { return typeof bytes === 'number' && isFinite(bytes) ? String(bytes) + ' B' : ''; }
  // A reply that refuses: { code, message, folder, told }, the page's own sentence for a code it has one for, the
  // folder the refusal names, and the file or folder it tells with what mends it (NorviPageKit.toldOf, where it
  // tells one); a view: null.
  function refusalOf(r) {
    if (!r || typeof r !== 'object') return { code: null, message: LINES.failed };
    if (r.ok !== false) return null;
    var code = text(r.code) || null;
    var told = pageKit.toldOf(r);
    if (code && Object.prototype.hasOwnProperty.call(CORE_STATE, code)) {
      var out = { code: code, message: pageKit.coreStateSentence(code, told, CORE_STATE[code], CORE_STATE_FILE), folder: text(r.folder) || null };
      if (told) out.told = told;
      return out;
    }
    if (told) return { code: code, message: HELD_BY_ENTRY, told: told };
    return { code: code, message: text(r.message) || LINES.failed };
  }

  var api = {
    PAGE: PAGE, LINES: LINES, VARIANTS: VARIANTS, STATES: STATES, NO_STATE: NO_STATE, CORE_STATE: CORE_STATE, CORE_STATE_FILE: CORE_STATE_FILE,
    HELD_BY_ENTRY: HELD_BY_ENTRY, stateLine: stateLine,
    partyOf: partyOf, dateOf: dateOf, listRequest: listRequest, readRequest: readRequest,
    exportRequest: exportRequest, attachmentPart: attachmentPart, refusalOf: refusalOf, sizeText: sizeText
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviRecoveredMail = api;

  var view = document.getElementById('view-recovered-mail');
  var opener = document.getElementById('norvi-open-recovered-mail');
  var kit = root.NorviPageKit;
  if (!view || !kit) return;
  var el = kit.el, own = kit.own, button = kit.button;

  var state = { revision: null, next: null };
  var heading = el('h1', 'recovered-title', LINES.title);
  var back = button(LINES.back, 'recovered-back', function () { if (root.NorviUiModel) root.NorviUiModel.showView('view-realm'); });
  var status = el('p', 'recovered-status');
  var problem = el('p', 'recovered-problem');
  problem.hidden = true;
  var refresh = button(LINES.refresh, 'recovered-refresh', function () { load(); });
  refresh.hidden = true;
  var rows = el('ul', 'recovered-list');
  var more = button(LINES.more, 'recovered-more', function () { page(state.next); });
  more.hidden = true;
  var item = el('section', 'recovered-item');
  item.hidden = true;
  [heading, back, status, problem, refresh, rows, more, item].forEach(function (n) { view.appendChild(n); });

  function invoke(args) {
    var adapter = root.NorviAdapter;
    if (!adapter || !adapter.available()) return Promise.reject(LINES.unavailable);
    return adapter.invoke('norvi_recovered_mail', args);
  }
  function clearProblem() {
    problem.hidden = true;
    problem.textContent = '';
    refresh.hidden = true;
  }
  // Shows a refusal's own sentence; a changed store offers a new list from the first page.
  function showRefusal(p) {
    // Followed, what the refusal tells is asked again: the list from its first page.
    kit.markProblem(problem, { text: p.message, code: p.code, told: p.told || null, again: load });
    problem.hidden = false;
    refresh.hidden = p.code !== 'RECOVERED_VIEW_CHANGED';
    // It answers what the owner did, maybe far below (an export): it comes where the owner looks.
    kit.bringIntoView(problem);
  }
  function failed(e) { showRefusal({ code: null, message: typeof e === 'string' && e ? e : LINES.failed }); }

  // Mail text as it is, nothing in it hidden, in its own direction (NorviPageKit.outside); `lines` for a body.
  function mailText(tag, cls, value, lines) { return kit.outside(tag, cls, value, lines); }
  function shortDate(d) {
    return root.NorviI18n ? root.NorviI18n.dateTime(d, { dateStyle: 'medium' }) : d.toISOString().slice(0, 10);
  }
  function row(entry) {
    var li = el('li', 'recovered-row');
    var open = button('', 'recovered-open', function () { read(text(entry.recovery_id)); });
    var head = el('span', 'recovered-row-head');
    head.appendChild(kit.outsideOr('span', 'recovered-row-subject', text(entry.subject), LINES.noSubject));
    var when = dateOf(entry, shortDate);
    if (when) {
      var date = own('span', 'recovered-date', when);
      date.__entry = entry;
      head.appendChild(date);
    }
    open.appendChild(head);
    var line = el('span', 'recovered-row-line');
    var party = partyOf(entry);
    if (party) {
      var who = el('span', 'recovered-party');
      who.appendChild(el('span', 'recovered-party-label', party.label));
      who.appendChild(mailText('bdi', 'recovered-party-name', party.who));
      if (party.others) who.appendChild(own('span', 'recovered-party-more', '+' + party.others));
      line.appendChild(who);
    }
    var state = el('span', 'recovered-state', stateLine(text(entry.source_state)));
    state.setAttribute('data-state', text(entry.source_state));
    line.appendChild(state);
    line.appendChild(el('span', 'recovered-variant', variantLine(entry.variant)));
    open.appendChild(line);
    li.appendChild(open);
    return li;
  }
  function showPage(r, append) {
    if (!append) rows.textContent = '';
    state.revision = r.view_revision || null;
    state.next = typeof r.next_offset === 'number' ? r.next_offset : null;
    (Array.isArray(r.items) ? r.items : []).forEach(function (entry) { rows.appendChild(row(entry)); });
    status.textContent = r.status === 'ABSENT' ? LINES.absent : (r.status === 'EMPTY' ? LINES.empty : '');
    status.hidden = !status.textContent;
    more.hidden = state.next == null;
  }
  function load() {
    clearProblem();
    item.hidden = true;
    state = { revision: null, next: null };
    invoke(listRequest(0, null)).then(function (r) {
      var p = refusalOf(r);
      if (p) { showRefusal(p); return; }
      showPage(r, false);
    }, failed);
  }
  function page(offset) {
    if (offset == null) return;
    clearProblem();
    invoke(listRequest(offset, state.revision)).then(function (r) {
      var p = refusalOf(r);
      if (p) { showRefusal(p); return; }
      showPage(r, true);
    }, failed);
  }

  function field(label, value, cls) {
    var box = el('div', 'recovered-field ' + (cls || ''));
    box.appendChild(el('span', 'recovered-label', label));
    box.appendChild(mailText(cls === 'recovered-body' ? 'pre' : 'span', 'recovered-value', value, cls === 'recovered-body'));
    return box;
  }
  function exportButton(label, id, part) {
    return button(label, 'recovered-export', function () { exportPart(id, part); });
  }
  function read(id) {
    clearProblem();
    invoke(readRequest(id, state.revision)).then(function (r) {
      var p = refusalOf(r);
      if (p) { showRefusal(p); return; }
      showItem(id, r.item || {});
    }, failed);
  }
  function showItem(id, m) {
    item.textContent = '';
    item.appendChild(kit.outsideOr('h2', 'recovered-subject', text(m.subject), LINES.noSubject));
    item.appendChild(el('p', 'recovered-variant', variantLine(m.variant)));
    item.appendChild(el('p', 'recovered-passive', LINES.passive));
    item.appendChild(field(LINES.from, text(m.historical_from)));
    item.appendChild(field(LINES.to, list(m.historical_to).join(', ')));
    if (list(m.historical_cc).length) item.appendChild(field(LINES.cc, list(m.historical_cc).join(', ')));
    if (list(m.historical_bcc).length) item.appendChild(field(LINES.bcc, list(m.historical_bcc).join(', ')));
    item.appendChild(field(LINES.text, text(m.authored_text), 'recovered-body'));
    if (typeof m.saved_preview_text === 'string') item.appendChild(field(LINES.preview, m.saved_preview_text, 'recovered-body'));
    var actions = el('div', 'recovered-actions');
    actions.appendChild(exportButton(LINES.exportText, id, 'TEXT'));
    actions.appendChild(exportButton(LINES.exportJson, id, 'AUTHORED_JSON'));
    if (m.eml_available === true) actions.appendChild(exportButton(LINES.exportEml, id, 'EML'));
    item.appendChild(actions);
    item.appendChild(el('h3', 'recovered-label', LINES.attachments));
    var files = el('ul', 'recovered-attachments');
    var attachments = Array.isArray(m.attachments) ? m.attachments : [];
    if (!attachments.length) files.appendChild(el('li', 'surface-note', LINES.noAttachments));
    // The attachments' names are shown together: two that read alike are shown apart.
    var together = kit.namesTogether(attachments.map(function (a) { return text(a.filename); }), true);
    attachments.forEach(function (a) {
      var li = el('li', 'recovered-attachment');
      li.appendChild(kit.nameNode('span', 'recovered-value', text(a.filename), true, null, together));
      li.appendChild(own('span', 'recovered-size', sizeText(a.bytes)));
      li.appendChild(exportButton(LINES.exportAttachment, id, attachmentPart(text(a.attachment_id))));
      files.appendChild(li);
    });
    item.appendChild(files);
    var done = el('p', 'recovered-exported');
    done.setAttribute('role', 'status');
    done.hidden = true;
    item.appendChild(done);
    item.appendChild(button(LINES.close, 'recovered-close', function () { item.hidden = true; }));
    item.hidden = false;
    // The opened item is below the list: bring it into view.
    if (typeof item.scrollIntoView === 'function') item.scrollIntoView({ block: 'start' });
  }
  function exportPart(id, part) {
    clearProblem();
    invoke(exportRequest(id, state.revision, part)).then(function (r) {
      var p = refusalOf(r);
      if (p) { showRefusal(p); return; }
      var a = r.artifact || {};
      var done = item.querySelector('.recovered-exported');
      if (!done) return;
      // One line of words (a screen reader reads words inline, see realm.css), the folder on a line of its own.
      done.textContent = '';
      done.appendChild(el('span', 'recovered-label', LINES.exported));
      done.appendChild(document.createTextNode(' '));
      done.appendChild(kit.nameNode('span', 'recovered-file', text(a.filename), true));
      done.appendChild(document.createTextNode(' '));
      done.appendChild(own('span', 'recovered-size', sizeText(a.bytes)));
      if (text(r.exports_folder)) {
        done.appendChild(el('br'));
        done.appendChild(el('span', 'recovered-label', LINES.exportsFolder));
        done.appendChild(document.createTextNode(' '));
        done.appendChild(kit.nameNode('span', 'recovered-folder', text(r.exports_folder), false, 'ltr'));
      }
      done.hidden = false;
      // The answer comes where the owner looks, whole: in a small window it was drawn below the window's edge.
      kit.bringIntoView(done);
    }, failed);
  }

  // Dates are written in the page's language: a change of language writes them again.
  root.addEventListener('norvi-language', function () {
    var dates = rows.querySelectorAll('.recovered-date');
    for (var i = 0; i < dates.length; i++) {
      if (dates[i].__entry) dates[i].textContent = dateOf(dates[i].__entry, shortDate);
    }
  });

  // Every time the view is opened (the chip or the menu), the list starts again from the first page.
  var shown = false;
  if (root.NorviUiModel) {
    root.NorviUiModel.subscribe(function (model) {
      var now = model.view === 'view-recovered-mail';
      // The way back names where it goes: the view the owner opened recovered mail from.
      if (now && root.NorviUiModel.backWords) back.textContent = root.NorviUiModel.backWords('view-recovered-mail');
      if (now && !shown) load();
      shown = now;
    });
  }
  // The chip is reachable while the finished core setup panel lies over the page: the view comes to the front.
  function bringForward() {
    var core = document.getElementById('norvi-core-root');
    if (core && !core.hidden && core.getAttribute('data-core-phase') === 'COMPLETE') core.hidden = true;
    if (root.NorviUiModel) root.NorviUiModel.showView('view-recovered-mail');
  }
  if (opener) opener.addEventListener('click', bringForward);

  // Recovered mail exists only after the Free edition's data moved here: until a quiet read finds some, nothing
  // leads to this view. The read runs at start and again once core setup completes (it is refused before). A store
  // refused for a file or folder of its own holds what the move announced all the same: the way to it stays, and the
  // view tells what holds it and what mends it.
  var ways = [opener, document.querySelector('[data-open="view-recovered-mail"]')].filter(Boolean);
  function offer(on) { ways.forEach(function (w) { w.hidden = !on; }); }
  function check() {
    invoke(listRequest(0, null)).then(function (r) {
      var p = refusalOf(r);
      offer(p ? !!p.told && !Object.prototype.hasOwnProperty.call(CORE_STATE, p.code) : Array.isArray(r.items) && r.items.length > 0);
    }, function () { offer(false); });
  }
  offer(false);
  check();
  root.addEventListener('norvi-core-complete', check);
})(typeof window !== 'undefined' ? window : this);
