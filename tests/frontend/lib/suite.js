'use strict';
// One headless Chromium for a browser test file: launched before the file's first test and closed after its last.
// `open(t, opts)` opens the page (see harness.open) in a browser context of its own that closes when test `t`
// ends; `harness()` answers the launched harness itself (its server, say). `concurrency()` is how many of a file's
// pages run at once where its cases share nothing: half the cores the run may use, at least two.
const os = require('node:os');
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

function concurrency() {
  return Math.max(2, Math.floor(os.availableParallelism() / 2));
}

module.exports = { browserSuite, concurrency };
