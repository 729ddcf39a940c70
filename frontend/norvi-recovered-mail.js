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
    close: 'Close',
    failed: 'Recovered mail could not be reached.'
  };

  function listRequest(offset, expectedView) {
    return { request: { action: 'list', offset: offset, expected_view: expectedView == null ? null : expectedView, selector: null } };
  }
  function readRequest(id, view) { return { request: { action: 'read', recovery_id: id, expected_view: view } }; }
  function exportRequest(id, view, part) {
    return { request: { action: 'export', recovery_id: id, expected_view: view, part: part } };
  }
  function attachmentPart(attachmentId) { return { kind: 'ATTACHMENT', attachment_id: attachmentId }; }
  function text(v) { return typeof v === 'string' ? v : ''; }
  function list(v) { return Array.isArray(v) ? v.filter(function (x) { return typeof x === 'string'; }) : []; }
  function variantLine(v) { return Object.prototype.hasOwnProperty.call(VARIANTS, v) ? VARIANTS[v] : String(v || ''); }
  function sizeText(bytes) { return typeof bytes === 'number' && isFinite(bytes) ? String(bytes) + ' B' : ''; }
  // A reply that refuses: { code, message }; a view: null.
  function refusalOf(r) {
    if (!r || typeof r !== 'object') return { code: null, message: LINES.failed };
    if (r.ok === false) return { code: text(r.code) || null, message: text(r.message) || LINES.failed };
    return null;
  }

  var api = {
    PAGE: PAGE, LINES: LINES, VARIANTS: VARIANTS, listRequest: listRequest, readRequest: readRequest,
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
    kit.markProblem(problem, { text: p.message, code: p.code });
    problem.hidden = false;
    refresh.hidden = p.code !== 'RECOVERED_VIEW_CHANGED';
  }
  function failed(e) { showRefusal({ code: null, message: typeof e === 'string' && e ? e : LINES.failed }); }

  function row(entry) {
    var li = el('li', 'recovered-row');
    var open = button('', 'recovered-open', function () { read(text(entry.recovery_id)); });
    open.appendChild(el('span', 'recovered-variant', variantLine(entry.variant)));
    if (text(entry.source_state)) open.appendChild(own('span', 'recovered-state', text(entry.source_state)));
    open.appendChild(own('span', 'recovered-size', sizeText(entry.bytes)));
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
    box.appendChild(own(cls === 'recovered-body' ? 'pre' : 'span', 'recovered-value', value));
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
    item.appendChild(own('h2', 'recovered-subject', text(m.subject)));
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
    attachments.forEach(function (a) {
      var li = el('li', 'recovered-attachment');
      li.appendChild(own('span', 'recovered-value', text(a.filename)));
      li.appendChild(own('span', 'recovered-size', sizeText(a.bytes)));
      li.appendChild(exportButton(LINES.exportAttachment, id, attachmentPart(text(a.attachment_id))));
      files.appendChild(li);
    });
    item.appendChild(files);
    var done = el('p', 'recovered-exported');
    done.hidden = true;
    item.appendChild(done);
    item.appendChild(button(LINES.close, 'recovered-close', function () { item.hidden = true; }));
    item.hidden = false;
  }
  function exportPart(id, part) {
    clearProblem();
    invoke(exportRequest(id, state.revision, part)).then(function (r) {
      var p = refusalOf(r);
      if (p) { showRefusal(p); return; }
      var a = r.artifact || {};
      var done = item.querySelector('.recovered-exported');
      if (!done) return;
      done.textContent = '';
      done.appendChild(el('span', 'recovered-label', LINES.exported));
      done.appendChild(own('span', 'recovered-file', text(a.filename)));
      done.appendChild(own('span', 'recovered-size', sizeText(a.bytes)));
      done.hidden = false;
    }, failed);
  }

  // Every time the view is opened (the chip or the menu), the list starts again from the first page.
  var shown = false;
  if (root.NorviUiModel) {
    root.NorviUiModel.subscribe(function (model) {
      var now = model.view === 'view-recovered-mail';
      if (now && !shown) load();
      shown = now;
    });
  }
  if (opener) opener.addEventListener('click', function () { if (root.NorviUiModel) root.NorviUiModel.showView('view-recovered-mail'); });

  // Recovered mail exists only after the Free edition's data moved here: until a quiet read finds some, nothing
  // leads to this view. The read runs at start and again once core setup completes (it is refused before).
  var ways = [opener, document.querySelector('[data-open="view-recovered-mail"]')].filter(Boolean);
  function offer(on) { ways.forEach(function (w) { w.hidden = !on; }); }
  function check() {
    invoke(listRequest(0, null)).then(function (r) {
      offer(!refusalOf(r) && Array.isArray(r.items) && r.items.length > 0);
    }, function () { offer(false); });
  }
  offer(false);
  check();
  root.addEventListener('norvi-core-complete', check);
})(typeof window !== 'undefined' ? window : this);
