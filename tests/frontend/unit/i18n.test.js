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
    // English rewrites "Trace", and Spanish has the rewrite
    ['es', 'Trace', 'Historial de turnos'],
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

test('a line only the English pack rewrites shows its English rewrite where a language lacks both forms', () => {
  const own = { en: i18n.makePack({ lines: { Trace: 'Turn history' } }), es: i18n.makePack({ lines: { Today: 'Hoy' } }) };
  assert.equal(i18n.lookup(own, 'es', 'Trace'), 'Turn history');
  assert.equal(i18n.lookup(own, 'en', 'Trace'), 'Turn history');
});

test('every sentence the page shows for a refusal has a wording in every other language', () => {
  const preview = load('preview.js');
  const core = load('norvi-core-setup.js');
  const panel = load('routing-panel.js');
  const sentences = new Set(Object.values(preview.SENTENCES));
  for (const code of ['TWIN_AUTHORITY_PIN_UNSAFE', 'TWIN_HOME_REQUIRED', 'CORE_SOMETHING', 'SOMETHING_ELSE']) sentences.add(preview.problemOf(code).text);
  sentences.add(preview.NOT_BUILT);
  for (const c of ['CORE_BUSY', 'CORE_ARRAY_INVALID', 'CORE_DISCLOSURES_REQUIRED', 'CORE_BUNDLED_PREVIEW_CHANGED', 'CORE_BUNDLE_VERIFICATION_FAILED',
    'CORE_REQUEST_INVALID', 'CORE_PHASE_REQUIRED', 'CORE_PHASE_LOCKED', 'CORE_BUNDLE_VERIFICATION_REQUIRED', 'CORE_BUNDLED_REVIEW_CHANGED',
    'CORE_BUNDLED_REVIEW_LOCKED', 'CORE_BUNDLES_UNAVAILABLE', 'CORE_STATE_CUSTODY', 'CORE_STATE_CORRUPT']) sentences.add(core.refusalSentence(c));
  // What the routing commands answer (their own sentences).
  for (const line of ['Routing controls are available only in the main Norvi window.', 'A required routing identifier is missing or invalid.',
    'A turn needs a nonempty text payload.', 'Routing input must be an object.', 'Routing input contains fields this command does not accept.',
    'Unknown routing command.', 'The app may request End session only.', 'Unknown target brain.', 'Choose a consent scope.', 'Unknown consent choice.',
    'THIS_THREAD requires a stable thread id.', 'Clear applies only to a turn override.', 'Review the current model route before choosing consent.',
    'Revocation requires a standing consent scope.', 'Native routing state is held. Your draft stays here.',
    'Routing state could not be verified. Your draft stays here.', 'Delivery is unconfirmed. Check this turn\'s status before sending again.',
    'Tarve routing could not be verified. Your draft stays here.', 'The selected conversation could not be verified. Your draft stays here.',
    'Choose where this turn may go. Nothing was sent.', 'This Once attempt is closed. Save a new draft and choose consent before sending it.',
    'The model route changed. Review it again. Your draft stays here.', 'Consent state could not be verified. No new turn was sent.',
    'The Tarve routing adapter is unavailable or returned an invalid response. Your draft stays here.',
    'Tarve is unavailable. Cloud sending is held; native turn IDs remain available for status checks.',
    'This draft stays on this device and was not sent.']) sentences.add(line);
  // The approval app hand-off's note.
  for (const line of ['ULVAN\'s local approval app is not installed on this device.', 'Norvi looks for the approval app beside its own program, under this name:',
    'You can still approve the code on your Tarve.', 'ULVAN approval could not open.', 'The approval app is open. Approve the code there.',
    'Opening the approval app\u2026']) sentences.add(line);
  // The routing panel's lines for every consent and pending state.
  const v = (value) => ({ value: Object.assign({ thread_id: 't' }, value) });
  for (const value of [{}, { next_send_override: 'LOCAL_PRIVATE' }, { current_consent: 'CONSENT_HOLD' }, { current_consent: 'FOREVER' },
    { current_consent: 'THIS_THREAD' }, { next_send_override: 'ONCE' }]) sentences.add(panel.view(v(value)).line);
  sentences.add(panel.view(v({ current_consent: 'CONSENT_HOLD', consent_hold: true }), 'Unpaired').line);
  sentences.add(panel.consentText(null));
  sentences.add(panel.routeText(null));
  for (const scope of ['THIS_THREAD', 'FOREVER']) {
    for (const reason of ['REVOKE_PENDING', 'GRANT_PENDING']) sentences.add(panel.pendingText({ scope, reason }));
  }
  // What the page tells of the move from the Free edition, for every outcome, every stop and every kind of entry.
  const warning = load('recovery-warning.js');
  const outcomes = [{ outcome: 'MOVED', mail_items: 1, saved_conversations: 1, settings: 1, not_moved: ['x'], not_moved_state: ['y'],
    free_folder: '/d', free_state_folder: '/s' },
    { outcome: 'UNFINISHED' },
    { outcome: 'STOPPED', owner_can_fix: false },
    { outcome: 'STOPPED', owner_can_fix: true, reason: 'MAIL_TRANSFER_SOURCE_BUSY' },
    { outcome: 'STOPPED', owner_can_fix: true, reason: 'MAIL_TRANSFER_INSUFFICIENT_SPACE', space_needed: 1, space_free: 0, space_folder: '/x' }];
  for (const space_in of ['data', 'state']) {
    for (const space_quota of [false, true]) {
      outcomes.push({ outcome: 'STOPPED', owner_can_fix: true, reason: 'TWIN_MIGRATION_INSUFFICIENT_SPACE', space_folder: '/x', space_in, space_quota });
    }
  }
  // An entry in either Free folder, a file of a mail store and a mail store's own folder.
  const places = Object.keys(warning.ENTRY_FOLDERS).flatMap((folder) => [{ entry: 'x', entry_folder: folder }, { entry: '/x', entry_folder: folder }])
    .concat([{ entry: 'gmail/outgoing-v1/x', entry_folder: 'data' }, { entry: 'gmail/outgoing-v1', entry_folder: 'data' },
      { entry: 'gmail/outgoing-v1/.outgoing.lock', entry_folder: 'data' }, { entry: 'gmail/outgoing-v1/.outgoing-owner-v1', entry_folder: 'data' }]);
  for (const place of places) {
    for (const reason of Object.keys(warning.SOURCE_STOPS)) outcomes.push({ outcome: 'STOPPED', owner_can_fix: true, reason, ...place });
    for (const kind of Object.keys(warning.ENTRY_KINDS)) {
      outcomes.push({ outcome: 'STOPPED', owner_can_fix: true, reason: 'R', entry_kind: kind, ...place });
    }
  }
  // What stands where the Free edition's owner record belongs, or its place empty, by what it is.
  for (const kind of Object.keys(warning.OWNER_RECORD_KINDS)) {
    outcomes.push({ outcome: 'STOPPED', owner_can_fix: true, reason: 'R', entry: warning.OWNER_RECORD, entry_folder: 'data', entry_kind: kind });
  }
  // Entries told together in each place, and a mail folder over the entries Norvi reads with each mix of what it holds.
  for (const place of places) {
    for (const more of [{}, { entries_more: 3 }]) {
      outcomes.push({ outcome: 'STOPPED', owner_can_fix: true, reason: 'R', entry_kind: 'unknown', entries: [place.entry, 'y'], ...more, ...place });
    }
  }
  for (const entry of Object.keys(warning.LEFTOVER_PREFIXES)) {
    for (const held of [{ entries: ['a', 'b'] }, { entry_leftovers: 5 }, { entries: ['a'], entries_more: 9, entry_leftovers: 5 }]) {
      outcomes.push({ outcome: 'STOPPED', owner_can_fix: true, reason: 'MAIL_TRANSFER_SOURCE_ENTRY_LIMIT', entry, entry_folder: 'data',
        entry_kind: 'over_full', entry_count: 5003, entry_limit: 4096, ...held });
    }
  }
  for (const reason of Object.keys(warning.FINAL_STOPS)) outcomes.push({ outcome: 'STOPPED', owner_can_fix: false, reason });
  // A move whose records no longer name what it began with, by each thing that can differ.
  for (const change of Object.keys(warning.BINDING_CHANGES)) {
    outcomes.push({ outcome: 'STOPPED', owner_can_fix: false, recovery_required: true, reason: 'TYPED_CHANNEL_BINDING_CHANGED',
      binding_change: change, entry: 'device.json', entry_folder: 'lite', lite_folder: '/l' });
  }
  for (const reason of Object.keys(warning.UNFINISHED_STOPS)) outcomes.push({ outcome: 'UNFINISHED', owner_can_fix: false, reason });
  // Each stop with the Free folder's path, and a failure that came back, with and without an entry.
  for (const m of outcomes.slice()) outcomes.push({ ...m, free_folder: '/home/h/.local/share/org.velko.norvi.free' });
  for (const reason of Object.keys(warning.UNFINISHED_STOPS).concat(['SOMETHING_ELSE'])) {
    for (const place of [{}].concat(Object.keys(warning.ENTRY_FOLDERS).map((folder) => ({ entry: 'x', entry_folder: folder })))) {
      outcomes.push({ outcome: 'STOPPED', owner_can_fix: false, recovery_required: false, repeated: true, reason, free_folder: '/f', ...place });
      outcomes.push({ outcome: 'UNFINISHED', owner_can_fix: false, reason, lite_folder: '/l', ...place });
    }
  }
  // Each as told alone and after part of the data has moved.
  for (const m of outcomes) {
    for (const moved of [{}, { mail_items: 1, saved_conversations: 1, settings: 1 }]) {
      for (const line of warning.migrationNote({ migration: { ...m, ...moved } }).lines) if ('text' in line) sentences.add(line.text);
    }
  }
  // The copy button below the details of a failure that came back, and what it answers.
  for (const key of ['copy', 'copied', 'selected']) sentences.add(warning.AGAIN[key]);
  sentences.add('Moving from the Free edition');
  sentences.add('Show what happened to the move');
  // What a refusal about a file or folder of Norvi's own says of it and its command, below any view's sentence (a
  // core setup state that cannot be read among them), and the way to ask again once it is followed.
  for (const line of Object.values(load('norvi-page-kit.js').TOLD)) sentences.add(line);
  sentences.add(load('norvi-page-kit.js').AGAIN);
  // Each view's sentence for core setup's state refused for a file in its folder, and for what holds recovered mail
  // and the module registry.
  const recoveredMail = load('norvi-recovered-mail.js');
  const moduleBoard = load('norvi-module-brackenfold.js');
  for (const line of [core.STATE_FILE, preview.CORE_STATE_FILE, recoveredMail.CORE_STATE_FILE, recoveredMail.HELD_BY_ENTRY,
    load('norvi-transmit-contract.js').MAIL_STATE_FILE, moduleBoard.STATE_FILE, moduleBoard.LIST_FAILED, moduleBoard.CHANGE_FAILED,
    ...Object.values(moduleBoard.REFUSALS)]) sentences.add(line);
  // The note of a form whose fields do not show all of their stored texts, for one such field and for several.
  for (const line of Object.values(load('norvi-page-kit.js').STORED_NOTES)) sentences.add(line);
  for (const line of sentences) {
    assert.equal(typeof line, 'string');
    for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, line) !== null, `${c}: "${line}"`);
  }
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

test('every pack names the product\'s parts as its English line does', () => {
  // Names are the Latin-script words the non-Latin packs keep (Tarve, Norvi, Gmail…). A translation may use a name
  // only where the English line it stands for uses it, so no pack calls the Tarve by a name English never shows.
  const names = new Set();
  for (const c of ['zh', 'hi', 'ar']) {
    for (const v of Object.values(packs[c].lines)) for (const w of v.match(/\b[A-Z][a-z][A-Za-z]*\b/g) || []) names.add(w);
  }
  assert.ok(names.has('Tarve') && names.has('Norvi'));
  const wrong = [];
  for (const c of ['zh', 'hi', 'es', 'ar']) {
    for (const [key, value] of Object.entries(packs[c].lines)) {
      const english = Object.prototype.hasOwnProperty.call(packs.en.lines, key) ? packs.en.lines[key] : key;
      for (const w of value.match(/\b[A-Z][a-z][A-Za-z]*\b/g) || []) {
        if (names.has(w) && !new RegExp('\\b' + w + '\\b', 'i').test(english)) {
          wrong.push(`${c}: "${w}" in ${JSON.stringify(value)} for ${JSON.stringify(english)}`);
        }
      }
    }
  }
  assert.deepEqual(wrong, []);
});

test('the five packs say the same thing: each language words the English line, and names what it names', () => {
  const english = (key) => (Object.prototype.hasOwnProperty.call(packs.en.lines, key) ? packs.en.lines[key] : key);
  const others = ['zh', 'hi', 'es', 'ar'];
  // A line the English pack rewrites is worded, in every other pack, from what English shows: never from the line it
  // rewrites, which would then say what English no longer says ("Hub: not paired" where English reads "Not paired
  // with a Tarve yet").
  const fromSource = [];
  for (const [source, shown] of Object.entries(packs.en.lines)) {
    for (const c of others) {
      if (Object.prototype.hasOwnProperty.call(packs[c].lines, source)) fromSource.push(`${c}: ${JSON.stringify(source)}`);
      if (!Object.prototype.hasOwnProperty.call(packs[c].lines, shown)) fromSource.push(`${c} lacks ${JSON.stringify(shown)}`);
    }
  }
  assert.deepEqual(fromSource, []);
  // The names the English lines show (the Latin-script words the non-Latin packs keep: Tarve, Norvi, Gmail, Free...)
  // each language shows too: no pack calls the Tarve or the Free edition by a word of its own. A name that is also an
  // ordinary English word (written in lower case in some English line: "free", "workspace") counts where it stands
  // inside a line, as a name does, not as the line's first word.
  const names = new Set();
  for (const c of ['zh', 'hi', 'ar']) {
    for (const v of Object.values(packs[c].lines)) for (const w of v.match(/\b[A-Z][a-z][A-Za-z]*\b/g) || []) names.add(w);
  }
  const words = new Set();
  for (const [k, v] of Object.entries(packs.en.lines).concat(Object.entries(packs.es.lines).map(([k]) => [k, k]))) {
    for (const w of (k + ' ' + v).match(/\b[a-z]+\b/g) || []) words.add(w);
  }
  assert.ok(names.has('Tarve') && names.has('Free') && words.has('free'));
  const unnamed = [];
  for (const c of others) {
    for (const [key, value] of Object.entries(packs[c].lines)) {
      const line = english(key);
      const first = (line.match(/[A-Za-z]+/) || [''])[0];
      for (const w of new Set(line.match(/\b[A-Z][a-z][A-Za-z]*\b/g) || [])) {
        if (!names.has(w) || (words.has(w.toLowerCase()) && line.indexOf(w) === line.indexOf(first) && !line.slice(line.indexOf(w) + w.length).includes(w))) continue;
        if (!new RegExp('\\b' + w + '\\b').test(value)) unnamed.push(`${c}: no "${w}" in ${JSON.stringify(value)} for ${JSON.stringify(line)}`);
      }
    }
  }
  assert.deepEqual(unnamed, []);
  // English calls the Tarve the Tarve: no line the page shows in English names a hub.
  const hub = Object.keys(packs.es.lines).map(english).filter((line) => /\bhubs?\b/i.test(line));
  assert.deepEqual(hub, []);
});

test('dates and clocks follow each language\'s convention; left-to-right lines are isolated on a right-to-left page', () => {
  const at = new Date(Date.UTC(2026, 11, 13, 19, 23));
  const time = (c) => i18n.dateTimeIn(c, at, { hour: 'numeric', minute: '2-digit', timeZone: 'UTC' });
  assert.match(time('en'), /^7:23\s?PM$/);
  assert.equal(time('es'), '19:23');
  assert.equal(time('zh'), '19:23');
  assert.match(time('hi'), /7:23/);
  assert.match(time('ar'), /\u0645/);  // Arabic's own evening mark on its 12-hour clock
  const day = (c) => i18n.dateTimeIn(c, at, { dateStyle: 'short', timeZone: 'UTC' });
  assert.equal(day('en'), '12/13/26');
  assert.equal(day('es'), '13/12/26');
  assert.equal(day('zh'), '2026/12/13');
  assert.equal(i18n.dateTimeIn('es', 'not a date', {}), '');
  // One formatter for a language and its options, made once and used again; options it cannot use give no date.
  const options = { dateStyle: 'medium', timeZone: 'UTC' };
  assert.equal(i18n.dateTimeFormat('es', options), i18n.dateTimeFormat('es', Object.assign({}, options)));
  assert.notEqual(i18n.dateTimeFormat('es', options), i18n.dateTimeFormat('zh', options));
  assert.equal(i18n.dateTimeIn('es', at, { timeZone: 'Nowhere/Else' }), '');

  const FSI = '\u2068';
  const PDI = '\u2069';
  assert.equal(i18n.isolated('ar', ' Norvi (Ctrl 5) '), ' ' + FSI + 'Norvi (Ctrl 5)' + PDI + ' ');
  assert.equal(i18n.isolated('ar', 'اسأل Tarve.'), 'اسأل Tarve.');
  assert.equal(i18n.isolated('ar', '12:30'), '12:30');
  assert.equal(i18n.isolated('es', 'Norvi (Ctrl 5)'), 'Norvi (Ctrl 5)');
});
