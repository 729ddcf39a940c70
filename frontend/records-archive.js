/* Local records archive: the owner's finalized conversations, read through the back end's records reader. The
   catalog says when the snapshot was captured, the index is paged by the last conversation id shown, and a
   conversation is read slice by slice (following next_offset until eof). Everything the reader gives is shown as
   text only; a refusal is shown the way the adapter shows every refusal (its sentence, a code only in the title). */
(function (root) {
  'use strict';

  var PAGE = 50;
  var SLICE = 65536;
  var MAX_OFFSET = 20971520;

  // The back end's refusal sentences, shown as they are (the language layer words them).
  var SENTENCES = [
    'RECORDS is available only in the main Norvi window.',
    'Invalid RECORDS index page limit.',
    'Invalid bounded RECORDS read.',
    'RECORDS archive is unavailable. Configure an existing finalized local store.',
    'Local records reader is unavailable.',
    'RECORDS reader has no output stream.',
    'RECORDS read timed out or failed.',
    'RECORDS reader output timed out or failed.',
    'RECORDS index exceeds the bounded reader limit.',
    'RECORDS archive integrity or availability check held.',
    'Invalid RECORDS reader result.',
    'Record read failed.',
    'RECORDS index read failed.',
    'Native bridge unavailable.'
  ];
  var TEXT = {
    title: 'Records archive',
    captured: 'Snapshot captured',
    empty: 'No local records yet.',
    more: 'Show more conversations',
    tooLong: 'The rest of this conversation is too long to show here.',
    notSetUp: 'No saved conversations on this computer yet.'
  };
  // The refusal that only says the store is not there: nothing is wrong and nothing is to be done.
  var NOT_SET_UP = 'RECORDS archive is unavailable. Configure an existing finalized local store.';
  // Every line this panel can show, for the language packs.
  var LINES = SENTENCES.concat(Object.keys(TEXT).map(function (k) { return TEXT[k]; }));

  function listArgs(after) { return { limit: PAGE, after: after == null ? null : String(after) }; }
  function readArgs(conversationId, offset) {
    return { conversationId: String(conversationId), offset: offset || 0, limit: SLICE };
  }

  function isText(v) { return typeof v === 'string'; }

  // The rows of an index page or a catalog that carry both keys; anything else is left out.
  function rows(value) {
    var list = value && Array.isArray(value.conversations) ? value.conversations : [];
    return list.filter(function (c) { return c && isText(c.conversation_id) && isText(c.start_utc); })
      .map(function (c) { return { id: c.conversation_id, start: c.start_utc }; });
  }

  // One index page: its rows, and whether another page may follow.
  function pageView(value, limit) {
    var r = rows(value);
    var more = value && typeof value.has_more === 'boolean' ? value.has_more : r.length >= (limit || PAGE);
    return { rows: r, more: more && r.length > 0, after: r.length ? r[r.length - 1].id : null };
  }

  function catalogView(value) {
    return { captured: value && isText(value.captured_at_utc) ? value.captured_at_utc : '', count: rows(value).length };
  }

  // One slice read at `offset`: {text, next, eof}, or null when the answer cannot be followed (no progress, or
  // keys of the wrong kind), so the reading never loops.
  function sliceView(value, offset) {
    if (!value || !isText(value.text) || typeof value.eof !== 'boolean') return null;
    if (value.eof) return { text: value.text, next: null, eof: true };
    var next = value.next_offset;
    if (typeof next !== 'number' || !isFinite(next) || Math.floor(next) !== next || next <= offset) return null;
    return { text: value.text, next: next, eof: false };
  }

  var api = {
    PAGE: PAGE, SLICE: SLICE, MAX_OFFSET: MAX_OFFSET, SENTENCES: SENTENCES, TEXT: TEXT, LINES: LINES,
    NOT_SET_UP: NOT_SET_UP, listArgs: listArgs, readArgs: readArgs, pageView: pageView, catalogView: catalogView,
    sliceView: sliceView
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviRecordsArchive = api;

  var panel = document.getElementById('panel-norvi');
  if (!panel) return;

  var kit = root.NorviPageKit;
  var el = kit.el;
  var data = kit.own;

  var box = el('section', 'board records-archive');
  box.id = 'records-archive';
  var heading = el('h3', 'board-title', TEXT.title);
  var catalogLine = el('p', 'records-catalog');
  catalogLine.hidden = true;
  var capturedValue = data('span', 'records-captured');
  catalogLine.appendChild(el('span', 'records-captured-label', TEXT.captured));
  catalogLine.appendChild(document.createTextNode(' '));
  catalogLine.appendChild(capturedValue);
  var note = el('p', 'surface-note records-note');
  note.hidden = true;
  note.setAttribute('role', 'status');
  var list = el('ul', 'records-list');
  var more = el('button', 'records-more', TEXT.more);
  more.type = 'button';
  more.hidden = true;
  var reader = el('div', 'records-reader');
  reader.hidden = true;
  var readerId = data('p', 'records-reader-id');
  var readerText = el('pre', 'records-file-text');
  reader.appendChild(readerId);
  reader.appendChild(readerText);
  [heading, catalogLine, note, list, more, reader].forEach(function (n) { box.appendChild(n); });
  panel.appendChild(box);

  var adapter = root.NorviAdapter;
  function say(line) {
    if (adapter && adapter.clearProblem) adapter.clearProblem(note);
    note.textContent = line;
    note.hidden = false;
  }
  // A refusal as the page shows every refusal: its sentence, a code only in the title.
  function sayRefusal(err) {
    if (adapter.problemOf(err).text === NOT_SET_UP) {
      kit.markNote(note, TEXT.notSetUp);
      note.hidden = false;
      box.setAttribute('data-records-state', 'not-set-up');
      return;
    }
    adapter.showProblem(note, err);
    note.hidden = false;
    box.setAttribute('data-records-state', 'refused');
  }

  if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return; }

  var after = null;
  var reading = 0;  // the reading in progress; a newer one ends it

  function addRows(r) {
    r.forEach(function (c) {
      var li = el('li', 'records-row');
      var b = el('button', 'records-open');
      b.type = 'button';
      b.setAttribute('data-conversation-id', c.id);
      b.appendChild(data('span', 'records-start', c.start));
      b.appendChild(document.createTextNode(' '));
      b.appendChild(data('span', 'records-id', c.id));
      b.addEventListener('click', function () { open(c.id); });
      li.appendChild(b);
      list.appendChild(li);
    });
  }

  function loadPage() {
    more.disabled = true;
    return adapter.invoke('norvi_local_records_list', listArgs(after)).then(function (value) {
      var page = pageView(value, PAGE);
      addRows(page.rows);
      after = page.after || after;
      more.hidden = !page.more;
      more.disabled = false;
      if (!list.children.length) say(TEXT.empty);
      box.setAttribute('data-records-state', 'listed');
    }, function (err) { more.disabled = false; sayRefusal(err); });
  }

  function open(id) {
    var mine = ++reading;
    reader.hidden = false;
    readerId.textContent = id;
    readerText.textContent = '';
    note.hidden = true;
    box.setAttribute('data-records-state', 'reading');
    function step(offset) {
      if (offset > MAX_OFFSET) { say(TEXT.tooLong); box.setAttribute('data-records-state', 'read'); return null; }
      return adapter.invoke('norvi_local_records_read', readArgs(id, offset)).then(function (value) {
        if (mine !== reading) return null;
        var slice = sliceView(value, offset);
        if (!slice) { sayRefusal('Invalid RECORDS reader result.'); return null; }
        readerText.appendChild(document.createTextNode(slice.text));
        if (slice.eof) { box.setAttribute('data-records-state', 'read'); return null; }
        return step(slice.next);
      }, function (err) { if (mine === reading) sayRefusal(err); });
    }
    return step(0);
  }

  more.addEventListener('click', function () { loadPage(); });

  adapter.invoke('norvi_local_records_catalog', {}).then(function (value) {
    var c = catalogView(value);
    capturedValue.textContent = c.captured;
    catalogLine.hidden = !c.captured;
    return loadPage();
  }, sayRefusal);
})(typeof window !== 'undefined' ? window : this);
