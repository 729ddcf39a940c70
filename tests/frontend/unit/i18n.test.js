'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const load = require('./load');

const i18n = load('norvi-i18n.js');
const CODES = ['en', 'zh', 'hi', 'es', 'ar'];
const packs = {};
for (const c of CODES) packs[c] = i18n.makePack(load(`locales/norvi-locale-${c}.js`));

test('start language: stored code, else the webview primary subtag, else English', () => {
  const cases = [
    [null, 'es-MX', 'es'], [null, 'pt-BR', 'en'], [null, 'ZH-cn', 'zh'], [null, 'ar', 'ar'], [null, '', 'en'],
    [null, undefined, 'en'], ['hi', 'es-MX', 'hi'], ['pt', 'es-MX', 'es'], ['"es"', 'fr-FR', 'en'], ['EN', 'hi-IN', 'hi']
  ];
  for (const [stored, webview, want] of cases) assert.equal(i18n.startLanguage(stored, webview), want, `${stored}/${webview}`);
});

test('lookup: current pack, then the English rewrite, then the pattern rules', () => {
  const cases = [
    ['es', 'Today', 'Hoy'],
    ['es', '  Save \n\t draft ', 'Guardar borrador'],
    // only English rewrites "Trace", and Spanish has neither form: the English rewrite shows
    ['es', 'Trace', 'Turn history'],
    // English rewrites "Routing" and Spanish has the rewrite
    ['es', 'Routing', 'Adónde van los turnos'],
    ['en', 'Trace', 'Turn history'],
    ['en', 'Today', null],
    ['zh', 'Records archive', '保存的对话'],
    ['es', 'Something the page never says', null],
    ['es', '   ', null],
    ['es', 'The answer took 12 seconds.', 'La respuesta tardó 12 segundos.'],
    ['es', 'Searching for a better answer (2 of 3)', 'Buscando una respuesta mejor (2 de 3)'],
    ['es', 'Playing in Kitchen', 'Sonando en Kitchen'],
    ['en', 'Playing in Kitchen', 'Now playing in Kitchen'],
    ['ar', 'The answer took 1 second.', 'استغرقت الإجابة 1 ثانية.'],
    ['hi', 'Playing in Living room', 'Living room में चल रहा है'],
    ['zh', 'Searching for a better answer (1 of 4)', '正在寻找更好的回答（第 1 次，共 4 次）']
  ];
  for (const [lang, line, want] of cases) assert.equal(i18n.lookup(packs, lang, line), want, `${lang}: ${line}`);
});

test('the shown text keeps the source line\'s outer whitespace', () => {
  assert.equal(i18n.shownText(packs, 'es', '\n   Today  '), '\n   Hoy  ');
  assert.equal(i18n.shownText(packs, 'es', ' unknown words '), ' unknown words ');
});

test('every pack has the three pattern rules; the four translations cover the same lines', () => {
  for (const c of CODES) assert.equal(packs[c].patterns.length, 3, c);
  const keys = Object.keys(packs.es.lines).sort();
  for (const c of ['zh', 'hi', 'ar']) assert.deepEqual(Object.keys(packs[c].lines).sort(), keys, c);
  for (const [src, rewrite] of Object.entries(packs.en.lines)) {
    assert.notEqual(src, rewrite);
    for (const c of ['zh', 'hi', 'es', 'ar']) {
      assert.ok(i18n.lookup(packs, c, src) !== null, `${c} has a wording for ${src}`);
    }
  }
});

test('the page\'s own lines in index.html have a wording in every other language', () => {
  const html = fs.readFileSync(path.join(load.FRONTEND, 'index.html'), 'utf8');
  const body = html.slice(html.indexOf('<body'), html.indexOf('<script src="kill-button.js"'));
  const lines = new Set();
  for (const m of body.matchAll(/>([^<>]+)</g)) {
    const t = m[1].replace(/&[a-z#0-9]+;/g, ' ').replace(/\s+/g, ' ').trim();
    if (/[A-Za-z]/.test(t)) lines.add(t);
  }
  for (const m of body.matchAll(/\s(?:placeholder|aria-label|title|alt)="([^"]+)"/g)) lines.add(m[1]);
  const untranslated = new Set(['VELKO.NORVI', 'Norvi', 'Aa', 'http://127.0.0.1:7433']);
  assert.ok(lines.size > 40);
  for (const line of lines) {
    if (untranslated.has(line)) continue;
    for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, line) !== null, `${c}: "${line}"`);
  }
});

test('languages are the five in picker order with their direction and tag', () => {
  assert.deepEqual(i18n.LANGUAGES.map((l) => [l.code, l.dir, l.tag, l.country]), [
    ['en', 'ltr', 'en', 'United States'], ['zh', 'ltr', 'zh-Hans', 'China'], ['hi', 'ltr', 'hi', 'India'],
    ['es', 'ltr', 'es', 'Mexico'], ['ar', 'rtl', 'ar', 'Saudi Arabia']
  ]);
});
