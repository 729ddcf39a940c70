'use strict';
// The recovered mail view in headless Chromium with a stub page API: pages of twenty with More and the held view
// revision, an item whose subject is markup shown as text, an export's file name, and refusals shown with their
// own sentence (a changed store offers a refresh from the first page).
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');

const browser = browserSuite();
const REV = 'a'.repeat(64);
const XSS = '<img src=x onerror=alert(1)>';

function view(action, extra) {
  return Object.assign({ schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true, action, source: 'RECOVERED_LOCAL', passive: true,
    source_current_verified: false, delivery_available: false, retry_available: false, active_conversion_available: false,
    requires_fresh_review: true }, extra);
}
const id = (n) => String(n).padStart(64, '0');
const row = (n) => ({ recovery_id: id(n), variant: 'TARVE_REPLY', source_state: 'UNSENT', bytes: 100 + n });
const page = (offset, count, next) => view('list', { status: 'READY', view_revision: REV, total: 25, offset, limit: 20,
  next_offset: next, items: Array.from({ length: count }, (_, i) => row(offset + i)) });

test('pages, an item shown as text, an export and a changed store', async (t) => {
  const s = await browser.open(t, { answers: { 'norvi_recovered_mail:list': { ok: page(0, 20, 20) } } });
  const p = s.page;
  await p.click('#norvi-open-recovered-mail');
  await p.waitForFunction(() => document.querySelectorAll('#view-recovered-mail .recovered-open').length === 20);
  assert.equal(await p.isVisible('#view-recovered-mail .recovered-more'), true);

  await p.evaluate(({ rev, xss, second, item }) => {
    const core = window.__WEVRA__.core;
    core.invoke = (cmd, args) => {
      window.__calls.push({ cmd, args });
      const r = args.request;
      if (r.action === 'list') return Promise.resolve(second);
      if (r.action === 'read') return Promise.resolve(item);
      return Promise.resolve({ schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true, action: 'export', view_revision: rev,
        artifact: { filename: 'recovered-mail-' + '1'.repeat(32) + '.txt', bytes: 5, sha256: 'b'.repeat(64), location: 'NORVI_LOCAL_RECOVERY_EXPORTS' } });
    };
  }, { rev: REV, xss: XSS, second: page(20, 5, null), item: view('read', { view_revision: REV, item: {
    recovery_id: id(21), variant: 'TARVE_REPLY', source_state: 'UNSENT', subject: XSS, authored_text: 'hello',
    saved_preview_text: null, historical_from: 'ada@example.test', historical_to: ['kim@example.test'], historical_cc: [],
    historical_bcc: [], attachments: [], eml_available: false } }) });
  await p.click('#view-recovered-mail .recovered-more');
  await p.waitForFunction(() => document.querySelectorAll('#view-recovered-mail .recovered-open').length === 25);
  assert.equal(await p.isVisible('#view-recovered-mail .recovered-more'), false);
  const more = await p.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_recovered_mail').map((c) => c.args.request));
  assert.deepEqual(more[more.length - 1], { action: 'list', offset: 20, expected_view: REV, selector: null });

  await p.click('#view-recovered-mail .recovered-open >> nth=21');
  await p.waitForFunction(() => !document.querySelector('#view-recovered-mail .recovered-item').hidden);
  const shown = await p.evaluate(() => {
    const h = document.querySelector('#view-recovered-mail .recovered-subject');
    return { text: h.textContent, elements: h.children.length, images: document.querySelectorAll('#view-recovered-mail img').length };
  });
  assert.deepEqual(shown, { text: XSS, elements: 0, images: 0 });
  assert.equal(await p.isVisible('text=Export message file'), false);

  await p.click('#view-recovered-mail .recovered-export >> nth=0');
  await p.waitForFunction(() => !document.querySelector('#view-recovered-mail .recovered-exported').hidden);
  assert.equal(await p.textContent('#view-recovered-mail .recovered-file'), 'recovered-mail-' + '1'.repeat(32) + '.txt');
  const exported = await p.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_recovered_mail').pop().args.request);
  assert.deepEqual(exported, { action: 'export', recovery_id: id(21), expected_view: REV, part: 'TEXT' });

  // A changed store: its sentence exactly, and a refresh from the first page.
  await p.evaluate(() => {
    window.__WEVRA__.core.invoke = (cmd, args) => {
      window.__calls.push({ cmd, args });
      return Promise.resolve({ schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: false, code: 'RECOVERED_VIEW_CHANGED',
        message: 'Recovered mail changed. Refresh the list before continuing.' });
    };
  });
  await p.click('#view-recovered-mail .recovered-export >> nth=1');
  await p.waitForFunction(() => !document.querySelector('#view-recovered-mail .recovered-problem').hidden);
  assert.equal(await p.textContent('#view-recovered-mail .recovered-problem'), 'Recovered mail changed. Refresh the list before continuing.');
  assert.equal(await p.isVisible('#view-recovered-mail .recovered-refresh'), true);
  await p.click('#view-recovered-mail .recovered-refresh');
  const last = await p.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_recovered_mail').pop().args.request);
  assert.deepEqual(last, { action: 'list', offset: 0, expected_view: null, selector: null });
  assert.deepEqual(s.errors, []);
});
