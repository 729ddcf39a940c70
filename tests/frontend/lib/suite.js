'use strict';
// One headless Chromium for a browser test file: launched before the file's first test and closed after its last.
// `open(t, opts)` opens the page (see harness.open) for test `t` and ends that open when `t` ends; `harness()`
// answers the launched harness itself (its server, say).
const test = require('node:test');
const { launch } = require('./harness');

function browserSuite() {
  let h = null;
  test.before(async () => { h = await launch(); });
  test.after(async () => { if (h) await h.close(); });
  return {
    harness: () => h,
    async open(t, opts) {
      const s = await h.open(opts);
      t.after(() => s.context.close());
      return s;
    }
  };
}

module.exports = { browserSuite };
