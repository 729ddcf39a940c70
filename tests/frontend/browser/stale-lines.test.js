'use strict';
// A line about a field or a choice is true only while the fault is there: for each form, the refusal is shown
// with its field marked invalid, a change that leaves the fault keeps both, and the change that mends it takes the
// line away and unmarks the field at once, before any new attempt.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle, DEFAULT_ANSWERS } = require('../lib/harness');
const { VIEWS } = require('../lib/languages');

const browser = browserSuite();
const hex = (c) => c.repeat(64);
const click = (sel) => async (page) => { await page.click(sel); await settle(page); };
const fill = (sel, value) => async (page) => { await page.fill(sel, value); await settle(page); };
const tick = (sel) => async (page) => { await page.check(sel); await settle(page); };

const core = (phase, array) => ({ ok: { ok: true, core: { schema: 'NORVI_CORE_ONBOARDING_V1', phase, complete: false,
  machine: { os: 'linux', os_version: '12', architecture: 'x86_64', logical_cpus: 4, memory_bytes: 8589934592, display_available: false,
    display_backend: 'none', gpus: [] }, array: array || { mode: 'LOCAL_ONLY', devices: [] }, bundled: [] } } });
const onboarding = (phase, sub, preferences) => {
  const r = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_onboarding));
  Object.assign(r.ok.data, { phase, sub, completed: false });
  Object.assign(r.ok.data.preferences, preferences);
  return r;
};
const profile = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_local_profile));
profile.ok.data.permission = 'ALLOW';
const mailView = (messages) => ({ schema: 'NORVI_TRANSMIT_MAIL_V1', ok: true, generation: hex('a'), folders: [],
  inventory: [{ account_id: 'gmail-1', address: 'owner@example.com' }], messages, pagination: { offset: 0, limit: 40 } });
const MAIL = {
  'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: 'gmail-1', address: 'owner@example.com',
    name: 'Home', category: 'PERSONAL', state: 'CONNECTED' }] } },
  'norvi_transmit:folders': { ok: mailView([]) }, 'norvi_transmit:inbox': { ok: mailView([]) },
  'norvi_transmit:drafts': { ok: { ok: true, generation: hex('a'), drafts: [] } },
  'norvi_transmit:outgoing_status': { ok: { ok: true, operations: [] } }, 'norvi_transmit:outgoing_drafts': { ok: { ok: true, drafts: [] } },
  'norvi_transmit:outgoing_legacy_drafts': { ok: { ok: true, drafts: [] } }
};
const openMail = [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]'), async (page) => {
  await page.waitForFunction(() => document.querySelector('#view-local-mail .transmit-mailbox').getAttribute('aria-busy') === 'false' &&
    document.querySelector('#view-local-mail .transmit-outgoing').getAttribute('aria-busy') !== 'true');
}];
const openFamily = [click('#context-life'), async (page) => {
  await page.waitForSelector('#board-family details', { state: 'attached' });
  await page.evaluate(() => document.querySelectorAll('#board-family details').forEach((d) => { d.open = true; }));
}];

// Each form: the answers; the call its attempt makes ("command:op" or "command:action", as the answers are keyed);
// the steps up to the refusal; the line; the changes that leave the fault; the change that mends it.
const FORMS = {
  'core setup, the box to tick': { answers: { 'norvi_core_request:status': core('ARRAY_REVIEWED'),
    'norvi_core_request:accept_disclosures': { ok: { ok: false, error: 'CORE_DISCLOSURES_REQUIRED' } } },
  attempt: 'norvi_core_request:accept_disclosures',
  steps: [click('.core-accept-button')], line: '.core-refusal', still: [], mend: tick('.core-accept input') },
  'core setup, a device without a name': { answers: {
    'norvi_core_request:status': core('DEVICE_CHECKED', { mode: 'PLAN_REMOTE', devices: [{ kind: 'router', label: '', address: '' }] }),
    'norvi_core_request:configure_array': { ok: { ok: false, error: 'CORE_ARRAY_INVALID' } } },
  attempt: 'norvi_core_request:configure_array',
  steps: [click('.core-save-plan')], line: '.core-refusal', still: [fill('.core-device-label', '   ')], mend: fill('.core-device-label', 'Hall router') },
  'pairing, the address': { answers: VIEWS['pairing, an address other than the local Tarve'].answers,
    attempt: 'ask_tarve', steps: [click('#btn-ask')], line: '#pair-status', still: [fill('#tarve-url', 'http://127.0.0.1:743')],
    mend: fill('#tarve-url', 'http://127.0.0.1:7433') },
  'family, the address of an account': { answers: { 'norvi_family:account_put': { err: 'FAMILY_INVALID_EMAIL' } },
    attempt: 'norvi_family:account_put', steps: [...openFamily, fill('#board-family [data-family="accounts"] input[type="email"]', 'kim'),
      click('#board-family [data-family="accounts"] button.primary')],
    line: '#board-family .family-status', still: [fill('#board-family [data-family="accounts"] input[type="email"]', 'kim@')],
    mend: fill('#board-family [data-family="accounts"] input[type="email"]', 'kim@example.test') },
  'family, the start of an event': { answers: { 'norvi_family:queue': { err: 'FAMILY_DATE' } },
    attempt: 'norvi_family:queue', steps: [...openFamily, fill('#board-family .family-start', 'tomorrow'), fill('#board-family .family-end', '2031-05-01 10:00'),
      click('#board-family [data-family="calendar"] button.primary')],
    line: '#board-family .family-status', still: [fill('#board-family .family-start', '2031-05-01')],
    mend: fill('#board-family .family-start', '2031-05-01 09:30') },
  'preferences, a mail address': { answers: {
    norvi_onboarding: onboarding('mail', 'main', { mail: [{ id: 'mail-1', address: 'ann@', kind: 'PERSONAL' }] }),
    'norvi_onboarding:save': { err: 'ONBOARDING_INVALID_EMAIL' } },
  attempt: 'norvi_onboarding:save', steps: [click('#norvi-onboarding-open'), click('.onboarding-next')], line: '.onboarding-refusal',
  still: [fill('.onboarding-address', 'ann@example')], mend: fill('.onboarding-address', 'ann@example.com') },
  'preferences, an empty interest': { answers: {
    norvi_onboarding: onboarding('you', 'welcome', { interests: ['chess', ''] }),
    'norvi_onboarding:save': { err: 'ONBOARDING_INTEREST_REQUIRED' } },
  attempt: 'norvi_onboarding:save', steps: [click('#norvi-onboarding-open'), click('.onboarding-next')], line: '.onboarding-refusal',
  still: [fill('.onboarding-interest >> nth=1', '  ')], mend: fill('.onboarding-interest >> nth=1', 'tea') },
  'life profile, the path of a source': { answers: { norvi_local_profile: profile,
    'norvi_local_profile:select_source': { err: 'LOCAL_PROFILE_PATH_INVALID' } },
  attempt: 'norvi_local_profile:select_source', steps: [click('#context-life'), fill('.life-profile-path', 'notes.md'), click('.life-profile-add-button')],
  line: '.life-profile-refusal', still: [fill('.life-profile-path', 'home/notes.md')], mend: fill('.life-profile-path', '/home/ada/notes.md') },
  'mail, an address to send to': { answers: MAIL, attempt: 'norvi_transmit:outgoing_prepare', steps: [...openMail, fill('#view-local-mail .transmit-compose-to', 'ann@'),
    click('#view-local-mail .transmit-prepare')],
  line: '#transmit-compose-to-problem', still: [fill('#view-local-mail .transmit-compose-to', 'ann@example')],
  mend: fill('#view-local-mail .transmit-compose-to', 'ann@example.com') },
  'mail, the message to send': { answers: MAIL, attempt: 'norvi_transmit:outgoing_prepare', steps: [...openMail, fill('#view-local-mail .transmit-compose-to', 'ann@example.com'),
    click('#view-local-mail .transmit-prepare')],
  line: '#view-local-mail .transmit-compose-problem', still: [fill('#view-local-mail .transmit-compose-body', '  \n ')],
  mend: fill('#view-local-mail .transmit-compose-body', 'See you.') },
  'mail, the words to search for': { answers: MAIL, attempt: 'norvi_transmit:search', steps: [...openMail, click('#view-local-mail .transmit-search')],
    line: '#view-local-mail .transmit-status', still: [fill('#view-local-mail .transmit-query', '   ')],
    mend: fill('#view-local-mail .transmit-query', 'dinner') }
};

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
