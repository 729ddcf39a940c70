'use strict';
// Every field the owner types in, in every view of the page, is a field of one of the forms whose lines go once
// mended (lib/forms.js, checked by stale-lines.test.js), or is named as one no refusal is about, with why: a new
// form's field is found here until its line is tied to it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');
const { FORMS, NO_LINE, fieldViews, typedFields } = require('../lib/forms');

const browser = browserSuite();

// The views are read four at a time, each in a page of its own.
const AT_ONCE = 4;

test('every field the owner types in is about a form, or named as one no refusal is about', async (t) => {
  const about = new Set(Object.values(FORMS).flatMap((f) => f.fields));
  const found = new Map();
  const views = fieldViews();
  await Promise.all(Array.from({ length: AT_ONCE }, async (_, lane) => {
    for (let i = lane; i < views.length; i += AT_ONCE) {
      const [name, view] = views[i];
      const { page, context } = await browser.harness().open({ answers: view.answers, bridge: view.bridge, query: view.query });
      try {
        await settle(page);
        for (const step of view.steps) await step(page);
        for (const key of await typedFields(page)) if (!found.has(key)) found.set(key, name);
      } finally {
        await context.close();
      }
    }
  }));
  const unnamed = [...found].filter(([key]) => !about.has(key) && !Object.prototype.hasOwnProperty.call(NO_LINE, key))
    .map(([key, view]) => `${key} (${view})`);
  assert.deepEqual(unnamed, [], 'fields no form is about');
  assert.deepEqual(Object.keys(NO_LINE).filter((key) => !found.has(key)), [], 'fields named that no view shows');
});
