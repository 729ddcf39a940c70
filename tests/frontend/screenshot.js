'use strict';
// Takes screenshots of the page at the window's largest and smallest sizes: node screenshot.js [OUT_DIR [query]]
// (OUT_DIR by default norvi-shots in the temporary folder)
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { launch } = require('./lib/harness');

async function main() {
  const out = process.argv[2] || path.join(os.tmpdir(), 'norvi-shots');
  const extra = process.argv[3] || '';
  fs.mkdirSync(out, { recursive: true });
  const h = await launch();
  try {
    for (const [w, hgt] of [[1280, 820], [960, 640]]) {
      const { page, errors } = await h.open({ viewport: { width: w, height: hgt }, query: extra });
      await page.waitForTimeout(400);
      const file = path.join(out, `page-${w}x${hgt}.png`);
      await page.screenshot({ path: file });
      console.log(file, errors.length ? 'errors: ' + errors.join(' | ') : '');
    }
    if (h.server.misses.length) console.log('missing:', h.server.misses.join(' '));
  } finally {
    await h.close();
  }
}
main().catch((e) => { console.error(e); process.exit(1); });
