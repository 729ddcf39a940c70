'use strict';
// A refusal about a file of one of Norvi's stores (its lock file, its record) names the entry and shows the command
// the back end tells for it, word for word, below the view's own sentence, in the page's language: the family board,
// the preferences and the life profile, each read as the page reads it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');

const browser = browserSuite();

const data = "/home/ann/my data/org.velko.norvi.lite";
const aside = (path) => "mv -n -T '" + path + "' '" + path + ".aside' && test ! -e '" + path + "' && test ! -L '" + path + "'";
const TOLD = 'Norvi will not use this file or folder of its own as it is now:';
const ADVICE = 'Run the command above in a terminal, then try again. Nothing of yours is lost by it: whatever stands there is kept as it is.';
const ADMIN = 'Only the administrator can run it: ask them to run the command above as root (in a root shell: su -, or sudo -i where they have sudo), then try again.';
const NOTHING = 'No command can mend it safely from here: ask someone who can help you with your computer, and give them the path above.';

// [view, the ask and its rejection, how the view is opened, where the refusal shows, the view's sentence]
const VIEWS = [
  ['the family board', 'norvi_family:get', 'FAMILY_UNSAFE_FILE', data + '/.family.lock',
    (page) => page.click('#context-life'), '#board-family .family-status',
    'A file Norvi keeps the family board in is not as Norvi keeps it, so Norvi will not use it. Nothing was changed.'],
  ['the preferences', 'norvi_onboarding:get', 'ONBOARDING_UNSAFE_FILE', data + '/onboarding-v1/.onboarding.lock',
    (page) => page.click('#norvi-onboarding-open'), '.onboarding-refusal',
    'A file Norvi keeps your preferences in is not as Norvi keeps it, so Norvi will not use it.'],
  ['the life profile', 'norvi_local_profile:get', 'LOCAL_PROFILE_UNSAFE_FILE', data + '/local-profile-v1/profile.json',
    (page) => page.click('#context-life'), '.life-profile-refusal',
    'A file Norvi keeps your profile in is not as Norvi keeps it, so Norvi will not use it.']
];

// What the refusal shows: its code, the view's sentence, and the lines, entry and command below it.
const shown = (page, where) => page.$eval(where, (e) => {
  const box = e.querySelector('.told-mend');
  const rest = e.cloneNode(true);
  rest.querySelector('.told-mend').remove();
  const command = box.querySelector('code.told-command');
  return { code: e.getAttribute('data-code'), text: rest.textContent.trim(),
    lines: Array.from(box.querySelectorAll('.told-line')).map((l) => l.textContent),
    entry: box.querySelector('code.told-entry').textContent, command: command ? command.textContent : null,
    kept: !command || (command.hasAttribute('data-i18n-skip') && command.getAttribute('dir') === 'ltr') };
});

test('a refusal about a file of a store names it and shows the command the back end tells, in every language', async (t) => {
  for (const [view, ask, code, entry, openView, where, sentence] of VIEWS) {
    // The owner's command, the administrator's, and a refusal that no command mends.
    for (const [mend, admin, after] of [[aside(entry), false, ADVICE], ['chown ann: \'' + entry + '\'', true, ADMIN],
      [null, false, NOTHING]]) {
      const refusal = { error: code, entry };
      if (mend) refusal.mend = mend;
      if (admin) refusal.mend_admin = true;
      const { page, errors } = await browser.open(t, { answers: { [ask]: { err: refusal } }, storage: { 'norvi.language.v1': 'en' } });
      await openView(page);
      await page.waitForFunction((sel) => document.querySelector(sel + ' .told-mend'), where);
      const english = await shown(page, where);
      const lines = mend ? [TOLD, 'The command that mends it:', after] : [TOLD, after];
      assert.deepEqual(english, { code, text: sentence, lines, entry, command: mend, kept: true }, view);
      // Each language says it in its own words; the entry and the command stay as they are.
      const said = new Set([english.text + english.lines.join('')]);
      for (const lang of ['es', 'ar', 'hi', 'zh']) {
        await page.evaluate((l) => window.NorviI18n.setLanguage(l), lang);
        await settle(page);
        const other = await shown(page, where);
        said.add(other.text + other.lines.join(''));
        assert.deepEqual([other.code, other.entry, other.command], [code, entry, mend], `${view}, ${lang}`);
      }
      assert.equal(said.size, 5, [...said].join('\n'));
      assert.deepEqual(errors, [], view);
    }
  }
});

// A store's file written under another identity of Norvi's is told as that, with what the command keeps and what the
// store then holds; a stray in a store's folder is named alone, for the owner to move out, with no command.
const OTHER = 'Norvi wrote this under another identity of its own on this computer, and cannot read it under the one it has now:';
const OTHER_ADVICE = 'Run the command above in a terminal, then try again. It sets this aside as it is, so nothing it holds is lost; Norvi then starts it anew, empty, and what it held stays in what was set aside, which Norvi does not read.';
const STRAY = "Something Norvi did not put there lies in a folder of Norvi's own:";
const STRAY_ADVICE = 'If it is yours, move it out of that folder into a folder of yours, then try again. Norvi moves nothing of it itself; what Norvi keeps in that folder waits as it is until then.';

test('a store of another identity, and a stray in a store\'s folder, are told in their own words in every language', async (t) => {
  const [, , , , openFamily, familyAt] = VIEWS[0];
  const [, , , , openPreferences, preferencesAt] = VIEWS[1];
  const ledger = data + '/family.json';
  const stray = data + '/onboarding-v1/notes.txt';
  const cases = [
    ['the family board', 'norvi_family:get', { error: 'FAMILY_OWNER_OR_SCHEMA', entry: ledger, mend: aside(ledger), entry_kind: 'another_identity' },
      openFamily, familyAt, 'The saved family board belongs to another identity of Norvi or was changed outside Norvi, so Norvi will not use it. Nothing was changed.',
      [OTHER, 'The command that mends it:', OTHER_ADVICE], aside(ledger)],
    ['the preferences', 'norvi_onboarding:get', { error: 'ONBOARDING_UNSAFE_FILE', entry: stray, entry_kind: 'stray' },
      openPreferences, preferencesAt, 'A file Norvi keeps your preferences in is not as Norvi keeps it, so Norvi will not use it.',
      [STRAY, STRAY_ADVICE], null]
  ];
  for (const [view, ask, refusal, openView, where, sentence, lines, command] of cases) {
    const { page, errors } = await browser.open(t, { answers: { [ask]: { err: refusal } }, storage: { 'norvi.language.v1': 'en' } });
    await openView(page);
    await page.waitForFunction((sel) => document.querySelector(sel + ' .told-mend'), where);
    const english = await shown(page, where);
    assert.deepEqual(english, { code: refusal.error, text: sentence, lines, entry: refusal.entry, command, kept: true }, view);
    const said = new Set([english.text + english.lines.join('')]);
    for (const lang of ['es', 'ar', 'hi', 'zh']) {
      await page.evaluate((l) => window.NorviI18n.setLanguage(l), lang);
      await settle(page);
      const other = await shown(page, where);
      said.add(other.text + other.lines.join(''));
      assert.deepEqual([other.code, other.entry, other.command], [refusal.error, refusal.entry, command], `${view}, ${lang}`);
    }
    assert.equal(said.size, 5, [...said].join('\n'));
    assert.deepEqual(errors, [], view);
  }
});
