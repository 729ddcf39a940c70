'use strict';
// Every error text of the hub client (read from its sources: lib/hub-texts.js) is told truly wherever the page turns
// a hub failure into words: the page's adapter (every board's refusals, a held job, a plan the Tarve has not
// reviewed), the family board, and the decision pane, which reads its own sentences first. A computer not paired
// yet reads as a note, never as a failure of its files; a request Norvi held back, or an answer it did not take,
// never as the Tarve's refusal. Each sentence has a wording in every other language.
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');
const { hubTexts, meaningOf, TOLD } = require('../lib/hub-texts');

const preview = load('preview.js');
const family = load('velko-family.js');
const pane = load('approval-pane.js');
const i18n = load('norvi-i18n.js');
const packs = load.localePacks();

const TEXTS = hubTexts();
// Each reader: what it answers for a hub text, {text, note}.
const READERS = {
  adapter: (text) => preview.problemOf(text),
  family: (text) => family.problemOf(text, preview.problemOf),
  'decision pane': (text) => {
    const own = pane.sentenceOf({ ok: false, error: text }, null);
    return own.text ? { text: own.text, note: own.text === 'Decisions appear here once this computer is paired with your Tarve.' }
      : preview.problemOf(text);
  }
};
// Where a reader says a meaning in words of its own.
const OWN_WORDS = { 'decision pane': { unpaired: 'Decisions appear here once this computer is paired with your Tarve.' } };

test('every hub text the client writes has a meaning to tell', () => {
  assert.ok(TEXTS.length > 50, 'the client\'s texts were read');
  assert.deepEqual(TEXTS.filter((t) => !meaningOf(t)).map((t) => t.from + ': ' + t.text), []);
  // Every meaning is met, so no row of what is told is left untried.
  assert.deepEqual([...new Set(TEXTS.map(meaningOf))].sort(), Object.keys(TOLD).sort());
});

for (const [name, read] of Object.entries(READERS)) {
  test(`the ${name} tells each hub text as what it means, the hub text kept for support`, () => {
    const wrong = [];
    for (const t of TEXTS) {
      const meaning = meaningOf(t);
      const want = (OWN_WORDS[name] || {})[meaning] || TOLD[meaning];
      const got = read(t.text);
      if (got.text !== want || !!got.note !== (meaning === 'unpaired')) wrong.push([t.text, got.text, !!got.note]);
      if (name !== 'decision pane') assert.equal(got.code, t.text);
    }
    assert.deepEqual(wrong, []);
  });
}

test('the family board knows a computer not paired yet, and every sentence told has a wording in each language', () => {
  assert.equal(family.problemOf('LOCAL: device not paired', preview.problemOf).unpaired, true);
  for (const t of TEXTS) assert.notEqual(preview.problemOf(t.text).unpaired === true, meaningOf(t) !== 'unpaired', t.text);
  for (const line of [...Object.values(TOLD), family.UNPAIRED_RULES]) {
    for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, line) !== null, `${c}: "${line}"`);
  }
});
