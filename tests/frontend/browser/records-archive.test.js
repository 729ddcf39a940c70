'use strict';
// The records archive panel in headless Chromium with a stub page API: the index paged by "after", a
// conversation read slice by slice until eof and shown as text only, and refusals as sentences.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');

const browser = browserSuite();
const open = (t, opts) => browser.open(t, opts);

const id = (n) => 'recc1-' + String(n).padStart(64, '0');
// Every third row has no title: the page names it with a line of its own.
const row = (n) => Object.assign({ conversation_id: id(n), start_utc: `2026-10-${String(1 + n % 28).padStart(2, '0')}T08:00:00Z` },
  n % 3 === 1 ? {} : { title: `Garden lights, evening ${n}` });
const CATALOG = { snapshot_id: 's', catalog_sha256: 'a'.repeat(64), captured_at_utc: '2026-10-14T09:30:00Z',
  conversations: [row(1), row(2), row(3)] };

test('the index pages by after and a conversation is read by next_offset until eof, as text', async (t) => {
  const { page, errors } = await open(t, { answers: {
    norvi_local_records_catalog: { ok: CATALOG },
    norvi_local_records_list: { ok: { conversations: Array.from({ length: 50 }, (_, i) => row(i)), has_more: true } }
  } });
  await page.waitForFunction(() => document.querySelectorAll('#records-archive .records-open').length === 50);
  // Times in the page's language, titles as the reader gives them, and no record id anywhere in sight.
  const written = (iso) => page.evaluate((t) => NorviI18n.dateTime(new Date(t), NorviRecordsArchive.WHEN), iso);
  assert.equal(await page.textContent('#records-archive .records-captured'), await written('2026-10-14T09:30:00Z'));
  const firstRows = await page.$$eval('#records-archive .records-open', (l) => l.slice(0, 2).map((b) => [
    b.querySelector('.records-title').textContent, b.querySelector('.records-start').textContent]));
  assert.deepEqual(firstRows, [['Garden lights, evening 0', await written(row(0).start_utc)],
    ['Conversation without a title', await written(row(1).start_utc)]]);
  assert.equal(await page.evaluate(() => document.getElementById('records-archive').innerText.includes('recc1-')), false);
  assert.equal(await page.isVisible('#records-archive .records-more'), true);

  // The second page, and a stub reader that answers slices of a text holding markup.
  await page.evaluate(() => {
    const core = window.__WEVRA__.core;
    const first = core.invoke;
    const text = '<b>not bold</b> caf\u00e9 \u{1F331} '.repeat(3);
    core.invoke = (cmd, args) => {
      if (cmd === 'norvi_local_records_list') {
        window.__calls.push({ cmd, args });
        return Promise.resolve({ conversations: [{ conversation_id: 'recc1-' + '9'.repeat(64), start_utc: 'x' }], has_more: false });
      }
      if (cmd !== 'norvi_local_records_read') return first(cmd, args);
      window.__calls.push({ cmd, args });
      const end = Math.min(args.offset + 10, text.length);
      return Promise.resolve({ conversation_id: args.conversationId, text: text.slice(args.offset, end), offset: args.offset,
        end_offset: end, next_offset: end, eof: end === text.length, source_pointer: {} });
    };
  });
  await page.click('#records-archive .records-more');
  await page.waitForFunction(() => document.querySelectorAll('#records-archive .records-open').length === 51);
  assert.equal(await page.isVisible('#records-archive .records-more'), false);
  const lists = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_local_records_list').map((c) => c.args));
  assert.deepEqual(lists, [{ limit: 50, after: null }, { limit: 50, after: 'recc1-' + '0'.repeat(62) + '49' }]);

  await page.click('#records-archive .records-open >> nth=2');
  // The reader opens right below its row, in view, with the keyboard focus.
  const placed = await page.evaluate(() => {
    const b = document.querySelectorAll('#records-archive .records-open')[2];
    const reader = document.getElementById('records-reader');
    return { below: reader.parentNode === b.parentNode && b.nextElementSibling === reader, focused: document.activeElement === reader,
      expanded: b.getAttribute('aria-expanded') };
  });
  assert.deepEqual(placed, { below: true, focused: true, expanded: 'true' });
  await page.waitForFunction(() => document.getElementById('records-archive').getAttribute('data-records-state') === 'read');
  const r = await page.evaluate(() => { const b = document.getElementById('records-reader').getBoundingClientRect(); return [b.top, b.bottom]; });
  assert.ok(r[0] >= 0 && r[1] <= await page.evaluate(() => innerHeight), `reader at ${r}`);
  const shown = await page.evaluate(() => {
    const pre = document.querySelector('#records-archive .records-file-text');
    return { text: pre.textContent, elements: pre.children.length };
  });
  assert.equal(shown.text, '<b>not bold</b> caf\u00e9 \u{1F331} '.repeat(3));
  assert.equal(shown.elements, 0, 'reader text never becomes markup');
  const reads = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_local_records_read').map((c) => c.args.offset));
  const length = '<b>not bold</b> caf\u00e9 \u{1F331} '.repeat(3).length;
  assert.deepEqual(reads, Array.from({ length: Math.ceil(length / 10) }, (_, i) => i * 10));
  assert.equal(await page.textContent('#records-archive .records-reader-title'), 'Garden lights, evening 2');
  // Close folds it and gives the focus back to its row.
  await page.click('#records-archive .records-close');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('records-reader').hidden,
    document.activeElement === document.querySelectorAll('#records-archive .records-open')[2]]), [true, true]);
  assert.deepEqual(errors, []);
});

test('refusals show their sentence in the page language, a code only in data-code', async (t) => {
  const { page } = await open(t, { locale: 'es-ES', answers: {
    norvi_local_records_catalog: { err: 'RECORDS archive integrity or availability check held.' } } });
  await page.waitForFunction(() => document.getElementById('records-archive').getAttribute('data-records-state') === 'refused');
  assert.equal(await page.getAttribute('#records-archive .records-note', 'data-problem'), 'error');
  assert.equal(await page.textContent('#records-archive .board-title'), 'Conversaciones guardadas');

  // No store at all is nothing wrong: a plain note, not a refusal.
  const none = await open(t, { locale: 'es-ES', answers: {
    norvi_local_records_catalog: { err: 'RECORDS archive is unavailable. Configure an existing finalized local store.' } } });
  await none.page.waitForFunction(() => document.getElementById('records-archive').getAttribute('data-records-state') === 'not-set-up');
  assert.equal(await none.page.textContent('#records-archive .records-note'), 'Todavía no hay conversaciones guardadas en esta computadora.');
  assert.equal(await none.page.getAttribute('#records-archive .records-note', 'data-problem'), 'note');

  const coded = await open(t, { answers: { norvi_local_records_catalog: { err: 'TWIN_TYPED_RESOURCE_BYTES_CHANGED' } } });
  await coded.page.waitForFunction(() => document.getElementById('records-archive').getAttribute('data-records-state') === 'refused');
  assert.equal(await coded.page.textContent('#records-archive .records-note'), 'The records reader\u2019s files did not pass their check.');
  assert.equal(await coded.page.getAttribute('#records-archive .records-note', 'data-code'), 'TWIN_TYPED_RESOURCE_BYTES_CHANGED');

  const empty = await open(t, { answers: { norvi_local_records_catalog: { ok: CATALOG },
    norvi_local_records_list: { ok: { conversations: [], has_more: false } } } });
  await empty.page.waitForFunction(() => document.getElementById('records-archive').getAttribute('data-records-state') === 'listed');
  assert.equal(await empty.page.textContent('#records-archive .records-note'), 'No local records yet.');
});
