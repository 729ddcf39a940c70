'use strict';
// The note of a move from the Free edition in a small window: a late move that left many of the owner's files
// behind tells them all, its lines scrolling within the note, with Close and the view under it in reach of the
// pointer and the keyboard and the page's header where it is; the names in a fixed order; while its lines go on below
// what it shows, a line under them says so; the move counts as told only once the note's end was in view, never by
// Close alone (a note closed before its end is told again at the next start), and never while the page is hidden.
// Every other box of the page that scrolls within the window says so too while more follows below what it shows.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle, DEFAULT_ANSWERS } = require('../lib/harness');
const { VIEWS } = require('../lib/languages');

const browser = browserSuite();
const SMALL = { width: 800, height: 600 };
const FREE = '/home/owner/.local/share/org.velko.norvi.free';
// Twenty files left behind, in the order the move met them.
const KEPT = Array.from({ length: 20 }, (_, i) => `notes-${String((i * 7) % 20).padStart(2, '0')}.txt`);
const late = (extra) => Object.assign({ outcome: 'MOVED', mail_items: 3, saved_conversations: 0, settings: 2, not_moved: KEPT,
  free_folder: FREE }, extra);
const withMove = (migration) => Object.assign({}, DEFAULT_ANSWERS.app_state.ok, { migration });

// The accounts the page said it showed.
const said = (page) => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'app_state' && c.args && c.args.moveSeen)
  .map((c) => c.args.moveSeen));
// Whether the note's end is in view now, as an observer of the page's own sees it: once this answers, the page's
// observer of the note (made before it) has had the same look.
const endInView = (page) => page.evaluate(() => new Promise((resolve) => {
  const end = document.querySelector('#migration-note .migration-note-end');
  const o = new IntersectionObserver((entries) => { o.disconnect(); resolve(entries[entries.length - 1].isIntersecting); });
  o.observe(end);
}));
// The line under the note's lines: whether it is shown, and whether it is whole in the window with nothing over it.
const moreLine = (page) => page.evaluate(() => {
  const e = document.querySelector('#migration-note .more-below');
  if (!e || e.hidden || !e.getClientRects().length) return { shown: false };
  const r = e.getBoundingClientRect();
  const x = r.left + Math.min(20, r.width / 2);
  const whole = r.top >= 0 && r.bottom <= innerHeight && [r.top + 1, r.bottom - 1].every((y) => e.contains(document.elementFromPoint(x, y)));
  return { shown: true, whole, text: e.textContent };
});
// Where things are: the page scrolled or not, the header's top, the note's bottom, Close whole in the window and
// the element under its middle, and how much of the view under the note is in the window.
const layout = (page) => page.evaluate(() => {
  const r = (s) => document.querySelector(s).getBoundingClientRect();
  const close = r('#migration-note .migration-note-close');
  const stage = r('#stage');
  const hit = document.elementFromPoint(close.left + close.width / 2, close.top + close.height / 2);
  const under = document.elementFromPoint(stage.left + stage.width / 2, (stage.top + Math.min(stage.bottom, innerHeight)) / 2);
  return { scrolled: document.scrollingElement.scrollTop, header: r('#norvi-header').top, note: r('#migration-note').bottom,
    closeWhole: close.top >= 0 && close.bottom <= innerHeight, closeHit: !!hit && hit.classList.contains('migration-note-close'),
    stageShown: Math.min(stage.bottom, innerHeight) - stage.top, stageHit: !!under && document.getElementById('stage').contains(under),
    height: innerHeight };
});

test('a late move\'s long note stays in reach at 800x600 and counts as seen only once its end was in view', async (t) => {
  const account = late();
  const { page, errors } = await browser.open(t, { viewport: SMALL, answers: { app_state: { ok: withMove(account) } } });
  await page.waitForSelector('#migration-note .migration-note-entries');
  await settle(page);
  // Every name, in a fixed order, and where they lie.
  assert.deepEqual(await page.$$eval('#migration-note .migration-note-entries code', (cs) => cs.map((c) => c.textContent)), [...KEPT].sort());
  assert.match(await page.$eval('#migration-note', (n) => n.innerText), new RegExp(`That folder is: ${FREE}`));
  // The page where it was, the note inside the window, Close and the view under it under the pointer.
  const at = await layout(page);
  assert.equal(at.scrolled, 0);
  assert.equal(at.header, 0);
  assert.ok(at.note <= at.height, JSON.stringify(at));
  assert.ok(at.closeWhole && at.closeHit, JSON.stringify(at));
  assert.ok(at.stageHit && at.stageShown >= at.height / 3, JSON.stringify(at));
  // Only part of the names in view: not told yet, and the note says that more follows below.
  assert.equal(await endInView(page), false);
  assert.deepEqual(await said(page), []);
  assert.deepEqual(await moreLine(page), { shown: true, whole: true, text: 'More below. Scroll to read it all.' });
  // Tab from the lines reaches Close without moving the page.
  await page.focus('#migration-note .migration-note-lines');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'migration-note-close');
  assert.deepEqual([(await layout(page)).scrolled, (await layout(page)).header], [0, 0]);
  // The wheel over the note scrolls its lines to their end: told, once, as the account came.
  const lines = await page.$eval('#migration-note .migration-note-lines', (l) => { const r = l.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; });
  await page.mouse.move(lines[0], lines[1]);
  for (let i = 0; i < 40 && !(await endInView(page)); i++) await page.mouse.wheel(0, 120);
  assert.equal(await endInView(page), true);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'app_state' && c.args && c.args.moveSeen));
  await settle(page);
  assert.deepEqual(await said(page), [account]);
  assert.equal((await layout(page)).scrolled, 0);
  // At the end, nothing more below.
  await page.waitForFunction(() => document.querySelector('#migration-note .more-below').hidden);
  assert.deepEqual(errors, []);
});

test('Close alone does not tell a note as seen: closed before its end was in view, it is told again at the next start', async (t) => {
  const account = late({ settings: 1 });
  const { page, errors } = await browser.open(t, { viewport: SMALL, answers: { app_state: { ok: withMove(account) } } });
  await page.waitForSelector('#migration-note .migration-note-close');
  await settle(page);
  assert.equal(await endInView(page), false);
  await page.click('#migration-note .migration-note-close');
  await settle(page);
  assert.equal(await page.$('#migration-note'), null);
  assert.deepEqual(await said(page), [], 'closed unread: not told');
  // The next start: the note again, its names from the first; read to its end, it is told.
  await page.reload();
  await page.waitForSelector('#migration-note .migration-note-entries');
  await settle(page);
  assert.deepEqual(await said(page), []);
  assert.equal((await moreLine(page)).shown, true);
  await page.$eval('#migration-note .migration-note-lines', (l) => { l.scrollTop = l.scrollHeight; });
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'app_state' && c.args && c.args.moveSeen));
  assert.deepEqual(await said(page), [account]);
  // Closed once read, it stays told.
  await page.click('#migration-note .migration-note-close');
  await settle(page);
  assert.deepEqual(await said(page), [account]);
  assert.deepEqual(errors, []);
});

test('a note is never counted as seen while the page is hidden', async (t) => {
  const { page } = await browser.open(t, { viewport: SMALL });
  await settle(page);
  // The page hidden (the window minimised, another desktop), as the page reads it.
  await page.evaluate(() => {
    window.__hidden = true;
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__hidden });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (window.__hidden ? 'hidden' : 'visible') });
  });
  const account = { outcome: 'MOVED', mail_items: 2, saved_conversations: 0, settings: 0 };
  await page.evaluate((s) => window.dispatchEvent(new CustomEvent('norvi-app-state', { detail: s })), withMove(account));
  await page.waitForSelector('#migration-note');
  // The whole note in view, on a hidden page: not told.
  assert.equal(await endInView(page), true);
  await settle(page);
  assert.deepEqual(await said(page), []);
  // Shown again: told.
  await page.evaluate(() => { window.__hidden = false; document.dispatchEvent(new Event('visibilitychange')); });
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'app_state' && c.args && c.args.moveSeen));
  assert.deepEqual(await said(page), [account]);
});

// In every view of the page, in a small window: each box that scrolls and ends inside the window (not at its edge,
// where the window's own edge tells that the view goes on) has the line under it, shown exactly while more follows
// below what the box shows.
const BOXES = () => {
  const out = [];
  for (const e of document.querySelectorAll('body *')) {
    // A field the owner types in is not a list: its own text, its caret and its scroll bar while typing.
    if (e.matches('textarea, select, input') || !/^(auto|scroll)$/.test(getComputedStyle(e).overflowY) || !e.getClientRects().length) continue;
    const r = e.getBoundingClientRect();
    if (r.height < 1 || r.bottom >= innerHeight - 1) continue;
    const more = e.scrollHeight - e.clientHeight - e.scrollTop > 1;
    const line = e.nextElementSibling && e.nextElementSibling.classList.contains('more-below') ? e.nextElementSibling : null;
    // A strip that scrolls across (the weather's hours) is held to it only where it goes on below.
    if (!line && !more && /^(auto|scroll)$/.test(getComputedStyle(e).overflowX)) continue;
    const shown = !!line && !line.hidden && line.getClientRects().length > 0;
    if (!line || shown !== more) out.push(`${e.id || e.className}: ${more ? 'more below' : 'all shown'}, ${line ? (shown ? 'the line shown' : 'the line hidden') : 'no line'}`);
  }
  return out;
};
test('every box that scrolls within the window says so while more follows below what it shows', async (t) => {
  const wrong = {};
  for (const [name, view] of Object.entries(VIEWS)) {
    const { page, context } = await browser.harness().open({ viewport: SMALL, answers: view.answers, bridge: view.bridge, query: view.query });
    try {
      await settle(page);
      for (const step of view.steps) await step(page);
      await settle(page);
      const found = await page.evaluate(BOXES);
      if (found.length) wrong[name] = found;
    } finally {
      await context.close();
    }
  }
  assert.deepEqual(wrong, {});
});
