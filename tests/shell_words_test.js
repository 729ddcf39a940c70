'use strict';
// A name written as a word for bash is written the same by the back end (platform/text_names.cpp, through the
// program shell_words) and by the page (norvi-page-kit.js, shellWord), so a command the back end tells and the
// name the page shows beside it write out the same characters the same way; and bash, pasted the word, reads back
// exactly the name. The names are made from the character data (every character in each of its shapes, every
// arrangement of spaces up to four, every byte that is not UTF-8) and from UTF-8's patterns (the sequences it
// refuses).
// The names of a list shown together are shown by one rule on both sides too (list_pieces, listParts): lists of names
// that read alike, made from the confusable data, are shown so that ICU itself (the program's own reading) no longer
// reads two of them alike, and the page's table of that data is the one the back end's ICU gives (name_skeletons).
// Usage: node shell_words_test.js SHELL_WORDS_PROGRAM PAGE_KIT NAME_SKELETONS_PROGRAM
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const [program, kitPath, skeletonsProgram] = process.argv.slice(2);
const kit = require(kitPath);
const { characterClasses, everyName, writtenNames, slashLookAlikes, bytesOf, escapedOf, lookAlikeLists } = require('./frontend/lib/names');

const CATEGORIES = ['Lu', 'Ll', 'Lt', 'Lm', 'Lo', 'Mn', 'Mc', 'Me', 'Nd', 'Nl', 'No', 'Pc', 'Pd', 'Ps', 'Pe', 'Pi', 'Pf',
  'Po', 'Sm', 'Sc', 'Sk', 'So', 'Zs', 'Zl', 'Zp', 'Cc', 'Cf', 'Cs', 'Co', 'Cn'].map((g) => [g, new RegExp(`^\\p{gc=${g}}$`, 'u')]);
const categoryHere = (c) => CATEGORIES.find(([, re]) => re.test(String.fromCodePoint(c)))[0];

function run(args, input, which = program) {
  const r = spawnSync(which, args, { input, maxBuffer: 1 << 30 });
  assert.equal(r.status, 0, `${which} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// The names (lib/names.js, made from the character data), and every byte that may lead a UTF-8 sequence followed
// by one to three continuation bytes, well-formed or not (cut short, an overlong form, a surrogate, a code point past
// U+10FFFF).
function names() {
  const list = everyName();
  for (let b = 0xC0; b <= 0xFF; b++) list.push([b, 0x80], [b, 0x80, 0x80], [b, 0x80, 0x80, 0x80], [b, 0xBF, 0xBF, 0xBF]);
  return list;
}
// The code points whose category the two sides' character data tell apart: characters newer than the older of the
// two, which the newer side knows and the other writes out as unassigned.
function apart() {
  const backEnd = run(['categories']).toString('latin1');
  const out = new Set();
  for (const [, cps] of characterClasses()) for (const c of cps) if (backEnd.substr(2 * c, 2) !== categoryHere(c)) out.add(c);
  return out;
}

test('the back end and the page write a name as the same word, which bash reads back as the name', async () => {
  const list = names();
  const newer = apart();
  const hex = list.map((n) => bytesOf(n).toString('hex')).join('\n') + '\n';
  // Each name's word, and the name as the back end sends it to the page.
  const told = run(['words'], hex).toString('utf8').split('\n').slice(0, -1).map((l) => JSON.parse(l));
  assert.equal(told.length, list.length);
  const backEnd = told.map(([word]) => word);
  const differ = [];
  const hides = [];
  let compared = 0;
  list.forEach((name, i) => {
    const page = kit.shellWord(told[i][1]);
    // Shown as it is, the word needs nothing written out: nothing in it hides, draws blank or draws onto another.
    if (kit.shownName(page, true) !== page.replace(/\\/g, '\\\\') && hides.length < 20) hides.push(page);
    if ([...told[i][1]].some((c) => newer.has(c.codePointAt(0)))) return;
    compared++;
    if (page !== backEnd[i] && differ.length < 20) differ.push(`${JSON.stringify(told[i][1])}: back end ${backEnd[i]}, page ${page}`);
  });
  assert.ok(compared > 0x10000, `${compared} names compared`);
  assert.deepEqual(differ, [], `${newer.size} code points left out, newer than one side's character data`);
  assert.deepEqual(hides, []);

  // Pasted into an interactive bash (history expansion applies), a few hundred words a line.
  const END = '--end--';
  const lines = [`w() { printf '%s\\0' "$@"; }`];
  for (let i = 0; i < backEnd.length; i += 256) lines.push('w ' + backEnd.slice(i, i + 256).join(' '));
  lines.push(`w ${END}`, 'exit');
  // One bash for each locale, side by side: each reads every word on its own.
  const pasted = (locale) => new Promise((resolve, reject) => {
    const bash = spawn('bash', ['--norc', '--noprofile', '-i'], {
      env: { PATH: '/usr/bin:/bin', HOME: '/nonexistent', TERM: 'dumb', LC_ALL: locale }, stdio: ['pipe', 'pipe', 'ignore'] });
    const parts = [];
    bash.stdout.on('data', (part) => parts.push(part));
    bash.on('error', reject);
    bash.on('close', () => resolve(Buffer.concat(parts)));
    bash.stdin.end(lines.join('\n') + '\n');
  });
  const locales = ['C.UTF-8', 'C'];
  const outputs = await Promise.all(locales.map(pasted));
  locales.forEach((locale, k) => {
    const out = outputs[k];
    const got = [];
    for (let from = 0, at = out.indexOf(0); at >= 0; from = at + 1, at = out.indexOf(0, from)) got.push(out.subarray(from, at));
    assert.equal(got.length, list.length + 1, `bash (${locale}) read ${got.length - 1} words of ${list.length}`);
    assert.equal(got[list.length].toString(), END);
    const wrong = [];
    list.forEach((name, i) => {
      if (!got[i].equals(bytesOf(name)) && wrong.length < 20) wrong.push(`${backEnd[i]} read as ${JSON.stringify(got[i].toString('latin1'))}`);
    });
    assert.deepEqual(wrong, [], locale);
  });
});

test('the page\'s table of what characters read as is the one the back end\'s ICU gives', () => {
  const table = path.join(path.dirname(kitPath), 'norvi-name-skeletons.js');
  assert.ok(run([], '', skeletonsProgram).equals(fs.readFileSync(table)),
    `${table} differs from what ${skeletonsProgram} writes from the ICU the back end links: write it again with it`);
});

test('the names of a list that read alike are shown apart, alike by the back end and the page, and ICU reads them apart', () => {
  const newer = apart();
  const hexOf = (name) => Buffer.from(name, 'utf8').toString('hex');
  const lines = (out) => out.toString('utf8').split('\n').slice(0, -1).map((l) => JSON.parse(l));
  const lists = lookAlikeLists();
  // What ICU reads a text as (the program's own reading, not the code under test's).
  const readsOf = (texts) => lines(run(['reads'], texts.map(hexOf).join('\n') + '\n'));
  // Each list of look-alikes reads alike by ICU itself: the table selects what it means to.
  const alikeNames = lists.filter((l) => l.alike);
  const readings = readsOf(alikeNames.flatMap((l) => l.names));
  let at = 0;
  const notAlike = [];
  for (const l of alikeNames) {
    const own = readings.slice(at, at += l.names.length);
    if (new Set(own).size !== 1 && !l.names.some((n) => [...n].some((c) => newer.has(c.codePointAt(0))))) notAlike.push(l.names);
  }
  assert.ok(alikeNames.length > 1000, `${alikeNames.length} lists of names that read alike`);
  assert.deepEqual(notAlike.slice(0, 10), [], 'names the table puts together that ICU reads apart');

  // The back end's list of each, and each name of a list with no look-alike alone, beside the page's.
  const alone = lists.filter((l) => !l.alike).flatMap((l) => l.names.map((n) => [n]));
  const all = lists.map((l) => l.names).concat(alone);
  const backEnd = lines(run(['lists'], all.map((names) => names.map(hexOf).join(',')).join('\n') + '\n'));
  assert.equal(backEnd.length, all.length);
  const flags = (parts) => parts.map((p) => (p.byte !== undefined || p.hidden ? '1' : '0')).join('');
  const differ = [];
  const shown = [];
  all.forEach((names, i) => {
    const page = kit.listParts(names.map((n) => escapedOf([n])), false).map(flags);
    shown.push(kit.shownNames(names.map((n) => escapedOf([n])), false));
    if (names.some((n) => [...n].some((c) => newer.has(c.codePointAt(0))))) return;
    if (JSON.stringify(page) !== JSON.stringify(backEnd[i]) && differ.length < 20) {
      differ.push(`${JSON.stringify(names)}: back end ${backEnd[i]}, page ${page}`);
    }
  });
  assert.deepEqual(differ, []);
  // Shown, no two different names of a list read alike by ICU; a name with no look-alike is shown as it is alone.
  const shownReadings = readsOf(shown.flat());
  at = 0;
  const stillAlike = [];
  all.forEach((names, i) => {
    const own = shownReadings.slice(at, at += names.length);
    const seen = new Map();
    names.forEach((n, k) => {
      if (seen.has(own[k]) && seen.get(own[k]) !== n && stillAlike.length < 20) stillAlike.push(`${shown[i][k]} beside ${JSON.stringify(seen.get(own[k]))}`);
      seen.set(own[k], n);
    });
  });
  assert.deepEqual(stillAlike, []);
  const changed = lists.filter((l) => !l.alike).flatMap((l) => l.names).filter((n) => kit.shownNames([n, 'notes.txt'])[0] !== kit.shownName(n));
  assert.deepEqual(changed.slice(0, 10), []);
});

test('a name alone reads as its owner wrote it, alike by the back end and the page: what reads as a slash is written out', () => {
  const newer = apart();
  const hexOf = (name) => Buffer.from(name, 'utf8').toString('hex');
  const lines = (out) => out.toString('utf8').split('\n').slice(0, -1).map((l) => JSON.parse(l));
  const flags = (parts) => parts.map((p) => (p.byte !== undefined || p.hidden ? '1' : '0')).join('');
  const isNewer = (text) => [...text].some((c) => newer.has(c.codePointAt(0)));
  // Marks in either normalization form, the joiners a script needs, emoji sequences: drawn whole on both sides.
  const whole = writtenNames().filter((n) => n.whole).map((n) => n.name.join('')).filter((t) => !isNewer(t));
  assert.ok(whole.length > 10000, `${whole.length} names drawn whole`);
  const backEnd = lines(run(['lists'], whole.map(hexOf).join('\n') + '\n'));
  assert.equal(backEnd.length, whole.length);
  const written = [];
  whole.forEach((t, i) => {
    const page = flags(kit.listParts([t], true)[0]);
    if ((/1/.test(page) || /1/.test(backEnd[i][0])) && written.length < 20) written.push(`${JSON.stringify(t)}: back end ${backEnd[i][0]}, page ${page}`);
  });
  assert.deepEqual(written, []);
  // Each character that reads as "/", between two Latin letters: written out on both sides, alone and in a list.
  const slashes = slashLookAlikes().map((c) => String.fromCodePoint(c)).filter((c) => !isNewer(c));
  assert.ok(slashes.includes('\u2215') && slashes.includes('\uFF0F'), 'the confusable data gives the slashes');
  const between = slashes.map((c) => 'a' + c + 'b');
  const told = lines(run(['lists'], between.map(hexOf).join('\n') + '\n'));
  const drawn = [];
  between.forEach((t, i) => {
    if ((told[i][0] !== '010' || flags(kit.listParts([t], true)[0]) !== '010') && drawn.length < 20) drawn.push(`${JSON.stringify(t)}: back end ${told[i][0]}`);
  });
  assert.deepEqual(drawn, []);
});
