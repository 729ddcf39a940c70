'use strict';
// Names that look alike or hide something, as the tests give them to the page: each a list of pieces, a string (its
// characters) or a number (a byte that is not UTF-8, which only a name from the disk can hold). Every pair of them is
// a pair of different names.
const NAMES = [
  ['notes.txt'], [' notes.txt'], ['notes.txt '], ['notes .txt'], ['notes  .txt'], ['notes\t.txt'], ['notes\n.txt'],
  ['notes\r.txt'], ['notes\u00A0.txt'], ['notes\u2009.txt'], ['notes\u3000.txt'], ['notes\u2423.txt'],
  ['   '], ['    '], [' '],
  // The same letter composed, decomposed and as a sign of its own; marks in another order.
  ['caf\u00E9.txt'], ['cafe\u0301.txt'], ['\u00C5'], ['A\u030A'], ['\u212B'], ['a\u0323\u0301'], ['a\u0301\u0323'],
  ['\u1EA1\u0301'],
  // Characters that draw nothing, or turn the text around.
  ['ab'], ['a\u200Bb'], ['a\u2060b'], ['a\uFEFFb'], ['a\u00ADb'], ['a\u034Fb'], ['a\uFE0Fb'], ['a\u200Db'],
  ['a\u202Eb'], ['a\u2066b\u2069'], ['a\u200Eb'], ['\u3164'], ['a\uE000b'], ['a\u0007b'],
  // Backslashes, and a byte that is not UTF-8 beside the same written as text.
  ['a\\b'], ['a\\\\b'], ['a\\xFFb'], ['a', 0xFF, 'b'], ['caf', 0xE9, '.txt'],
  // Ordinary names of other scripts stay as they are.
  ['\u0645\u0644\u0641 \u0627\u0644\u062D\u062F\u064A\u0642\u0629.txt'], ['\u0915\u094D\u0937\u093F.txt'], ['\u6587\u4EF6.txt'],
  // What a shell would read as something else.
  ['-n'], ['it\'s'], ['!!'], ['$HOME'], ['*'], ['~'], ['a;b|c&d'], ['`id`'], ['"x"']
];

const isByte = (p) => typeof p === 'number';
// The name's bytes on the disk.
const bytesOf = (name) => Buffer.concat(name.map((p) => (isByte(p) ? Buffer.from([p]) : Buffer.from(p, 'utf8'))));
// As the back end sends a name from the disk: a byte that is not UTF-8 as "\xHH", a backslash doubled.
const escapedOf = (name) => name.map((p) => (isByte(p) ? '\\x' + p.toString(16).toUpperCase().padStart(2, '0') : p.replace(/\\/g, '\\\\'))).join('');
// The names a page can get as text (no byte that is not UTF-8), as that text.
const TEXT_NAMES = NAMES.filter((n) => !n.some(isByte)).map((n) => n.join(''));

// What an eye can tell of a shown text: canonically equivalent spellings drawn alike, what draws nothing gone, every
// kind of space (and a line break or tab drawn as one) a space, runs of spaces one, none at the ends.
function looks(shown) {
  return String(shown).normalize('NFC')
    .replace(/[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}]/gu, (c) => (/[\t\n\r\u000B\u000C\u0085]/.test(c) ? ' ' : ''))
    .replace(/[\p{Zs}\p{Zl}\p{Zp}]/gu, ' ').replace(/ +/g, ' ').trim();
}

// The first pair of shown texts (each [what it shows, the name]) an eye cannot tell apart, or null.
function lookAlike(shown) {
  const seen = new Map();
  for (const [text, name] of shown) {
    const key = looks(text);
    if (seen.has(key)) return [seen.get(key), name, text];
    seen.set(key, name);
  }
  return null;
}

module.exports = { NAMES, TEXT_NAMES, bytesOf, escapedOf, looks, lookAlike };
