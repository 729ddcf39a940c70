'use strict';
// Latin text in the one-line rows of a right-to-left page: the owner's and the outside world's text (commit
// subjects and repositories, project commits, mail subjects and senders, recovered mail, conversation titles,
// module names) is isolated in its own direction, so a line too long for its row is cut at its end only, its start
// in view. In the Arabic page at a narrow width, for each row: it overflows, its first letter is inside the row, and
// the row's own direction is the text's.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');

const browser = browserSuite();

const LONG = 'Draft the watering plan for the garden beds along the south fence before the dry weeks of summer begin';
const hex = (c) => c.repeat(64);
const click = (sel) => async (page) => { await page.click(sel); await settle(page); };
const openMail = [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]')];
const mailView = (extra) => Object.assign({ schema: 'NORVI_TRANSMIT_MAIL_V1', ok: true, generation: hex('a'), folders: [],
  inventory: [{ account_id: 'gmail-1', address: 'owner@example.com' }], messages: [], pagination: { offset: 0, limit: 40 } }, extra);
const recovered = (action, extra) => Object.assign({ schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true, action, source: 'RECOVERED_LOCAL',
  passive: true, source_current_verified: false, delivery_available: false, retry_available: false, active_conversion_available: false,
  requires_fresh_review: true, view_revision: hex('a') }, extra);

// Each case: the answers, the steps that bring the rows up, and the rows.
const CASES = {
  'recent commits': { answers: { norvi_recent_commits: { ok: { commits: [{ repo: 'norvi-' + LONG.replace(/ /g, '-'), hash: 'abcdef12',
    at: 1700000600, author: 'Ada', subject: LONG }] } } }, steps: [click('#context-work')],
  rows: ['#board-commits .commit-subject', '#board-commits .commit-repo'] },
  'project commits': { answers: { norvi_project_explorer: { ok: { projects: [{ repo: 'velko-site', path: '/h/velko-site', branch: 'main',
    latest: 1700000300, commits: [{ subject: LONG }] }] } } }, steps: [click('#context-work')], rows: ['#board-projects .project-commits li'] },
  'mail rows': { answers: {
    'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: 'gmail-1', address: 'owner@example.com',
      name: 'Home', category: 'PERSONAL', state: 'CONNECTED' }] } },
    'norvi_transmit:folders': { ok: mailView() },
    'norvi_transmit:inbox': { ok: mailView({ messages: [{ id: 'mail-' + hex('1'), account_id: 'gmail-1', sender: 'Ann ' + LONG + ' <ann@example.com>',
      subject: LONG, text: LONG, received_at: 'Mon, 7 Dec 2026 10:00:00 +0000', source_revision: hex('1'), message_revision: hex('1') }] }) },
    'norvi_transmit:drafts': { ok: { ok: true, generation: hex('a'), drafts: [{ id: 'mail-' + hex('1'), account_id: 'gmail-1',
      subject: LONG, text: LONG, recipient: 'ann@example.com' }] } } },
  steps: openMail, rows: ['.transmit-row-subject', '.transmit-row-sender', '.transmit-row-text', '.transmit-draft-text-shown'] },
  'recovered mail': { answers: {
    'norvi_recovered_mail:list': { ok: recovered('list', { status: 'READY', total: 1, offset: 0, limit: 20, next_offset: null,
      items: [{ recovery_id: hex('c'), variant: 'OUTGOING_AUTHORED', source_state: 'SENT', bytes: 1234, subject: LONG + ' ' + LONG,
        party: LONG.replace(/ /g, '.').toLowerCase() + '@example.test', others: 2 }] }) } },
  steps: [async (page) => { await page.evaluate(() => window.NorviUiModel.showView('view-recovered-mail')); await settle(page); }],
  rows: ['.recovered-row-subject', '.recovered-party-name'] },
  'conversations and modules': { viewport: { width: 1440, height: 900 }, answers: {
    workspace_snapshot: { ok: { ok: true, workspace: { schema: 'velko.norvi.desktop.workspace.v1', generation: 'journal-2', availability: 'READY',
      subscription_id: 'norvi-desktop-local-v1', stream_seq: 2, journal_seq: 2, policy_version: 'norvi-tarve/v1', counts: {},
      thread_heads: [{ id: 'thread-1', context: 'norvi', title: LONG, updated_at: 1760428800.5, last_sequence: 2, message_count: 2 }],
      life: { home: { reminders: [], todos: [], alerts: [], projects: [] }, work: { reminders: [], todos: [], alerts: [], projects: [] } } } } },
    norvi_modules_list: { ok: { modules: [{ module_id: 'garden.plan', manifest: { name: LONG }, state: 'AVAILABLE', health: 'AVAILABLE',
      manifest_status: 'VERIFIED' }] } } },
  steps: [click('#context-norvi')], rows: ['.chat-history-title', '.brackenfold-name'] }
};

// In the page: how a row shows its text: whether it overflows, whether its first letter lies within it, its direction.
function rowView(sel) {
  const row = [...document.querySelectorAll(sel)].find((e) => e.getClientRects().length);
  if (!row) return null;
  const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
  let node = walker.nextNode();
  while (node && !/[A-Za-z]/.test(node.data)) node = walker.nextNode();
  const at = node.data.search(/[A-Za-z]/);
  const range = document.createRange();
  range.setStart(node, at);
  range.setEnd(node, at + 1);
  const first = range.getBoundingClientRect();
  const box = row.getBoundingClientRect();
  return { overflows: row.scrollWidth > row.clientWidth + 1, startInView: first.left >= box.left - 1 && first.right <= box.right + 1,
    direction: getComputedStyle(row).direction };
}

for (const [name, c] of Object.entries(CASES)) {
  test(`a long Latin line in an Arabic row is cut at its end only: ${name}`, async (t) => {
    const { page, errors } = await browser.open(t, { answers: c.answers, viewport: c.viewport || { width: 900, height: 700 },
      storage: { 'norvi.language.v1': 'ar' } });
    await settle(page);
    for (const step of c.steps) await step(page);
    assert.equal(await page.getAttribute('html', 'data-norvi-dir'), 'rtl');
    for (const sel of c.rows) {
      assert.deepEqual(await page.evaluate(rowView, sel), { overflows: true, startInView: true, direction: 'ltr' }, sel);
    }
    assert.deepEqual(errors, []);
  });
}
