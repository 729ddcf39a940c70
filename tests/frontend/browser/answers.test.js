'use strict';
// No answer stays stale and no click goes unanswered, in headless Chromium against a stub page API: a line goes as
// soon as what it asks for is done, every action answers with a sentence or a visible change, and a box the owner
// ticked stays ticked whatever other button is pressed.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');

const browser = browserSuite();

const text = (page, sel) => page.evaluate((s) => { const e = document.querySelector(s); return e ? e.textContent : null; }, sel);
const shown = (page, sel) => page.evaluate((s) => { const e = document.querySelector(s); return !!e && e.getClientRects().length > 0; }, sel);

// The routing state of a paired computer whose cloud choices are open, and the same once "Once" is chosen.
const route = { brain: 'cloud', provider: 'Provider', model_id: 'model-1' };
const routing = (extra) => ({ status: 'OK', value: Object.assign({ thread_id: 'thread-1', cloud_choices_enabled: true,
  tarve_available: true, tarve_state: { active_route: route }, current_consent: null }, extra) });

const CONSENT = 'Choose where this turn may go. Nothing was sent.';
const profile = (sources, lastRefresh) => ({ ok: true, authority: 'LOCAL_READ_ONLY', connection_status: 'LOCAL_ONLY',
  data: { schema: 'velko.norvi.local-profile.v1', generation: 3, permission: 'ALLOW', permission_version: 'local-profile-consent-v1',
    sources, profile: { name: null, place: null, family: [], interests: [], payments: [], events: [], projects: [], timezones: [] },
    last_refresh: lastRefresh } });
const notes = { id: 'source-1', label: 'notes.md', kind: 'file', path: '/home/owner/notes.md', enabled: true };
const read = { bytes_read: 40, files_read: 1, limits: [], observed_at: 1777000000, records_read: 3, skipped: 0, status: 'READY' };
const entry = { module_id: 'norvi.clocks', display_name: 'norvi.clocks', module_version: '1.0.0', module_sha256: 'a'.repeat(64),
  permissions: [], asset_count: 2, verified: true };
const core = (bundled) => ({ ok: true, core: { array: { devices: [], mode: 'LOCAL_ONLY' }, bundled, complete: false,
  machine: { os: 'linux', os_version: '12', architecture: 'x86_64', cpu_model: null, logical_cpus: 4, memory_bytes: 8589934592,
    display_available: false, display_backend: 'none', gpus: [] }, phase: 'ARRAY_REVIEWED', schema: 'NORVI_CORE_ONBOARDING_V1' } });
const office = (installed) => ({ authority_effect: 'NONE', defaults: { excel: false, powerpoint: false, word: false },
  libreoffice: { installed, launch_verified: installed }, microsoft: { launch_verified: false, mode: 'WEB_ACCOUNT' },
  platform: 'linux', provider_credentials_collected: false, schema: 'NORVI_OFFICE_LOCAL_V1' });

// [what is done, the stub's answers, the steps and what they must show]
const cases = [
  ['a route chosen after "Choose where this turn may go" takes that line away', {
    norvi_routing_state_get: { ok: routing() },
    norvi_routing_consent_set: { ok: routing({ next_send_override: 'ONCE' }) },
    save_draft: { ok: { ok: true, drafts: [{ client_msg_id: '0000000000000001', text: 'Hello', state: 'LOCAL_DRAFT_NOT_SENT' }] } },
    norvi_turn_send: { err: { code: 'CONSENT_HOLD', message: CONSENT, retry_allowed: false } }
  }, async (page) => {
    await page.waitForSelector('#thread .message-body');
    await page.waitForFunction(() => !document.querySelector('#routing-panel .routing-once').disabled);
    await page.fill('#input', 'Hello');
    await page.click('#btn-send');
    await page.waitForFunction((s) => document.getElementById('composer-status').textContent === s, CONSENT);
    assert.equal(await page.getAttribute('#composer-status', 'data-problem'), 'error');
    await page.click('#routing-panel .routing-once');
    await page.waitForFunction(() => document.querySelector('#routing-panel .routing-once').getAttribute('aria-pressed') === 'true');
    await settle(page);
    assert.equal(await text(page, '#composer-status'), '');
    assert.equal(await page.getAttribute('#composer-status', 'data-problem'), null);
    assert.equal(await page.inputValue('#input'), 'Hello', 'the text stays for the next Send');
  }],
  ['the weather search says when it knows no place, and "Choose a place first." goes once a place is typed', {
    norvi_weather: { ok: { enabled: false, status: 'off' } }
  }, async (page) => {
    await page.click('#context-home');
    await page.waitForSelector('#norvi-weather-card .vk-weather-save');
    await page.click('.vk-weather-save');
    assert.equal(await text(page, '.vk-weather-problem'), 'Choose a place first.');
    await page.fill('.vk-weather-search', 'Leeds');
    assert.equal(await shown(page, '.vk-weather-problem'), false, 'the line asked for a place, and one is being typed');
    assert.equal(await text(page, '.vk-weather-results'),
      'Norvi does not know this place. Try a larger town nearby, or a country code and a postal code, such as "US 10001".');
    await page.fill('.vk-weather-search', 'Bost');
    assert.deepEqual(await page.$$eval('.vk-weather-results li', (l) => l.map((li) => li.textContent)), ['Boston (US)']);
    await page.click('.vk-weather-results button');
    await page.click('.vk-weather-save');
    assert.equal(await text(page, '.vk-weather-problem'), 'Tick the box to agree to what is sent.');
    await page.check('.vk-weather-consent input');
    assert.equal(await shown(page, '.vk-weather-problem'), false, 'the box is ticked');
  }],
  ['a profile with a file added but not read says to read it', { norvi_local_profile: { ok: profile([notes], null) } }, async (page) => {
    await page.click('#context-life');
    await page.waitForSelector('.life-profile-no-facts', { state: 'attached' });
    assert.equal(await text(page, '.life-profile-no-facts'), 'No facts yet. Choose Read again to read the files and folders you added.');
  }],
  ['a profile whose files were read and held no facts says so', { norvi_local_profile: { ok: profile([notes], read) } }, async (page) => {
    await page.click('#context-life');
    await page.waitForSelector('.life-profile-no-facts', { state: 'attached' });
    assert.equal(await text(page, '.life-profile-no-facts'), 'Norvi found no facts in the files it read. Add a file that holds them, then choose Read again.');
  }],
  ['core setup keeps the box the owner ticked when the built-in modules are listed', {
    'norvi_core_request:status': { ok: core([]) },
    'norvi_core_request:prepare_bundled': { ok: core([entry]) }
  }, async (page) => {
    await page.waitForSelector('#norvi-core-root[data-core-phase="ARRAY_REVIEWED"] .core-accept input');
    await page.check('.core-accept input');
    await page.click('.core-review');
    await page.waitForSelector('.core-review-entry');
    assert.equal(await page.isChecked('.core-accept input'), true);
    await page.click('.core-accept-button');
    await settle(page);
    const sent = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_core_request').map((c) => c.args.request));
    assert.deepEqual(sent.at(-1), { action: 'accept_disclosures', acknowledged: true });
  }],
  ['"Check again" says whether anything changed', {
    'norvi_office:state': { seq: [{ ok: office(false) }, { ok: office(false) }, { ok: office(true) }] }
  }, async (page) => {
    await page.click('#context-work');
    await page.waitForSelector('.norvi-office[data-office-state="ready"]', { state: 'attached' });
    await page.click('.office-check-again');
    await page.waitForFunction(() => document.querySelector('.office-status').textContent !== '');
    assert.equal(await text(page, '.office-status'), 'Checked again: nothing has changed.');
    await page.click('.office-check-again');
    await page.waitForFunction(() => document.querySelector('.office-status').textContent === 'Checked again: what changed is shown above.');
    assert.equal(await text(page, '.office-libreoffice'), 'LibreOffice is installed and verified.');
  }],
  ['"Finish" in Preferences says the preferences are saved', {}, async (page) => {
    await page.click('#norvi-onboarding-open');
    await page.waitForSelector('.onboarding-finish');
    await page.click('.onboarding-finish');
    await page.waitForFunction(() => document.querySelector('.onboarding-line').textContent === 'Your preferences are saved on this computer.');
    assert.equal(await shown(page, '.onboarding-line'), true);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Close');
  }]
];

for (const [name, answers, run] of cases) {
  test(name, async (t) => {
    const { page, errors } = await browser.open(t, { answers });
    await run(page);
    assert.deepEqual(errors, []);
  });
}
