'use strict';
// The life profile page's requests, its reading of a reply, the facts as the owner reads them, the refusal
// sentences and their wording in every language.
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');

const lp = load('norvi-life-profile.js');
const i18n = load('norvi-i18n.js');
const packs = load.localePacks();

test('each request carries exactly the keys of its operation; get carries no generation', () => {
  assert.deepEqual(lp.getRequest(), { request: { op: 'get' } });
  assert.deepEqual(lp.allowRequest(3), { request: { op: 'allow', expected_generation: 3, acknowledgement: 'READ_SELECTED_LOCAL_PROFILE_SOURCES' } });
  assert.deepEqual(lp.request('deny', 4), { request: { op: 'deny', expected_generation: 4 } });
  assert.deepEqual(lp.request('refresh', 0), { request: { op: 'refresh', expected_generation: 0 } });
  assert.deepEqual(lp.selectRequest(5, '/home/ada/notes'), { request: { op: 'select_source', expected_generation: 5, path: '/home/ada/notes' } });
  assert.deepEqual(lp.removeRequest(6, 'ab'), { request: { op: 'remove_source', expected_generation: 6, id: 'ab' } });
});

test('the profile is read from data, never from an older shape', () => {
  const data = { generation: 2, permission: 'ALLOW', sources: [], profile: { name: null }, last_refresh: null };
  assert.equal(lp.profileOf({ ok: true, data }), data);
  for (const bad of [{ facts: [] }, { ok: true, data: { profile: {} } }, { ok: false, data }, null]) assert.equal(lp.profileOf(bad), null);
});

test('a fact names its file and the line, row, event or item it came from', () => {
  assert.deepEqual(lp.refParts('notes.md#line/3'), { file: 'notes.md', word: 'line', number: '3' });
  assert.deepEqual(lp.refParts('sub/bills.csv#row/2'), { file: 'sub/bills.csv', word: 'row', number: '2' });
  assert.deepEqual(lp.refParts('cal.ics#event/1'), { file: 'cal.ics', word: 'event', number: '1' });
  assert.deepEqual(lp.refParts('plans.json#/0'), { file: 'plans.json', word: 'item', number: '1' });
  assert.deepEqual(lp.refParts('plans.json#/family/2'), { file: 'plans.json', word: 'item', number: '3' });
  assert.deepEqual(lp.refParts('a#b.md#place'), { file: 'a#b.md', word: null, number: null });
  assert.deepEqual(lp.refParts('plans.json#/profile/name'), { file: 'plans.json', word: null, number: null });
});

test('the facts are grouped by field in their order, each as one line of text', () => {
  const fact = (value, ref) => ({ id: 'x', status: 'DERIVED', value, provenance: [{ record_ref: ref }] });
  const profile = { profile: {
    name: fact('Ada Lovelace', 'notes.md#line/3'), place: null, family: [fact({ name: 'Ana', relation: 'sister' }, 'notes.md#line/5')],
    interests: [], events: [fact({ title: 'Dentist', start: '2025-05-02T09:30:00Z', end: null, timezone: null }, 'cal.ics#event/1')],
    payments: [fact({ title: 'Rent', due_date: '2024-02-29', amount: '12.5', currency: 'EUR', status: 'PAID' }, 'b.csv#row/2')],
    projects: [fact({ title: 'Shed', next_step: '', status: 'ACTIVE' }, 'p.json#/0')], timezones: [] } };
  const groups = lp.factGroups(profile);
  assert.deepEqual(groups.map((g) => g.field), ['name', 'family', 'payments', 'events', 'projects']);
  assert.deepEqual(groups[0].facts[0], { id: 'x', text: 'Ada Lovelace', word: null, ref: { file: 'notes.md', word: 'line', number: '3' } });
  assert.equal(groups[1].facts[0].text, 'Ana (sister)');
  assert.deepEqual([groups[2].facts[0].text, groups[2].facts[0].word], ['Rent · 2024-02-29 · 12.5 EUR', 'PAID']);
  assert.equal(groups[3].facts[0].text, 'Dentist · 2025-05-02T09:30:00Z');
  assert.deepEqual([groups[4].facts[0].text, groups[4].facts[0].word], ['Shed', 'ACTIVE']);
  assert.equal(lp.factText('place', { country: 'GB', postal: '', label: 'Leeds' }).text, 'Leeds, GB');
});

test('each rejection reads as a sentence, with its code beside it', () => {
  assert.deepEqual(lp.refusal('LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED').code, 'LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED');
  assert.equal(lp.refusal('LOCAL_PROFILE_FORMAT_UNSUPPORTED').sentence, 'Norvi reads .md, .txt, .csv, .ics and .json files.');
  // A path that is not there, or cannot be reached, is told as such, never as a link or a shared file.
  assert.equal(lp.refusal('LOCAL_PROFILE_SOURCE_UNAVAILABLE').sentence, 'This file or folder cannot be reached.');
  assert.equal(lp.refusal('LOCAL_PROFILE_WRITE_FAILED').sentence, lp.STORAGE);
  assert.equal(lp.refusal('LOCAL_PROFILE_OP_INVALID').sentence, lp.NOT_UNDERSTOOD);
  assert.deepEqual(lp.refusal(lp.HELD), { sentence: lp.HELD, code: null });
});

test('every line the surface shows has a wording in the four other languages', () => {
  const lines = new Set([lp.STORAGE, lp.NOT_UNDERSTOOD, 'What Norvi knows about you']);
  lp.FIELDS.forEach((f) => lines.add(f[1]));
  for (const table of [lp.LIMITS, lp.WORDS, lp.TEXT, lp.SENTENCES]) Object.values(table).forEach((l) => lines.add(l));
  for (const line of lines) {
    for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, line) !== null, `${c}: "${line}"`);
  }
});
