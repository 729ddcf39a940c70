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
