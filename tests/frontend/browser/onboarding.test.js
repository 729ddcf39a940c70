'use strict';
// The preferences surface in headless Chromium against an in-page stand-in for "norvi_onboarding" that keeps a
// record with generations the way the back end does.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');

const browser = browserSuite();

const INITIAL = {
  schema: 'velko.norvi.onboarding.v1', generation: 0, phase: 'machine', sub: 'identity', completed: false, completed_at_ms: null,
  preferences: { norvi_name: 'Norvi', pronouns: 'THEY', user_name: '', location: '', thinking: null, sources: [], active_source_ids: [],
    route: 'NORVI_CHOOSES', plan: 'BASIC', workers: [], limits: { daily_budget: null, workers: 1, timeout_seconds: 30 }, mail: [], family: [],
    trust: 'ASK', plearn_teasers: false, profile_permission: 'UNSET', human_intro: 'UNSET', user_identity: '', user_age: null,
    tech_comfort: null, interests: [] }
};

// Replaces the stub's answer for "norvi_onboarding" with a record that moves like the stored one.
function installRecord(initial) {
  const original = window.__WEVRA__.core.invoke;
  let record = JSON.parse(JSON.stringify(initial));
  window.__onboarding = { sent: [], rejectNext: null, bump() { record.generation += 1; } };
  const reply = () => ({ ok: true, authority: 'NOT_GRANTED', completion_scope: 'LOCAL_PREFERENCES_ONLY', connection_status: 'NOT_CONNECTED',
    machine_id: 'f'.repeat(64), protection: 'UNVERIFIED', protection_gate: 'HOLD', data: JSON.parse(JSON.stringify(record)) });
  window.__WEVRA__.core.invoke = (cmd, args) => {
    if (cmd !== 'norvi_onboarding') return original(cmd, args);
    const r = args.request;
    window.__onboarding.sent.push(JSON.parse(JSON.stringify(r)));
    if (r.op === 'get') return Promise.resolve(reply());
    if (window.__onboarding.rejectNext) {
      const text = window.__onboarding.rejectNext;
      window.__onboarding.rejectNext = null;
      return Promise.reject(text);
    }
    if (r.expected_generation !== record.generation) return Promise.reject('ONBOARDING_STALE_GENERATION');
    if (r.op === 'save') {
      Object.assign(record.preferences, r.preferences);
      Object.assign(record, { phase: r.phase, sub: r.sub, completed: false, completed_at_ms: null, generation: record.generation + 1 });
    } else {
      if (r.acknowledgement !== 'LOCAL_PREFERENCES_ONLY') return Promise.reject('ONBOARDING_ACKNOWLEDGEMENT_REQUIRED');
      if (record.phase !== 'welcome' || record.sub !== 'review') return Promise.reject('ONBOARDING_REVIEW_REQUIRED');
      if (!record.completed) Object.assign(record, { completed: true, completed_at_ms: 1760428800000, generation: record.generation + 1 });
    }
    return Promise.resolve(reply());
  };
}

async function open(t, opts) {
  const s = await browser.open(t, opts);
  await s.page.evaluate(installRecord, INITIAL);
  return s;
}
const screen = (page) => page.getAttribute('#norvi-onboarding-root', 'data-onboarding-screen');
async function openPreferences(page) {
  await page.click('#norvi-onboarding-open');
  await page.waitForSelector('#norvi-onboarding-root[data-onboarding-screen]');
}
async function next(page) {
  const before = await page.getAttribute('#norvi-onboarding-root', 'data-onboarding-generation');
  await page.click('.onboarding-next');
  await page.waitForFunction((g) => document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-generation') !== g, before);
}
const sent = (page) => page.evaluate(() => window.__onboarding.sent);

test('the owner walks every screen, each step saving its screen and its changes, and finishes at the review', async (t) => {
  const { page, errors } = await open(t, {});
  assert.equal(await page.getAttribute('html', 'data-norvi-onboarding'), 'complete', 'realm.js reads data.completed');
  await openPreferences(page);
  assert.equal(await screen(page), 'machine/identity');
  await next(page);
  assert.equal(await screen(page), 'norvi/meet');
  await page.fill('[data-pref=norvi_name]', 'Iris');
  await next(page);
  await page.selectOption('[data-pref=pronouns]', 'SHE');
  await next(page);
  while ((await screen(page)) !== 'mail/main') await next(page);
  await page.click('.onboarding-add');
  await page.fill('.onboarding-address', 'iris@example.org');
  await page.selectOption('.onboarding-kind', 'WORK');
  await next(page);
  while ((await screen(page)) !== 'welcome/review') await next(page);
  assert.match(await page.textContent('.onboarding-review'), /Iris.*iris@example\.org/s);
  await page.click('.onboarding-finish');
  // Finish answers in the surface, the focus on Close.
  await page.waitForFunction(() => document.querySelector('.onboarding-line').textContent === 'Your preferences are saved on this computer.');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'onboarding-close');
  assert.equal(await page.getAttribute('html', 'data-norvi-onboarding'), 'complete');
  await page.click('.onboarding-close');
  assert.equal(await page.evaluate(() => document.getElementById('norvi-onboarding-root').hidden), true);

  const requests = await sent(page);
  const saves = requests.filter((r) => r.op === 'save');
  assert.equal(saves.length, 21, 'one save per step from the first screen to the review');
  saves.forEach((r, i) => assert.equal(r.expected_generation, i, 'each save names the generation last received'));
  assert.deepEqual(saves[0], { op: 'save', expected_generation: 0, phase: 'norvi', sub: 'meet', preferences: {} });
  assert.deepEqual(saves[1], { op: 'save', expected_generation: 1, phase: 'norvi', sub: 'identity', preferences: { norvi_name: 'Iris' } });
  assert.deepEqual(saves[2].preferences, { pronouns: 'SHE' });
  const mailSave = saves.find((r) => r.preferences.mail);
  assert.deepEqual(mailSave.preferences, { mail: [{ id: 'mail-1', address: 'iris@example.org', kind: 'WORK' }] });
  assert.deepEqual([mailSave.phase, mailSave.sub], ['people', 'main']);
  assert.deepEqual(requests.at(-1), { op: 'complete', expected_generation: 21, acknowledgement: 'LOCAL_PREFERENCES_ONLY' });
  for (const r of saves) assert.deepEqual(Object.keys(r).sort(), ['expected_generation', 'op', 'phase', 'preferences', 'sub']);

  // Opened again, the surface reads the record and stands at the review with the saved values.
  await page.click('#norvi-onboarding-open');
  await page.waitForFunction(() => window.__onboarding.sent.filter((r) => r.op === 'get').length >= 2);
  await page.waitForSelector('.onboarding-review');
  assert.match(await page.textContent('.onboarding-line'), /finished/);
  assert.match(await page.textContent('.onboarding-review'), /Iris/);
  assert.deepEqual(errors, []);
});

test('lists are added to and removed from, and a rejection shows its sentence with its code kept for support', async (t) => {
  const { page } = await open(t, {});
  await openPreferences(page);
  while ((await screen(page)) !== 'you/welcome') await next(page);
  for (const interest of ['chess', 'tea', 'boats']) {
    await page.click('[data-list=interests] .onboarding-add');
    await page.fill('[data-list=interests] li:last-child input', interest);
  }
  await page.click('[data-list=interests] li:nth-child(2) .onboarding-remove');
  await page.evaluate(() => { window.__onboarding.rejectNext = 'ONBOARDING_INTEREST_REQUIRED'; });
  await page.click('.onboarding-next');
  await page.waitForSelector('.onboarding-refusal:not([hidden])');
  assert.equal(await page.textContent('.onboarding-refusal-text'), 'An interest cannot be empty.');
  assert.equal(await page.getAttribute('.onboarding-refusal', 'data-code'), 'ONBOARDING_INTEREST_REQUIRED', 'the code is kept for support');
  assert.doesNotMatch(await page.textContent('.onboarding-refusal'), /ONBOARDING_/);
  assert.equal(await screen(page), 'you/welcome', 'the screen stays');
  await next(page);
  assert.deepEqual((await sent(page)).filter((r) => r.op === 'save').at(-1).preferences, { interests: ['chess', 'boats'] });
  assert.equal(await page.isHidden('.onboarding-refusal'), true);

  // The hub lock's sentence is shown as it is.
  await page.evaluate(() => { window.__onboarding.rejectNext = 'Native routing state is held. Your draft stays here.'; });
  await page.click('.onboarding-next');
  await page.waitForSelector('.onboarding-refusal:not([hidden])');
  assert.equal(await page.textContent('.onboarding-refusal-text'), 'Native routing state is held. Your draft stays here.');
  assert.equal(await page.getAttribute('.onboarding-refusal', 'data-code'), null);
});

test('a record changed elsewhere is read again and the owner\'s edits on the screen stay', async (t) => {
  const { page } = await open(t, {});
  await openPreferences(page);
  await next(page);
  await page.fill('[data-pref=norvi_name]', 'Vera');
  await page.evaluate(() => window.__onboarding.bump());
  await page.click('.onboarding-next');
  await page.waitForSelector('.onboarding-refusal:not([hidden])');
  assert.equal(await page.getAttribute('.onboarding-refusal', 'data-code'), 'ONBOARDING_STALE_GENERATION');
  assert.equal(await page.inputValue('[data-pref=norvi_name]'), 'Vera');
  await next(page);
  const last = (await sent(page)).filter((r) => r.op === 'save').at(-1);
  assert.deepEqual([last.expected_generation, last.preferences], [2, { norvi_name: 'Vera' }]);
});

test('the surface speaks the page\'s language', async (t) => {
  const { page } = await open(t, { locale: 'es-MX' });
  await openPreferences(page);
  await page.waitForFunction(() => document.querySelector('.onboarding-title').textContent === 'Esta computadora');
  assert.equal((await page.textContent('.onboarding-next')).trim(), 'Siguiente');
  await next(page);
  assert.equal(await page.textContent('.onboarding-title'), 'Conoce a Norvi');
  assert.equal(await page.inputValue('[data-pref=norvi_name]'), 'Norvi');
});
