'use strict';
// The core setup surface in headless Chromium: refusal sentences and the review of modules added after setup.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');

const browser = browserSuite();

const entry = (id, version, perms) => ({ module_id: id, display_name: id, module_version: version,
  module_sha256: 'a'.repeat(64), permissions: perms, asset_count: 2, verified: true });
const core = (phase, extra) => Object.assign({ array: { devices: [], mode: 'LOCAL_ONLY' }, bundled: phase === 'COMPLETE' ? [entry('norvi.clocks', '1.0.0', [])] : [],
  complete: phase === 'COMPLETE', machine: phase === 'WELCOME' ? null : { os: 'linux', os_version: '12', architecture: 'x86_64', cpu_model: null,
    logical_cpus: 4, memory_bytes: 8589934592, display_available: false, display_backend: 'none', gpus: [] }, phase, schema: 'NORVI_CORE_ONBOARDING_V1' }, extra || {});

test('the stage paints nothing until core setup\'s state is known; then setup comes first, or the workspace', async (t) => {
  // The page as it is shown: the stage, setup, the composer's Send (each shown or not) and the view.
  const shown = (page) => page.evaluate(() => {
    const on = (sel) => { const e = document.querySelector(sel); return !!e && e.getClientRects().length > 0; };
    return { stage: on('#stage'), setup: on('#norvi-core-root'), send: on('#btn-send'), view: window.NorviUiModel.state().view };
  });
  // [what the status answers, the page once it has, the setup's refusal line]
  const cases = [
    [{ ok: true, core: core('WELCOME') }, { stage: false, setup: true, send: false, view: 'view-realm' }, null],
    [{ ok: false, error: 'CORE_STATE_CORRUPT' }, { stage: false, setup: true, send: false, view: 'view-realm' }, 'The saved setup state cannot be read.'],
    [{ ok: true, core: core('COMPLETE') }, { stage: true, setup: false, send: true, view: 'view-realm' }, null]
  ];
  for (const [status, after, refusal] of cases) {
    const { page, errors } = await browser.open(t, { answers: { 'norvi_core_request:status': { held: true, ok: status } } });
    // The app state has answered (a paired computer: the workspace is the view); setup's state has not.
    await page.waitForFunction(() => window.NorviUiModel.state().view === 'view-realm');
    await settle(page);
    assert.deepEqual(await shown(page), { stage: false, setup: false, send: false, view: 'view-realm' }, JSON.stringify(status));
    await page.evaluate(() => window.__release());
    await page.waitForFunction(() => document.documentElement.hasAttribute('data-norvi-core'));
    await settle(page);
    assert.deepEqual(await shown(page), after, JSON.stringify(status));
    if (refusal) assert.equal(await page.textContent('.core-refusal-text'), refusal);
    assert.deepEqual(errors, []);
  }
});

test('a refusal shows its sentence and its code, and the phase stays', async (t) => {
  const s = await browser.open(t, { answers: {
    'norvi_core_request:status': { ok: { ok: true, core: core('ARRAY_REVIEWED') } },
    'norvi_core_request:accept_disclosures': { ok: { ok: false, error: 'CORE_DISCLOSURES_REQUIRED' } },
    'norvi_core_request:prepare_bundled': { ok: { ok: false, error: 'Module registry lock failed.' } }
  } });
  const { page, errors } = s;
  await page.waitForSelector('#norvi-core-root[data-core-phase="ARRAY_REVIEWED"]');
  await page.click('.core-accept-button');
  await page.waitForSelector('.core-refusal:not([hidden])');
  assert.equal(await page.textContent('.core-refusal-text'), 'Tick the box to confirm that you have read this.');
  // The code stays for support in the title, never in the text the owner reads.
  assert.equal(await page.getAttribute('.core-refusal', 'title'), 'CORE_DISCLOSURES_REQUIRED');
  assert.doesNotMatch(await page.textContent('.core-refusal'), /CORE_/);
  await page.click('.core-review');
  await page.waitForFunction(() => document.querySelector('.core-refusal-text').textContent === 'Module registry lock failed.');
  assert.equal(await page.getAttribute('.core-refusal', 'title'), null, 'a sentence of its own carries no code');
  assert.equal(await page.getAttribute('#norvi-core-root', 'data-core-phase'), 'ARRAY_REVIEWED');
  const sent = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_core_request').map((c) => c.args.request));
  assert.deepEqual(sent.find((r) => r.action === 'accept_disclosures'), { action: 'accept_disclosures', acknowledged: false });
  assert.deepEqual(errors, []);
});

test('modules added after setup are shown and accepted as they were previewed', async (t) => {
  const added = [entry('norvi.weather', '1.3.0', ['net:open-meteo'])];
  const s = await browser.open(t, { answers: {
    'norvi_core_request:status': { ok: { ok: true, core: core('COMPLETE') } },
    'norvi_core_request:preview_additions': { ok: { ok: true, core: core('COMPLETE', { additions: added, permission_changes: ['norvi.weather'] }) } },
    'norvi_core_request:review_additions': { ok: { ok: true, core: core('COMPLETE', { additions: [], permission_changes: [] }) } }
  } });
  const { page } = s;
  await page.waitForFunction(() => document.documentElement.getAttribute('data-norvi-review-waiting') === '1');
  // Setup is complete, so the surface stays closed until the owner opens it from the menu.
  assert.equal(await page.getAttribute('#norvi-core-root', 'hidden'), '');
  await page.evaluate(() => document.querySelector('[data-open="norvi-core-root"]').click());
  await page.waitForSelector('.core-accept-additions');
  assert.match(await page.textContent('.core-panel'), /new permissions/);
  await page.check('.core-accept-additions input');
  await page.click('.core-accept-changes');
  await page.waitForFunction(() => !document.querySelector('.core-accept-changes'));
  const review = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_core_request' && c.args.request.action === 'review_additions')[0].args.request);
  assert.deepEqual(review, { action: 'review_additions', acknowledged: true, reviewed: added });
  // The page's clock is the test's from here, however slow the machine: a change event after 2,000 quiet ms
  // refreshes the review once, and another within 2,000 ms of that refresh's end starts no new preview.
  const previews = () => page.evaluate(() => window.__calls.filter((c) => c.args && c.args.request && c.args.request.action === 'preview_additions').length);
  await page.evaluate(() => { window.__now = Date.now() + 2000; Date.now = () => window.__now; });
  const before = await previews();
  await page.evaluate(() => new Promise((resolve) => {
    window.addEventListener('norvi-module-review', () => setTimeout(resolve, 0), { once: true });
    window.__emit('norvi-modules-changed', null);
  }));
  assert.equal(await previews(), before + 1);
  await page.evaluate(() => { window.__now += 1999; window.__emit('norvi-modules-changed', null); });
  await settle(page);
  assert.equal(await previews(), before + 1);
});
