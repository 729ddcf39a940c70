'use strict';
// Every line that answers the owner (role alert or status) keeps its words where a screen reader gets them in the
// window: WebKit's accessibility layer reads nothing of a span or div laid out as a block inside such a line (a flex
// or grid item, or display: block), so the line would be read as empty (the window test screen_reader_window reads
// the real window through AT-SPI). Checked in every view of the page and at the refusal of every form.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');
const { VIEWS } = require('../lib/languages');
const { FORMS } = require('../lib/forms');

const browser = browserSuite();

// In the page: the words of every line shown that sit in a span or div laid out as a block inside the line.
function unread() {
  const out = [];
  for (const line of document.querySelectorAll('[role="alert"], [role="status"]')) {
    if (!line.getClientRects().length) continue;
    const texts = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    for (let n = texts.nextNode(); n; n = texts.nextNode()) {
      const holder = n.parentElement;
      if (!n.data.trim() || holder === line || !holder.getClientRects().length) continue;
      if (/^(SPAN|DIV)$/.test(holder.tagName) && !/^inline/.test(getComputedStyle(holder).display)) {
        out.push(`${line.className || line.id}: "${n.data.trim()}" in a ${holder.tagName.toLowerCase()} shown as ${getComputedStyle(holder).display}`);
      }
    }
  }
  return out;
}

// Three views at a time, each in a page of its own.
const cases = [...Object.entries(VIEWS), ...Object.entries(FORMS).map(([name, f]) => ['the refusal of ' + name, f])];
describe('every line is read with its words', { concurrency: 3 }, () => {
  for (const [name, view] of cases) {
    it(name, async (t) => {
      const { page, errors } = await browser.open(t, { answers: view.answers, bridge: view.bridge, query: view.query });
      await settle(page);
      for (const step of view.steps) await step(page);
      assert.deepEqual(await page.evaluate(unread), []);
      assert.deepEqual(errors, []);
    });
  }
});
