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
  return distinct(out.concat(otherNames(4), BYTE_NAMES(bytes), writtenNames().map((n) => n.name)));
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

// The page's table of the character data (frontend/norvi-name-skeletons.js, which the test shell_words holds to the
// back end's ICU).
const nameData = () => require(require('node:path').resolve(__dirname, '..', '..', '..', 'frontend', 'norvi-name-skeletons.js'));
// The code points of a table's ranges ("A-B A ...", hexadecimal), in order.
function codePointsOf(ranges) {
  const out = [];
  for (const r of String(ranges).split(' ').filter(Boolean)) {
    const [a, b = a] = r.split('-').map((h) => parseInt(h, 16));
    for (let c = a; c <= b; c++) out.push(c);
  }
  return out;
}

// What a text reads as, by the page's table of Unicode's confusable data: its compatibility decomposition without its
// default-ignorable characters, each character replaced by the text the table gives it, decomposed again (UTS #39's
// skeleton). Two texts that read as the same read alike.
let readings = null;
function readingTable() {
  if (readings) return readings;
  readings = new Map();
  for (const entry of nameData().readAs.split(' ')) {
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
  return [...String(text).normalize('NFKD')].filter((c) => !/\p{Default_Ignorable_Code_Point}/u.test(c))
    .map((c) => table.get(c.codePointAt(0)) ?? c).join('').normalize('NFD');
}

// Names written as their owners write them, made from the table's character data (frontend/norvi-name-skeletons.js),
// each { name, whole } (`whole`: the name draws whole as written, so nothing in it is written out alone): in each
// script whose letters join or stack, two of its letters with a joiner between them (after a mark too), whole; the
// same joiners at a name's edges, beside a mark or another script's letter, or between letters of a script that
// neither joins nor stacks; every pictograph joined to the next (with a skin tone or an emoji style first), and in an
// emoji style, whole; a joiner or style beside what it cannot join; every character written other than composed,
// after a letter and followed by marks of its script (a Devanagari nukta letter with its signs, a Korean name in its
// letters, a Japanese one with its voiced marks apart, as a Mac writes names), and every character that composes to
// another followed so, whole.
let asWritten = null;
function writtenNames() {
  if (asWritten) return asWritten;
  const data = nameData();
  const scripts = Object.entries(data.scripts).map(([name, ranges]) => {
    const cps = codePointsOf(ranges).map((c) => String.fromCodePoint(c));
    const marks = cps.filter((c) => /^\p{M}$/u.test(c) && !/^\p{Default_Ignorable_Code_Point}$/u.test(c));
    return { name, letters: cps.filter((c) => /^\p{L}$/u.test(c)), marks };
  }).filter((s) => s.letters.length > 1);
  const joining = new Set(data.joining.split(' '));
  // The scripts of the table each letter or mark is written in.
  const scriptsOf = new Map();
  for (const sc of scripts) {
    for (const c of sc.letters.concat(sc.marks)) scriptsOf.set(c, (scriptsOf.get(c) || []).concat([sc]));
  }
  const out = [];
  const add = (whole, ...names) => { for (const name of names) out.push({ name, whole }); };
  scripts.forEach((s, i) => {
    const [l1, l2] = s.letters;
    const l3 = s.letters[s.letters.length - 1];
    const other = scripts.find((o) => !(scriptsOf.get(o.letters[0]) || []).includes(s)).letters[0];
    for (const j of ['\u200C', '\u200D']) {
      add(joining.has(s.name), [l1, j, l2], [l1, j, l3, '.txt']);
      add(false, [l1, j], [j, l1], [l1, j, 'a'], ['a', j, l1], [l1, j, other], [l1, ' ', j, l2]);
      for (const m of [s.marks[0], s.marks[s.marks.length - 1]].filter(Boolean)) {
        add(joining.has(s.name), [l1, m, j, l2]);
        add(false, [l1, j, m, l2]);
      }
    }
  });
  const pictographs = codePointsOf(data.pictographs).map((c) => String.fromCodePoint(c)).filter((c) => /^\p{So}$/u.test(c));
  const [modifier] = codePointsOf(data.modifiers).map((c) => String.fromCodePoint(c));
  pictographs.forEach((p, i) => {
    const next = pictographs[(i + 1) % pictographs.length];
    add(true, [p, '\u200D', next], [p, '\uFE0F', '\u200D', next, '.txt'], [p, modifier, '\u200D', next], [p, '\uFE0E'], [p, '\uFE0F', '.txt']);
    add(false, [p, '\u200C', next]);
  });
  add(false, ['a', '\u200D', pictographs[0]], [pictographs[0], '\u200D', 'a'], ['a', '\uFE0F'], ['1', '\uFE0F', '\u20E3'],
    [pictographs[0], '\u200D', '\u200D', pictographs[1]], [pictographs[0], '\uFE0F', '\uFE0F'], ['\u200D', pictographs[0]]);
  for (const [, cps] of characterClasses()) {
    for (const c of cps) {
      const s = String.fromCodePoint(c);
      const decomposed = s.normalize('NFD');
      if (s.normalize('NFC') === s && decomposed === s) continue;
      const own = (scriptsOf.get(s) || [])[0];
      const marks = own && own.marks.length > 1 ? own.marks.slice(0, 2) : ['\u0301', '\u0323'];
      // Drawn whole where it is drawn alone and after a letter (a mark, or a character that draws nothing, is not).
      const drawn = (t) => /^\P{M}/u.test(t) && !/[\p{C}\p{Default_Ignorable_Code_Point}\p{Z}]/u.test(t);
      add(drawn(s) && drawn(decomposed), ['x', decomposed, ...marks, 'b.txt'], ['x', s, ...marks, 'b.txt']);
      add(drawn(s) && drawn(decomposed), [decomposed, ...marks, '.txt']);
    }
  }
  for (const [, cps] of characterClasses()) {
    for (const c of cps) {
      const s = String.fromCodePoint(c);
      if (c < 0x80 || readsAs(s) !== '/') continue;
      add(false, [s], ['a', s, 'b'], ['x/', s, '/y'], [s, s]);
      for (const script of scriptsOf.get(s) || []) {
        const kin = script.letters.find((l) => l !== s && readsAs(l) !== '/');
        if (kin) add(false, [kin, s, kin], [s, kin], [kin, s], ['a', s, kin], [kin, '/', s], [s, kin + '/' + s]);
      }
    }
  }
  const seen = new Set();
  asWritten = out.filter((n) => {
    const k = escapedOf(n.name);
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
  return asWritten;
}

// Every character that reads as the slash between two names of a path ("/"), by the table's confusable data.
function slashLookAlikes() {
  const out = [];
  for (const [, cps] of characterClasses()) for (const c of cps) if (c >= 0x80 && readsAs(String.fromCodePoint(c)) === '/') out.push(c);
  return out.sort((a, b) => a - b);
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
  // Every character written other than composed beside it composed, in each place of a name; a name written as its
  // owner wrote it beside its twin that draws alike, composed and without its joiners and styles.
  for (const [, cps] of characterClasses()) {
    for (const c of cps) {
      const s = String.fromCodePoint(c);
      const decomposed = s.normalize('NFD');
      if (decomposed === s) continue;
      for (const [before, after] of [['a', 'b.txt'], ['', ''], ['notes/', '']]) {
        alikeLists.push({ names: [before + s + after, before + decomposed + after], alike: true });
      }
    }
  }
  for (const { name } of writtenNames()) {
    const text = name.join('');
    const twin = text.replace(/[\u200C\u200D\uFE0E\uFE0F]/gu, '').normalize('NFC');
    if (twin !== text && readsAs(twin) === readsAs(text)) alikeLists.push({ names: [text, twin], alike: true });
  }
  return alikeLists;
}

module.exports = { characterClasses, representativeNames, asciiNames, everyName, writtenNames, slashLookAlikes, textNames, bytesOf, escapedOf, looks,
  lookAlike, readsAs, lookAlikeLists };
