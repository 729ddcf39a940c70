'use strict';
// The note of a move from the Free edition in a small window: a late move that left many of the owner's files
// behind tells them all, its lines scrolling within the note, with Close and the view under it in reach of the
// pointer and the keyboard and the page's header where it is; the names in a fixed order; the move counts as told
// only once the note's end was in view (or Close was pressed), and never while the page is hidden.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle, DEFAULT_ANSWERS } = require('../lib/harness');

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
  // Only part of the names in view: not told yet.
  assert.equal(await endInView(page), false);
  assert.deepEqual(await said(page), []);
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
  assert.deepEqual(errors, []);
});

test('Close tells the note as seen, its end in view or not', async (t) => {
  const account = late({ settings: 1 });
  const { page } = await browser.open(t, { viewport: SMALL, answers: { app_state: { ok: withMove(account) } } });
  await page.waitForSelector('#migration-note .migration-note-close');
  assert.equal(await endInView(page), false);
  await page.click('#migration-note .migration-note-close');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'app_state' && c.args && c.args.moveSeen));
  assert.deepEqual(await said(page), [account]);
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
