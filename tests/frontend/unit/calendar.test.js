'use strict';
// The Today calendar writes its days in the digits its month's name is written in, whatever digits a language's
// dates use (Latin for English, Arabic-Indic where the system's Arabic writes dates so).
const test = require('node:test');
const assert = require('node:assert/strict');
const calendar = require('./load')('norvi-calendar.js');

test('a month\'s days are written in the digits of its name', () => {
  const at = new Date(2026, 11, 20);
  for (const tag of ['en', 'zh-Hans', 'hi', 'es', 'ar', 'ar-EG', 'hi-u-nu-deva']) {
    // The year 2026 as the month's name writes it gives the digits 2, 0 and 6 of its system.
    const year = calendar.monthTitle(at, tag).match(/\p{Nd}{4}/u)[0];
    assert.deepEqual([20, 6, 26, 2002].map((d) => calendar.dayNumber(d, tag)),
      [year.slice(0, 2), year[3], year[0] + year[3], year[0] + year[1] + year[1] + year[0]], tag);
  }
});
