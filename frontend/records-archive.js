/* Saved conversations (the local records archive): the owner's finalized conversations, read through the back
   end's records reader. A row names a conversation by its title (its first line, as the reader gives it) and when it
   started, written in the page's language; the catalog says when the snapshot was captured. The conversation id
   pages the index (after the last one shown) and names the conversation to read, but is never shown: it is the
   reader's, not the owner's. An opened conversation is read slice by slice (following next_offset until eof) into a
   reader placed right below its row, which is brought into view with the keyboard focus; Close, or its row again,
   folds it and gives the focus back to the row. Everything the reader gives is shown as text only; a refusal is shown
   the way the adapter shows every refusal (its sentence, a code only in data-code). */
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
    notSetUp: 'No saved conversations on this computer yet.',
    untitled: 'Conversation without a title',
    close: 'Close'
  };
  // The refusal that only says the store is not there: nothing is wrong and nothing is to be done.
  var NOT_SET_UP = 'RECORDS archive is unavailable. Configure an existing finalized local store.';
  // Every line this panel can show, for the language packs.
  var LINES = SENTENCES.concat(Object.keys(TEXT).map(function (k) { return TEXT[k]; }));
  // How a start or a capture is written: the date and the time of day, in the page's language.
  var WHEN = { dateStyle: 'medium', timeStyle: 'short' };

  function listArgs(after) { return { limit: PAGE, after: after == null ? null : String(after) }; }
  function readArgs(conversationId, offset) {
    return { conversationId: String(conversationId), offset: offset || 0, limit: SLICE };
  }

  function isText(v) { return typeof v === 'string'; }

  // The rows of an index page or a catalog that carry both keys; anything else is left out. A row's title is the
  // reader's (trimmed), or '' when it gives none.
  function rows(value) {
    var list = value && Array.isArray(value.conversations) ? value.conversations : [];
    return list.filter(function (c) { return c && isText(c.conversation_id) && isText(c.start_utc); })
      .map(function (c) { return { id: c.conversation_id, start: c.start_utc, title: isText(c.title) ? c.title.trim() : '' }; });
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

  // A stored time written by `format` (a Date to text); a stored text that is not a time is shown as it was stored.
  function whenText(stored, format) {
    if (!isText(stored) || !stored) return '';
    var d = new Date(stored);
    return isNaN(d.getTime()) ? stored : (format(d) || stored);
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
    PAGE: PAGE, SLICE: SLICE, MAX_OFFSET: MAX_OFFSET, SENTENCES: SENTENCES, TEXT: TEXT, LINES: LINES, WHEN: WHEN,
    NOT_SET_UP: NOT_SET_UP, listArgs: listArgs, readArgs: readArgs, pageView: pageView, catalogView: catalogView,
    whenText: whenText, sliceView: sliceView
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviRecordsArchive = api;

  var panel = document.getElementById('panel-norvi');
  if (!panel) return;

  var kit = root.NorviPageKit;
  var el = kit.el;
  var data = kit.own;

  function written(d) {
    return root.NorviI18n ? root.NorviI18n.dateTime(d, WHEN) : d.toISOString();
  }
  // A time shown in the page's language, written again when the language changes.
  function timeNode(tag, cls, stored) {
    var n = data(tag, cls, whenText(stored, written));
    n.__stored = stored;
    return n;
  }
  // A conversation's title: the owner's own words (never translated, as they are, in their own direction), or our
  // line for none.
  function titleNode(tag, cls, title) {
    return kit.outsideOr(tag, cls, title || '', TEXT.untitled);
  }

  var box = el('section', 'board records-archive');
  box.id = 'records-archive';
  var heading = el('h3', 'board-title', TEXT.title);
  var catalogLine = el('p', 'records-catalog');
  catalogLine.hidden = true;
  catalogLine.appendChild(el('span', 'records-captured-label', TEXT.captured));
  catalogLine.appendChild(document.createTextNode(' '));
  var capturedValue = timeNode('span', 'records-captured', '');
  catalogLine.appendChild(capturedValue);
  var note = el('p', 'surface-note records-note');
  note.hidden = true;
  note.setAttribute('role', 'status');
  var list = el('ul', 'records-list');
  var more = el('button', 'records-more', TEXT.more);
  more.type = 'button';
  more.hidden = true;

  // The reader: one, moved below the row that opened it.
  var reader = el('section', 'records-reader');
  reader.id = 'records-reader';
  reader.hidden = true;
  reader.tabIndex = -1;
  reader.setAttribute('aria-labelledby', 'records-reader-title');
  var readerHead = el('div', 'records-reader-head');
  var readerText = el('pre', 'records-file-text');
  var readerNote = el('p', 'surface-note records-reader-note');
  readerNote.hidden = true;
  readerNote.setAttribute('role', 'status');
  var close = kit.button(TEXT.close, 'records-close', function () { fold(true); });
  [readerHead, readerText, readerNote, close].forEach(function (n) { reader.appendChild(n); });
  // The text scrolls within its box: while more follows below what it shows, a line under it says so.
  kit.moreBelow(readerText);
  [heading, catalogLine, note, list, more].forEach(function (n) { box.appendChild(n); });
  panel.appendChild(box);

  var adapter = root.NorviAdapter;
  function say(target, line) {
    if (adapter && adapter.clearProblem) adapter.clearProblem(target);
    target.textContent = line;
    target.hidden = false;
  }
  // A refusal as the page shows every refusal: its sentence, a code only in data-code. Answers the panel's state.
  function sayRefusal(target, err) {
    target.hidden = false;
    if (adapter.problemOf(err).text === NOT_SET_UP) {
      kit.markNote(target, TEXT.notSetUp);
      return 'not-set-up';
    }
    adapter.showProblem(target, err);
    return 'refused';
  }
  function refused(err) { box.setAttribute('data-records-state', sayRefusal(note, err)); }

  if (!adapter || !adapter.available()) { say(note, 'Native bridge unavailable.'); return; }

  var after = null;
  var reading = 0;     // the reading in progress; a newer one ends it
  var openRow = null;  // the row button whose conversation the reader shows

  function addRows(r) {
    r.forEach(function (c) {
      var li = el('li', 'records-row');
      var b = el('button', 'records-open');
      b.type = 'button';
      b.setAttribute('data-conversation-id', c.id);
      b.setAttribute('aria-expanded', 'false');
      b.appendChild(titleNode('span', 'records-title', c.title));
      b.appendChild(timeNode('span', 'records-start', c.start));
      b.addEventListener('click', function () {
        if (openRow === b) fold(true); else open(li, b, c);
      });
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
      if (!list.children.length) say(note, TEXT.empty);
      box.setAttribute('data-records-state', 'listed');
    }, function (err) { more.disabled = false; refused(err); });
  }

  // Folds the reader away; `focusRow` gives the keyboard focus back to the row that opened it.
  function fold(focusRow) {
    var row = openRow;
    reading++;
    openRow = null;
    reader.hidden = true;
    if (row) {
      row.setAttribute('aria-expanded', 'false');
      if (focusRow) row.focus();
    }
    box.setAttribute('data-records-state', 'listed');
  }

  // The opened conversation in view: as much of the reader as fits, its start first.
  function bringReaderIntoView() {
    if (typeof reader.scrollIntoView === 'function') reader.scrollIntoView({ block: 'nearest' });
  }

  function open(li, b, c) {
    var mine = ++reading;
    if (openRow) openRow.setAttribute('aria-expanded', 'false');
    openRow = b;
    b.setAttribute('aria-expanded', 'true');
    b.setAttribute('aria-controls', reader.id);
    readerHead.textContent = '';
    var title = titleNode('h4', 'records-reader-title', c.title);
    title.id = 'records-reader-title';
    readerHead.appendChild(title);
    readerHead.appendChild(timeNode('p', 'records-reader-start', c.start));
    readerText.textContent = '';
    readerNote.hidden = true;
    if (adapter.clearProblem) adapter.clearProblem(readerNote);
    li.appendChild(reader);
    reader.hidden = false;
    box.setAttribute('data-records-state', 'reading');
    // The keyboard follows the eyes: the focus moves to the opened conversation, which is in view.
    reader.focus({ preventScroll: true });
    bringReaderIntoView();
    function step(offset, first) {
      if (offset > MAX_OFFSET) { say(readerNote, TEXT.tooLong); box.setAttribute('data-records-state', 'read'); return null; }
      return adapter.invoke('norvi_local_records_read', readArgs(c.id, offset)).then(function (value) {
        if (mine !== reading) return null;
        var slice = sliceView(value, offset);
        if (!slice) { box.setAttribute('data-records-state', sayRefusal(readerNote, 'Invalid RECORDS reader result.')); return null; }
        readerText.appendChild(document.createTextNode(kit.shownText(slice.text, true)));
        if (first) bringReaderIntoView();
        if (slice.eof) { box.setAttribute('data-records-state', 'read'); return null; }
        return step(slice.next, false);
      }, function (err) { if (mine === reading) box.setAttribute('data-records-state', sayRefusal(readerNote, err)); });
    }
    return step(0, true);
  }

  more.addEventListener('click', function () { loadPage(); });

  // Times are written in the page's language: a change of language writes them again.
  root.addEventListener('norvi-language', function () {
    var times = box.querySelectorAll('.records-captured, .records-start, .records-reader-start');
    for (var i = 0; i < times.length; i++) {
      if (typeof times[i].__stored === 'string') times[i].textContent = whenText(times[i].__stored, written);
    }
  });

  adapter.invoke('norvi_local_records_catalog', {}).then(function (value) {
    var c = catalogView(value);
    capturedValue.__stored = c.captured;
    capturedValue.textContent = whenText(c.captured, written);
    catalogLine.hidden = !c.captured;
    return loadPage();
  }, refused);
})(typeof window !== 'undefined' ? window : this);
