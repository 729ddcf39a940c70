'use strict';
// The records archive's view of the reader's answers: paging, slices that must make progress, refusals as
// sentences, and a wording for each of its lines in every language.
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');

const archive = load('records-archive.js');
const i18n = load('norvi-i18n.js');
const ID = 'recc1-' + 'a'.repeat(64);

test('requests: a page of 50 after the last id shown; slices of 64 KiB from an offset', () => {
  assert.deepEqual(archive.listArgs(null), { limit: 50, after: null });
  assert.deepEqual(archive.listArgs(ID), { limit: 50, after: ID });
  assert.deepEqual(archive.readArgs(ID, 0), { conversationId: ID, offset: 0, limit: 65536 });
  assert.deepEqual(archive.readArgs(ID, 70), { conversationId: ID, offset: 70, limit: 65536 });
});

test('pages keep rows with both keys and follow has_more, else a full page', () => {
  const row = { conversation_id: ID, start_utc: '2026-10-01T00:00:00Z' };
  assert.deepEqual(archive.pageView({ conversations: [row, { conversation_id: 3 }, null], has_more: true }),
    { rows: [{ id: ID, start: row.start_utc, title: '' }], more: true, after: ID });
  // The reader's title, trimmed; anything but text is no title.
  const titled = (title) => archive.pageView({ conversations: [Object.assign({ title }, row)] }).rows[0].title;
  assert.deepEqual([titled('  Garden lights \n'), titled(7), titled(null)], ['Garden lights', '', '']);
  assert.equal(archive.pageView({ conversations: [row], has_more: false }).more, false);
  assert.equal(archive.pageView({ conversations: Array(50).fill(row) }, 50).more, true);
  assert.equal(archive.pageView({ conversations: [row] }, 50).more, false);
  assert.deepEqual(archive.pageView('text'), { rows: [], more: false, after: null });
  assert.deepEqual(archive.catalogView({ captured_at_utc: '2026-10-14T09:30:00Z', conversations: [row] }),
    { captured: '2026-10-14T09:30:00Z', count: 1 });
});

test('a stored time is written by the page\'s format; a text that is no time stays as it was stored', () => {
  const iso = (d) => d.toISOString();
  const cases = [
    ['2026-10-14T09:30:00Z', '2026-10-14T09:30:00.000Z'],
    ['2026-10-14', '2026-10-14T00:00:00.000Z'],
    ['last Tuesday', 'last Tuesday'],
    ['', ''],
    [null, '']
  ];
  for (const [stored, shown] of cases) assert.equal(archive.whenText(stored, iso), shown, String(stored));
  // A format that cannot write the date leaves the stored text.
  assert.equal(archive.whenText('2026-10-14T09:30:00Z', () => ''), '2026-10-14T09:30:00Z');
  // In the page's language through Intl: Arabic words in Arabic, the day before the month in Spanish.
  const shown = (code) => i18n.dateTimeIn(code, new Date('2026-10-14T09:30:00Z'), Object.assign({ timeZone: 'UTC' }, archive.WHEN));
  assert.match(shown('ar'), /[\u0600-\u06ff]/);
  assert.match(shown('es'), /14 oct/);
  assert.doesNotMatch(shown('en'), /2026-10-14/);
});

test('a slice is followed only when it moves forward', () => {
  assert.deepEqual(archive.sliceView({ text: 'ab', next_offset: 2, eof: false }, 0), { text: 'ab', next: 2, eof: false });
  assert.deepEqual(archive.sliceView({ text: '', next_offset: 9, eof: true }, 9), { text: '', next: null, eof: true });
  for (const bad of [{ text: 'a', next_offset: 0, eof: false }, { text: 'a', next_offset: 1.5, eof: false },
    { text: 'a', next_offset: '4', eof: false }, { text: 1, next_offset: 4, eof: false }, { text: 'a', next_offset: 4 }, null]) {
    assert.equal(archive.sliceView(bad, 0), null, JSON.stringify(bad));
  }
});

test('refusals: sentences as they are, a code of the records checks only behind a sentence', () => {
  const preview = load('preview.js');
  const unavailable = 'RECORDS archive is unavailable. Configure an existing finalized local store.';
  assert.deepEqual(preview.problemOf(unavailable), { text: unavailable, code: null, unbuilt: false });
  const files = 'The records reader\u2019s files did not pass their check.';
  assert.deepEqual(preview.problemOf('TWIN_TYPED_RESOURCE_EXTRA_ENTRY'),
    { text: files, code: 'TWIN_TYPED_RESOURCE_EXTRA_ENTRY', unbuilt: false });
  assert.equal(preview.problemOf('RECORDS_RESOURCE_PATH_INVALID').text, files);
  assert.notEqual(preview.problemOf('TWIN_HOME_REQUIRED').text, files);
});

test('every line of the archive has a wording in every other language', () => {
  const packs = {};
  for (const c of ['en', 'es', 'ar', 'hi', 'zh']) packs[c] = i18n.makePack(load(`locales/norvi-locale-${c}.js`));
  for (const line of archive.LINES.concat(['The records reader\u2019s files did not pass their check.'])) {
    for (const c of ['zh', 'hi', 'es', 'ar']) {
      const shown = i18n.lookup(packs, c, line);
      assert.ok(shown !== null && shown !== line, `${c}: "${line}" -> ${shown}`);
    }
  }
});
