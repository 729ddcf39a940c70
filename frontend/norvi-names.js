/* How the page shows a name from the disk or a path: read as the owner wrote it, and two different names never
   looking the same; names shown together set apart where they would read alike; a name as one word for bash. The
   page's helpers (NorviPageKit) show names through it; the back end keeps the same rule (platform/text_names.cpp). */
(function (root) {
  'use strict';

  // ---- Names ----
  // A file or folder name, a path or an entry as the owner can look for it: read as the owner wrote it, and two
  // different names never look the same. The back end sends a name from the disk escaped (a byte that is not UTF-8 as
  // "\xHH", a backslash doubled); a name that is text the page got as it is (`raw`: a path the owner typed, the name
  // of an attachment) has no such notation, and its backslashes are doubled when shown. What no eye could tell apart
  // is written out in the same notation ("\n", "\t", "\u202E", "\u{E0001}"):
  // - every control, format, private, unassigned or default-ignorable character (bidirectional controls, variation
  //   selectors, tags, the Hangul fillers), every line and paragraph separator and every space other than the plain
  //   one;
  // - the graphic characters drawn blank (BLANK_SIGNS), and the "␣" the notation shows a space with;
  // - every character that reads as the slash between two names of a path ("a\u2215b" would read as the path "a/b";
  //   by Unicode's confusable data), but a letter among letters of its own script (the Katakana "\u30CE" of
  //   "\u30CE\u30FC\u30C8" reads as that letter);
  // - a combining mark with no character drawn before it to draw on: first in the name, after a space, a slash, a
  //   byte or a character written out (else it draws onto its neighbour, and "\u0301ab" reads as "áb").
  // Drawn as part of the name, as the owner wrote it: a mark on a letter, whichever normalization form the name was
  // written in ("cafe\u0301.txt" from a Mac reads "café.txt"); a joiner (U+200C, U+200D) between two letters of a
  // script whose letters join or stack (Arabic, Persian, Devanagari...), and U+200D in an emoji sequence (a
  // pictograph, with its skin tone or its emoji style, and another); an emoji style (U+FE0E, U+FE0F) after a
  // pictograph. Anywhere else a joiner or a style draws nothing, and is written out.
  // A plain space stays a space only between two other characters: at the start or the end of a name, and two or
  // more in a row, each is shown as "␣", so no space hides at an edge or in a run.
  // Each name of a path (between its slashes) is shown as it is alone: a mark just after a slash is written out, and
  // a space next to one is shown as "␣".
  // The character data beyond the script engine's general categories (scripts, joining, pictographs, what characters
  // read as) comes from a table written from the ICU the back end links (norvi-name-skeletons.js, by
  // tools/name_skeletons), and the back end holds its shell words to this same rule (platform/text_names.cpp), so a
  // command and the name shown beside it write out the same characters.
  var SHORT = { '\n': '\\n', '\t': '\\t', '\r': '\\r' };
  var HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu;
  // U+2800 BRAILLE PATTERN BLANK, U+FFFC OBJECT REPLACEMENT CHARACTER, U+1D159 MUSICAL SYMBOL NULL NOTEHEAD.
  var BLANK_SIGNS = '\u2800\uFFFC\u{1D159}';
  var HIDDEN_IN_NAME = new RegExp('^(?:[\\p{C}\\p{Zl}\\p{Zp}\\p{Default_Ignorable_Code_Point}\\u2423' + BLANK_SIGNS + ']|(?! )\\p{Zs})$', 'u');
  var MARK = /^\p{M}$/u;
  var LETTER = /^\p{L}$/u;
  var DEFAULT_IGNORABLE = /^\p{Default_Ignorable_Code_Point}$/u;
  // The joiners, and the emoji styles (text, picture): judged by what stands beside them.
  var ZWJ = '\u200D';
  var JOINER = { '\u200C': true, '\u200D': true };
  var EMOJI_STYLE = { '\uFE0E': true, '\uFE0F': true };
  var SPACE_SHOWN = '\u2423';
  function written(c) {
    if (Object.prototype.hasOwnProperty.call(SHORT, c)) return SHORT[c];
    var hex = c.codePointAt(0).toString(16).toUpperCase();
    return hex.length > 4 ? '\\u{' + hex + '}' : '\\u' + ('000' + hex).slice(-4);
  }
  function hex2(b, upper) { var h = ('0' + b.toString(16)).slice(-2); return upper ? h.toUpperCase() : h; }
  function nfc(s) { return s.normalize('NFC'); }

  // The table's data, read once: { readAs: code point to text, scripts: name to ranges, joining: names,
  // pictographs, modifiers: ranges }.
  var nameData = null;
  function ranges(text) {
    return String(text || '').split(' ').filter(Boolean).map(function (r) {
      var ends = r.split('-').map(function (h) { return parseInt(h, 16); });
      return [ends[0], ends.length > 1 ? ends[1] : ends[0]];
    });
  }
  function inRanges(list, cp) {
    var lo = 0, hi = list.length - 1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (cp < list[mid][0]) hi = mid - 1; else if (cp > list[mid][1]) lo = mid + 1; else return true;
    }
    return false;
  }
  function dataOfNames() {
    if (nameData) return nameData;
    var given = typeof module === 'object' && module.exports ? require('./norvi-name-skeletons.js') : root.NorviNameSkeletons;
    given = given || {};
    var readAs = Object.create(null);
    String(given.readAs || '').split(' ').forEach(function (entry) {
      var m = /^([0-9A-F]+)(?:\+([0-9A-F]+))?:([0-9A-F.]+)$/.exec(entry);
      if (!m) return;
      var from = parseInt(m[1], 16);
      var to = m[3].split('.').map(function (h) { return parseInt(h, 16); });
      var last = to.length - 1;
      for (var k = 0; k <= (m[2] ? parseInt(m[2], 16) : 0); k++) {
        readAs[from + k] = String.fromCodePoint.apply(null, to.slice(0, last).concat([to[last] + k]));
      }
    });
    var scripts = Object.keys(given.scripts || {}).map(function (name) { return { name: name, ranges: ranges(given.scripts[name]) }; });
    var joining = Object.create(null);
    String(given.joining || '').split(' ').forEach(function (name) { if (name) joining[name] = true; });
    nameData = { readAs: readAs, scripts: scripts, joining: joining, pictographs: ranges(given.pictographs),
      modifiers: ranges(given.modifiers), scriptsOf: Object.create(null), slash: Object.create(null) };
    return nameData;
  }
  // The scripts of the table a letter or a mark is written in (its script extensions); none for another character.
  function scriptsOf(c) {
    var d = dataOfNames();
    var cp = c.codePointAt(0);
    if (!(cp in d.scriptsOf)) d.scriptsOf[cp] = d.scripts.filter(function (s) { return inRanges(s.ranges, cp); }).map(function (s) { return s.name; });
    return d.scriptsOf[cp];
  }
  function shareScript(a, b, only) {
    return a.some(function (s) { return b.indexOf(s) >= 0 && (!only || only[s]); });
  }
  function isPictograph(c) { return inRanges(dataOfNames().pictographs, c.codePointAt(0)); }
  function isModifier(c) { return inRanges(dataOfNames().modifiers, c.codePointAt(0)); }
  // Whether a character reads as "/".
  function readsAsSlash(c) {
    var cp = c.codePointAt(0);
    if (cp < 0x80) return false;
    var d = dataOfNames();
    if (!(cp in d.slash)) d.slash[cp] = readAsText(c) === '/';
    return d.slash[cp];
  }

  // What a character draws depends on what stands beside it: a mark needs a character drawn before it, a joiner the
  // letters or pictographs it joins, an emoji style the pictograph it styles. Each that lacks them is written out (and
  // what was written out stays so), from the first piece to the last, so that a mark after a mark written out is
  // written out too.
  function settleBeside(parts) {
    var n = parts.length;
    function drawn(k) { return k >= 0 && k < n && parts[k].byte === undefined && !parts[k].hidden; }
    parts.forEach(function (p, k) {
      if (!drawn(k)) return;
      var c = p.c;
      var after = drawn(k - 1);
      if (MARK.test(c) && !(after && !isEdge(parts[k - 1]))) p.hidden = true;
      if (EMOJI_STYLE[c] && !(after && isPictograph(parts[k - 1].c))) p.hidden = true;
      if (JOINER[c]) {
        var joins = after && drawn(k + 1) && LETTER.test(parts[k + 1].c) &&
          shareScript(scriptsOf(parts[k - 1].c), scriptsOf(parts[k + 1].c), dataOfNames().joining);
        if (c === ZWJ && after && drawn(k + 1) && isPictograph(parts[k + 1].c)) {
          var j = k - 1;
          while (j > 0 && drawn(j - 1) && (isModifier(parts[j].c) || parts[j].c === '\uFE0F')) j--;
          joins = joins || (drawn(j) && isPictograph(parts[j].c));
        }
        if (!joins) p.hidden = true;
      }
    });
  }
  // The characters of a letter not in its composed form (a character and those after it that normalization joins to
  // it): all but a first that is composed on its own. What sets a name apart from the same name composed, where the
  // two are shown together.
  function decomposedLetters(parts) {
    var out = parts.map(function () { return false; });
    var letter = null;
    function close(to) {
      if (letter && nfc(letter.text) !== letter.text) {
        for (var k = letter.from; k < to; k++) if (k > letter.from || nfc(parts[k].c) !== parts[k].c) out[k] = true;
      }
      letter = null;
    }
    parts.forEach(function (p, k) {
      if (p.byte !== undefined) { close(k); return; }
      if (letter && nfc(letter.text + p.c) !== nfc(letter.text) + nfc(p.c)) {
        letter.text += p.c;
      } else {
        close(k);
        letter = { text: p.c, from: k };
      }
    });
    close(parts.length);
    return out;
  }
  // The pieces of a name: { byte } for a byte that is not UTF-8, { c, hidden } for a character, `hidden` when it
  // is one the name's notation writes out (a plain space: shown as "␣").
  function nameParts(name, raw) {
    var t = String(name == null ? '' : name);
    var parts = [];
    function add(c) { parts.push({ c: c, hidden: !JOINER[c] && !EMOJI_STYLE[c] && HIDDEN_IN_NAME.test(c) }); }
    for (var i = 0; i < t.length;) {
      if (!raw && t.charAt(i) === '\\') {
        var byte = /^\\x([0-9A-Fa-f]{2})/.exec(t.slice(i, i + 4));
        if (byte) { parts.push({ byte: parseInt(byte[1], 16) }); i += 4; continue; }
        if (t.charAt(i + 1) === '\\') { add('\\'); i += 2; continue; }
      }
      var c = String.fromCodePoint(t.codePointAt(i));
      add(c);
      i += c.length;
    }
    var n = parts.length;
    function drawn(k) { return k >= 0 && k < n && parts[k].byte === undefined && !parts[k].hidden; }
    var likeSlash = parts.map(function (p, k) { return drawn(k) && readsAsSlash(p.c); });
    parts.forEach(function (p, k) {
      if (!likeSlash[k]) return;
      var own = LETTER.test(p.c) ? scriptsOf(p.c) : [];
      function kin(j) { return drawn(j) && !likeSlash[j] && shareScript(scriptsOf(parts[j].c), own); }
      if (!own.length || !(kin(k - 1) || kin(k + 1))) p.hidden = true;
    });
    parts.forEach(function (p, k) {
      if (p.byte === undefined && p.c === ' ' && !(k > 0 && k < n - 1 && !isEdge(parts[k - 1]) && !isEdge(parts[k + 1]))) p.hidden = true;
    });
    settleBeside(parts);
    return parts;
  }
  // A space, or the slash between two names of a path: what a space next to it is shown beside.
  function isEdge(p) { return !!p && p.byte === undefined && (p.c === ' ' || p.c === '/'); }
  function shownOf(parts) {
    return parts.map(function (p) {
      if (p.byte !== undefined) return '\\x' + hex2(p.byte, true);
      if (p.hidden) return p.c === ' ' ? SPACE_SHOWN : written(p.c);
      return p.c === '\\' ? '\\\\' : p.c;
    }).join('');
  }
  function shownName(name, raw) { return shownOf(nameParts(name, raw)); }

  // ---- Names shown together ----
  // Two different names shown together (in one list, one note) never read alike. Two names read alike where they
  // read as the same text: their compatibility decomposition (a ligature as its letters, a full-width form as the
  // plain one) without what draws nothing of itself (its default-ignorable characters: a joiner, a variation
  // selector), each character replaced by what it reads as by Unicode's confusable data, decomposed again (the
  // skeleton of UTS #39); a byte that is not UTF-8 reads as the "\xHH" it is shown as. Among the names of a list
  // that read alike, where they stand between what all of them share at their start and at their end, each character
  // that reads as another (what it reads as is not its decomposed form: "\u2024" reads as ".", "\uFB01" as "fi",
  // "\uFF0E" as ".", Cyrillic "\u0430" as "a", a joiner as nothing) is written out too, and so are the characters of
  // a letter written other than composed, all but a first that is composed on its own ("e\u0301" beside "\u00E9"); a
  // mark, joiner or emoji style left without what it needs beside it is written out then. A name with no look-alike
  // in the list is shown as it is alone. What each character reads as comes from the table written from the ICU the
  // back end links (norvi-name-skeletons.js), and the back end shows a list by the same rule (platform/text_names.cpp,
  // list_pieces).
  // What a text reads as.
  function readAsText(text) {
    var table = dataOfNames().readAs;
    var out = '';
    for (var c of text.normalize('NFKD')) {
      if (DEFAULT_IGNORABLE.test(c)) continue;
      var cp = c.codePointAt(0);
      out += cp in table ? table[cp] : c;
    }
    return out.normalize('NFD');
  }
  function readsAsAnother(c) { return readAsText(c) !== c.normalize('NFD'); }
  // What a name reads as, by its pieces.
  function readOf(parts) {
    return readAsText(parts.map(function (p) { return p.byte !== undefined ? '\\x' + hex2(p.byte, true) : p.c; }).join(''));
  }
  function samePart(a, b) { return a.byte === b.byte && a.c === b.c; }
  // The pieces of each name of a list shown together (nameParts), with what sets look-alikes apart written out.
  function listParts(names, raw) {
    var given = (Array.isArray(names) ? names : []).map(function (n) { return String(n == null ? '' : n); });
    var partsOf = Object.create(null);
    var alike = new Map();
    given.forEach(function (n) {
      if (n in partsOf) return;
      var parts = partsOf[n] = nameParts(n, raw);
      var read = readOf(parts);
      if (!alike.has(read)) alike.set(read, []);
      alike.get(read).push(parts);
    });
    alike.forEach(function (group) {
      if (group.length < 2) return;
      var shortest = group.reduce(function (n, g) { return Math.min(n, g.length); }, Infinity);
      var start = 0;
      while (start < shortest && group.every(function (g) { return samePart(g[start], group[0][start]); })) start++;
      var end = 0;
      var back = function (g, k) { return g[g.length - 1 - k]; };
      while (start + end < shortest && group.every(function (g) { return samePart(back(g, end), back(group[0], end)); })) end++;
      group.forEach(function (g) {
        var decomposed = decomposedLetters(g);
        for (var k = start; k + end < g.length; k++) {
          if (g[k].byte === undefined && !g[k].hidden && (decomposed[k] || readsAsAnother(g[k].c))) g[k].hidden = true;
        }
        settleBeside(g);
      });
    });
    return given.map(function (n) { return partsOf[n]; });
  }
  // The names of one list as they are shown together (as shownName shows each, with what sets look-alikes apart).
  function shownNames(names, raw) { return listParts(names, raw).map(shownOf); }
  // The names shown together in one place (a list, a note), for nameNode: a name of them to what it shows.
  function namesTogether(names, raw) {
    var list = (Array.isArray(names) ? names : []).map(function (n) { return String(n == null ? '' : n); });
    var shown = shownNames(list, raw);
    var byName = Object.create(null);
    list.forEach(function (n, i) { byName[n] = shown[i]; });
    return function (name) {
      var n = String(name == null ? '' : name);
      return n in byName ? byName[n] : shownName(n, raw);
    };
  }

  // The bytes of one character in UTF-8.
  function utf8(c) {
    var cp = c.codePointAt(0);
    if (cp < 0x80) return [cp];
    if (cp < 0x800) return [0xC0 | (cp >> 6), 0x80 | (cp & 63)];
    if (cp < 0x10000) return [0xE0 | (cp >> 12), 0x80 | ((cp >> 6) & 63), 0x80 | (cp & 63)];
    return [0xF0 | (cp >> 18), 0x80 | ((cp >> 12) & 63), 0x80 | ((cp >> 6) & 63), 0x80 | (cp & 63)];
  }
  // A name (as shownName takes it) as one word bash reads back as exactly that name, typed or pasted, that writes
  // out what the name's notation writes out: as it is when it holds only letters, digits and _./:@%+=,-; in single
  // quotes when nothing in it is written out; else in $'...', each byte that is not UTF-8 and each character the
  // notation writes out (a space shown as "␣" among them) given as \xHH (its UTF-8 bytes), a single quote and a
  // backslash after a backslash. The back end's shell words are the same (platform/text_names.cpp).
  var PLAIN_WORD = /^[A-Za-z0-9_.\/:@%+=,-]+$/;
  function shellWord(name, raw) {
    var parts = nameParts(name, raw);
    var text = parts.map(function (p) { return p.byte === undefined ? p.c : ''; }).join('');
    var exact = parts.every(function (p) { return p.byte === undefined && !p.hidden; });
    if (exact && PLAIN_WORD.test(text)) return text;
    if (exact) return "'" + text.replace(/'/g, "'\\''") + "'";
    return "$'" + parts.map(function (p) {
      if (p.byte !== undefined) return '\\x' + hex2(p.byte);
      if (p.hidden) return utf8(p.c).map(function (b) { return '\\x' + hex2(b); }).join('');
      return p.c === '\\' || p.c === "'" ? '\\' + p.c : p.c;
    }).join('') + "'";
  }

  var api = {
    BLANK_SIGNS: BLANK_SIGNS, HIDDEN: HIDDEN, written: written, shownName: shownName, shownNames: shownNames,
    listParts: listParts, namesTogether: namesTogether, shellWord: shellWord
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviNames = api;
})(typeof window !== 'undefined' ? window : this);
