'use strict';
// The recovered mail view in headless Chromium with a stub page API: pages of twenty with More and the held view
// revision, an item whose subject is markup shown as text, an export's file name, and refusals shown with their
// own sentence (a changed store offers a refresh from the first page).
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');

const browser = browserSuite();
const REV = 'a'.repeat(64);
const XSS = '<img src=x onerror=alert(1)>';

function view(action, extra) {
  return Object.assign({ schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true, action, source: 'RECOVERED_LOCAL', passive: true,
    source_current_verified: false, delivery_available: false, retry_available: false, active_conversion_available: false,
    requires_fresh_review: true }, extra);
}
const id = (n) => String(n).padStart(64, '0');
const row = (n) => ({ recovery_id: id(n), variant: 'TARVE_REPLY', source_state: 'UNSENT', bytes: 100 + n });
const page = (offset, count, next) => view('list', { status: 'READY', view_revision: REV, total: 25, offset, limit: 20,
  next_offset: next, items: Array.from({ length: count }, (_, i) => row(offset + i)) });

test('pages, an item shown as text, an export and a changed store', async (t) => {
  const s = await browser.open(t, { answers: { 'norvi_recovered_mail:list': { ok: page(0, 20, 20) } } });
  const p = s.page;
  await p.click('#norvi-open-recovered-mail');
  await p.waitForFunction(() => document.querySelectorAll('#view-recovered-mail .recovered-open').length === 20);
  assert.equal(await p.isVisible('#view-recovered-mail .recovered-more'), true);

  await p.evaluate(({ rev, xss, second, item }) => {
    const core = window.__WEVRA__.core;
    core.invoke = (cmd, args) => {
      window.__calls.push({ cmd, args });
      const r = args.request;
      if (r.action === 'list') return Promise.resolve(second);
      if (r.action === 'read') return Promise.resolve(item);
      return Promise.resolve({ schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true, action: 'export', view_revision: rev,
        artifact: { filename: 'recovered-mail-' + '1'.repeat(32) + '.txt', bytes: 5, sha256: 'b'.repeat(64), location: 'NORVI_LOCAL_RECOVERY_EXPORTS' } });
    };
  }, { rev: REV, xss: XSS, second: page(20, 5, null), item: view('read', { view_revision: REV, item: {
    recovery_id: id(21), variant: 'TARVE_REPLY', source_state: 'UNSENT', subject: XSS, authored_text: 'hello',
    saved_preview_text: null, historical_from: 'ada@example.test', historical_to: ['kim@example.test'], historical_cc: [],
    historical_bcc: [], attachments: [], eml_available: false } }) });
  await p.click('#view-recovered-mail .recovered-more');
  await p.waitForFunction(() => document.querySelectorAll('#view-recovered-mail .recovered-open').length === 25);
  assert.equal(await p.isVisible('#view-recovered-mail .recovered-more'), false);
  const more = await p.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_recovered_mail').map((c) => c.args.request));
  assert.deepEqual(more[more.length - 1], { action: 'list', offset: 20, expected_view: REV, selector: null });

  await p.click('#view-recovered-mail .recovered-open >> nth=21');
  await p.waitForFunction(() => !document.querySelector('#view-recovered-mail .recovered-item').hidden);
  const shown = await p.evaluate(() => {
    const h = document.querySelector('#view-recovered-mail .recovered-subject');
    return { text: h.textContent, elements: h.children.length, images: document.querySelectorAll('#view-recovered-mail img').length };
  });
  assert.deepEqual(shown, { text: XSS, elements: 0, images: 0 });
  assert.equal(await p.isVisible('text=Export message file'), false);

  await p.click('#view-recovered-mail .recovered-export >> nth=0');
  await p.waitForFunction(() => !document.querySelector('#view-recovered-mail .recovered-exported').hidden);
  assert.equal(await p.textContent('#view-recovered-mail .recovered-file'), 'recovered-mail-' + '1'.repeat(32) + '.txt');
  const exported = await p.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_recovered_mail').pop().args.request);
  assert.deepEqual(exported, { action: 'export', recovery_id: id(21), expected_view: REV, part: 'TEXT' });

  // A changed store: its sentence exactly, and a refresh from the first page.
  await p.evaluate(() => {
    window.__WEVRA__.core.invoke = (cmd, args) => {
      window.__calls.push({ cmd, args });
      return Promise.resolve({ schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: false, code: 'RECOVERED_VIEW_CHANGED',
        message: 'Recovered mail changed. Refresh the list before continuing.' });
    };
  });
  await p.click('#view-recovered-mail .recovered-export >> nth=1');
  await p.waitForFunction(() => !document.querySelector('#view-recovered-mail .recovered-problem').hidden);
  assert.equal(await p.textContent('#view-recovered-mail .recovered-problem'), 'Recovered mail changed. Refresh the list before continuing.');
  assert.equal(await p.isVisible('#view-recovered-mail .recovered-refresh'), true);
  await p.click('#view-recovered-mail .recovered-refresh');
  const last = await p.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_recovered_mail').pop().args.request);
  assert.deepEqual(last, { action: 'list', offset: 0, expected_view: null, selector: null });
  assert.deepEqual(s.errors, []);
});

// Rows told apart by their own data: subject, the other party, a date in the page's language and the state in words.
const VARIED = [
  { recovery_id: id(1), variant: 'TARVE_REPLY', source_state: 'UNSENT', bytes: 867, subject: 'Antwort 1', party: 'Zoë <zoe@example.com>',
    others: 0, written_at: null, received_at: null },
  { recovery_id: id(2), variant: 'NATIVE_GMAIL_REPLY', source_state: 'UNSENT', bytes: 900, subject: 'Re: Grüße', party: 'sender@example.com',
    others: 0, written_at: null, received_at: 'Mon, 1 Jan 2024 10:00:00 +0000' },
  { recovery_id: id(3), variant: 'OUTGOING_AUTHORED', source_state: 'SENT', bytes: 1200, subject: '', party: 'friend@example.com',
    others: 2, written_at: 1700000000, received_at: null },
  { recovery_id: id(4), variant: 'OUTGOING_AUTHORED', source_state: 'UNKNOWN', bytes: 1300, subject: 'Plan', party: 'kim@example.com',
    others: 0, written_at: 1700086400, received_at: null }
];
const varied = view('list', { status: 'READY', view_revision: REV, total: 4, offset: 0, limit: 20, next_offset: null, items: VARIED });

test('a setup state that cannot be read is told as it is, with the entry and the command the refusal tells, in every language', async (t) => {
  const CUSTODY = 'Recovered mail stays closed because Norvi\u2019s setup folder is not private to you.';
  // The folder private and a file in it what is wrong.
  const FILE = 'Recovered mail stays closed because a file Norvi keeps its setup in is not as Norvi keeps it.';
  const CORRUPT = 'Recovered mail stays closed because Norvi\u2019s saved setup state is damaged, so Norvi cannot tell whether setup is complete. Your recovered mail is not affected.';
  const TOLD = 'Norvi will not use this file or folder of its own as it is now:';
  const DAMAGED = 'The damaged file:';
  // [code, the folder, the entry and the command as the refusal tells them (the back end's, shown word for word), the
  // sentence, the line before the entry]
  const cases = [
    ['CORE_STATE_CUSTODY', '/home/ann/my data/org.velko.norvi.lite/core',
      ['/home/ann/my data/org.velko.norvi.lite/core/state.json', "chmod 600 '/home/ann/my data/org.velko.norvi.lite/core/state.json'"],
      FILE, TOLD],
    ['CORE_STATE_CUSTODY', '/home/ann/my data/org.velko.norvi.lite/core',
      ['/home/ann/my data/org.velko.norvi.lite/core', "chmod 700 '/home/ann/my data/org.velko.norvi.lite/core'"],
      CUSTODY, TOLD],
    ['CORE_STATE_CORRUPT', "/srv/ann's/org.velko.norvi.lite/core",
      ["/srv/ann's/org.velko.norvi.lite/core/state.json", "mv -n -T '/srv/ann'\\''s/org.velko.norvi.lite/core/state.json' " +
        "'/srv/ann'\\''s/org.velko.norvi.lite/core/state.json.aside' && test ! -e '/srv/ann'\\''s/org.velko.norvi.lite/core/state.json'"],
      CORRUPT, DAMAGED],
    // A name with a character that hides or a byte that is not UTF-8: written out in the entry, the command as told.
    ['CORE_STATE_CUSTODY', '/home/ann/data\u202Etxt.exe/org.velko.norvi.lite/core',
      ['/home/ann/data\u202Etxt.exe/org.velko.norvi.lite/core/state.lock',
        "mv -n -T $'/home/ann/data\\xe2\\x80\\xaetxt.exe/org.velko.norvi.lite/core/state.lock' $'/home/ann/data\\xe2\\x80\\xaetxt.exe/org.velko.norvi.lite/core/state.lock.aside'"],
      FILE, TOLD],
    ['CORE_STATE_CORRUPT', '/home/ann/bad\\xFF/org.velko.norvi.lite/core',
      ['/home/ann/bad\\xFF/org.velko.norvi.lite/core/state.json', "mv -n -T $'/home/ann/bad\\xff/org.velko.norvi.lite/core/state.json' " +
        "$'/home/ann/bad\\xff/org.velko.norvi.lite/core/state.json.aside'"],
      CORRUPT, DAMAGED]];
  const kit = require('../unit/load')('norvi-page-kit.js');
  for (const [code, folder, [entry, command], sentence, help] of cases) {
    // The back end's own English line; the page shows its words, and what mends the state apart.
    const refusal = { schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: false, code, message: 'English.', folder, entry, mend: command };
    const s = await browser.open(t, { answers: { norvi_recovered_mail: { ok: refusal } } });
    const p = s.page;
    await p.evaluate(() => window.NorviUiModel.showView('view-recovered-mail'));
    await p.waitForFunction(() => document.querySelector('#view-recovered-mail .recovered-problem .core-state-help'));
    const shown = () => p.$eval('#view-recovered-mail .recovered-problem', (e) => {
      const help = e.querySelector('.core-state-help');
      const c = help.querySelector('code.told-command');
      return { code: e.getAttribute('data-code'), text: e.firstChild.data, help: help.firstChild.textContent,
        named: help.querySelector('code.told-entry').textContent, command: c.textContent,
        kept: c.hasAttribute('data-i18n-skip') && c.getAttribute('dir') === 'ltr', refresh: !e.nextElementSibling.hidden };
    });
    const english = await shown();
    const named = kit.shownName(entry);
    assert.deepEqual(english, { code, text: sentence, help, named, command, kept: true, refresh: false }, folder);
    // Each language says it in its own words; the code and what is named stay as they are.
    const said = new Set([english.text + english.help]);
    for (const lang of ['es', 'ar', 'hi', 'zh']) {
      await p.evaluate((l) => window.NorviI18n.setLanguage(l), lang);
      await settle(p);
      const other = await shown();
      said.add(other.text + other.help);
      assert.deepEqual([other.code, other.named, other.command], [code, named, command], lang);
    }
    assert.equal(said.size, 5, [...said].join('\n'));
    assert.deepEqual(s.errors, []);
  }
});

test('rows carry subject, party, date and the state in words, in English and Arabic', async (t) => {
  for (const [locale, want] of [
    ['en-US', { states: ['Not sent', 'Not sent', 'Sent', 'Not known whether it was sent'], first: 'Antwort 1', blank: '(no subject)',
      dates: ['', 'Jan 1, 2024', 'Nov 14, 2023', 'Nov 15, 2023'] }],
    ['ar', { states: ['لم تُرسل', 'لم تُرسل', 'أُرسل', 'لا يُعرف هل أُرسلت'], first: 'Antwort 1', blank: '(بلا موضوع)' }]
  ]) {
    const s = await browser.open(t, { locale, answers: { 'norvi_recovered_mail:list': { ok: varied } } });
    const p = s.page;
    await p.click('#norvi-open-recovered-mail');
    await p.waitForFunction(() => document.querySelectorAll('#view-recovered-mail .recovered-open').length === 4);
    const rows = await p.evaluate(() => Array.from(document.querySelectorAll('#view-recovered-mail .recovered-open')).map((b) => ({
      subject: b.querySelector('.recovered-row-subject').textContent,
      subjectDir: b.querySelector('.recovered-row-subject').getAttribute('dir'),
      party: (b.querySelector('.recovered-party-name') || {}).textContent || '',
      more: (b.querySelector('.recovered-party-more') || {}).textContent || '',
      date: (b.querySelector('.recovered-date') || {}).textContent || '',
      state: b.querySelector('.recovered-state').textContent
    })));
    assert.deepEqual(rows.map((r) => r.state), want.states, locale);
    assert.deepEqual(rows.map((r) => r.party), ['Zoë <zoe@example.com>', 'sender@example.com', 'friend@example.com', 'kim@example.com']);
    assert.deepEqual(rows.map((r) => r.more), ['', '', '+2', '']);
    assert.equal(rows[0].subject, want.first);
    assert.equal(rows[0].subjectDir, 'auto');
    assert.equal(rows[2].subject, want.blank);
    if (want.dates) assert.deepEqual(rows.map((r) => r.date), want.dates);
    else assert.ok(rows.slice(1).every((r) => r.date && !/[A-Za-z]/.test(r.date)), JSON.stringify(rows));
    // No raw state word or byte count reaches the owner.
    const shown = await p.textContent('#view-recovered-mail .recovered-list');
    assert.ok(!/UNSENT|UNKNOWN|OUTGOING_AUTHORED/.test(shown), shown);
    assert.deepEqual(s.errors, []);
  }
});

test('the chip waits for recovered mail, comes over the finished setup panel, and an opened item is in view', async (t) => {
  const none = view('list', { status: 'ABSENT', view_revision: null, total: 0, offset: 0, limit: 20, next_offset: null, items: [] });
  const empty = await browser.open(t, { answers: { 'norvi_recovered_mail:list': { ok: none } } });
  const chip = await empty.page.evaluate(() => document.getElementById('norvi-open-recovered-mail').outerHTML);
  assert.match(chip, /hidden/);
  assert.equal(await empty.page.isVisible('#norvi-open-recovered-mail'), false);

  const many = view('list', { status: 'READY', view_revision: REV, total: 20, offset: 0, limit: 20, next_offset: null,
    items: Array.from({ length: 20 }, (_, i) => Object.assign({}, VARIED[i % 4], { recovery_id: id(i) })) });
  const s = await browser.open(t, { viewport: { width: 800, height: 600 }, answers: {
    'norvi_recovered_mail:list': { ok: many },
    'norvi_recovered_mail:read': { ok: view('read', { view_revision: REV, item: { recovery_id: id(19), variant: 'OUTGOING_AUTHORED',
      source_state: 'SENT', subject: 'Plan', authored_text: 'hello', saved_preview_text: 'hello', historical_from: 'owner@example.com',
      historical_to: ['kim@example.com'], historical_cc: [], historical_bcc: [], attachments: [], eml_available: true } }) } } });
  const p = s.page;
  await p.waitForSelector('#norvi-open-recovered-mail', { state: 'visible' });
  // The finished core setup panel lies over the page; the chip brings the view to the front.
  await p.evaluate(() => { const c = document.getElementById('norvi-core-root'); c.setAttribute('data-core-phase', 'COMPLETE'); c.hidden = false; });
  await p.click('#norvi-open-recovered-mail');
  await p.waitForFunction(() => document.querySelectorAll('#view-recovered-mail .recovered-open').length === 20);
  assert.equal(await p.isVisible('#norvi-core-root'), false);
  await p.click('#view-recovered-mail .recovered-open >> nth=19');
  await p.waitForFunction(() => !document.querySelector('#view-recovered-mail .recovered-item').hidden);
  await p.waitForFunction(() => {
    const r = document.querySelector('#view-recovered-mail .recovered-subject').getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  });
  assert.deepEqual(s.errors, []);
});
