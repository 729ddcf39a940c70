'use strict';
// The onboarding page's requests, screens, refusal sentences and wording.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const load = require('./load');

const ob = load('norvi-onboarding.js');
const i18n = load('norvi-i18n.js');
const packs = load.localePacks();

const PREFERENCES = ['norvi_name', 'pronouns', 'user_name', 'location', 'thinking', 'sources', 'active_source_ids', 'route', 'plan',
  'workers', 'limits', 'mail', 'family', 'trust', 'plearn_teasers', 'profile_permission', 'human_intro', 'user_identity', 'user_age',
  'tech_comfort', 'interests'];

test('the requests carry exactly the keys of their operation', () => {
  assert.deepEqual(ob.getRequest(), { request: { op: 'get' } });
  assert.deepEqual(ob.saveRequest(3, { phase: 'you', sub: 'main' }, { user_name: 'Iris' }),
    { request: { op: 'save', expected_generation: 3, phase: 'you', sub: 'main', preferences: { user_name: 'Iris' } } });
  assert.deepEqual(ob.completeRequest(7),
    { request: { op: 'complete', expected_generation: 7, acknowledgement: 'LOCAL_PREFERENCES_ONLY' } });
});

test('every preference has a screen, and every screen is one the record knows', () => {
  const edited = new Set();
  for (const s of ob.SCREENS) {
    assert.ok(ob.SCREEN_TABLE.some(([p, u]) => p === s.phase && u === s.sub), `${s.phase}/${s.sub}`);
    s.keys.forEach((k) => edited.add(k.split('.')[0]));
  }
  assert.deepEqual([...edited].sort(), [...PREFERENCES].sort());
  assert.deepEqual([ob.SCREENS[0].phase, ob.SCREENS[0].sub], ['machine', 'identity']);
  assert.deepEqual([ob.SCREENS.at(-1).phase, ob.SCREENS.at(-1).sub], ['welcome', 'review']);
});

test('a stored screen the page does not walk opens the next one it does', () => {
  const at = (phase, sub) => { const s = ob.SCREENS[ob.screenIndex(phase, sub)]; return `${s.phase}/${s.sub}`; };
  assert.equal(at('machine', 'identity'), 'machine/identity');
  assert.equal(at('you', 'profile'), 'you/profile');
  assert.equal(at('intelligence', 'I-09'), 'welcome/review');
  assert.equal(at('welcome', 'review'), 'welcome/review');
  assert.equal(at('nowhere', 'x'), 'machine/identity');
});

test('a step sends the preferences of its screen that changed, the limits whole', () => {
  const stored = { norvi_name: 'Norvi', user_name: '', location: '', limits: { daily_budget: null, workers: 1, timeout_seconds: 30 },
    mail: [{ id: 'mail-1', address: 'a@b.co', kind: 'WORK' }] };
  const draft = JSON.parse(JSON.stringify(stored));
  assert.deepEqual(ob.changedPreferences(stored, draft, ['user_name', 'location']), {});
  draft.user_name = 'Iris';
  draft.norvi_name = 'Vera';
  assert.deepEqual(ob.changedPreferences(stored, draft, ['user_name', 'location']), { user_name: 'Iris' });
  draft.limits.workers = 3;
  assert.deepEqual(ob.changedPreferences(stored, draft, ['limits.workers']), { limits: { daily_budget: null, workers: 3, timeout_seconds: 30 } });
  draft.mail[0].kind = 'PERSONAL';
  assert.deepEqual(ob.changedPreferences(stored, draft, ['mail']).mail, [{ id: 'mail-1', address: 'a@b.co', kind: 'PERSONAL' }]);
});

test('new list entries get identifiers not yet used; number fields keep what the back end must judge', () => {
  assert.equal(ob.freshId('mail', []), 'mail-1');
  assert.equal(ob.freshId('mail', [{ id: 'mail-1' }, { id: 'mail-3' }]), 'mail-2');
  assert.equal(ob.numberValue('', true), null);
  assert.equal(ob.numberValue(' 30 ', true), 30);
  assert.equal(ob.numberValue('0.5', true), 0.5);
  assert.equal(ob.numberValue('30.0', true), 30);
  assert.equal(ob.numberValue('thirty', true), 'thirty');
  assert.equal(ob.numberValue('', false), '');
});

test('each rejection reads as a sentence, with its code beside it', () => {
  assert.deepEqual(ob.refusal('ONBOARDING_INVALID_EMAIL'), { sentence: 'This is not a valid e-mail address.', code: 'ONBOARDING_INVALID_EMAIL' });
  assert.deepEqual(ob.refusal('ONBOARDING_FILE_SYNC_FAILED'), { sentence: ob.STORAGE, code: 'ONBOARDING_FILE_SYNC_FAILED' });
  assert.deepEqual(ob.refusal('ONBOARDING_INVALID_CHOICE'), { sentence: ob.NOT_UNDERSTOOD, code: 'ONBOARDING_INVALID_CHOICE' });
  assert.deepEqual(ob.refusal(ob.HELD), { sentence: ob.HELD, code: null });
  assert.deepEqual(ob.refusal('ONBOARDING_REQUEST_FAILED').code, 'ONBOARDING_REQUEST_FAILED');
});

test('every line the page shows has a wording in the four other languages', () => {
  const src = fs.readFileSync(path.join(load.FRONTEND, 'norvi-onboarding.js'), 'utf8');
  const lines = new Set([ob.STORAGE, ob.NOT_UNDERSTOOD, ob.HELD]);
  ob.SCREENS.forEach((s) => { lines.add(s.title); lines.add(s.help); });
  Object.values(ob.LABELS).forEach((l) => lines.add(l));
  // Providers are named as they name themselves, apart from the two that are no brand.
  Object.entries(ob.CHOICES).forEach(([k, v]) => v.forEach((c) => { if (k !== 'provider' || c[0] === 'Local' || c[0] === 'Custom') lines.add(c[1]); }));
  Object.values(ob.SENTENCES).forEach((l) => lines.add(l));
  // Buttons, placeholders, notes, step names and review rows written in the source.
  const literal = [/button\('([^']+)'/g, /el\('(?:h2|p|li|dt)', [^,)]+, '([^']+)'/g, /'Add [^']+'/g, /placeholder = '([^']+)'/g,
    /rowText\(row, entry, '[a-z_]+', '([^']+)'/g, /rowChoice\(row, entry, '[a-z_]+', [^,]+, '([^']+)'/g, /\['([A-Z][a-z ]+)', \(p\./g,
    /(?:machine|norvi|you|mail|people|trust|intelligence|welcome): '([A-Z][a-z]+)'(?=[,}])/g, /line\.textContent = [^;\n]*?'([^'\n]+)'/g];
  for (const re of literal) for (const m of src.matchAll(re)) lines.add((m[1] || m[0]).replace(/^'|'$/g, ''));
  assert.ok(lines.size > 120, String(lines.size));
  for (const line of lines) {
    if (!/[A-Za-z]/.test(line) || line === 'Norvi') continue;
    for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, line) !== null, `${c}: "${line}"`);
  }
});
