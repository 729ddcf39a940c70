'use strict';
// The page answers where the owner looks, in headless Chromium against a stub page API: a header tab brings the
// workspace over Mail and Recovered mail (a reply being typed stays), answers at 800 x 600 come into view with the
// focus, every Preferences step keeps its buttons reachable and opens at its top, the More menu closes after a
// choice, and the family review queue shows words and local dates, never raw values.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');

const browser = browserSuite();
const SMALL = { width: 800, height: 600 };

// Whether an element is shown whole where the owner looks: nothing else (the window's edge, a panel's edge, the
// page's header) over its top or its bottom.
const whole = (page, sel) => page.evaluate((s) => {
  const e = document.querySelector(s);
  if (!e || !e.getClientRects().length) return false;
  const r = e.getBoundingClientRect();
  const x = r.left + Math.min(20, r.width / 2);
  return [r.top + 1, r.bottom - 1].every((y) => { const h = document.elementFromPoint(x, y); return !!h && e.contains(h); });
}, sel);
const focused = (page, sel) => page.evaluate((s) => document.activeElement === document.querySelector(s), sel);

// ---- The Mail view's stub: one connected account, one message that can be answered ----
const hex = (c) => c.repeat(64);
const GEN = hex('a');
const ACCOUNT = 'gmail-0123';
const message = { id: 'mail-' + hex('3'), account_id: ACCOUNT, sender: 'Ann <ann@example.com>', subject: 'Dinner on Friday?',
  text: 'Are you free?', received_at: 'Mon, 7 Dec 2026 10:00:00 +0000', reply_eligible: true, body_available: true,
  recipient: 'ann@example.com', source_revision: hex('1'), message_revision: hex('1'), content_kind: 'GMAIL_PREVIEW_SNIPPET' };
const mailView = (messages, extra) => Object.assign({ schema: 'NORVI_TRANSMIT_MAIL_V1', ok: true, status: 'PARTIAL', authority: 'READ_ONLY',
  send_default: 'OWNER_REVIEW_REQUIRED', source: 'LOCAL_GMAIL', tarve_admitted: false, delivery_available: false, drafts_available: true,
  full_messages_available: true, provider_paging_available: true, provider_search_available: true, provider_folders_available: true,
  outgoing_available: true, folders: [], generation: GEN, observed_at: 1765000000, inventory: [{ account_id: ACCOUNT, address: 'owner@example.com' }],
  messages, pagination: { offset: 0, limit: 40, next_offset: null, next_cursor: null }, coverage: { complete: false, reason: 'BOUNDED_GMAIL_PREVIEWS_ONLY' } }, extra);
const MAIL = {
  'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: ACCOUNT, address: 'owner@example.com', name: 'Home', category: 'PERSONAL', state: 'CONNECTED' }] } },
  'norvi_transmit:folders': { ok: mailView([], { folders: [{ account_id: ACCOUNT, id: 'INBOX', name: 'INBOX', source: 'GOOGLE_SYSTEM_LABEL', read_only: true }] }) },
  'norvi_transmit:inbox': { ok: mailView([message]) },
  'norvi_transmit:message': { ok: mailView([message]) },
  'norvi_transmit:drafts': { ok: { ok: true, drafts: [], delivery_available: false, drafts_available: true, generation: GEN, source: 'LOCAL_GMAIL' } },
  'norvi_transmit:outgoing_status': { ok: { ok: true, operations: [] } },
  'norvi_transmit:outgoing_drafts': { ok: { ok: true, drafts: [] } },
  'norvi_transmit:outgoing_legacy_drafts': { ok: { ok: true, drafts: [] } },
  'norvi_transmit:outgoing_prepare': { ok: { ok: true, account_id: ACCOUNT, generation: GEN, operation_id: 'op-1', preview_sha256: hex('5'),
    confirm_token: 'token-1', expires_at: 1765000600, preview: { from: 'owner@example.com', to: ['bob@example.com'], cc: [], bcc: [],
      subject: 'Plans', body: 'Line\n'.repeat(12) + 'See you.', attachments: [] } } }
};
const RECOVERED = { 'norvi_recovered_mail:list': { ok: { schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true, action: 'list', source: 'RECOVERED_LOCAL',
  passive: true, source_current_verified: false, delivery_available: false, retry_available: false, active_conversion_available: false,
  requires_fresh_review: true, status: 'READY', view_revision: hex('b'), total: 0, offset: 0, limit: 20, next_offset: null, items: [] } } };

async function openMail(page) {
  await page.click('#norvi-shell-nav .lp-more');
  await page.click('[data-open="view-local-mail"]');
  await page.waitForSelector('#view-local-mail .transmit-row-open');
}
const mailIdle = (page) => page.waitForFunction(() => document.querySelector('#view-local-mail .transmit-mailbox').getAttribute('aria-busy') === 'false' &&
  document.querySelector('#view-local-mail .transmit-outgoing').getAttribute('aria-busy') !== 'true');

// A reply being typed: its field and its text.
const REPLY = ['#view-local-mail .transmit-draft-text', 'Yes, Friday works.'];
// [the view, how it is opened (and what is typed in it), how a tab is chosen, the context it brings, the field typed
// in and its text]
const tabCases = [
  ['Mail with a reply being typed', MAIL, async (page) => {
    await openMail(page);
    await page.click('#view-local-mail .transmit-row-open');
    await page.waitForSelector(REPLY[0]);
    await mailIdle(page);
    await page.fill(...REPLY);
  }, (page) => page.click('#context-work'), 'work', REPLY],
  ['Mail', MAIL, openMail, (page) => page.keyboard.press('Control+1'), 'today'],
  ['Recovered mail', RECOVERED, async (page) => {
    await page.evaluate(() => window.NorviUiModel.showView('view-recovered-mail'));
    await page.waitForSelector('#view-recovered-mail .recovered-back');
  }, (page) => page.click('#context-norvi'), 'norvi'],
  ['Recovered mail', RECOVERED, async (page) => {
    await page.evaluate(() => window.NorviUiModel.showView('view-recovered-mail'));
    await page.waitForSelector('#view-recovered-mail .recovered-back');
  }, (page) => page.keyboard.press('Control+4'), 'life']
];
for (const [name, answers, opened, choose, context, typed] of tabCases) {
  test(`a header tab over ${name} brings the workspace with the ${context} panel`, async (t) => {
    const { page, errors } = await browser.open(t, { answers });
    await opened(page);
    await choose(page);
    await settle(page);
    const shown = await page.evaluate(() => ['view-realm', 'view-local-mail', 'view-recovered-mail']
      .filter((id) => document.getElementById(id).getClientRects().length > 0));
    assert.deepEqual(shown, ['view-realm']);
    assert.deepEqual(await page.evaluate(() => window.NorviUiModel.state()), { context, view: 'view-realm' });
    assert.equal(await page.isVisible('#panel-' + context), true);
    // The view is left as its Back button leaves it: what was typed stays in its field.
    if (typed) {
      const [field, text] = typed;
      assert.notEqual(await page.$(field), null, 'the field typed in is kept');
      assert.equal(await page.inputValue(field), text);
    }
    assert.deepEqual(errors, []);
  });
}

// ---- Answers at 800 x 600 ----
const profile = (lastRefresh) => ({ ok: true, authority: 'LOCAL_READ_ONLY', connection_status: 'LOCAL_ONLY',
  data: { schema: 'velko.norvi.local-profile.v1', generation: lastRefresh ? 4 : 3, permission: 'ALLOW', permission_version: 'local-profile-consent-v1',
    sources: [{ id: 'source-1', label: 'notes.md', kind: 'file', path: '/home/owner/notes.md', enabled: true }],
    profile: { name: [{ id: 'fact-1', value: 'Ada', provenance: [{ record_ref: 'notes.md#line/1' }] }], place: null, family: [], interests: [],
      payments: [], events: [], projects: [], timezones: [] }, last_refresh: lastRefresh } });
const read = { bytes_read: 40, files_read: 1, limits: [], observed_at: 1777000000, records_read: 3, skipped: 0, status: 'READY' };
const onboarding = (phase, sub) => {
  const r = JSON.parse(JSON.stringify(require('../lib/harness').DEFAULT_ANSWERS.norvi_onboarding));
  r.ok.data.phase = phase;
  r.ok.data.sub = sub;
  return r;
};

const { DEFAULT_ANSWERS } = require('../lib/harness');
const { VIEWS } = require('../lib/languages');
// The weather module installed but stopped: its card is not there.
const STOPPED_WEATHER = { ok: { modules: [DEFAULT_ANSWERS.norvi_modules_list.ok.modules[0],
  Object.assign({}, DEFAULT_ANSWERS.norvi_modules_list.ok.modules[1], { state: 'READY', health: 'STOPPED' })] } };
const CALENDAR = { filename: 'norvi-calendar.ics', content: 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n', integrity_sha256: 'ab'.repeat(32) };

// [the answer, the stub's answers, the steps, what must be whole in view, what must have the focus]
const viewCases = [
  ['"Show what will be sent": the preview and its Send button', MAIL, async (page) => {
    await openMail(page);
    await mailIdle(page);
    await page.fill('#view-local-mail .transmit-compose-to', 'bob@example.com');
    await page.fill('#view-local-mail .transmit-compose-subject', 'Plans');
    await page.fill('#view-local-mail .transmit-compose-body', 'See you.');
    await page.click('#view-local-mail .transmit-prepare');
    await page.waitForSelector('#view-local-mail .transmit-confirm');
    await mailIdle(page);
  }, '#view-local-mail .transmit-confirm', '#view-local-mail .transmit-confirm'],
  ['"Read again": what the reading found', {
    norvi_local_profile: { ok: profile(null) }, 'norvi_local_profile:refresh': { ok: profile(read) }
  }, async (page) => {
    await page.click('#context-life');
    await page.click('.life-profile-refresh');
    await page.waitForSelector('.life-profile-status');
    await settle(page);
  }, '.life-profile-status', '.life-profile-last'],
  ['"Get LibreOffice" without a browser: how to install it', {}, async (page) => {
    await page.click('#context-work');
    await page.waitForSelector('.norvi-office[data-office-state="ready"]', { state: 'attached' });
    await page.click('[data-suite="libreoffice_download"]');
    await page.waitForFunction(() => /apt install libreoffice/.test(document.querySelector('.office-status').textContent));
  }, '.office-status', '.office-status'],
  ['the weather "Save place" sentence, on a second try', { norvi_weather: { ok: { enabled: false, status: 'off' } } }, async (page) => {
    await page.click('#context-home');
    await page.waitForSelector('#norvi-weather-card .vk-weather-save');
    await page.click('.vk-weather-save');
    await page.evaluate(() => { document.getElementById('norvi-left-pane').scrollTop = 0; });
    await page.click('.vk-weather-save');
    await settle(page);
  }, '.vk-weather-problem', '.vk-weather-search'],
  ['Preferences "About you": Next reachable', { norvi_onboarding: onboarding('you', 'main') }, async (page) => {
    await page.click('#norvi-onboarding-open');
    await page.waitForSelector('[data-pref=user_name]');
    await settle(page);
  }, '.onboarding-next', null],
  ['Preferences "Review": Finish and Close reachable', {}, async (page) => {
    await page.click('#norvi-onboarding-open');
    await page.waitForSelector('.onboarding-review');
    await settle(page);
    assert.equal(await whole(page, '.onboarding-close'), true);
  }, '.onboarding-finish', null],
  ['Preferences opened again after Finish: at its top', {}, async (page) => {
    await page.click('#norvi-onboarding-open');
    await page.waitForSelector('.onboarding-review');
    await page.click('.onboarding-finish');
    await page.waitForFunction(() => document.querySelector('.onboarding-line').textContent === 'Your preferences are saved on this computer.');
    if (await page.isVisible('#norvi-onboarding-root')) await page.click('.onboarding-close');
    await page.click('#norvi-onboarding-open');
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'norvi_onboarding' && c.args.request.op === 'get').length >= 2);
    await settle(page);
    assert.equal(await whole(page, '.onboarding-title'), true);
    assert.equal(await whole(page, '.onboarding-finish'), true);
  }, '.onboarding-steps', null],
  ['a message Norvi does not open for an attachment\'s name: why, in the page\'s words', Object.assign({}, MAIL, {
    'norvi_transmit:message': { err: 'TRANSMIT_ATTACHMENT_NAME_HELD' } }), async (page) => {
    await openMail(page);
    await mailIdle(page);
    await page.evaluate(() => window.NorviI18n.setLanguage('ar'));
    await page.click('#view-local-mail .transmit-row-open');
    await page.waitForSelector('#view-local-mail .transmit-status[data-problem="error"]');
    await mailIdle(page);
    assert.equal(await page.evaluate(() => document.querySelector('#view-local-mail .transmit-status').textContent ===
      window.NorviI18n.t(window.NorviTransmitContract.MAIL_SENTENCES.TRANSMIT_ATTACHMENT_NAME_HELD)), true);
    assert.match(await page.textContent('#view-local-mail .transmit-status'), /Gmail/);
  }, '#view-local-mail .transmit-status', '#view-local-mail .transmit-status'],
  ['a reply\'s refusal: the message it answers changed in Gmail', Object.assign({}, MAIL, {
    'norvi_transmit:outgoing_prepare': { err: 'TRANSMIT_OUTGOING_SOURCE_CHANGED' } }), async (page) => {
    await openMail(page);
    await page.click('#view-local-mail .transmit-row-open');
    await page.waitForSelector('#view-local-mail .transmit-reply');
    await mailIdle(page);
    await page.click('#view-local-mail .transmit-reply');
    await page.fill('#view-local-mail .transmit-compose-body', 'Yes, Friday works.');
    await page.click('#view-local-mail .transmit-prepare');
    await page.waitForSelector('#view-local-mail .transmit-compose-problem[data-problem="error"]');
    await mailIdle(page);
  }, '#view-local-mail .transmit-compose-problem', '#view-local-mail .transmit-compose-problem'],
  ['a refused Gmail connect: why, at the settings, the focus on the field it is about', Object.assign({}, MAIL, {
    'norvi_gmail:connect': { err: 'Choose an account name and category.' } }), async (page) => {
    await openMail(page);
    await mailIdle(page);
    await page.fill('#view-local-mail input[name="address"]', 'second@example.com');
    await page.fill('#view-local-mail input[name="name"]', 'Work');
    await page.click('#view-local-mail .gmail-connect-button');
    await page.waitForSelector('#view-local-mail .gmail-status[data-problem="error"]');
    await settle(page);
  }, '#view-local-mail .gmail-status', '#view-local-mail input[name="name"]'],
  ['the header\'s Weather before the weather module runs: the card with the module\'s Start', { norvi_modules_list: STOPPED_WEATHER },
    async (page) => {
      await page.click('#vk-glance-wx');
      await page.waitForSelector('#norvi-weather-card .brackenfold-action');
      await settle(page);
      assert.deepEqual(await page.evaluate(() => window.NorviUiModel.state()), { context: 'home', view: 'view-realm' });
      assert.equal(await page.textContent('#norvi-weather-card .brackenfold-state'), 'Stopped');
    }, '#norvi-weather-card', '#norvi-weather-card .brackenfold-action'],
  ['the weather module\'s Start refused: why, in the weather card', { norvi_modules_list: STOPPED_WEATHER,
    norvi_module_transition: { err: 'MODULE_SERVICE_AS_ROOT' } }, async (page) => {
    await page.click('#vk-glance-wx');
    await page.waitForSelector('#norvi-weather-card .brackenfold-action');
    await page.click('#norvi-weather-card .brackenfold-action');
    await page.waitForSelector('#norvi-weather-card .norvi-weather-refusal');
    await settle(page);
    assert.match(await page.textContent('#norvi-weather-card .norvi-weather-refusal'), /^Module services never run as the root user/);
  }, '#norvi-weather-card .norvi-weather-refusal', '#norvi-weather-card .norvi-weather-refusal'],
  ['Recovered mail\'s "Export text": the file and the folder it is in', Object.assign({}, VIEWS['recovered mail, an item exported'].answers, {
    'norvi_recovered_mail:export': { ok: Object.assign({}, VIEWS['recovered mail, an item exported'].answers['norvi_recovered_mail:export'].ok,
      { exports_folder: '/home/owner/.local/share/org.velko.norvi.lite/recovered-mail-exports-v1' }) } }), async (page) => {
    await page.evaluate(() => window.NorviUiModel.showView('view-recovered-mail'));
    await page.click('.recovered-open');
    await page.click('.recovered-export');
    await page.waitForSelector('.recovered-exported:not([hidden]) .recovered-folder');
    await settle(page);
  }, '#view-recovered-mail .recovered-exported', '#view-recovered-mail .recovered-exported'],
  ...[['copied, and said so', () => {}, 'Copied.'],
    ['refused by the page: the text is selected for Ctrl+C', () => { document.execCommand = () => false; },
      'The text is selected. Press Ctrl+C to copy it.']].map(([how, refuse, line]) => [`the family export's Copy, ${how}`, {
    'norvi_family:calendar_export': { ok: Object.assign({ calendar: CALENDAR }, DEFAULT_ANSWERS.norvi_family.ok) } }, async (page) => {
    await page.click('#context-life');
    await page.click('#board-family [data-family="export"] > summary');
    await page.click('#board-family [data-family="export"] button >> text=Export calendar');
    await page.waitForSelector('#board-family .family-export:not([hidden])');
    // The window's asynchronous clipboard call never settles; what the page's copy command takes is kept.
    await page.evaluate((f) => {
      navigator.clipboard.writeText = () => new Promise(() => {});
      document.addEventListener('copy', () => { const e = document.activeElement; window.__copied = e.value.slice(e.selectionStart, e.selectionEnd); });
      new Function(f)();
    }, '(' + refuse + ')()');
    // The owner had the Copy button at the window's lower edge: the line under it is out of sight until the answer
    // brings it in.
    const copy = page.locator('#board-family .family-export button >> text=Copy');
    await copy.evaluate((b) => b.scrollIntoView({ block: 'end' }));
    assert.equal(await whole(page, '#board-family .family-copy-line'), false, 'out of sight before');
    await copy.click();
    await page.waitForFunction((l) => document.querySelector('#board-family .family-copy-line').textContent === l, line);
    // (A text area holds its lines ended by line feeds alone.)
    const shown = CALENDAR.content.replace(/\r\n/g, '\n');
    assert.equal(await page.evaluate(() => window.__copied || null), line === 'Copied.' ? shown : null);
    assert.equal(await page.evaluate(() => { const e = document.querySelector('#board-family .family-export-text');
      return e.value.slice(e.selectionStart, e.selectionEnd); }), shown, 'the text selected');
  }, '#board-family .family-copy-line', '#board-family .family-export-text'])
];
for (const [name, answers, run, inView, focus] of viewCases) {
  test(`at 800 x 600, ${name} comes into view`, async (t) => {
    const { page, errors } = await browser.open(t, { answers, viewport: SMALL });
    await run(page);
    assert.equal(await whole(page, inView), true, inView + ' in view');
    if (focus) assert.equal(await focused(page, focus), true, focus + ' has the focus');
    assert.deepEqual(errors, []);
  });
}

// ---- The More menu ----
// [the choice, what it must show]
const menuCases = [
  ['Mail', async (page) => assert.equal(await page.isVisible('#view-local-mail'), true)],
  ['Preferences', async (page) => assert.equal(await page.isVisible('#norvi-onboarding-root'), true)],
  ['Workspace', async (page) => {
    assert.equal(await page.evaluate(() => document.getElementById('norvi-left-pane').scrollTop), 0);
    assert.equal(await page.evaluate(() => document.activeElement.matches('#norvi-shell-nav .lp-item[aria-current="page"][data-context="norvi"]')), true);
  }]
];
for (const [choice, check] of menuCases) {
  test(`the More menu closes after "${choice}", which answers visibly`, async (t) => {
    const { page, errors } = await browser.open(t, { viewport: SMALL });
    await page.click('#norvi-shell-nav .lp-more');
    assert.equal(await page.isVisible('#norvi-shell-more-menu'), true);
    // The owner had read further down the pane.
    await page.evaluate(() => { document.getElementById('norvi-left-pane').scrollTop = 200; });
    await page.evaluate((c) => [...document.querySelectorAll('#norvi-shell-more-menu [role="menuitem"]')].find((b) => b.textContent === c).click(), choice);
    await settle(page);
    assert.equal(await page.isVisible('#norvi-shell-more-menu'), false);
    assert.equal(await page.getAttribute('#norvi-shell-nav .lp-more', 'aria-expanded'), 'false');
    await check(page);
    assert.deepEqual(errors, []);
  });
}

// ---- The family review queue: words and local dates ----
const job = { id: 'family-work-1', action: 'CALENDAR_EVENT', status: 'AWAITING_REVIEW', created_at: 1, approval_token: 'token-1',
  payload: { title: 'Dentist', start: '2026-12-20T10:00:00Z', end: '2026-12-20T11:00:00Z' } };
const family = { ok: { ok: true, data: { generation: 2, accounts: [], interests: [], projects: [], events: [], memories: [], mobile: [], messages: [],
  queue: [job, Object.assign({}, job, { id: 'family-work-2', status: 'APPROVED_NEEDS_CONNECTOR', execution_status: 'PENDING' })], policy: {}, mail_scope: null } } };
for (const lang of ['en', 'ar']) {
  test(`the family review queue in ${lang} shows a local date and words, never the ledger's values`, async (t) => {
    const { page, errors } = await browser.open(t, { answers: { norvi_family: family }, storage: { 'norvi.language.v1': lang } });
    await page.click('#context-life');
    await page.waitForSelector('#board-family .family-job', { state: 'attached' });
    const rows = await page.$$eval('#board-family .family-job', (l) => l.map((li) => ({
      summary: li.querySelector('.family-sub').textContent,
      tips: [...li.querySelectorAll('[data-state]')].map((s) => s.getAttribute('title')).filter((x) => x !== null)
    })));
    const when = await page.evaluate(() => window.NorviI18n.dateTime(new Date('2026-12-20T10:00:00Z'), { dateStyle: 'medium', timeStyle: 'short' }));
    assert.notEqual(when, '');
    assert.equal(rows.length, family.ok.data.queue.length);
    for (const row of rows) {
      assert.equal(row.summary, 'Dentist \u00b7 ' + when);
      assert.equal(row.tips.length >= 1, true);
      for (const tip of row.tips) assert.doesNotMatch(tip, /^[A-Z_]+$/, 'a tooltip in words');
    }
    assert.doesNotMatch(await page.textContent('#board-family .family-queue'), /2026-12-20T/);
    assert.deepEqual(errors, []);
  });
}

// ---- The first start after a move from the Free edition ----
const setupAt = (phase) => ({ ok: { ok: true, core: { schema: 'NORVI_CORE_ONBOARDING_V1', phase, complete: false,
  machine: { os: 'linux', os_version: '12', architecture: 'x86_64', logical_cpus: 4, memory_bytes: 8589934592, display_available: false,
    display_backend: 'none', gpus: [] }, array: { mode: 'LOCAL_ONLY', devices: [] }, bundled: [] } } });
const MOVED = { app_state: { ok: Object.assign({}, DEFAULT_ANSWERS.app_state.ok, { migration: { outcome: 'STOPPED', reason: 'SOURCE_ENTRY_LINK',
  entry: 'notes.txt', entry_folder: 'data', entry_kind: 'link', owner_can_fix: true, mail_items: 12, saved_conversations: 3, settings: 2 } }) } };
for (const phase of ['WELCOME', 'DEVICE_CHECKED', 'ARRAY_REVIEWED', 'DISCLOSURES_ACCEPTED']) {
  test(`at 800 x 600, the note of a move from the Free edition leaves core setup's button in sight (${phase}), and shows once setup is closed`,
    async (t) => {
      const { page, errors } = await browser.open(t, { viewport: SMALL, answers: Object.assign({ 'norvi_core_request:status': setupAt(phase) }, MOVED) });
      await page.waitForSelector('#migration-note', { state: 'attached' });
      await page.waitForSelector('#norvi-core-root button.primary');
      await settle(page);
      assert.equal(await whole(page, '#norvi-core-root button.primary'), true, 'the button whole in view');
      await page.click('#norvi-core-root .core-head button:text-is("Close")');
      await settle(page);
      assert.equal(await whole(page, '#migration-note'), true, 'the note in view once setup is closed');
      assert.deepEqual(errors, []);
    });
}
