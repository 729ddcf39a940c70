'use strict';
// The page in five languages: routing, the composer, first contact, pairing, the alarms and the pages without a
// bridge (see lib/languages.js); and a refusal's sentence with its code.
const test = require('node:test');
const assert = require('node:assert/strict');
const { checkViews, VIEWS } = require('../lib/languages');

const browser = checkViews('rest');

test('an address other than the local Tarve reads as a sentence, with the code kept for support', async (t) => {
  const s = await browser.open(t, { answers: VIEWS['pairing, an address other than the local Tarve'].answers });
  const { page } = s;
  await page.waitForFunction(() => !document.getElementById('view-pair').hidden);
  await page.fill('#tarve-url', 'http://localhost:7433');
  await page.click('#btn-ask');
  await page.waitForFunction(() => document.getElementById('pair-status').getAttribute('data-problem') === 'error');
  assert.equal(await page.textContent('#pair-status'), 'Norvi pairs only with the Tarve on this computer. Use the address http://127.0.0.1:7433.');
  assert.equal(await page.getAttribute('#pair-status', 'data-code'), 'TWIN_LOCAL_TARVE_REQUIRED');
  assert.deepEqual(await page.evaluate(() => window.__calls.find((c) => c.cmd === 'ask_tarve').args), { url: 'http://localhost:7433' });
  // A new attempt clears the last refusal.
  await page.click('#btn-local-tarve');
  await page.evaluate(() => { window.__WEVRA__.core.invoke = () => new Promise(() => {}); });
  await page.click('#btn-ask');
  assert.equal(await page.textContent('#pair-status'), 'Asking the Tarve\u2026');
  assert.equal(await page.getAttribute('#pair-status', 'data-problem'), null);
  assert.equal(await page.getAttribute('#pair-status', 'data-code'), null);
  await page.evaluate(() => window.NorviI18n.setLanguage('es'));
  assert.equal(await page.textContent('#pair-status'), 'Preguntando al Tarve\u2026');
});
