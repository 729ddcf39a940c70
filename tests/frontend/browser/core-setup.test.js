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
  // The code stays for support in data-code, never in the text the owner reads.
  assert.equal(await page.getAttribute('.core-refusal', 'data-code'), 'CORE_DISCLOSURES_REQUIRED');
  assert.doesNotMatch(await page.textContent('.core-refusal'), /CORE_/);
  await page.click('.core-review');
  await page.waitForFunction(() => document.querySelector('.core-refusal-text').textContent === 'Module registry lock failed.');
  assert.equal(await page.getAttribute('.core-refusal', 'data-code'), null, 'a sentence of its own carries no code');
  assert.equal(await page.getAttribute('#norvi-core-root', 'data-core-phase'), 'ARRAY_REVIEWED');
  const sent = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_core_request').map((c) => c.args.request));
  assert.deepEqual(sent.find((r) => r.action === 'accept_disclosures'), { action: 'accept_disclosures', acknowledged: false });
  assert.deepEqual(errors, []);
});

test('every view gated by core setup tells a state that cannot be read as it is, with the entry and the command the back end tells', async (t) => {
  const { DEFAULT_ANSWERS } = require('../lib/harness');
  const folder = '/home/ann/my data/org.velko.norvi.lite/core';
  // What core setup's refusal tells (the back end makes the command, with names free when told; the page shows it
  // word for word): the lock file, a FIFO, set aside; the damaged record moved aside under a name that is free.
  const lock = folder + '/state.lock';
  const state = folder + '/state.json';
  // The folder private and its lock file what is wrong: the view's sentence says a file, not the folder.
  const CUSTODY = ['CORE_STATE_CUSTODY', 'A file Norvi keeps its setup in is not as Norvi keeps it, so Norvi will not use it.',
    'Norvi will not use this file or folder of its own as it is now:', lock,
    "mv -n -T '" + lock + "' '" + lock + ".aside' && test ! -e '" + lock + "' && test ! -L '" + lock + "'",
    'Run the command above in a terminal, then try again. Nothing of yours is lost by it: whatever stands there is kept as it is.'];
  // The folder itself not private.
  const FOLDER = ['CORE_STATE_CUSTODY', 'The setup folder on this computer is not private to you, so Norvi will not use it.',
    'Norvi will not use this file or folder of its own as it is now:', folder, "chmod 700 '" + folder + "'",
    'Run the command above in a terminal, then try again. Nothing of yours is lost by it: whatever stands there is kept as it is.'];
  const CORRUPT = ['CORE_STATE_CORRUPT', 'The saved setup state cannot be read.', 'The damaged file:', state,
    "mv -n -T '" + state + "' '" + state + ".aside-2' && test ! -e '" + state + "' && test ! -L '" + state + "'", null];
  const told = { CORE_STATE_CUSTODY: CUSTODY, CORE_STATE_CORRUPT: CORRUPT };
  const complete = { ok: { ok: true, core: core('COMPLETE') } };
  const refused = (code, as) => ({ ok: { ok: false, error: code, folder, entry: (as || told[code])[3], mend: (as || told[code])[4] } });
  // Core setup's status: complete while the page loads, its refusal once the view's own request was made.
  const brokeAt = (call, code) => ({ afterCall: call, before: complete, then: refused(code) });
  const click = (sel) => (page) => page.click(sel);
  const unpaired = { approval_code: null, client: { channel: 'lite' }, conn: 'Unpaired', core_build: false, device_id: 'dev-1', drafts: [],
    tarve_fingerprint: null, tarve_id: null, tarve_url: 'http://127.0.0.1:7433' };
  const office = { authority_effect: 'NONE', defaults: { excel: false, powerpoint: false, word: false },
    libreoffice: { installed: true, launch_verified: true }, microsoft: { launch_verified: true, mode: 'WEB_ACCOUNT' },
    platform: 'macos', provider_credentials_collected: false, schema: 'NORVI_OFFICE_LOCAL_V1' };
  const held = (code) => DEFAULT_ANSWERS.norvi_modules_list.ok.modules.map((m) => Object.assign({}, m,
    { state: 'HOLD', hold_reason: code, lifecycle_state: m.state }));
  // [view, [code, the view's sentence, the entry's line, the entry, the command, the line after it], answers, steps,
  // where the refusal shows]
  const cases = [
    ['core setup', CUSTODY, { 'norvi_core_request:status': refused('CORE_STATE_CUSTODY') }, [], '#norvi-core-root .core-refusal'],
    ['core setup, its folder', FOLDER, { 'norvi_core_request:status': refused('CORE_STATE_CUSTODY', FOLDER) }, [],
      '#norvi-core-root .core-refusal'],
    ['pairing', CORRUPT, { app_state: { ok: unpaired }, ask_tarve: { ok: { ok: false, error: 'CORE_STATE_CORRUPT' } },
      'norvi_core_request:status': { seq: [complete, refused('CORE_STATE_CORRUPT')] } }, [click('#btn-ask')], '#pair-status'],
    ['Gmail', CUSTODY, { 'norvi_gmail:connect': { err: 'CORE_STATE_CUSTODY' },
      'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', message: null, accounts: [], flow: null,
        source: 'LOCAL_GMAIL', configuration_required: false, secure_storage: 'SYSTEM_KEYRING' } },
      'norvi_core_request:status': brokeAt('norvi_gmail:connect', 'CORE_STATE_CUSTODY') },
    [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]'),
      (page) => page.fill('#view-local-mail input[name="address"]', 'owner@example.com'),
      (page) => page.fill('#view-local-mail input[name="name"]', 'Home'), click('#view-local-mail .gmail-connect-button')],
    '#view-local-mail .gmail-status'],
    ['Office', CORRUPT, { 'norvi_office:state': { ok: office }, 'norvi_office:defaults': { err: 'CORE_STATE_CORRUPT' },
      'norvi_core_request:status': brokeAt('norvi_office:defaults', 'CORE_STATE_CORRUPT') },
    [click('#context-work'), click('#board-office .office-make-default')], '#board-office .office-status'],
    ['weather', CUSTODY, { 'norvi_core_request:status': refused('CORE_STATE_CUSTODY'), norvi_weather: { ok: {
      core_setup_required: true, enabled: false, module_running: false, unavailable: true, hold_reason: 'CORE_STATE_CUSTODY' } } },
    [], '.vk-weather-problem'],
    ['the module list', CORRUPT, { 'norvi_core_request:status': refused('CORE_STATE_CORRUPT'),
      norvi_modules_list: { ok: { modules: held('CORE_STATE_CORRUPT') } } }, [], '.brackenfold-refusal']
  ];
  for (const [name, [code, sentence, help, entry, command, after], answers, steps, where] of cases) {
    const { page, errors } = await browser.open(t, { answers, storage: { 'norvi.language.v1': 'en' } });
    for (const step of steps) await step(page);
    await page.waitForFunction((sel) => document.querySelector(sel + ' .core-state-help'), where);
    const shown = await page.$eval(where, (e) => {
      const box = e.querySelector('.core-state-help');
      const rest = e.cloneNode(true);
      rest.querySelector('.core-state-help').remove();
      const command = box.querySelector('code.told-command');
      const next = command.nextElementSibling;
      return { code: e.getAttribute('data-code'), text: rest.textContent.trim(), help: box.firstChild.textContent,
        entry: box.querySelector('code.told-entry').textContent, command: command.textContent,
        kept: command.hasAttribute('data-i18n-skip') && command.getAttribute('dir') === 'ltr',
        after: next && next.classList.contains('told-line') ? next.textContent : null };
    });
    assert.deepEqual(shown, { code, text: sentence, help, entry, command, kept: true, after }, name);
    // Never the advice that cannot help.
    assert.doesNotMatch(await page.textContent('body'), /Finish (core|your local Norvi) setup/, name);
    assert.deepEqual(errors, [], name);
  }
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
