'use strict';
// A refusal is shown where the owner looks: for each form of the page (lib/forms.js, which form-fields.test.js
// holds to every field the owner types in), in a small window, the owner brings the field a refusal is about to the
// top of its view, as after scrolling down to it, and makes the attempt; the refusal's line is then whole in the
// window, nothing over it, whatever part of the view it stands in.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');
const { FORMS, fieldKey } = require('../lib/forms');

const browser = browserSuite();
const SMALL = { width: 800, height: 600 };

// The first field shown whose key is one of `keys` (lib/forms.js fieldKey), brought to the top of every box that
// scrolls it, just under the page's header; answers whether one was found.
const toTop = (page, keys) => page.evaluate(`(() => {
  const key = ${fieldKey};
  const keys = ${JSON.stringify(keys)};
  const field = [...document.querySelectorAll('input, textarea, select')].find((e) => e.getClientRects().length && keys.includes(key(e)));
  if (!field) return false;
  const header = document.getElementById('norvi-header');
  field.style.scrollMarginTop = (header ? Math.max(0, header.getBoundingClientRect().bottom) : 0) + 'px';
  field.scrollIntoView({ block: 'start' });
  field.style.scrollMarginTop = '';
  return true;
})()`);
// In the page: whether the element is whole in the window with nothing over its top or its bottom.
function wholeInView(sel) {
  const e = document.querySelector(sel);
  if (!e || !e.getClientRects().length) return 'not shown';
  const r = e.getBoundingClientRect();
  if (r.top < 0 || r.bottom > innerHeight) return `drawn from ${Math.round(r.top)} to ${Math.round(r.bottom)} in a window ${innerHeight} high`;
  const x = r.left + Math.min(20, r.width / 2);
  for (const y of [r.top + 1, r.bottom - 1]) {
    const h = document.elementFromPoint(x, y);
    if (!h || !e.contains(h)) return `under ${h ? h.tagName.toLowerCase() + '.' + h.className : 'nothing'} at ${Math.round(y)}`;
  }
  return 'whole';
}

for (const [name, form] of Object.entries(FORMS)) {
  test(`a refusal is shown where the owner looks: ${name}`, async (t) => {
    const { page, errors } = await browser.open(t, { viewport: SMALL, answers: form.answers });
    await settle(page);
    const steps = form.steps.slice(0, -1);
    for (const step of steps) await step(page);
    assert.equal(await toTop(page, form.fields), true, 'the field is shown');
    await settle(page);
    await form.steps[form.steps.length - 1](page);
    await page.waitForFunction((s) => { const e = document.querySelector(s); return !!e && !!e.textContent.trim(); }, form.line);
    await settle(page);
    assert.equal(await page.evaluate(wholeInView, form.line), 'whole', form.line);
    assert.deepEqual(errors, []);
  });
}
