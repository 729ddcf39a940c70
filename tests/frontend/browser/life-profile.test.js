'use strict';
// The life profile surface in headless Chromium against an in-page stand-in for "norvi_local_profile" that keeps
// a profile with consent, sources, generations and facts the way the back end does.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');

const browser = browserSuite();

// Replaces the stub's answer for "norvi_local_profile" with a profile that moves like the stored one.
function installProfile() {
  const original = window.__WEVRA__.core.invoke;
  const empty = () => ({ name: null, place: null, family: [], interests: [], payments: [], events: [], projects: [], timezones: [] });
  const profile = { schema: 'velko.norvi.local-profile.v1', generation: 0, permission: 'UNSET', permission_version: 'local-profile-consent-v1',
    sources: [], profile: empty(), last_refresh: null };
  const prov = (ref) => [{ source_id: 'a'.repeat(64), source_sha256: 'b'.repeat(64), record_ref: ref, parser: 'labeled-text-v1', observed_at: 1760428800 }];
  window.__profile = { sent: [], rejectNext: {} };
  const reply = () => ({ ok: true, authority: 'LOCAL_READ_ONLY', connection_status: 'LOCAL_ONLY', data: JSON.parse(JSON.stringify(profile)) });
  const clear = () => { profile.profile = empty(); profile.last_refresh = null; profile.sources.forEach((s) => { s.observations = []; }); };
  window.__WEVRA__.core.invoke = (cmd, args) => {
    if (cmd !== 'norvi_local_profile') return original(cmd, args);
    const r = args.request;
    window.__profile.sent.push(JSON.parse(JSON.stringify(r)));
    if (r.op === 'get') return Promise.resolve(reply());
    const refused = window.__profile.rejectNext[r.op];
    if (refused) { delete window.__profile.rejectNext[r.op]; return Promise.reject(refused); }
    if (r.expected_generation !== profile.generation) return Promise.reject('LOCAL_PROFILE_STALE_GENERATION');
    if (r.op === 'allow') { profile.permission = 'ALLOW'; profile.sources.forEach((s) => { s.enabled = true; }); }
    if (r.op === 'deny' || r.op === 'forget') {
      profile.permission = 'DENY'; clear(); profile.sources.forEach((s) => { s.enabled = false; });
      if (r.op === 'forget') profile.sources = [];
    }
    if (r.op === 'select_source') {
      if (profile.permission !== 'ALLOW') return Promise.reject('LOCAL_PROFILE_PERMISSION_REQUIRED');
      if (!r.path.startsWith('/')) return Promise.reject('LOCAL_PROFILE_PATH_INVALID');
      const label = r.path.split('/').filter(Boolean).pop();
      profile.sources.push({ id: 'a'.repeat(64), path: r.path, label, kind: 'directory', enabled: true, observations: [] });
    }
    if (r.op === 'remove_source') { profile.sources = profile.sources.filter((s) => s.id !== r.id); clear(); }
    if (r.op === 'refresh') {
      profile.profile = empty();
      profile.profile.name = { id: 'c'.repeat(64), value: 'Ada Lovelace', status: 'DERIVED', provenance: prov('notes.md#line/3') };
      profile.profile.events = [{ id: 'd'.repeat(64), value: { title: 'Dentist', start: '2025-05-02T09:30:00Z', end: null, timezone: null },
        status: 'DERIVED', provenance: prov('calendar.ics#event/1') }];
      profile.last_refresh = { status: 'PARTIAL', observed_at: 1760428800, files_read: 4, bytes_read: 900, records_read: 2, skipped: 1, limits: ['DEPTH_LIMIT'] };
    }
    profile.generation += 1;
    return Promise.resolve(reply());
  };
}

async function open(t, opts) {
  const s = await browser.open(t, opts);
  await s.page.evaluate(installProfile);
  await s.page.evaluate(() => window.NorviLifeProfile.load());
  await s.page.click('#context-life');
  await s.page.waitForSelector('.life-profile[data-profile-generation="0"]');
  return s;
}
const generation = (page) => page.getAttribute('.life-profile', 'data-profile-generation');
async function waitGeneration(page, g) {
  await page.waitForSelector(`.life-profile[data-profile-generation="${g}"]`);
}
const sent = (page) => page.evaluate(() => window.__profile.sent.filter((r) => r.op !== 'get'));

test('the owner allows reading, adds a folder by its path, reads it, sees the facts with their lines, and removes it', async (t) => {
  const { page, errors } = await open(t, {});
  assert.match(await page.textContent('.life-profile-consent'), /files and folders you pick/);
  await page.click('.life-profile-allow');
  await waitGeneration(page, 1);
  assert.equal(await page.textContent('.life-profile-never'), 'Not read yet.');
  await page.fill('.life-profile-path', '/home/ada/life');
  await page.press('.life-profile-path', 'Enter');
  await waitGeneration(page, 2);
  assert.equal(await page.textContent('.life-profile-source-label'), 'life');
  assert.equal(await page.inputValue('.life-profile-path'), '', 'the field empties once the source is added');
  await page.click('.life-profile-refresh');
  await waitGeneration(page, 3);
  const name = await page.textContent('[data-field=name] .life-profile-fact');
  assert.match(name, /Ada Lovelace/);
  assert.match(name, /notes\.md\s*line\s*3/);
  assert.match(await page.textContent('[data-field=events]'), /Dentist.*calendar\.ics\s*event\s*1/s);
  assert.equal(await page.textContent('.life-profile-state'), 'Read in part');
  assert.equal(await page.textContent('.life-profile-limit'), 'Folders more than eight levels deep were not read.');
  await page.click('.life-profile-remove');
  await waitGeneration(page, 4);
  assert.equal(await page.locator('.life-profile-fact').count(), 0);
  assert.deepEqual(await sent(page), [
    { op: 'allow', expected_generation: 0, acknowledgement: 'READ_SELECTED_LOCAL_PROFILE_SOURCES' },
    { op: 'select_source', expected_generation: 1, path: '/home/ada/life' },
    { op: 'refresh', expected_generation: 2 },
    { op: 'remove_source', expected_generation: 3, id: 'a'.repeat(64) }
  ]);
  assert.deepEqual(errors, []);
});

test('a refusal shows its sentence with the code kept for support, and a busy deny stays pending until repeated', async (t) => {
  const { page } = await open(t, {});
  await page.click('.life-profile-allow');
  await waitGeneration(page, 1);
  await page.evaluate(() => { window.__profile.rejectNext.select_source = 'LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED'; });
  await page.fill('.life-profile-path', '/home/ada/.config');
  await page.click('.life-profile-add-button');
  await page.waitForSelector('.life-profile-refusal:not([hidden])');
  assert.match(await page.textContent('.life-profile-refusal'), /looks private/);
  assert.equal(await page.getAttribute('.life-profile-refusal', 'data-code'), 'LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED');
  assert.doesNotMatch(await page.textContent('.life-profile-refusal'), /LOCAL_PROFILE_/);
  assert.equal(await page.inputValue('.life-profile-path'), '/home/ada/.config', 'what the owner typed stays');

  // The deny meets the lock of a refresh still reading: not stored, shown as such, and repeated by the owner.
  await page.evaluate(() => { window.__profile.rejectNext.deny = 'LOCAL_PROFILE_STORE_BUSY'; });
  await page.click('.life-profile-deny');
  await page.waitForSelector('.life-profile-pending:not([hidden])');
  assert.match(await page.textContent('.life-profile-pending'), /Not stored yet/);
  assert.equal(await page.getAttribute('.life-profile', 'data-profile-pending'), 'deny');
  assert.equal(await page.getAttribute('.life-profile', 'data-profile-permission'), 'ALLOW', 'nothing shown as done');
  assert.equal(await page.isHidden('.life-profile-refusal'), true);
  await page.click('.life-profile-retry');
  await waitGeneration(page, 2);
  assert.equal(await page.getAttribute('.life-profile', 'data-profile-permission'), 'DENY');
  assert.equal(await page.isHidden('.life-profile-pending'), true);
  assert.equal(await page.getAttribute('.life-profile', 'data-profile-pending'), '');
  assert.match(await page.textContent('.life-profile-consent'), /does not read your files/);
  const ops = (await sent(page)).map((r) => [r.op, r.expected_generation]);
  assert.deepEqual(ops.slice(-2), [['deny', 1], ['deny', 1]]);

  // A profile changed elsewhere is read again before the owner tries once more.
  await page.evaluate(() => { window.__profile.rejectNext.allow = 'LOCAL_PROFILE_STALE_GENERATION'; });
  await page.click('.life-profile-allow');
  await page.waitForSelector('.life-profile-refusal:not([hidden])');
  assert.equal(await page.getAttribute('.life-profile-refusal', 'data-code'), 'LOCAL_PROFILE_STALE_GENERATION');
  assert.equal(await generation(page), '2');
});

test('the surface speaks the page\'s language', async (t) => {
  const { page } = await open(t, { locale: 'es-MX' });
  await page.waitForFunction(() => /archivos y carpetas que elijas/.test(document.querySelector('.life-profile-consent').textContent));
  assert.equal((await page.textContent('.life-profile-allow')).trim(), 'Permitir leer mis archivos');
});
