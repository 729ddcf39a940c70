'use strict';
// Names that look alike or hide something, made from the character data (Unicode's properties as this script
// engine has them), never from a list of chosen characters. A name is a list of pieces: a string (its characters)
// or a number (a byte that is not UTF-8, which only a name from the disk can hold).

const CATEGORIES = ['Lu', 'Ll', 'Lt', 'Lm', 'Lo', 'Mn', 'Mc', 'Me', 'Nd', 'Nl', 'No', 'Pc', 'Pd', 'Ps', 'Pe', 'Pi', 'Pf',
  'Po', 'Sm', 'Sc', 'Sk', 'So', 'Zs', 'Zl', 'Zp', 'Cc', 'Cf', 'Cs', 'Co', 'Cn'].map((g) => [g, new RegExp(`^\\p{gc=${g}}$`, 'u')]);
const PROPERTIES = ['Default_Ignorable_Code_Point', 'White_Space', 'Grapheme_Extend'].map((p) => [p, new RegExp(`^\\p{${p}}$`, 'u')]);

// What a character is, by the properties a name's notation may turn on: its general category, the binary
// properties above, whether it changes when composed and when decomposed.
function classOf(c) {
  const s = String.fromCodePoint(c);
  return [CATEGORIES.find(([, re]) => re.test(s))[0]].concat(PROPERTIES.filter(([, re]) => re.test(s)).map(([p]) => p),
    s.normalize('NFC') !== s ? ['composes'] : [], s.normalize('NFD') !== s ? ['decomposes'] : []).join('+');
}

// Every code point a name can hold (U+0000 is in none; a surrogate is no character), each class's in order.
let classes = null;
function characterClasses() {
  if (classes) return classes;
  classes = new Map();
  for (let c = 1; c <= 0x10FFFF; c++) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const k = classOf(c);
    if (!classes.has(k)) classes.set(k, []);
    classes.get(k).push(c);
  }
  return classes;
}

// The shapes a character takes in a name: alone and inside; a combining mark also first before a letter it could
// draw onto, after a space, first in the last name of a path, and beside the name it could be mistaken for (the
// letter before it composed with it); a character that decomposes also decomposed, alone and after a letter.
function shapes(c) {
  const s = String.fromCodePoint(c);
  const out = [[s], ['a', s, 'b']];
  if (/\p{M}/u.test(s)) out.push([s, 'ab'], ['a ', s], ['x/', s, 'ab'], [('a' + s).normalize('NFC'), 'b']);
  const decomposed = s.normalize('NFD');
  if (decomposed !== s) out.push([decomposed], ['x', decomposed]);
  return out;
}

// Every arrangement of plain spaces, a letter and a slash (the names of a path) up to `n` long; every byte that is
// not UTF-8 alone, inside a name and before a character it could be read with; a backslash and the notation's own
// "\x" written as text.
function otherNames(n) {
  const out = [];
  for (let k = 1; k <= n; k++) {
    for (let m = 0; m < 3 ** k; m++) out.push([[...Array(k)].map((_, i) => ' a/'[Math.floor(m / 3 ** i) % 3]).join('')]);
  }
  return out;
}
const BYTE_NAMES = (bytes) => bytes.flatMap((b) => [[b], ['a', b, 'b'], [b, '\u0301'], ['\\x' + b.toString(16).toUpperCase()]]);

// No two names alike (as bytes).
function distinct(names) {
  const seen = new Set();
  return names.filter((n) => {
    const k = escapedOf(n);
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

// A table a page can show in every place in one go: the first character of every class in each of its shapes, the
// spaces, and the bytes that are not UTF-8 (the first and the last).
let names = null;
function representativeNames() {
  if (names) return names;
  const out = [];
  for (const list of characterClasses().values()) out.push(...shapes(list[0]));
  names = distinct(out.concat(otherNames(3), BYTE_NAMES([0x80, 0xFF]), [['a\\b'], ['a\\\\b']]));
  return names;
}
// Every character of ASCII inside a name: what a shell reads as something else among them.
function asciiNames() {
  const out = [];
  for (let c = 0x21; c < 0x7F; c++) out.push(['a', String.fromCharCode(c), 'b']);
  return out;
}
// Every character in each of its shapes, for what runs without a page; of the code points unassigned or for
// private use, which a name's notation treats alike, the two ends of each range.
function everyName() {
  const out = [];
  for (const [k, list] of characterClasses()) {
    const uniform = /^(Cn|Co)(\+|$)/.test(k);
    list.forEach((c, i) => {
      if (!uniform || i === 0 || i === list.length - 1 || list[i - 1] !== c - 1 || list[i + 1] !== c + 1) out.push(...shapes(c));
    });
  }
  const bytes = [];
  for (let b = 0x80; b <= 0xFF; b++) bytes.push(b);
  return distinct(out.concat(otherNames(4), BYTE_NAMES(bytes)));
}

const isByte = (p) => typeof p === 'number';
// The name's bytes on the disk.
const bytesOf = (name) => Buffer.concat(name.map((p) => (isByte(p) ? Buffer.from([p]) : Buffer.from(p, 'utf8'))));
// As the back end sends a name from the disk: a byte that is not UTF-8 as "\xHH", a backslash doubled.
const escapedOf = (name) => name.map((p) => (isByte(p) ? '\\x' + p.toString(16).toUpperCase().padStart(2, '0') : p.replace(/\\/g, '\\\\'))).join('');
// The names a page can get as text (no byte that is not UTF-8), as that text.
const textNames = (list) => list.filter((n) => !n.some(isByte)).map((n) => n.join(''));

// What an eye can tell of a shown text: canonically equivalent spellings drawn alike, what draws nothing gone, every
// kind of space (and a line break or tab drawn as one) a space, runs of spaces one, none at the ends; a combining
// mark with nothing drawn before it (first, or after a space) drawn onto the character after it.
function looks(shown) {
  return String(shown).normalize('NFC')
    .replace(/[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}]/gu, (c) => (/[\t\n\r\u000B\u000C\u0085]/.test(c) ? ' ' : ''))
    .replace(/[\p{Zs}\p{Zl}\p{Zp}]/gu, ' ')
    .replace(/(^| )(\p{M}+)(\P{M})/gu, (all, before, marks, next) => before + next + marks)
    .normalize('NFC').replace(/ +/g, ' ').trim();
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

// What a text reads as, by the page's table of Unicode's confusable data (frontend/norvi-name-skeletons.js, which the
// test shell_words holds to the back end's ICU): its compatibility decomposition, each character replaced by the text
// the table gives it, decomposed again (UTS #39's skeleton). Two texts that read as the same read alike.
let readings = null;
function readingTable() {
  if (readings) return readings;
  readings = new Map();
  const table = require('node:path').resolve(__dirname, '..', '..', '..', 'frontend', 'norvi-name-skeletons.js');
  for (const entry of require(table).split(' ')) {
    const [, from, more, to] = /^([0-9A-F]+)(?:\+([0-9A-F]+))?:([0-9A-F.]+)$/.exec(entry);
    const cps = to.split('.').map((h) => parseInt(h, 16));
    for (let k = 0; k <= (more ? parseInt(more, 16) : 0); k++) {
      readings.set(parseInt(from, 16) + k, String.fromCodePoint(...cps.slice(0, -1), cps[cps.length - 1] + k));
    }
  }
  return readings;
}
function readsAs(text) {
  const table = readingTable();
  return [...String(text).normalize('NFKD')].map((c) => table.get(c.codePointAt(0)) ?? c).join('').normalize('NFD');
}

// Lists of names that read alike, made from the confusable data: for every text that some character reads as
// (other than its own decomposed form), one list of the names made of each such character and of that text (as a
// name writes it, composed, where it reads as itself) in each place of a name (inside, alone, the last name of a
// path), where they are two or more; and each such character's name beside a name it does not read as. Each list:
// { names, alike } (`alike`: its names read alike).
let alikeLists = null;
function lookAlikeLists() {
  if (alikeLists) return alikeLists;
  const groups = new Map();
  for (const [, cps] of characterClasses()) {
    for (const c of cps) {
      const s = String.fromCodePoint(c);
      const read = readsAs(s);
      if (read === s.normalize('NFD')) continue;
      if (!groups.has(read)) groups.set(read, new Set());
      groups.get(read).add(s);
    }
  }
  alikeLists = [];
  for (const [read, chars] of groups) {
    // The text itself where it reads as itself (what a character reads as may read as another text again).
    const members = [...chars].concat(readsAs(read.normalize('NFC')) === read ? [read.normalize('NFC')] : []);
    if (new Set(members).size > 1) {
      for (const [before, after] of [['a', 'b.txt'], ['', ''], ['notes/', '']]) {
        alikeLists.push({ names: [...new Set(members.map((m) => before + m + after))], alike: true });
      }
    }
    for (const m of chars) alikeLists.push({ names: ['a' + m + 'b.txt', 'notes.txt'], alike: false });
  }
  return alikeLists;
}

module.exports = { characterClasses, representativeNames, asciiNames, everyName, textNames, bytesOf, escapedOf, looks, lookAlike,
  readsAs, lookAlikeLists };
