'use strict';
// File names as the page shows them: exactly, with nothing that hides, reorders or breaks them.
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');
const kit = load('norvi-page-kit.js');
const { representativeNames, asciiNames, everyName, textNames, bytesOf, escapedOf, looks, lookAlike, readsAs, lookAlikeLists } = require('../lib/names');

test('a name shows its controls, bidirectional and other invisible characters in escape notation, and nothing else', () => {
  // [name as the page gets it, shown as the back end's escaped form, shown as text the page got as it is]
  const cases = [
    ['invoice\u202Efdp.exe', 'invoice\\u202Efdp.exe', 'invoice\\u202Efdp.exe'],      // right-to-left override
    ['a\u2066b\u2069.txt', 'a\\u2066b\\u2069.txt', 'a\\u2066b\\u2069.txt'],            // left-to-right isolate and its end
    ['\u200Fx\u200E', '\\u200Fx\\u200E', '\\u200Fx\\u200E'],                          // direction marks
    ['z\u200Dw\u200B', 'z\\u200Dw\\u200B', 'z\\u200Dw\\u200B'],                        // zero-width joiner and space
    ['line\none', 'line\\none', 'line\\none'],
    ['tab\there\r', 'tab\\there\\r', 'tab\\there\\r'],
    ['del\u007F', 'del\\u007F', 'del\\u007F'],
    ['c1\u0085', 'c1\\u0085', 'c1\\u0085'],
    ['p\u2028q\u2029', 'p\\u2028q\\u2029', 'p\\u2028q\\u2029'],                        // line and paragraph separators
    ['tag\u{E0041}', 'tag\\u{E0041}', 'tag\\u{E0041}'],                                  // a tag character
    ['\u0645\u0644\u0641 \u0627\u0644\u062D\u062F\u064A\u0642\u0629.txt', '\u0645\u0644\u0641 \u0627\u0644\u062D\u062F\u064A\u0642\u0629.txt',
      '\u0645\u0644\u0641 \u0627\u0644\u062D\u062F\u064A\u0642\u0629.txt'],              // a plain Arabic name stays as it is
    ['caf\u00E9 \uD83D\uDE00.txt', 'caf\u00E9 \uD83D\uDE00.txt', 'caf\u00E9 \uD83D\uDE00.txt'],
    // A backslash: the back end doubles it (and writes a byte that is not UTF-8 as "\xHH"); text got as it is has
    // it doubled here, so the two notations never meet.
    ['back\\\\slash', 'back\\\\slash', 'back\\\\\\\\slash'],
    ['bad\\xFF.txt', 'bad\\xFF.txt', 'bad\\\\xFF.txt']
  ];
  for (const [name, escaped, raw] of cases) {
    assert.equal(kit.shownName(name), escaped, JSON.stringify(name));
    assert.equal(kit.shownName(name, true), raw, JSON.stringify(name) + ' as it is');
    assert.doesNotMatch(kit.shownName(name, true), /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u);
  }
  assert.equal(kit.shownName(null), '');
});

test('free text from outside shows what would hide or reorder it, and keeps what shapes its script', () => {
  // [text, shown as one line, shown as text of several lines]
  const cases = [
    ['invoice\u202Egpj.exe', 'invoice\\u202Egpj.exe', 'invoice\\u202Egpj.exe'],
    ['\uFEFFa\u200Bb\u2066c\u2069\u00AD', '\\uFEFFa\\u200Bb\\u2066c\\u2069\\u00AD', '\\uFEFFa\\u200Bb\\u2066c\\u2069\\u00AD'],
    ['a\tb\u007F\u0085', 'a\\tb\\u007F\\u0085', 'a\tb\\u007F\\u0085'],
    ['one\r\ntwo\u2028three', 'one\\r\\ntwo\\u2028three', 'one\r\ntwo\\u2028three'],
    // The joiners shape Devanagari, Arabic and emoji; a backslash of free text stays single.
    ['\u0915\u094D\u200D\u0937 \uD83D\uDC69\u200D\uD83D\uDCBB \u0645\u200C\u0646', '\u0915\u094D\u200D\u0937 \uD83D\uDC69\u200D\uD83D\uDCBB \u0645\u200C\u0646',
      '\u0915\u094D\u200D\u0937 \uD83D\uDC69\u200D\uD83D\uDCBB \u0645\u200C\u0646'],
    ['C:\\temp', 'C:\\temp', 'C:\\temp']
  ];
  for (const [text, line, lines] of cases) {
    assert.equal(kit.shownText(text), line, JSON.stringify(text));
    assert.equal(kit.shownText(text, true), lines, JSON.stringify(text) + ' in lines');
  }
  assert.equal(kit.shownText(null), '');
});

test('outside text put into a field that is sent as it reads loses what would hide or reorder it, and says so', () => {
  // [text, the field's value, the same in a field of several lines]
  const cases = [
    ['Re: Invoice\u202Egpj.exe attached', 'Re: Invoicegpj.exe attached', 'Re: Invoicegpj.exe attached'],
    ['\uFEFFa\u200Bb\u2066c\u2069\u00AD', 'abc', 'abc'],
    ['a\tb\u001B\u007Fc\u0085', 'a b  c ', 'a\tb  c '],
    ['one\r\ntwo\u2028three', 'one  two three', 'one\r\ntwo three'],
    ['\u0915\u094D\u200D\u0937 \u0645\u200C\u0646', '\u0915\u094D\u200D\u0937 \u0645\u200C\u0646', '\u0915\u094D\u200D\u0937 \u0645\u200C\u0646']
  ];
  for (const [text, value, lines] of cases) {
    assert.deepEqual(kit.fieldText(text), { value, changed: value !== text }, JSON.stringify(text));
    assert.deepEqual(kit.fieldText(text, true), { value: lines, changed: lines !== text }, JSON.stringify(text) + ' in lines');
  }
  assert.deepEqual(kit.fieldText(null), { value: '', changed: false });
});

test('no two names look alike: every character alone, inside, first, after a space, decomposed; spaces at an edge or in a run', () => {
  const names = everyName();
  for (const raw of [false, true]) {
    const given = raw ? textNames(names) : names.map(escapedOf);
    // Shown together: a name written decomposed beside the same name composed, or with a joiner beside it without, is
    // told apart there; each alone reads as written.
    const shown = kit.shownNames(given, raw).map((t, i) => [t, given[i]]);
    assert.equal(lookAlike(shown), null, raw ? 'as text' : 'from the disk');
    // Nothing shown hides, but a joiner or an emoji style drawn as part of the letters or the picture it joins.
    const hiding = shown.filter(([text]) => /[\p{C}\p{Default_Ignorable_Code_Point}\p{Zl}\p{Zp}\t\n]/u.test(text.replace(/[\u200C\u200D\uFE0E\uFE0F]/gu, '')));
    assert.deepEqual(hiding.slice(0, 10), [], raw ? 'as text' : 'from the disk');
    // Alone, a name that differs from another only in what is drawn alike (its normalization form, a joiner) reads
    // alike with it; any other two names shown alone never look alike.
    const byLook = new Map();
    const unlike = [];
    for (const n of given) {
      const key = looks(kit.shownName(n, raw));
      if (byLook.has(key) && readsAs(byLook.get(key)) !== readsAs(n) && unlike.length < 10) unlike.push([byLook.get(key), n]);
      byLook.set(key, n);
    }
    assert.deepEqual(unlike, [], raw ? 'alone, as text' : 'alone, from the disk');
  }
  // [name from the disk, shown]
  const cases = [
    ['state/   ', 'state/\u2423\u2423\u2423'], ['   ', '\u2423\u2423\u2423'], [' a', '\u2423a'], ['a ', 'a\u2423'], ['a  b', 'a\u2423\u2423b'],
    ['my notes.txt', 'my notes.txt'], ['a\u2423b', 'a\\u2423b'], ['a\u00A0b', 'a\\u00A0b'], ['a\u3000b', 'a\\u3000b'],
    ['cafe\u0301.txt', 'cafe\u0301.txt'], ['caf\u00E9.txt', 'caf\u00E9.txt'], ['\u212B', '\u212B'], ['a\u0301\u0323', 'a\u0301\u0323'],
    ['a\uFE0Fb', 'a\\uFE0Fb'], ['\u3164', '\\u3164'], ['a\uE000b', 'a\\uE000b'], ['\u0915\u094D\u0937\u093F \u6587.txt', '\u0915\u094D\u0937\u093F \u6587.txt'],
    // What draws nothing, and a mark with nothing before it to draw on.
    ['a\u2800b.txt', 'a\\u2800b.txt'], ['\u2800', '\\u2800'], ['\u0301ab.txt', '\\u0301ab.txt'], ['a \u0301b', 'a \\u0301b'],
    ['a\u200B\u0301', 'a\\u200B\\u0301'], ['\u115F\u1160', '\\u115F\\u1160'], ['x\u0301', 'x\u0301'], ['\u1EA1\u0301', '\u1EA1\u0301'],
    // A syllable written in its letters.
    ['\u1100\u1161', '\u1100\u1161'], ['\uAC00\u11A8', '\uAC00\u11A8']
  ];
  for (const [name, shown] of cases) assert.equal(kit.shownName(name), shown, JSON.stringify(name));
});

test('a name alone reads as its owner wrote it: marks in any normalization form, the joiners its script needs, emoji sequences', () => {
  // [name, shown alone]
  const cases = [
    // A name from a Mac: its letters decomposed, its marks drawn on them.
    ['nai\u0308ve cafe\u0301.txt', 'nai\u0308ve cafe\u0301.txt'], ['\u30C6\u3099\u30FC\u30BF.txt', '\u30C6\u3099\u30FC\u30BF.txt'],
    ['\u1107\u1169\u1100\u1169\u1109\u1165.txt', '\u1107\u1169\u1100\u1169\u1109\u1165.txt'],
    // A Devanagari letter with its nukta composed, and every sign after it.
    ['\u095B\u093F\u0902\u0926\u0917\u0940.txt', '\u095B\u093F\u0902\u0926\u0917\u0940.txt'],
    // A Persian name's non-joiner, a Devanagari half form, an emoji family and a flag in its emoji style.
    ['\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.txt', '\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.txt'],
    ['\u0915\u094D\u200D\u0937.txt', '\u0915\u094D\u200D\u0937.txt'],
    ['\u{1F468}\u200D\u{1F469}\u200D\u{1F467}.txt', '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}.txt'],
    ['\u{1F3F3}\uFE0F\u200D\u{1F308} \u2764\uFE0F.txt', '\u{1F3F3}\uFE0F\u200D\u{1F308} \u2764\uFE0F.txt'],
    // Where a joiner or a style draws nothing, it is written out: between Latin letters, at an edge, after a space.
    ['a\u200Cb.txt', 'a\\u200Cb.txt'], ['\u0645\u200C', '\u0645\\u200C'], ['\u200D\u{1F469}', '\\u200D\u{1F469}'],
    ['1\uFE0F.txt', '1\\uFE0F.txt'], ['\u0645 \u200C\u0646', '\u0645 \\u200C\u0646'],
    // What reads as the slash of a path is written out; a Katakana letter that reads so stays among its own letters.
    ['a\u2215b', 'a\\u2215b'], ['a\uFF0Fb.txt', 'a\\uFF0Fb.txt'], ['1\u20442.txt', '1\\u20442.txt'], ['\u30CE\u30FC\u30C8.txt', '\u30CE\u30FC\u30C8.txt'],
    ['a\u30CEb', 'a\\u30CEb'], ['\u30CE', '\\u30CE']
  ];
  for (const [name, shown] of cases) {
    assert.equal(kit.shownName(name), shown, JSON.stringify(name));
    assert.deepEqual(kit.shownNames([name, 'notes.txt']), [shown, 'notes.txt'], JSON.stringify(name) + ' in a list');
  }
  // Beside its twin that draws alike, what sets a name apart is written out, and nothing else.
  const twins = [
    [['na\u00EFve caf\u00E9.txt', 'nai\u0308ve cafe\u0301.txt'], ['na\u00EFve caf\u00E9.txt', 'nai\\u0308ve cafe\\u0301.txt']],
    [['\u0645\u06CC\u200C\u062E.txt', '\u0645\u06CC\u062E.txt'], ['\u0645\u06CC\\u200C\u062E.txt', '\u0645\u06CC\u062E.txt']],
    [['\u{1F468}\u200D\u{1F469}.txt', '\u{1F468}\u{1F469}.txt'], ['\u{1F468}\\u200D\u{1F469}.txt', '\u{1F468}\u{1F469}.txt']],
    [['\u30C7\u30FC\u30BF.txt', '\u30C6\u3099\u30FC\u30BF.txt'], ['\u30C7\u30FC\u30BF.txt', '\u30C6\\u3099\u30FC\u30BF.txt']]
  ];
  for (const [names, shown] of twins) assert.deepEqual(kit.shownNames(names), shown, JSON.stringify(names));
});

test('a name in a path is written out as the name alone is: every character in each of its shapes, between slashes', () => {
  const differ = [];
  for (const name of everyName()) {
    const alone = kit.shownName(escapedOf(name));
    for (const [before, after] of [['state/', ''], ['/home/ada/', '/notes.txt']]) {
      const shown = kit.shownName(before + escapedOf(name) + after);
      if (shown !== before + alone + after && differ.length < 10) differ.push(`${JSON.stringify(escapedOf(name))}: ${shown}, alone ${alone}`);
    }
  }
  assert.deepEqual(differ, []);
  // [path, shown]: a mark at the start of a name would draw onto the slash; a space at a name's edge would hide.
  for (const [name, shown] of [['state/\u0301ab.txt', 'state/\\u0301ab.txt'], ['a / b', 'a\u2423/\u2423b'], ['a/b c/d', 'a/b c/d']]) {
    assert.equal(kit.shownName(name), shown, JSON.stringify(name));
  }
  assert.equal(kit.shellWord('/home/ada/state/\u0301ab.txt'), "$'/home/ada/state/\\xcc\\x81ab.txt'");
});

test('two names shown together never read alike: each character that reads as another beside what it reads as, in a name, alone and in a path', () => {
  // [names shown together, shown]: the look-alikes the move's note met, and only what sets them apart.
  const cases = [
    [['ab.txt', 'ab\u2024txt', 'ab\uFF0Etxt'], ['ab.txt', 'ab\\u2024txt', 'ab\\uFF0Etxt']],
    [['\uFB01.txt', 'fi.txt'], ['\\uFB01.txt', 'fi.txt']],
    [['\u0430b.txt', 'ab.txt'], ['\\u0430b.txt', 'ab.txt']],
    [['10.txt', '1O.txt'], ['1\\u0030.txt', '1O.txt']],
    [['ab\u2024txt', 'notes.txt', 'ab\u2024txt'], ['ab\u2024txt', 'notes.txt', 'ab\u2024txt']]
  ];
  for (const [names, shown] of cases) assert.deepEqual(kit.shownNames(names), shown, JSON.stringify(names));
  const lists = lookAlikeLists();
  assert.ok(lists.filter((l) => l.alike).length > 1000, 'the confusable data gives the look-alikes');
  const alike = [];
  const changed = [];
  for (const { names, alike: together } of lists) {
    for (const raw of [false, true]) {
      const given = raw ? names : names.map((n) => escapedOf([n]));
      const shown = kit.shownNames(given, raw);
      if (together && new Set(names.map(readsAs)).size !== 1) alike.push(`${JSON.stringify(names)} do not read alike`);
      const seen = new Map();
      shown.forEach((t, i) => {
        if (seen.has(readsAs(t)) && alike.length < 10) alike.push(`${t} reads as ${seen.get(readsAs(t))}`);
        seen.set(readsAs(t), t);
      });
      // A name with no look-alike in its list is shown as it is alone.
      if (!together) shown.forEach((t, i) => { if (t !== kit.shownName(given[i], raw) && changed.length < 10) changed.push(t); });
    }
  }
  assert.deepEqual(alike, []);
  assert.deepEqual(changed, []);
});

// Runs command lines as an owner pasting them into a terminal would (an interactive bash, so history expansion
// applies), with chmod, ln, rm and `word` functions that write the arguments they get: the arguments of each line,
// as bytes.
function pasted(lines) {
  const { execFileSync } = require('node:child_process');
  const END = '--end of the line--';
  const show = `{ printf "%s\\0" "$@" "${END}"; }`;
  const script = [`chmod() ${show}`, `ln() ${show}`, `rm() ${show}`, `word() ${show}`].concat(lines, ['exit']).join('\n') + '\n';
  const out = execFileSync('bash', ['--norc', '--noprofile', '-i'], { input: script, env: { PATH: '/usr/bin:/bin', HOME: '/home/ann', TERM: 'dumb' },
    stdio: ['pipe', 'pipe', 'ignore'] });
  const got = [[]];
  let from = 0;
  for (let at = out.indexOf(0); at >= 0; from = at + 1, at = out.indexOf(0, from)) {
    const arg = out.subarray(from, at);
    if (arg.toString() === END) got.push([]); else got[got.length - 1].push(arg);
  }
  return got.slice(0, -1);
}

test('every command the page shows is read back by bash, pasted, as the exact path, and hides nothing', () => {
  const warning = load('recovery-warning.js');
  const home = Buffer.from('/home/ann/');
  const lines = [];
  const want = [];
  const add = (command, args, what) => {
    assert.doesNotMatch(command, /[\p{C}\p{Default_Ignorable_Code_Point}\p{Zl}\p{Zp}\u00A0]/u, what);
    lines.push(command);
    want.push([args, what]);
  };
  for (const name of representativeNames().concat(asciiNames())) {
    const what = JSON.stringify(escapedOf(name));
    const path = Buffer.concat([home, bytesOf(name)]);
    const escaped = '/home/ann/' + escapedOf(name);
    add('word ' + kit.shellWord(escaped), [path], what);
    // A Free folder that cannot be opened, named by its path: the back end's command, shown as it came.
    const told = 'chmod 700 -- ' + kit.shellWord(escaped);
    const note = warning.migrationNote({ migration: { outcome: 'STOPPED', reason: 'SOURCE_CHANNEL_UNREADABLE', owner_can_fix: true,
      recovery_required: false, entry: escaped, entry_folder: 'data', entry_kind: 'unreadable', entry_command: told } });
    const commands = note.lines.filter((l) => l.command).map((l) => l.command);
    assert.deepEqual(commands, [told], what);
    add(commands[0], [Buffer.from('700'), Buffer.from('--'), path], what);
  }
  const got = pasted(lines);
  assert.equal(got.length, want.length);
  want.forEach(([args, what], i) => assert.deepEqual(got[i], args, `${what}: ${lines[i]}`));
});

