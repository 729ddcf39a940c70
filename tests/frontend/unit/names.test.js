'use strict';
// File names as the page shows them: exactly, with nothing that hides, reorders or breaks them.
const test = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./load')('norvi-page-kit.js');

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

test('what ends a core setup state names its folder as one argument of the shell, or names the folder itself', () => {
  const { execFileSync } = require('node:child_process');
  // The arguments the shell gives the command's programs, each on a line: the command run with each program a
  // function that prints them (the folders do not exist, so a pattern in them stays as it is).
  const argumentsOf = (command) => execFileSync('sh', ['-c', 'chmod() { printf "%s\\n" "$@"; }; mv() { printf "%s\\n" "$@"; }; ' + command],
    { env: { PATH: '/usr/bin:/bin', HOME: '/home/ann' }, encoding: 'utf8' }).split('\n').slice(0, -1);
  const shellFolders = ['/home/ann/.local/share/org.velko.norvi.lite/core', '/home/ann/my data/org.velko.norvi.lite/core',
    '/home/ann/ann\'s \'$HOME\' `id` "x" $(id) ;&|<>*?[a] ~ !/core', '/home/ann/-n/core', '/home/\u0645\u0644\u0641/core'];
  for (const folder of shellFolders) {
    const custody = kit.coreStateHelp('CORE_STATE_CUSTODY', folder);
    assert.equal(custody.text, 'Make the folder and its files yours alone with this command in a terminal, then try again:');
    assert.deepEqual(argumentsOf(custody.command), ['700', folder, '600', folder + '/*'], folder);
    const corrupt = kit.coreStateHelp('CORE_STATE_CORRUPT', folder);
    assert.equal(corrupt.text, 'Move the damaged file aside with this command in a terminal, then go through core setup again:');
    assert.deepEqual(argumentsOf(corrupt.command), [folder + '/state.json', '/home/ann/norvi-setup-state.damaged.json'], folder);
  }
  // A name no command here shows exactly (a line break, an override, a byte that is not UTF-8 as the back end
  // escapes it): the folder is named as names from the disk are shown, with what to do in it.
  for (const [folder, shown] of [['/home/ann/a\nb/core', '/home/ann/a\\nb/core'], ['/home/ann/x\u202Ey/core', '/home/ann/x\\u202Ey/core'],
    ['/home/ann/bad\\xFF/core', '/home/ann/bad\\xFF/core'], ['/home/ann/back\\\\slash/core', '/home/ann/back\\\\slash/core']]) {
    assert.deepEqual(kit.coreStateHelp('CORE_STATE_CUSTODY', folder),
      { text: 'Make this folder yours alone (mode 700) and each file in it too (mode 600), then try again:', folder: shown });
    assert.deepEqual(kit.coreStateHelp('CORE_STATE_CORRUPT', folder),
      { text: 'Move the file state.json out of this folder, then go through core setup again:', folder: shown });
  }
  // Nothing for another code, or without a folder.
  for (const [code, folder] of [['CORE_STATE_STORAGE', '/x/core'], ['CORE_SETUP_INCOMPLETE', '/x/core'], ['CORE_STATE_CUSTODY', ''],
    ['CORE_STATE_CORRUPT', null]]) assert.equal(kit.coreStateHelp(code, folder), null, code);
});
