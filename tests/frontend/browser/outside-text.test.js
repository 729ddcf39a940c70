'use strict';
// Text from outside is shown as it is: commit subjects, authors and repositories, mail, recovered mail, conversation
// and record titles, the family's mail and names, profile facts, module names and the hub's proposals. A right-to-left
// override cannot turn "invoice<U+202E>gpj.exe" into "invoiceexe.jpg", and zero-width characters, isolates, a tab,
// ESC and DEL are written out (as "\u202E", "\t", ...), never acted on or dropped; what the back end already escaped
// (a byte that is not UTF-8 in a folder's name) is shown once, not escaped again; a mail body keeps its lines. A
// reply's Subject box, which is sent as it reads, holds the subject with those characters taken out, and says so.
// For every place, nothing of the outside text acts anywhere in the page: no text, no attribute (a tooltip, a
// description, a label) and no field's value holds one of its hidden characters as it came.
// What is empty says so: in every place, a text from outside that draws nothing (spaces of any kind, fillers, the
// blank braille pattern) is shown as the same text left empty is, and neither shows an element that draws nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle, DEFAULT_ANSWERS } = require('../lib/harness');

const browser = browserSuite();
const hex = (c) => c.repeat(64);
const click = (sel) => async (page) => { await page.click(sel); await settle(page); };

// One line with every kind of hidden character, and what it must show.
const LINE = 'Add invoice\u202Egpj.exe \u200B\uFEFF\u2066a\u2067b\u2068c\u2069\td\u001B\u007F';
const SHOWN = 'Add invoice\\u202Egpj.exe \\u200B\\uFEFF\\u2066a\\u2067b\\u2068c\\u2069\\td\\u001B\\u007F';
// The same in a field that is sent as it reads: the format characters taken out, a control character a space.
const IN_FIELD = 'Add invoicegpj.exe abc d  ';
// Hidden characters of LINE that must never reach the page as they came (the page sets its own lines apart with
// U+2068 and U+2069 in a right-to-left page, so those two are left to the exact checks of each place).
const ACTING = /[\u202E\u2066\u2067\u200B\uFEFF\u001B\u007F]/;
// A folder's name as the back end sends it: a byte that is not UTF-8 escaped, the tab and DEL as they are.
const REPO = 'norvi-caf\\xE9\t\u007F';
const REPO_SHOWN = 'norvi-caf\\xE9\\t\\u007F';
// A body of several lines: its breaks stay, an override in it is written out.
const BODY = 'First line\nSecond\u202E line';
const BODY_SHOWN = 'First line\nSecond\\u202E line';

const mailView = (messages) => ({ schema: 'NORVI_TRANSMIT_MAIL_V1', ok: true, generation: hex('a'), folders: [],
  inventory: [{ account_id: 'gmail-1', address: 'owner@example.com' }], messages, pagination: { offset: 0, limit: 40 } });
// Each place: the answers, the steps that bring it up, and [selector, what each element it matches shows], with
// `line` as the outside text and `body` as the text of several lines.
function placesOf(LINE, BODY) {
  const message = { id: 'mail-' + hex('3'), account_id: 'gmail-1', sender: LINE + ' <ann@example.com>', subject: LINE, text: BODY,
    received_at: 'Mon, 7 Dec 2026 10:00:00 +0000', body_available: true, source_revision: hex('2'), message_revision: hex('2') };
  const recovered = (action, extra) => Object.assign({ schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true, action, source: 'RECOVERED_LOCAL',
    passive: true, source_current_verified: false, delivery_available: false, retry_available: false, active_conversion_available: false,
    requires_fresh_review: true, view_revision: hex('a') }, extra);
  const family = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_family));
  Object.assign(family.ok.data, { generation: 1, mail_scope: 'scope-1',
    accounts: [{ id: 'a1', name: LINE, address: 'kim@example.test', provider: 'Gmail', category: 'PERSONAL' }],
    messages: [{ id: 'm1', source_account: 'acc1', recipient: 'news@port.test', sender: LINE, preview: LINE }],
    interests: [{ id: 'i1', topic: 'maritime', label: LINE, status: 'INFERRED', provenance: [] }],
    projects: [{ id: 'p1', title: LINE, origin: 'MAIL_INTEREST', next_step: LINE }],
    events: [{ id: 'e1', title: LINE, start: '2026-05-01T09:30:00Z', end: '2026-05-01T10:00:00Z' }],
    policy: { auto_reply: false, auto_junk: false, auto_memory: true, calendar_sync: false, mobile_sync: false, reply_template: LINE,
      blacklist: [LINE] } });
  const profile = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_local_profile));
  profile.ok.data.permission = 'ALLOW';
  profile.ok.data.profile.name = { id: hex('c'), value: LINE, status: 'DERIVED', provenance: [{ source_id: hex('a'), record_ref: 'me.md#line/1' }] };

  return {
    'the work board': { answers: {
      norvi_recent_commits: { ok: { commits: [{ repo: REPO, hash: 'abcdef12', at: 1700000600, author: LINE, subject: LINE }] } },
      norvi_project_explorer: { ok: { projects: [{ repo: REPO, path: '/home/ada/' + REPO, branch: LINE, latest: 1700000300,
        commits: [{ subject: LINE }] }] } } },
    steps: [click('#context-work')],
    shown: [['#board-commits .commit-repo', [REPO_SHOWN]], ['#board-commits .commit-subject', [SHOWN]],
      ['#board-projects .project-repo', [REPO_SHOWN]], ['#board-projects .project-branch', [SHOWN]], ['#board-projects .project-commits li', [SHOWN]]],
    tooltips: [['#board-commits .commit-line', ['abcdef12 \u00B7 ' + SHOWN]]] },
    'mail rows and a message': { answers: {
      'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: 'gmail-1', address: 'owner@example.com',
        name: 'Home', category: 'PERSONAL', state: 'CONNECTED' }] } },
      'norvi_transmit:folders': { ok: mailView([]) },
      // A date the page cannot read is shown as it came, as outside text.
      'norvi_transmit:inbox': { ok: mailView([Object.assign({}, message, { text: LINE, received_at: LINE })]) },
      'norvi_transmit:message': { ok: mailView([Object.assign({}, message, { attachments: [{ id: 'attachment-' + hex('4'), filename: LINE,
        mime_type: 'text/plain', size: 5, read_available: true }] })]) },
      'norvi_transmit:drafts': { ok: { ok: true, drafts: [] } } },
    steps: [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]'), click('#view-local-mail .transmit-row-open')],
    shown: [['#view-local-mail .transmit-row-sender', [SHOWN]], ['#view-local-mail .transmit-row-subject', [SHOWN]],
      ['#view-local-mail .transmit-row-text', [SHOWN]], ['#view-local-mail .transmit-message-subject', [SHOWN]],
      ['#view-local-mail .transmit-message-body', [BODY_SHOWN]]] },
    'a reply to a message': { answers: {
      'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: 'gmail-1', address: 'owner@example.com',
        name: 'Home', category: 'PERSONAL', state: 'CONNECTED' }] } },
      'norvi_transmit:folders': { ok: mailView([]) }, 'norvi_transmit:inbox': { ok: mailView([message]) },
      'norvi_transmit:message': { ok: mailView([Object.assign({}, message, { recipient: LINE + '@example.com', reply_eligible: true })]) },
      'norvi_transmit:drafts': { ok: { ok: true, drafts: [] } } },
    steps: [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]'), click('#view-local-mail .transmit-row-open'),
      click('#view-local-mail .transmit-reply')],
    shown: [['#view-local-mail .transmit-message-subject', [SHOWN]]],
    values: [['#view-local-mail .transmit-draft-subject', ['Re: ' + IN_FIELD]], ['#view-local-mail .transmit-compose-subject', ['Re: ' + IN_FIELD]]],
    notes: ['#view-local-mail .transmit-draft-form .transmit-subject-cleaned', '#view-local-mail .transmit-compose .transmit-subject-cleaned'] },
    'recovered mail': { answers: { 'norvi_recovered_mail:list': { ok: recovered('list', { status: 'READY', total: 1, offset: 0, limit: 20,
      next_offset: null, items: [{ recovery_id: hex('c'), variant: 'OUTGOING_AUTHORED', source_state: 'SENT', subject: LINE, party: LINE }] }) },
    'norvi_recovered_mail:read': { ok: recovered('read', { item: { recovery_id: hex('c'), variant: 'OUTGOING_AUTHORED', source_state: 'SENT',
      subject: LINE, authored_text: BODY, saved_preview_text: LINE, historical_from: LINE, historical_to: [LINE], historical_cc: [LINE],
      historical_bcc: [], attachments: [{ attachment_id: hex('e'), filename: LINE, media_type: 'text/plain', bytes: 2, sha256: hex('f') }],
      eml_available: false } }) } },
    steps: [async (page) => { await page.evaluate(() => window.NorviUiModel.showView('view-recovered-mail')); await settle(page); },
      click('.recovered-open')],
    shown: [['.recovered-row-subject', [SHOWN]], ['.recovered-party-name', [SHOWN]], ['.recovered-subject', [SHOWN]]] },
    'conversations, saved records, modules and decisions': { answers: {
      workspace_snapshot: { ok: Object.assign({}, DEFAULT_ANSWERS.workspace_snapshot.ok, { workspace: Object.assign({},
        DEFAULT_ANSWERS.workspace_snapshot.ok.workspace, { thread_heads: [{ id: 'thread-1', context: 'norvi', title: LINE, updated_at: 1, message_count: 2 }] }) }) },
      norvi_local_records_list: { ok: { conversations: [{ conversation_id: 'recc1-' + '0'.repeat(64), start_utc: '2026-10-01T08:00:00Z', title: LINE }] } },
      norvi_modules_list: { ok: { modules: [{ module_id: 'garden.plan', manifest: { name: LINE }, state: 'AVAILABLE', health: 'AVAILABLE',
        manifest_status: 'VERIFIED' }] } },
      approval_state: { ok: { ok: true, events: [], queue: { proposals: [{ proposal_id: 'p-1', payload_sha256: hex('a'), payload: { title: LINE } }] } } } },
    steps: [click('#context-norvi')],
    shown: [['.chat-history-title', [SHOWN]], ['#records-archive .records-title', [SHOWN]], ['.brackenfold-name', [SHOWN]],
      ['#decision-pane .decision-card h3', [SHOWN]]] },
    'the conversation and a decision': { answers: {
      thread_page: { ok: { ok: true, page: { schema: 'velko.norvi.desktop.thread-page.v1', thread_id: 'thread-1', has_more: false, events: [
        { seq: 1, stream_seq: 1, thread_id: 'thread-1', type: 'user.message.committed', text: LINE },
        { seq: 2, stream_seq: 2, thread_id: 'thread-1', type: 'norvi.response.committed', text: LINE }] } } },
      approval_state: { ok: { ok: true, events: [], queue: { proposals: [{ proposal_id: 'p-1', payload_sha256: hex('a'),
        payload: { title: LINE, detail: LINE } }] } } } },
    steps: [click('#context-norvi')],
    // A detail is text of several lines: its tab stays.
    shown: [['#decision-pane .decision-detail', [SHOWN.replace('\\t', '\t')]]] },
    'core setup and the Gmail accounts': { answers: {
      'norvi_core_request:status': { ok: { ok: true, core: { schema: 'NORVI_CORE_ONBOARDING_V1', phase: 'ARRAY_REVIEWED', complete: false,
        machine: { os: 'linux', os_version: LINE, architecture: 'x86_64', cpu_model: LINE, logical_cpus: 4, memory_bytes: 8589934592,
          display_available: false, display_backend: 'none', gpus: [{ model: LINE, vendor: 'other', driver: LINE, vram_bytes: 1 }] },
        array: { mode: 'PLAN_REMOTE', devices: [{ kind: 'router', label: LINE, address: '192.168.1.1' }] },
        bundled: [{ module_id: 'norvi.clocks', display_name: LINE, module_version: '1.0.0', module_sha256: hex('a'), permissions: [],
          asset_count: 1, verified: true }] } } },
      'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: 'gmail-1', address: 'owner@example.com',
        name: LINE, category: 'PERSONAL', state: 'CONNECTED' }] } } },
    steps: [click('.core-edit-plan'), async (page) => { await page.evaluate(() => { document.getElementById('norvi-core-root').hidden = true; }); },
      click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]')],
    shown: [] },
    'Preferences': { answers: { norvi_onboarding: (() => {
      const r = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_onboarding));
      Object.assign(r.ok.data, { phase: 'you', sub: 'main', completed: false });
      Object.assign(r.ok.data.preferences, { user_name: LINE, location: LINE });
      return r;
    })() },
    steps: [click('#norvi-onboarding-open')], shown: [] },
    'the family board, the life profile and the greeting': { answers: { 'norvi_family:get': family, norvi_local_profile: profile,
      norvi_owner_display_name: { ok: { display_name: LINE } } },
      steps: [click('#context-life'), async (page) => {
        await page.evaluate(() => document.querySelectorAll('#board-family details').forEach((d) => { d.open = true; }));
      }],
      shown: [['#board-family .family-sender', [SHOWN]], ['#board-family .family-preview', [SHOWN]],
        ['#board-family [data-family="accounts"] li > span:first-child', [SHOWN]], ['.life-profile-fact-text', [SHOWN]],
        ['.velkolife-greeting > span', [SHOWN]]] },
    'the modules core setup reviews': { answers: {
      'norvi_core_request:status': { ok: { ok: true, core: { schema: 'NORVI_CORE_ONBOARDING_V1', phase: 'ARRAY_REVIEWED', complete: false,
        machine: null, array: { mode: 'LOCAL_ONLY', devices: [] },
        bundled: [{ module_id: 'norvi.clocks', display_name: LINE, module_version: '1.0.0', module_sha256: hex('a'), permissions: [],
          asset_count: 1, verified: true }] } } } },
    steps: [], shown: [['.core-review-entry strong', [SHOWN]]] }
  };
}
const PLACES = placesOf(LINE, BODY);

// Where in the page a hidden character of the outside text is as it came: a text, an attribute or a field's value.
function acting(page) {
  return page.evaluate((source) => {
    const hidden = new RegExp(source);
    const where = (e) => e.tagName.toLowerCase() + (typeof e.className === 'string' && e.className ? '.' + e.className.split(' ')[0] : '');
    const found = [];
    const texts = document.createTreeWalker(document, NodeFilter.SHOW_TEXT);
    for (let n = texts.nextNode(); n; n = texts.nextNode()) if (hidden.test(n.data)) found.push('the text of ' + where(n.parentElement));
    for (const e of document.querySelectorAll('*')) {
      for (const a of e.attributes) if (hidden.test(a.value)) found.push(a.name + ' of ' + where(e));
      if (typeof e.value === 'string' && hidden.test(e.value)) found.push('the value of ' + where(e));
    }
    return found;
  }, ACTING.source);
}

for (const [name, place] of Object.entries(PLACES)) {
  for (const lang of name === 'the work board' ? ['en', 'hi', 'ar'] : ['ar']) {
    test(`text from outside is shown as it is: ${name} (${lang})`, async (t) => {
      const { page, errors } = await browser.open(t, { answers: place.answers, storage: { 'norvi.language.v1': lang } });
      await settle(page);
      for (const step of place.steps) await step(page);
      for (const [sel, want] of place.shown) {
        await page.waitForSelector(sel, { state: 'attached' });
        assert.deepEqual(await page.$$eval(sel, (l) => l.map((e) => e.textContent)), want, sel);
      }
      for (const [sel, want] of place.tooltips || []) assert.deepEqual(await page.$$eval(sel, (l) => l.map((e) => e.title)), want, sel);
      for (const [sel, want] of place.values || []) assert.deepEqual(await page.$$eval(sel, (l) => l.map((e) => e.value)), want, sel);
      for (const sel of place.notes || []) assert.equal(await page.isVisible(sel), true, sel);
      assert.deepEqual(await acting(page), [], 'nothing of the outside text acts');
      assert.deepEqual(errors, []);
    });
  }
}

// ---- What is empty says so ----
// The characters that draw nothing and that the page shows as they are, from the character data: white space and
// the characters no font draws (Default_Ignorable_Code_Point, the unassigned ones among them), less those the page
// writes out (controls, format characters, line and paragraph separators); and U+2800, the blank braille pattern,
// which no property names.
const NOTHING = new Set();
for (let cp = 0; cp <= 0x10FFFF; cp++) {
  if (cp >= 0xD800 && cp <= 0xDFFF) continue;
  const c = String.fromCodePoint(cp);
  if (/[\p{White_Space}\p{Default_Ignorable_Code_Point}]/u.test(c) && !/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u.test(c)) NOTHING.add(c);
}
NOTHING.add('\u2800');
// One text of them all, the plain space first (a text of spaces alone is the case met most).
const BLANK = ' ' + [...NOTHING].join('');
const EMPTY_PLACES = placesOf('', '');
const BLANK_PLACES = placesOf(BLANK, BLANK + '\n' + BLANK);

// What each element drawn that a place's selectors match shows, by selector, and those among them that draw nothing.
function shownBy(page, selectors, nothing) {
  return page.evaluate(([sels, blank]) => {
    const drawsNothing = (t) => [...t].every((c) => blank.includes(c));
    const out = {};
    const empty = [];
    for (const sel of sels) {
      out[sel] = [...document.querySelectorAll(sel)].filter((e) => e.getClientRects().length).map((e) => e.textContent);
      out[sel].forEach((t) => { if (drawsNothing(t)) empty.push(sel); });
    }
    return { out, empty };
  }, [selectors, [...nothing].join('')]);
}

for (const [name, place] of Object.entries(PLACES)) {
  if (!place.shown.length) continue;
  test(`what is empty says so: ${name}`, async (t) => {
    const selectors = place.shown.map(([sel]) => sel);
    const seen = [];
    for (const places of [EMPTY_PLACES, BLANK_PLACES]) {
      const { page, errors } = await browser.open(t, { answers: places[name].answers });
      await settle(page);
      for (const step of places[name].steps) await step(page);
      await settle(page);
      seen.push(await shownBy(page, selectors, NOTHING));
      assert.deepEqual(errors, []);
    }
    const [empty, blank] = seen;
    assert.deepEqual(empty.empty, [], 'an empty text shows what is missing');
    assert.deepEqual(blank.empty, [], 'a text that draws nothing shows what is missing');
    assert.deepEqual(blank.out, empty.out, 'a text that draws nothing reads as the same text left empty');
  });
}
