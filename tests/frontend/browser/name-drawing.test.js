'use strict';
// A name never draws as another, judged by drawing: every character, shown as a name of its own (and a mark after a
// letter), draws something in the fonts the page shows names in, so no character that draws nothing is left as it
// is. The characters come from the character data (lib/names.js): every assigned one, but the ideographs and the
// Hangul syllables, which their own fonts draw, and those a name's notation writes out by their category.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle, DEFAULT_ANSWERS } = require('../lib/harness');
const { characterClasses } = require('../lib/names');

const browser = browserSuite();

// The character data's classes this test draws (written out by category: the controls, format, private and
// unassigned characters; drawn by a font of their own: the ideographs and the Hangul syllables).
function drawnHere() {
  const list = [];
  for (const [k, cps] of characterClasses()) {
    if (/^C/.test(k)) continue;
    for (const c of cps) {
      const s = String.fromCodePoint(c);
      if (/\p{Ideographic}/u.test(s) || (/\p{Script=Hangul}/u.test(s) && s.normalize('NFD') !== s)) continue;
      list.push(c);
    }
  }
  return list;
}

// A name in each of the two ways the page shows one: in the life profile (the page's own font) and in the move's
// note (a monospaced one).
const answers = (() => {
  const profile = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_local_profile));
  Object.assign(profile.ok.data, { permission: 'ALLOW', sources: [{ id: 'a'.repeat(64), path: '/home/ada/x', label: 'x', kind: 'file', enabled: true }] });
  return { norvi_local_profile: profile, app_state: { ok: Object.assign({}, DEFAULT_ANSWERS.app_state.ok, { migration: { outcome: 'STOPPED',
    reason: 'SOURCE_ENTRY_LINK', entry: 'x', entry_folder: 'data', owner_can_fix: true, recovery_required: false } }) } };
})();

test('every character shown as a name draws something, in each font the page shows names in', async (t) => {
  const { page, errors } = await browser.open(t, { answers });
  await settle(page);
  await page.click('#context-life');
  await settle(page);
  const codePoints = drawnHere();
  assert.ok(codePoints.length > 1000, 'the character data gives the characters');
  for (const sel of ['.life-profile-source-label', '#migration-note .migration-note-entry']) {
    await page.waitForSelector(sel, { state: 'attached' });
    // The names that draw nothing but what the name without the character draws: [code point, shape, shown].
    const blank = await page.evaluate(([sel, cps]) => {
      const kit = window.NorviPageKit;
      const font = getComputedStyle(document.querySelector(sel)).font;
      const W = 160, H = 48, COLS = 32, ROWS = 32;
      const canvas = document.createElement('canvas');
      canvas.width = W * COLS;
      canvas.height = H * ROWS;
      const g = canvas.getContext('2d', { willReadFrequently: true });
      // Each name, and what the name without the character draws: nothing, or the letter a mark is drawn on.
      const jobs = [];
      for (const c of cps) {
        const s = String.fromCodePoint(c);
        jobs.push([c, 'alone', kit.shownName(s, true), null]);
        if (/\p{M}/u.test(s)) jobs.push([c, 'after a letter', kit.shownName('x' + s, true), kit.shownName('x', true)]);
      }
      const at = (i) => [(i % COLS) * W, Math.floor(i / COLS) * H];
      const draw = (text, i) => {
        const [x, y] = at(i);
        g.save();
        g.beginPath();
        g.rect(x, y, W, H);
        g.clip();
        g.fillText(text, x + W / 3, y + H / 2);
        g.restore();
      };
      // Whether cell i draws what cell j draws (j: null, nothing).
      const same = (d, i, j) => {
        const [xi, yi] = at(i);
        const [xj, yj] = j === null ? [0, 0] : at(j);
        for (let r = 0; r < H; r++) {
          for (let q = 0; q < W; q++) {
            if (d[(yi + r) * canvas.width + xi + q] !== (j === null ? 0 : d[(yj + r) * canvas.width + xj + q])) return false;
          }
        }
        return true;
      };
      const found = [];
      const per = COLS * ROWS - 1;
      for (let from = 0; from < jobs.length; from += per) {
        const part = jobs.slice(from, from + per);
        g.clearRect(0, 0, canvas.width, canvas.height);
        g.font = font;
        g.fillStyle = '#000';
        g.textBaseline = 'middle';
        // The last cell holds the letter alone.
        draw(kit.shownName('x', true), per);
        part.forEach(([, , shown], k) => draw(shown, k));
        const d = new Uint32Array(g.getImageData(0, 0, canvas.width, canvas.height).data.buffer);
        part.forEach(([c, shape, shown, without], k) => {
          if (same(d, k, without === null ? null : per)) found.push(['U+' + c.toString(16).toUpperCase(), shape, shown]);
        });
      }
      return found;
    }, [sel, codePoints]);
    assert.deepEqual(blank, [], sel);
  }
  assert.deepEqual(errors, []);
});
