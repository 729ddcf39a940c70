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

const RECOVERED = 'Recovered mail stays closed because a file or folder Norvi keeps it in is missing or not as Norvi keeps it. Your recovered mail is kept as it is.';
const REGISTRY = 'Norvi cannot use the module registry on this computer as it is now, so no module can start.';
const openRecovered = (page) => page.evaluate(() => window.NorviUiModel.showView('view-recovered-mail'));
const recoveredRefusal = (refusal) => ({ ok: Object.assign({ schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: false, code: 'RECOVERED_CUSTODY_HELD',
  message: 'Recovered mail custody is held.' }, { entry: refusal.entry, mend: refusal.mend, mend_admin: refusal.mend_admin }) });
const registryRefusal = (refusal) => ({ ok: Object.assign({ schema: 'NORVI_BRACKENFOLD_REGISTRY_V1', modules: [], health: 'HOLD',
  privilege_isolation: 'HOLD_SAME_UID', error: 'JOURNAL_INVALID' }, { entry: refusal.entry, mend: refusal.mend, mend_admin: refusal.mend_admin }) });

// [view, the ask and its rejection, how the view is opened, where the refusal shows, the view's sentence; how the
// refusal is answered, where it is not a rejection]
const VIEWS = [
  ['the family board', 'norvi_family:get', 'FAMILY_UNSAFE_FILE', data + '/.family.lock',
    (page) => page.click('#context-life'), '#board-family .family-status',
    'A file Norvi keeps the family board in is not as Norvi keeps it, so Norvi will not use it. Nothing was changed.'],
  ['the preferences', 'norvi_onboarding:get', 'ONBOARDING_UNSAFE_FILE', data + '/onboarding-v1/.onboarding.lock',
    (page) => page.click('#norvi-onboarding-open'), '.onboarding-refusal',
    'A file Norvi keeps your preferences in is not as Norvi keeps it, so Norvi will not use it.'],
  ['the life profile', 'norvi_local_profile:get', 'LOCAL_PROFILE_UNSAFE_FILE', data + '/local-profile-v1/profile.json',
    (page) => page.click('#context-life'), '.life-profile-refusal',
    'A file Norvi keeps your profile in is not as Norvi keeps it, so Norvi will not use it.'],
  ['recovered mail', 'norvi_recovered_mail', 'RECOVERED_CUSTODY_HELD', data + '/recovered-mail-v1/.outgoing.lock',
    openRecovered, '#view-recovered-mail .recovered-problem', RECOVERED, recoveredRefusal],
  ['the module board', 'norvi_modules_list', 'JOURNAL_INVALID', data + '/brackenfold/registry.lock',
    (page) => page.click('#context-norvi'), '.brackenfold-refusal', REGISTRY, registryRefusal]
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
  for (const [view, ask, code, entry, openView, where, sentence, answered] of VIEWS) {
    // The owner's command, the administrator's, and a refusal that no command mends.
    for (const [mend, admin, after] of [[aside(entry), false, ADVICE], ['chown ann: \'' + entry + '\'', true, ADMIN],
      [null, false, NOTHING]]) {
      const refusal = { error: code, entry };
      if (mend) refusal.mend = mend;
      if (admin) refusal.mend_admin = true;
      const answer = answered ? answered(refusal) : { err: refusal };
      const { page, errors } = await browser.open(t, { answers: { [ask]: answer }, storage: { 'norvi.language.v1': 'en' } });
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

// Where a refusal stands in the left pane (the family board, the life profile), at the window's sizes and in a
// language of long words and one of none between them: the view's sentence, the told words, the entry and the command
// each start a line of their own, nothing of them is cut at the pane's edge, and the paths that break nowhere widen
// nothing: every form of the pane keeps its labels whole.
test('a refusal reads whole in the left pane, and the forms beside it keep their labels', async (t) => {
  const lock = data + '/.family.lock';
  const profileLock = data + '/local-profile-v1/.profile.lock';
  const answers = {
    'norvi_family:get': { err: { error: 'FAMILY_UNSAFE_FILE', entry: lock, mend: 'test -L \'' + lock + '\' && ' + aside(lock) } },
    'norvi_local_profile:get': { err: { error: 'LOCAL_PROFILE_UNSAFE_FILE', entry: profileLock, mend: aside(profileLock) } }
  };
  for (const [viewport, lang] of [[{ width: 1440, height: 900 }, 'en'], [{ width: 800, height: 600 }, 'zh']]) {
    const { page, errors } = await browser.open(t, { answers, viewport, storage: { 'norvi.language.v1': lang } });
    await page.click('#context-life');
    await page.waitForFunction(() => document.querySelector('#board-family .told-mend') && document.querySelector('#board-profile .told-mend'));
    await page.click('#board-family details[data-family="accounts"] summary');
    await settle(page);
    const laidOut = await page.evaluate(() => {
      const pane = document.getElementById('panel-life');
      const edge = pane.getBoundingClientRect();
      const out = [];
      for (const where of ['#board-family .family-status', '#board-profile .life-profile-refusal']) {
        const refusal = document.querySelector(where);
        const box = refusal.querySelector('.told-mend');
        // The pieces in the order they read: the sentence, then each line, code and button of the told block.
        const sentence = document.createRange();
        sentence.setStart(refusal, 0);
        sentence.setEndBefore(box);
        const pieces = [['the sentence', sentence.getBoundingClientRect()]]
          .concat(Array.from(box.children).map((c) => [c.className, c.getBoundingClientRect()]));
        for (let i = 0; i < pieces.length; i++) {
          const [name, r] = pieces[i];
          if (r.right > edge.right + 0.5 || r.left < edge.left - 0.5) out.push(`${where}: ${name} runs past the pane (${r.left}-${r.right} of ${edge.left}-${edge.right})`);
          if (i > 0 && r.top < pieces[i - 1][1].bottom - 1) out.push(`${where}: ${name} runs on the line of ${pieces[i - 1][0]}`);
        }
        const cut = Array.from(box.querySelectorAll('code')).filter((c) => c.scrollWidth > c.clientWidth + 1);
        for (const c of cut) out.push(`${where}: ${c.className} is cut (${c.scrollWidth} > ${c.clientWidth})`);
      }
      // Every button and label of the pane's forms shows its words whole.
      for (const n of pane.querySelectorAll('button, label > span')) {
        if (!n.getClientRects().length || !n.textContent.trim()) continue;
        const r = n.getBoundingClientRect();
        if (n.scrollWidth > n.clientWidth + 1 || r.width < 8 || r.right > edge.right + 0.5) out.push(`"${n.textContent.trim()}" is cut (${r.width}px)`);
      }
      return out;
    });
    assert.deepEqual(laidOut, [], `${viewport.width}x${viewport.height} ${lang}`);
    assert.deepEqual(errors, []);
  }
});

// After the owner followed the told command, each view asks its store again: at "Try again" below the command, and
// by itself when the view comes back into view after another was shown in its place. The refusal goes, and what the
// store holds shows.
test('a refusal that tells a mend is asked again at Try again and when its view is shown again', async (t) => {
  const profile = { ok: true, authority: 'LOCAL_READ_ONLY', connection_status: 'LOCAL_ONLY', data: { generation: 4, profile: {},
    permission: 'ALLOW', sources: [], last_refresh: null } };
  const modules = require('../lib/harness').DEFAULT_ANSWERS.norvi_modules_list;
  const recovered = { ok: { schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true, action: 'list', status: 'EMPTY', view_revision: 'a'.repeat(64),
    total: 0, offset: 0, limit: 20, next_offset: null, items: [] } };
  // [view, its ask, the refusal, the answer once mended, how the view is opened, how another is shown in its place,
  // where the refusal shows, what shows once the store answers]
  const life = (page) => page.click('#context-life');
  const work = (page) => page.click('#context-work');
  const cases = [
    ['the family board', 'norvi_family:get', { err: { error: 'FAMILY_UNSAFE_FILE', entry: data + '/.family.lock', mend: aside(data + '/.family.lock') } },
      null, life, work, '#board-family .family-status', '#board-family .family-status:not([data-code])'],
    ['the life profile', 'norvi_local_profile:get',
      { err: { error: 'LOCAL_PROFILE_UNSAFE_FILE', entry: data + '/local-profile-v1/.profile.lock', mend: aside(data + '/local-profile-v1/.profile.lock') } },
      { ok: profile }, life, work, '.life-profile-refusal', '.life-profile[data-profile-generation="4"]'],
    ['the module board', 'norvi_modules_list', registryRefusal({ entry: data + '/brackenfold/registry.lock', mend: aside(data + '/brackenfold/registry.lock') }),
      modules, (page) => page.click('#context-norvi'), work, '.brackenfold-refusal', '.brackenfold-item'],
    ['recovered mail', 'norvi_recovered_mail', recoveredRefusal({ entry: data + '/recovered-mail-v1', mend: aside(data + '/recovered-mail-v1') }),
      recovered, openRecovered, (page) => page.evaluate(() => window.NorviUiModel.showView('view-realm')),
      '#view-recovered-mail .recovered-problem', '#view-recovered-mail .recovered-status:not([hidden])']
  ];
  for (const [view, ask, refused, mended, open, away, where, answered] of cases) {
    for (const how of ['Try again', 'shown again']) {
      const after = mended || require('../lib/harness').DEFAULT_ANSWERS[ask.split(':')[0]];
      const { page, errors } = await browser.open(t, { answers: { [ask]: refused }, storage: { 'norvi.language.v1': 'en' } });
      // The owner follows the command: from then on the store answers.
      await page.evaluate(({ key, after }) => {
        const core = window.__WEVRA__.core;
        const inner = core.invoke;
        core.invoke = (cmd, args) => {
          const r = args && args.request && typeof args.request === 'object' ? args.request : null;
          const word = r ? r.op || r.action : null;
          if (!window.__mended || (cmd !== key && cmd + ':' + word !== key)) return inner(cmd, args);
          window.__calls.push({ cmd, args });
          return 'err' in after ? Promise.reject(after.err) : Promise.resolve(JSON.parse(JSON.stringify(after.ok)));
        };
      }, { key: ask, after });
      const asks = () => page.evaluate((cmd) => window.__calls.filter((c) => c.cmd === cmd).length, ask.split(':')[0]);
      const shown = (sel) => page.waitForFunction((w) => document.querySelector(w + ' .told-mend .told-again'), sel);
      // The owner asks again: at the button, or by showing another view and then this one again.
      const again = async () => {
        if (how === 'Try again') {
          await page.click(where + ' .told-again');
        } else {
          await away(page);
          await settle(page);
          await open(page);
        }
        await settle(page);
      };
      await open(page);
      await shown(where);
      // Not mended yet: asked again, the refusal stands.
      let before = await asks();
      await again();
      await shown(where);
      assert.ok(await asks() > before, `${view}, ${how}: not asked again`);
      // Mended: asked again, the store's answer shows and the refusal goes.
      await page.evaluate(() => { window.__mended = true; });
      before = await asks();
      await again();
      await page.waitForFunction((sel) => document.querySelector(sel), answered);
      assert.ok(await asks() > before, `${view}, ${how}: not asked again`);
      assert.equal(await page.$$eval(where + ' .told-mend', (n) => n.length), 0, `${view}, ${how}: the refusal stays`);
      assert.deepEqual(errors, [], `${view}, ${how}`);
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
