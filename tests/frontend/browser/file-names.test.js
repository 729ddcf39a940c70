'use strict';
// File names from the disk are shown as they are, wherever the page shows one: the move from the Free edition (the
// stopped entry and what stayed behind), the life profile's sources and the files its facts come from, the work
// board's repositories, recovered mail's attachments and exports folder, and the Mail view's attachments. A
// right-to-left override, a newline and a byte that is not UTF-8 are written out, never acted on.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle, DEFAULT_ANSWERS } = require('../lib/harness');

const browser = browserSuite();
const hex = (c) => c.repeat(64);
const click = (sel) => async (page) => { await page.click(sel); await settle(page); };

// A name the page gets as it is (a path the owner typed, an attachment's name), and one the back end escaped (a
// byte of the name that is not UTF-8, and the backslash of the name), each with what it must show.
const RAW = 'invoice\u202Efdp\n.exe';
const RAW_SHOWN = 'invoice\\u202Efdp\\n.exe';
const ESCAPED = 'caf\\xE9\u2066\\\\x.txt';
const ESCAPED_SHOWN = 'caf\\xE9\\u2066\\\\x.txt';

const app = Object.assign({}, DEFAULT_ANSWERS.app_state.ok);
const profile = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_local_profile));
Object.assign(profile.ok.data, { permission: 'ALLOW', sources: [{ id: hex('a'), path: '/home/ada/' + RAW, label: RAW, kind: 'file', enabled: true }] });
profile.ok.data.profile.name = { id: hex('c'), value: 'Ada', status: 'DERIVED', provenance: [{ source_id: hex('a'), source_sha256: hex('b'),
  record_ref: RAW + '#line/3', parser: 'labeled-text-v1', observed_at: 1760428800 }] };
const recoveredView = (action, extra) => Object.assign({ schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true, action, source: 'RECOVERED_LOCAL',
  passive: true, source_current_verified: false, delivery_available: false, retry_available: false, active_conversion_available: false,
  requires_fresh_review: true, view_revision: hex('a') }, extra);
const item = { recovery_id: hex('c'), variant: 'OUTGOING_AUTHORED', source_state: 'SENT', subject: 'Plans', authored_text: 'See you.',
  historical_to: ['kim@example.test'], attachments: [{ attachment_id: hex('e'), filename: RAW, media_type: 'text/plain', bytes: 2, sha256: hex('f') }] };
const mailView = (extra) => Object.assign({ schema: 'NORVI_TRANSMIT_MAIL_V1', ok: true, generation: hex('a'), folders: [],
  inventory: [{ account_id: 'gmail-1', address: 'owner@example.com' }], messages: [], pagination: { offset: 0, limit: 40 } }, extra);
const message = { id: 'mail-' + hex('3'), account_id: 'gmail-1', sender: 'Ann <ann@example.com>', subject: 'Plans', text: 'See the file.',
  received_at: 'Mon, 7 Dec 2026 10:00:00 +0000', body_available: true, source_revision: hex('2'), message_revision: hex('2'),
  attachments: [{ id: 'attachment-' + hex('4'), filename: RAW, mime_type: 'application/pdf', size: 20, read_available: true, source_revision: hex('5') }] };

// Each surface: the answers, the steps that bring it up, and [selector, what each element it matches shows, or the
// attribute that shows it].
const SURFACES = {
  'the move from the Free edition, stopped at an entry': {
    answers: { app_state: { ok: Object.assign({}, app, { migration: { outcome: 'STOPPED', reason: 'SOURCE_ENTRY_LINK', entry: 'notes/' + ESCAPED,
      owner_can_fix: true, recovery_required: false } }) } },
    steps: [], shown: [['#migration-note .migration-note-entry', ['notes/' + ESCAPED_SHOWN]]] },
  'the move from the Free edition, with files left behind': {
    answers: { app_state: { ok: Object.assign({}, app, { migration: { outcome: 'MOVED', mail_items: 1, saved_conversations: 0, settings: 0,
      not_moved: [ESCAPED, 'notes.txt'], not_moved_state: ['a\\\\b\u202E.json'] } }) } },
    steps: [], shown: [['#migration-note .migration-note-entries code', [ESCAPED_SHOWN, 'notes.txt', 'a\\\\b\\u202E.json']]] },
  'the life profile': { answers: { norvi_local_profile: profile }, steps: [click('#context-life')],
    shown: [['.life-profile-source-label', [RAW_SHOWN]], ['.life-profile-source-path', ['/home/ada/' + RAW_SHOWN]],
      ['.life-profile-ref-file', [RAW_SHOWN]]] },
  'the work board': { answers: {
    norvi_recent_commits: { ok: { commits: [{ repo: 'norvi-' + RAW, hash: 'abcdef12', at: 1700000600, author: 'Ada', subject: 'Plan' }] } },
    norvi_project_explorer: { ok: { projects: [{ repo: 'velko-' + RAW, path: '/home/ada/velko-' + ESCAPED, branch: 'main', latest: 1700000300,
      commits: [] }] } } },
  steps: [click('#context-work')],
  shown: [['#board-commits .commit-repo', ['norvi-' + RAW_SHOWN]], ['#board-projects .project-repo', ['velko-' + RAW_SHOWN]],
    ['#board-projects .project-card', ['/home/ada/velko-' + ESCAPED_SHOWN], 'title']] },
  'recovered mail': { answers: {
    'norvi_recovered_mail:list': { ok: recoveredView('list', { status: 'READY', total: 1, offset: 0, limit: 20, next_offset: null, items: [item] }) },
    'norvi_recovered_mail:read': { ok: recoveredView('read', { item }) },
    'norvi_recovered_mail:export': { ok: recoveredView('export', { artifact: { filename: 'recovered-mail-' + '0'.repeat(32) + '.txt', bytes: 5,
      sha256: hex('b'), location: 'NORVI_LOCAL_RECOVERY_EXPORTS' }, exports_folder: '/home/' + ESCAPED + '/recovered-mail-exports' }) } },
  steps: [async (page) => { await page.evaluate(() => window.NorviUiModel.showView('view-recovered-mail')); await settle(page); },
    click('.recovered-open'), click('.recovered-export')],
  shown: [['.recovered-attachment .recovered-value', [RAW_SHOWN]], ['.recovered-folder', ['/home/' + ESCAPED_SHOWN + '/recovered-mail-exports']]] },
  'an attachment in the Mail view': { answers: {
    'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: 'gmail-1', address: 'owner@example.com',
      name: 'Home', category: 'PERSONAL', state: 'CONNECTED' }] } },
    'norvi_transmit:folders': { ok: mailView() }, 'norvi_transmit:inbox': { ok: mailView({ messages: [message] }) },
    'norvi_transmit:message': { ok: mailView({ messages: [message] }) }, 'norvi_transmit:drafts': { ok: { ok: true, drafts: [] } } },
  steps: [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]'), click('#view-local-mail .transmit-row-open')],
  shown: [['#view-local-mail .transmit-attachment-name', [RAW_SHOWN]], ['#view-local-mail .transmit-import-line > .shown-name', [RAW_SHOWN]]] }
};

for (const [name, surface] of Object.entries(SURFACES)) {
  test(`file names are shown as they are: ${name}`, async (t) => {
    const { page, errors } = await browser.open(t, { answers: surface.answers });
    await settle(page);
    for (const step of surface.steps) await step(page);
    for (const [sel, want, attr] of surface.shown) {
      await page.waitForSelector(sel, { state: 'attached' });
      const got = await page.$$eval(sel, (list, a) => list.map((e) => (a ? e.getAttribute(a) : e.textContent)), attr || null);
      assert.deepEqual(got, want, sel);
    }
    assert.deepEqual(errors, []);
  });
}

// No two names look alike wherever the page shows names it was given: every name of the table (lib/names.js, made
// from the character data: each class of character in each of its shapes) at
// each place, as the back end sends names from the disk (escaped) or as text the page gets as it is, is shown so
// that an eye tells it from every other (what it shows, as drawn: `innerText`, after CSS has had its say).
const { representativeNames, textNames, escapedOf, looks, lookAlike } = require('../lib/names');
const NAMES = representativeNames();
const TEXT_NAMES = textNames(NAMES);
const DISK_NAMES = NAMES.map(escapedOf);
const idOf = (i) => i.toString(16).padStart(64, '0');
// Each place: whether it gets names as text (`raw`), the answers that bring a list of names to it, the steps that
// bring it up, and the selector of the elements that show them (`attr`: the attribute that shows each), or several,
// each showing every name; `one`: the place shows one name at a time, each brought by `next(page, name, i)`.
const PLACES = {
  'the files a late move left in the Free folders': { raw: false,
    answers: (names) => ({ app_state: { ok: Object.assign({}, app, { migration: { outcome: 'MOVED', mail_items: 1, saved_conversations: 0,
      settings: 0, not_moved: names, free_folder: '/home/ada/.local/share/org.velko.norvi.free' } }) } }),
    sel: '#migration-note .migration-note-entries code' },
  'the entry a stop of the move names': { raw: false, one: true, answers: () => ({}),
    next: (page, name) => page.evaluate((s) => window.dispatchEvent(new CustomEvent('norvi-app-state', { detail: s })),
      Object.assign({}, app, { migration: { outcome: 'STOPPED', reason: 'SOURCE_ENTRY_LINK', entry: 'notes/' + name, entry_folder: 'data',
        owner_can_fix: true, recovery_required: false } })),
    sel: '#migration-note .migration-note-entry' },
  'the life profile\'s sources, by label and by path': { raw: true, steps: [click('#context-life')],
    answers: (names) => {
      const p = JSON.parse(JSON.stringify(profile));
      p.ok.data.sources = names.map((n, i) => ({ id: idOf(i + 1), path: '/home/ada/' + n, label: n, kind: 'file', enabled: true }));
      p.ok.data.profile.name.provenance = [];
      return { norvi_local_profile: p };
    },
    sel: ['.life-profile-source-label', '.life-profile-source-path'] },
  'the work board\'s repositories': { raw: false, steps: [click('#context-work')],
    answers: (names) => ({
      norvi_recent_commits: { ok: { commits: names.map((n, i) => ({ repo: n, hash: idOf(i).slice(0, 8), at: 1700000600 - i, author: 'Ada', subject: 'Plan' })) } },
      norvi_project_explorer: { ok: { projects: names.map((n, i) => ({ repo: n, path: '/home/ada/' + n, branch: 'main', latest: 1700000300 - i, commits: [] })) } } }),
    sel: ['#board-commits .commit-repo', '#board-projects .project-repo'] },
  'the work board\'s project folders': { raw: false, steps: [click('#context-work')],
    answers: (names) => ({ norvi_project_explorer: { ok: { projects: names.map((n, i) => ({ repo: 'r' + i, path: '/home/ada/' + n, branch: 'main',
      latest: 1700000300 - i, commits: [] })) } } }),
    sel: '#board-projects .project-card', attr: 'title' },
  'recovered mail\'s attachments': { raw: true,
    answers: (names) => {
      const it = Object.assign({}, item, { attachments: names.map((n, i) => ({ attachment_id: idOf(i), filename: n, media_type: 'text/plain', bytes: 2,
        sha256: hex('f') })) });
      return { 'norvi_recovered_mail:list': { ok: recoveredView('list', { status: 'READY', total: 1, offset: 0, limit: 20, next_offset: null, items: [it] }) },
        'norvi_recovered_mail:read': { ok: recoveredView('read', { item: it }) } };
    },
    steps: [async (page) => { await page.evaluate(() => window.NorviUiModel.showView('view-recovered-mail')); await settle(page); },
      click('.recovered-open')],
    sel: '.recovered-attachment .recovered-value' },
  'recovered mail\'s exports folder': { raw: false, one: true,
    answers: (names) => ({ 'norvi_recovered_mail:list': { ok: recoveredView('list', { status: 'READY', total: 1, offset: 0, limit: 20, next_offset: null, items: [item] }) },
      'norvi_recovered_mail:read': { ok: recoveredView('read', { item }) },
      'norvi_recovered_mail:export': { seq: names.map((n) => ({ ok: recoveredView('export', { artifact: { filename: 'recovered-mail-' + '0'.repeat(32) + '.txt',
        bytes: 5, sha256: hex('b'), location: 'NORVI_LOCAL_RECOVERY_EXPORTS' }, exports_folder: '/home/' + n }) })) } }),
    steps: [async (page) => { await page.evaluate(() => window.NorviUiModel.showView('view-recovered-mail')); await settle(page); },
      click('.recovered-open')],
    next: async (page, name, i) => {
      await page.click('.recovered-export');
      await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'norvi_recovered_mail' && c.args.request.action === 'export').length === n, i + 1);
      await settle(page);
    },
    sel: '.recovered-folder' },
  'the Mail view\'s attachments': { raw: true,
    answers: (names) => {
      const m = Object.assign({}, message, { attachments: names.map((n, i) => ({ id: 'attachment-' + idOf(i), filename: n, mime_type: 'application/pdf',
        size: 20, read_available: true, source_revision: hex('5') })) });
      return { 'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: 'gmail-1', address: 'owner@example.com',
        name: 'Home', category: 'PERSONAL', state: 'CONNECTED' }] } },
      'norvi_transmit:folders': { ok: mailView() }, 'norvi_transmit:inbox': { ok: mailView({ messages: [m] }) },
      'norvi_transmit:message': { ok: mailView({ messages: [m] }) }, 'norvi_transmit:drafts': { ok: { ok: true, drafts: [] } } };
    },
    steps: [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]'), click('#view-local-mail .transmit-row-open')],
    sel: ['#view-local-mail .transmit-attachment-name', '#view-local-mail .transmit-import-line .shown-name'] },
  'the family board\'s export': { raw: true, one: true,
    answers: (names) => ({ 'norvi_family:calendar_export': { seq: names.map((n) => ({ ok: Object.assign({ calendar: { filename: n, content: 'BEGIN:VCALENDAR',
      integrity_sha256: hex('a'), status: 'LOCAL_EXPORT' } }, DEFAULT_ANSWERS.norvi_family.ok) })) } }),
    steps: [click('#context-life'), click('#board-family [data-family="export"] > summary')],
    next: async (page, name, i) => {
      await page.click('#board-family [data-family="export"] button >> text=Export calendar');
      await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'norvi_family' && c.args.request.op === 'calendar_export').length === n, i + 1);
      await settle(page);
    },
    sel: '#board-family .family-export-name' },
  'the keyring items of saved accounts': { raw: true,
    answers: (names) => ({ 'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', message: null, flow: null,
      source: 'LOCAL_GMAIL', configuration_required: false, secure_storage: 'SYSTEM_KEYRING',
      accounts: names.map((n, i) => ({ id: 'gmail-' + i, address: `owner${i}@example.com`, name: 'Home', category: 'PERSONAL', connected_at: 1,
        state: 'SAVED', keyring_item: n })) } } }),
    steps: [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]')],
    sel: '#view-local-mail .gmail-account-item-name' }
};

// Two names shown together never read alike: at each place that shows a list, lists of names that read alike (made
// from the confusable data, lib/names.js: each character that reads as another beside what it reads as, one list in
// every 150, and the look-alikes the move's note met) all shown at once are shown so that none reads as another.
const { readsAs, lookAlikeLists } = require('../lib/names');
const ALIKE = [['ab.txt', 'ab\u2024txt', 'ab\uFF0Etxt'], ['\uFB01.txt', 'fi.txt'], ['\u0430b.txt', 'ab.txt']].concat(lookAlikeLists()
  .filter((l) => l.alike && l.names[0].endsWith('b.txt')).filter((l, i) => i % 150 === 0).map((l) => l.names));
const ALIKE_NAMES = [...new Set(ALIKE.flat())];
for (const [place, p] of Object.entries(PLACES)) {
  if (p.one) continue;
  test(`two names shown together never read alike: ${place}`, async (t) => {
    const names = p.raw ? ALIKE_NAMES : ALIKE_NAMES.map((n) => escapedOf([n]));
    const { page, errors } = await browser.open(t, { answers: p.answers(names) });
    await settle(page);
    for (const step of p.steps || []) await step(page);
    for (const sel of [].concat(p.sel)) {
      await page.waitForFunction(([s, n]) => document.querySelectorAll(s).length === n, [sel, names.length]);
      const shown = await page.$$eval(sel, (list, a) => list.map((e) => (a ? e.getAttribute(a) : e.innerText)), p.attr || null);
      const seen = new Map();
      const alike = [];
      for (const text of shown) {
        if (seen.has(readsAs(text)) && alike.length < 10) alike.push(`${text} reads as ${seen.get(readsAs(text))}`);
        seen.set(readsAs(text), text);
      }
      assert.deepEqual(alike, [], sel);
    }
    assert.deepEqual(errors, []);
  });
}

// A stop of the move that names its entry by a path whose last name begins with a mark: no name of the note, nor of
// the details to copy, begins with a mark drawn onto what stands before it.
test('a mark at the start of a name in a path is written out in the move\'s note', async (t) => {
  for (const repeated of [false, true]) {
    const migration = { outcome: 'STOPPED', reason: 'SOURCE_ENTRY_LINK', entry: 'state/\u0301ab.txt', entry_folder: 'data', owner_can_fix: !repeated,
      recovery_required: false, free_folder: '/home/ada/.local/share/org.velko.norvi.free' };
    if (repeated) Object.assign(migration, { reason: 'TWIN_MIGRATION_SOURCE_READ_FAILED', repeated: true });
    const { page, errors } = await browser.open(t, { answers: { app_state: { ok: Object.assign({}, app, { migration }) } } });
    await settle(page);
    const note = await page.$eval('#migration-note', (n) => n.innerText);
    assert.match(note, /state\/\\u0301ab\.txt/, note);
    assert.doesNotMatch(note, /(^|[\s/])\p{M}/u, note);
    assert.deepEqual(errors, []);
  }
});

for (const [place, p] of Object.entries(PLACES)) {
  test(`no two names look alike: ${place}`, async (t) => {
    const names = p.raw ? TEXT_NAMES : DISK_NAMES;
    const { page, errors } = await browser.open(t, { answers: p.answers(names) });
    await settle(page);
    for (const step of p.steps || []) await step(page);
    const read = (sel) => page.$$eval(sel, (list, a) => list.map((e) => (a ? e.getAttribute(a) : e.innerText)), p.attr || null);
    for (const sel of [].concat(p.sel)) {
      let shown = [];
      if (p.one) {
        for (let i = 0; i < names.length; i++) {
          await p.next(page, names[i], i);
          await page.waitForSelector(sel, { state: 'attached' });
          shown = shown.concat((await read(sel)).slice(-1));
        }
      } else {
        await page.waitForFunction(([s, n]) => document.querySelectorAll(s).length === n, [sel, names.length]);
        shown = await read(sel);
      }
      assert.equal(shown.length, names.length, sel);
      if (!p.one) {
        assert.equal(lookAlike(shown.map((x) => [x, x])), null, sel);
        continue;
      }
      // Shown one at a time, each as written: two may look alike only where they differ in what draws alike (their
      // normalization form, a joiner), never otherwise.
      const byLook = new Map();
      const unlike = [];
      shown.forEach((x, i) => {
        const key = looks(x);
        if (byLook.has(key) && readsAs(names[byLook.get(key)]) !== readsAs(names[i]) && unlike.length < 10) unlike.push([shown[byLook.get(key)], x]);
        byLook.set(key, i);
      });
      assert.deepEqual(unlike, [], sel);
    }
    assert.deepEqual(errors, []);
  });
}
