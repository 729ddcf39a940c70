'use strict';
// The page's layout in headless Chromium against the page served on 127.0.0.1 with a stub page API: the left pane,
// zoom, pane widths and regions.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');

const browser = browserSuite();
const open = (t, opts) => browser.open(t, opts);

test('Ctrl+B folds the left pane, not from the composer, not with Shift; the fold is stored', async (t) => {
  const { page } = await open(t, {});
  const collapsed = () => page.getAttribute('#norvi-left-pane', 'data-collapsed');
  assert.equal(await collapsed(), 'false');
  await page.focus('#input');
  await page.keyboard.press('Control+b');
  assert.equal(await collapsed(), 'false', 'inside the composer');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Control+Shift+B');
  assert.equal(await collapsed(), 'false', 'with Shift');
  await page.keyboard.press('Control+b');
  assert.equal(await collapsed(), 'true');
  assert.equal((await page.locator('#norvi-left-pane').boundingBox()).width, 56);
  assert.equal(await page.getAttribute('#norvi-left-pane-toggle', 'aria-label'), 'Expand the left pane (Ctrl B)');
  assert.equal(await page.getAttribute('#norvi-shell-nav [data-destination="work"]', 'title'), 'Work');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('norvi.leftpane.v1'))), { collapsed: true, sections: {} });
  await page.click('#norvi-left-pane-toggle');
  assert.equal(await collapsed(), 'false');
});

test('stored left-pane values: collapsed as the text "true" leaves the pane open; sections are kept', async (t) => {
  const { page } = await open(t, { storage: { 'norvi.leftpane.v1': '{"collapsed":"true","sections":{"clocks":false}}' } });
  assert.equal(await page.getAttribute('#norvi-left-pane', 'data-collapsed'), 'false');
  assert.equal(await page.isVisible('#norvi-profile-clocks'), true, 'the whole value counts as the default');
  const s2 = await open(t, { storage: { 'norvi.leftpane.v1': '{"collapsed":true,"sections":{"clocks":false}}' } });
  assert.equal(await s2.page.getAttribute('#norvi-left-pane', 'data-collapsed'), 'true');
  assert.equal(await s2.page.getAttribute('[data-section="clocks"] .lp-section-head', 'aria-expanded'), 'false');
  assert.equal(await s2.page.getAttribute('[data-section="language"] .lp-section-head', 'aria-expanded'), 'true');
});

test('keyboard zoom: five Ctrl + reach 1.5, a sixth stays; Ctrl Shift = zooms in; Ctrl Shift 0 does nothing', async (t) => {
  const { page } = await open(t, {});
  const zoom = () => page.evaluate(() => document.documentElement.style.zoom);
  assert.equal(await zoom(), '1');
  for (let i = 0; i < 5; i++) await page.keyboard.press('Control+Equal');
  assert.equal(await zoom(), '1.5');
  assert.equal(await page.textContent('#zoom-status'), 'Zoom 150%');
  await page.keyboard.press('Control+Equal');
  assert.equal(await zoom(), '1.5');
  await page.keyboard.press('Control+0');
  assert.equal(await zoom(), '1');
  await page.keyboard.press('Control+Shift+Equal');
  assert.equal(await zoom(), '1.1');
  await page.keyboard.press('Control+Shift+Digit0');
  assert.equal(await zoom(), '1.1');
  await page.keyboard.press('Control+Minus');
  assert.equal(await zoom(), '1');
  // the width regime is measured in logical pixels: 1280 / 1.2 is below 1,100
  await page.keyboard.press('Control+Equal');
  await page.keyboard.press('Control+Equal');
  await page.waitForFunction(() => document.body.getAttribute('data-norvi-width-regime') === 'compact');
  await page.keyboard.press('Control+3');
  assert.equal(await page.getAttribute('#context-work', 'aria-selected'), 'true');
});

test('pane widths: a stored navigation width of 1000 applies as 420; handles step and store', async (t) => {
  const { page } = await open(t, { storage: { 'norvi.panes.v1': '{"nav":1000}' } });
  assert.equal(await page.getAttribute('#stage', 'data-norvi-width-regime'), 'compact-desktop');
  assert.equal((await page.locator('#norvi-left-pane').boundingBox()).width, 420);
  const labels = await page.$$eval('.pane-handle', (hs) => hs.map((x) => [x.getAttribute('aria-label'), x.hidden]));
  assert.deepEqual(labels.sort(), [['Resize the activity panel', false], ['Resize the navigation', false], ['Resize the thread panel', false]]);
  await page.focus('.pane-handle-rail');
  await page.keyboard.press('Shift+ArrowLeft');
  assert.equal((await page.locator('#activity-rail').boundingBox()).width, 364);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('norvi.panes.v1'))), { nav: 1000, rail: 364 });
  await page.keyboard.press('Home');
  assert.equal((await page.locator('#activity-rail').boundingBox()).width, 300);
  const small = await open(t, { viewport: { width: 960, height: 640 } });
  assert.equal(await small.page.getAttribute('#stage', 'data-norvi-width-regime'), 'compact');
  assert.deepEqual(await small.page.$$eval('.pane-handle', (hs) => hs.map((x) => x.hidden)), [true, true, true]);
});

test('every region shows without overlap at the largest and smallest window', async (t) => {
  for (const viewport of [{ width: 1280, height: 820 }, { width: 960, height: 640 }]) {
    const { page } = await open(t, { viewport });
    const boxes = await page.evaluate(() => {
      const ids = ['norvi-header', 'norvi-left-pane', 'thread', 'composer', 'activity-rail', 'thread-panel'];
      return ids.map((id) => {
        const el = document.getElementById(id);
        const r = el.getBoundingClientRect();
        const shown = getComputedStyle(el).display !== 'none';
        return { id, shown, x: r.x, y: r.y, w: r.width, h: r.height };
      });
    });
    const shown = boxes.filter((b) => b.shown);
    for (const b of shown) {
      assert.ok(b.w > 40 && b.h > 40, `${b.id} has room at ${viewport.width}`);
      assert.ok(b.x >= 0 && b.y >= 0 && b.x + b.w <= viewport.width + 0.5 && b.y + b.h <= viewport.height + 0.5, `${b.id} inside the window at ${viewport.width}`);
    }
    for (let i = 0; i < shown.length; i++) {
      for (let j = i + 1; j < shown.length; j++) {
        const a = shown[i];
        const b = shown[j];
        const ox = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
        const oy = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
        assert.ok(ox <= 0.5 || oy <= 0.5, `${a.id} and ${b.id} overlap at ${viewport.width}`);
      }
    }
    const thread = shown.find((b) => b.id === 'thread');
    assert.ok(thread.w >= 400, `the conversation keeps room at ${viewport.width}: ${thread.w}`);
  }
});

test('dragging the navigation handle sets and stores its width within the limits', async (t) => {
  const { page } = await open(t, {});
  const handle = await page.locator('.pane-handle-nav').boundingBox();
  const x = handle.x + handle.width / 2;
  const y = handle.y + 200;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 60, y, { steps: 4 });
  assert.equal((await page.locator('#norvi-left-pane').boundingBox()).width, 300);
  await page.mouse.move(x + 600, y, { steps: 4 });
  await page.mouse.up();
  assert.equal((await page.locator('#norvi-left-pane').boundingBox()).width, 420);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('norvi.panes.v1'))), { nav: 420 });
  await page.dblclick('.pane-handle-nav');
  assert.equal((await page.locator('#norvi-left-pane').boundingBox()).width, 240);
});

test('the glass lens sits under the active context tab at any zoom', async (t) => {
  const { page } = await open(t, {});
  const gap = () => page.evaluate(() => {
    const lens = document.querySelector('.velko-glass-lens').getBoundingClientRect();
    const tab = document.querySelector('.context-tab[aria-selected="true"]').getBoundingClientRect();
    return Math.abs(lens.left - tab.left) + Math.abs(lens.width - tab.width);
  });
  // The lens glides: measured once its transitions have ended.
  const still = async () => {
    await settle(page);
    await page.evaluate(() => Promise.all(document.querySelector('.velko-glass-lens').getAnimations().map((a) => a.finished)));
  };
  await still();
  assert.ok(await gap() < 2);
  await page.keyboard.press('Control+Equal');
  await page.keyboard.press('Control+Equal');
  await page.click('#context-life');
  await still();
  assert.ok(await gap() < 2, 'after zooming and switching');
});
