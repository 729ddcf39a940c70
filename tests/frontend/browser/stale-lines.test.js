'use strict';
// A line about a field or a choice is true only while the fault is there: for each form, the refusal is shown
// with its fields marked invalid, a change that leaves the fault keeps both, and the change that mends it takes the
// line away and unmarks the fields at once, before any new attempt (the forms: lib/forms.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');
const { FORMS, markedFields } = require('../lib/forms');

const browser = browserSuite();

// How many calls the page made of one name, keyed as the answers are.
const callsNamed = (page, name) => page.evaluate((n) => window.__calls.filter((c) => {
  const request = c.args && c.args.request && typeof c.args.request === 'object' ? c.args.request : null;
  const word = request ? request.op || request.action : null;
  return c.cmd && (word ? c.cmd + ':' + word : c.cmd) === n;
}).length, name);

// The line as the owner meets it: shown (some text, drawn), and the controls marked invalid.
const lineOf = (page, sel) => page.evaluate((s) => {
  const e = document.querySelector(s);
  return { shown: !!e && !!e.textContent.trim() && e.getClientRects().length > 0,
    invalid: [...document.querySelectorAll('[aria-invalid="true"]')].map((f) => f.getAttribute('aria-describedby') === e.id) };
}, sel);

for (const [name, form] of Object.entries(FORMS)) {
  test(`a line about a field goes once the field is mended: ${name}`, async (t) => {
    const { page, errors } = await browser.open(t, { answers: form.answers });
    await settle(page);
    for (const step of form.steps) await step(page);
    await page.waitForFunction((s) => { const e = document.querySelector(s); return !!e && !!e.textContent.trim(); }, form.line);
    const fault = await lineOf(page, form.line);
    assert.equal(fault.shown, true, 'the refusal is shown');
    assert.ok(fault.invalid.length > 0 && fault.invalid.every(Boolean), 'its field is marked and named by it');
    assert.deepEqual([...new Set(await markedFields(page))].sort(), [...form.fields].sort(), 'the fields it is about');
    for (const change of form.still) {
      await change(page);
      assert.deepEqual(await lineOf(page, form.line), fault, 'a change that leaves the fault keeps the line');
    }
    // The attempts are counted by what they ask for: the page's timed reads may come at any moment meanwhile.
    const attempts = await callsNamed(page, form.attempt);
    assert.equal(attempts, form.answers[form.attempt] ? 1 : 0, 'one attempt refused, or none where the page refused it itself');
    await form.mend(page);
    assert.deepEqual(await lineOf(page, form.line), { shown: false, invalid: [] }, 'the mend takes the line away');
    assert.equal(await callsNamed(page, form.attempt), attempts, 'without a new attempt');
    assert.deepEqual(errors, []);
  });
}
