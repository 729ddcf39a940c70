'use strict';
// The mailbox of the Mail view in headless Chromium, against a stub page API: what it reads when opened, pages of
// 40 with More, search, folders, one message with its attachments, reply drafts saved and discarded, the requests
// it sends (only the eight shapes, generation and revisions as they came), mail text kept as text, the lost-owner
// codes (the view is dropped and read once more), a hidden window (no reading until it shows) and the deadline.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch, pauseClock, settle } = require('../lib/harness');

let h;
test.before(async () => { h = await launch(); });
test.after(async () => { if (h) await h.close(); });

const HOSTILE = '<img src=x onerror=alert(1)>';
const hex = (c) => c.repeat(64);
const GEN = hex('a');
const GEN2 = hex('b');
const ACCOUNT = 'gmail-0123';
const mailId = (n) => 'mail-' + n.toString(16).padStart(64, '0');
function preview(n, extra) {
  return Object.assign({ id: mailId(n), account_id: ACCOUNT, sender: 'Ann <ann@example.com>', subject: 'Note ' + n,
    text: 'Plain text ' + n, received_at: 'Mon, 7 Dec 2026 10:00:00 +0000', reply_eligible: false, body_available: false,
    source_revision: hex('1'), message_revision: hex('1'), content_kind: 'GMAIL_PREVIEW_SNIPPET' }, extra);
}
function view(messages, pagination, extra) {
  return Object.assign({ schema: 'NORVI_TRANSMIT_MAIL_V1', ok: true, status: 'PARTIAL', authority: 'READ_ONLY',
    send_default: 'OWNER_REVIEW_REQUIRED', source: 'LOCAL_GMAIL', tarve_admitted: false, delivery_available: false,
    drafts_available: true, full_messages_available: true, provider_paging_available: true, provider_search_available: true,
    provider_folders_available: true, outgoing_available: true, folders: [], generation: GEN, observed_at: 1765000000,
    inventory: [{ account_id: ACCOUNT, address: 'owner@example.com' }], messages,
    pagination: Object.assign({ offset: 0, limit: 40, next_offset: null, next_cursor: null }, pagination || {}),
    coverage: { complete: false, reason: 'BOUNDED_GMAIL_PREVIEWS_ONLY' } }, extra);
}
const FOLDERS = view([], null, { folders: ['TRASH', 'INBOX', 'SENT', 'ALL'].map((id) => ({ account_id: ACCOUNT, id, name: id, source: 'GOOGLE_SYSTEM_LABEL', read_only: true })) });
const drafts = (list) => ({ ok: true, drafts: list || [], delivery_available: false, drafts_available: true, generation: GEN, source: 'LOCAL_GMAIL' });
const range = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);

async function openMail(answers, opts) {
  const s = await h.open(Object.assign({ answers: Object.assign({ 'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: ACCOUNT, address: 'owner@example.com', name: 'Home', category: 'PERSONAL', state: 'CONNECTED' }] } },
    'norvi_transmit:folders': { ok: FOLDERS }, 'norvi_transmit:drafts': { ok: drafts() } }, answers) }, opts || {}));
  await s.page.click('#norvi-shell-nav .lp-more');
  await s.page.click('[data-open="view-local-mail"]');
  return s;
}
const sent = (page) => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_transmit' && !String(c.args.request.action).startsWith('outgoing_')).map((c) => c.args.request));
const actions = async (page) => (await sent(page)).map((r) => r.action);
const idle = (page) => page.waitForFunction(() => document.querySelector('#view-local-mail .transmit-mailbox').getAttribute('aria-busy') === 'false');
async function waitCalls(page, n) {
  await page.waitForFunction((k) => window.__calls.filter((c) => c.cmd === 'norvi_transmit' && !String(c.args.request.action).startsWith('outgoing_')).length >= k, n);
  await idle(page);
}
const rows = (page) => page.$$eval('#view-local-mail .transmit-row', (l) => l.map((li) => li.querySelector('.transmit-row-subject').textContent));

test('opening Mail reads folders, the inbox and the drafts; More follows the cursor with the generation; text stays text', async (t) => {
  const first = range(1, 41).map((n) => preview(n, n === 1 ? { sender: HOSTILE } : {}));
  const s = await openMail({ 'norvi_transmit:inbox': { seq: [
    { ok: view(first, { next_cursor: 'cursor-' + hex('c'), has_more: true }) },
    { ok: view(range(41, 46).map((n) => preview(n)), { next_cursor: null }) }] } });
  t.after(() => s.context.close());
  const { page, errors } = s;
  await waitCalls(page, 3);
  assert.deepEqual(await sent(page), [{ action: 'folders' }, { action: 'inbox', folder: 'INBOX' }, { action: 'drafts' }]);
  // Folders in their fixed order, in the page's words; the generation kept untranslated.
  assert.deepEqual(await page.$$eval('#view-local-mail .transmit-folder', (l) => l.map((b) => [b.getAttribute('data-folder'), b.textContent])),
    [['INBOX', 'Inbox'], ['SENT', 'Sent'], ['TRASH', 'Trash'], ['ALL', 'All mail']]);
  assert.equal(await page.textContent('#view-local-mail .transmit-generation'), GEN);
  assert.equal(await page.$eval('#view-local-mail .transmit-generation', (e) => e.hasAttribute('data-i18n-skip')), true);
  assert.equal((await rows(page)).length, 40);
  assert.equal(await page.textContent('#view-local-mail .transmit-row-sender'), HOSTILE);
  assert.equal(await page.$$eval('#view-local-mail img', (l) => l.length), 0);
  assert.equal(await page.isVisible('#view-local-mail .transmit-account'), false);
  await page.click('#view-local-mail .transmit-more');
  await waitCalls(page, 4);
  assert.deepEqual((await sent(page))[3], { action: 'inbox', folder: 'INBOX', cursor: 'cursor-' + hex('c'), generation: GEN });
  assert.deepEqual((await rows(page)).slice(38), ['Note 39', 'Note 40', 'Note 41', 'Note 42', 'Note 43', 'Note 44', 'Note 45']);
  assert.equal(await page.isVisible('#view-local-mail .transmit-more'), false);
  // In Spanish the page's words change and the mail's own text does not.
  await page.evaluate(() => window.NorviI18n.setLanguage('es'));
  assert.equal(await page.textContent('#view-local-mail .transmit-folder[data-folder="INBOX"]'), 'Recibidos');
  assert.equal(await page.textContent('#view-local-mail .transmit-row:nth-child(2) .transmit-row-subject'), 'Note 2');
  assert.equal(await page.textContent('#view-local-mail .transmit-generation'), GEN);
  assert.deepEqual(errors, []);
});

test('after More the held rows are newest first as a whole, and the newest row More added takes the focus', async (t) => {
  const at = (date) => ({ received_at: date });
  const s = await openMail({ 'norvi_transmit:inbox': { seq: [
    { ok: view([preview(1, at('Sun, 20 Dec 2026 09:00:00 +0000')), preview(2, at('Thu, 10 Dec 2026 09:00:00 +0000')),
      preview(3, at('Fri, 6 Nov 2026 09:00:00 +0000'))], { next_cursor: 'cursor-' + hex('c'), has_more: true }) },
    { ok: view([preview(4, at('Sun, 13 Dec 2026 09:00:00 +0000')), preview(5, at('Mon, 30 Nov 2026 09:00:00 +0000')),
      preview(6, at('some day'))]) }] } });
  t.after(() => s.context.close());
  const { page, errors } = s;
  await waitCalls(page, 3);
  await page.click('#view-local-mail .transmit-more');
  await waitCalls(page, 4);
  assert.deepEqual(await rows(page), ['Note 1', 'Note 4', 'Note 2', 'Note 5', 'Note 3', 'Note 6']);
  assert.equal(await page.evaluate(() => document.activeElement.closest('.transmit-row').querySelector('.transmit-row-subject').textContent), 'Note 4');
  assert.deepEqual(errors, []);
});

test('a local page uses the next offset; search, a folder and Show all mail send their shapes; a blank search sends nothing', async (t) => {
  const s = await openMail({ 'norvi_transmit:inbox': { seq: [{ ok: view(range(1, 41).map((n) => preview(n)), { next_offset: 40 }) },
    { ok: view([preview(41)]) }, { ok: view([preview(50)]) }, { ok: view([preview(60)]) }] },
  'norvi_transmit:search': { ok: view([preview(7, { subject: 'Été' })]) } });
  t.after(() => s.context.close());
  const { page, errors } = s;
  await waitCalls(page, 3);
  await page.click('#view-local-mail .transmit-more');
  await waitCalls(page, 4);
  assert.deepEqual((await sent(page))[3], { action: 'inbox', folder: 'INBOX', offset: 40 });
  assert.equal((await rows(page)).length, 41);
  await page.fill('#view-local-mail .transmit-query', '   ');
  await page.press('#view-local-mail .transmit-query', 'Enter');
  assert.match(await page.textContent('#view-local-mail .transmit-status'), /^Type the words to search for/);
  assert.equal((await sent(page)).length, 4);
  await page.fill('#view-local-mail .transmit-query', 'été');
  await page.click('#view-local-mail .transmit-search');
  await waitCalls(page, 5);
  assert.deepEqual((await sent(page))[4], { action: 'search', q: 'été' });
  assert.deepEqual(await rows(page), ['Été']);
  assert.equal(await page.textContent('#view-local-mail .transmit-query-shown'), 'été');
  await page.click('#view-local-mail .transmit-folder[data-folder="SENT"]');
  await waitCalls(page, 6);
  assert.deepEqual((await sent(page))[5], { action: 'inbox', folder: 'SENT' });
  assert.equal(await page.getAttribute('#view-local-mail .transmit-folder[data-folder="SENT"]', 'aria-current'), 'true');
  await page.fill('#view-local-mail .transmit-query', 'x');
  await page.click('#view-local-mail .transmit-search');
  await waitCalls(page, 7);
  assert.deepEqual((await sent(page))[6], { action: 'search', q: 'x', folder: 'SENT' });
  await page.click('#view-local-mail .transmit-show-all');
  await waitCalls(page, 8);
  assert.deepEqual((await sent(page))[7], { action: 'inbox', folder: 'SENT' });
  for (const r of await sent(page)) assert.ok(['inbox', 'search', 'folders', 'drafts'].includes(r.action));
  assert.deepEqual(errors, []);
});

test('a message opens by id; a text attachment reads in place; a reply draft is saved, listed and discarded', async (t) => {
  const full = preview(3, { subject: 'Dinner on Friday?', text: 'Are you free?\n' + HOSTILE, recipient: 'ann@example.com',
    reply_eligible: true, body_available: true, source_revision: hex('2'), message_revision: hex('2'),
    attachments: [{ id: 'attachment-' + hex('3'), filename: 'notes.txt', mime_type: 'text/plain', size: 38, read_available: true, source_revision: hex('4') },
      { id: 'attachment-' + hex('5'), filename: 'photo.png', mime_type: 'image/png', size: 2048, read_available: true, source_revision: hex('6') }] });
  const notes = 'Bring the blue folder.\nSee you at ten.';
  const draft = { id: full.id, account_id: ACCOUNT, source_revision: hex('2'), subject: 'Re: Dinner on Friday?', text: 'Yes.', recipient: 'ann@example.com',
    state: 'UNSENT', generation: GEN };
  const s = await openMail({
    'norvi_transmit:inbox': { ok: view([preview(1), preview(3, { subject: 'Dinner on Friday?' })]) },
    'norvi_transmit:message': { ok: view([full]) },
    'norvi_transmit:attachment': { ok: { schema: 'NORVI_TRANSMIT_ATTACHMENT_V1', ok: true, attachment: { id: 'attachment-' + hex('3'),
      filename: 'notes.txt', mime_type: 'text/plain', size: 38, sha256: hex('9'), data_base64: Buffer.from(notes).toString('base64') } } },
    'norvi_transmit:draft_save': { ok: { ok: true, draft, delivery_available: false, drafts_available: true } },
    'norvi_transmit:draft_discard': { ok: { ok: true, delivery_available: false, drafts_available: true } },
    'norvi_transmit:drafts': { seq: [{ ok: drafts() }, { ok: drafts([draft]) }, { ok: drafts() }] }
  });
  t.after(() => s.context.close());
  const { page, errors } = s;
  await waitCalls(page, 3);
  assert.equal(await page.textContent('#view-local-mail .transmit-draft-list'), 'No reply drafts.');
  await page.click('#view-local-mail .transmit-row:nth-child(2) .transmit-row-open');
  await waitCalls(page, 4);
  assert.deepEqual((await sent(page))[3], { action: 'message', account_id: ACCOUNT, id: mailId(3), generation: GEN, source_revision: hex('1') });
  assert.equal(await page.textContent('#view-local-mail .transmit-message-subject'), 'Dinner on Friday?');
  assert.equal(await page.textContent('#view-local-mail .transmit-message-body'), 'Are you free?\n' + HOSTILE);
  assert.equal(await page.$$eval('#view-local-mail img', (l) => l.length), 0);
  assert.deepEqual(await page.$$eval('#view-local-mail .transmit-attachment-line', (l) => l.map((e) => [...e.querySelectorAll('span')].map((x) => x.textContent))),
    [['notes.txt', 'text/plain', '38 B'], ['photo.png', 'image/png', '2 KB', 'This attachment can\u2019t be shown here.']]);
  // Only a text attachment offers to open here; mail text is isolated from the page's direction.
  assert.equal(await page.$$eval('#view-local-mail .transmit-attachment-open', (l) => l.length), 1);
  assert.deepEqual(await page.$$eval('#view-local-mail .transmit-message-subject, #view-local-mail .transmit-message-body, #view-local-mail .transmit-attachment-name',
    (l) => l.map((e) => e.getAttribute('dir'))), ['auto', 'auto', 'auto', 'auto']);
  await page.click('#view-local-mail .transmit-attachment[data-attachment="attachment-' + hex('3') + '"] .transmit-attachment-open');
  await waitCalls(page, 5);
  assert.deepEqual((await sent(page))[4], { action: 'attachment', account_id: ACCOUNT, id: mailId(3), generation: GEN,
    source_revision: hex('2'), attachment_id: 'attachment-' + hex('3'), attachment_revision: hex('4') });
  assert.equal(await page.textContent('#view-local-mail .transmit-attachment-text'), notes);
  // The digest is for checking: on hover, not in the row.
  assert.equal(await page.getAttribute('#view-local-mail .transmit-attachment-name', 'title'), 'SHA-256 ' + hex('9'));
  assert.doesNotMatch(await page.textContent('#view-local-mail .transmit-attachments'), new RegExp(hex('9')));
  // No file is saved: there is no link to a download anywhere in the view.
  assert.equal(await page.$$eval('#view-local-mail a', (l) => l.length), 0);

  assert.equal(await page.inputValue('#view-local-mail .transmit-draft-subject'), 'Re: Dinner on Friday?');
  await page.click('#view-local-mail .transmit-draft-save');
  // Said in the form, with the reply's field in focus.
  assert.match(await page.textContent('#view-local-mail .transmit-draft-form .transmit-problem'), /^Write your reply first/);
  assert.equal(await page.evaluate(() => document.activeElement.className), 'transmit-draft-text');
  await page.fill('#view-local-mail .transmit-draft-text', 'Yes.');
  // Mended, the line goes.
  assert.equal(await page.$('#view-local-mail .transmit-draft-form .transmit-problem'), null);
  await page.click('#view-local-mail .transmit-draft-save');
  await waitCalls(page, 7);
  assert.deepEqual((await sent(page)).slice(5), [{ action: 'draft_save', id: mailId(3), generation: GEN, source_revision: hex('2'),
    subject: 'Re: Dinner on Friday?', text: 'Yes.' }, { action: 'drafts' }]);
  assert.equal(await page.textContent('#view-local-mail .transmit-status'), 'Reply draft saved on this computer.');
  assert.equal(await page.textContent('#view-local-mail .transmit-draft-subject-shown'), 'Re: Dinner on Friday?');
  assert.equal(await page.inputValue('#view-local-mail .transmit-draft-text'), 'Yes.');
  await page.click('#view-local-mail .transmit-draft-form .transmit-draft-discard');
  await waitCalls(page, 9);
  assert.deepEqual((await sent(page)).slice(7), [{ action: 'draft_discard', id: mailId(3) }, { action: 'drafts' }]);
  assert.equal(await page.textContent('#view-local-mail .transmit-draft-list'), 'No reply drafts.');
  // The form of the discarded draft starts anew.
  assert.equal(await page.inputValue('#view-local-mail .transmit-draft-text'), '');
  // A message that cannot be answered has no draft form.
  await page.click('#view-local-mail .transmit-message-close');
  assert.equal(await page.isVisible('#view-local-mail .transmit-message'), false);
  assert.deepEqual(errors, []);
});

test('a refused attachment read shows at the attachment; a draft whose message is gone is said so and discarded', async (t) => {
  const full = preview(3, { subject: 'Dinner on Friday?', body_available: true, attachments: [{ id: 'attachment-' + hex('3'),
    filename: 'notes.txt', mime_type: 'text/plain', size: 38, read_available: true, source_revision: hex('4') }] });
  const gone = { id: mailId(9), account_id: ACCOUNT, source_revision: hex('7'), subject: 'Re: Lunch', text: 'Noon is fine.',
    recipient: 'bob@example.com', state: 'UNSENT', generation: GEN };
  const s = await openMail({
    'norvi_transmit:inbox': { ok: view([preview(3, { subject: 'Dinner on Friday?' })]) },
    'norvi_transmit:message': { ok: view([full]) },
    'norvi_transmit:attachment': { err: 'TRANSMIT_SOURCE_CHANGED' },
    'norvi_transmit:draft_discard': { ok: { ok: true, delivery_available: false, drafts_available: true } },
    'norvi_transmit:drafts': { seq: [{ ok: Object.assign(drafts(), { gone_drafts: [gone] }) }, { ok: Object.assign(drafts(), { gone_drafts: [] }) }] }
  });
  t.after(() => s.context.close());
  const { page, errors } = s;
  await waitCalls(page, 3);
  assert.equal(await page.textContent('#view-local-mail .transmit-draft-gone .transmit-draft-subject-shown'), 'Re: Lunch');
  assert.match(await page.textContent('#view-local-mail .transmit-draft-gone'), /no longer in Gmail/);
  await page.click('#view-local-mail .transmit-row-open');
  await waitCalls(page, 4);
  await page.click('#view-local-mail .transmit-attachment-open');
  await waitCalls(page, 5);
  assert.equal(await page.textContent('#view-local-mail .transmit-attachment .transmit-problem'), 'This message changed since the mailbox was read. Open it again from the list.');
  assert.equal(await page.getAttribute('#view-local-mail .transmit-attachment .transmit-problem', 'data-problem'), 'error');
  assert.equal(await page.textContent('#view-local-mail .transmit-status'), '');
  await page.click('#view-local-mail .transmit-draft-gone .transmit-draft-discard');
  await waitCalls(page, 7);
  assert.deepEqual((await sent(page)).slice(5), [{ action: 'draft_discard', id: mailId(9) }, { action: 'drafts' }]);
  assert.equal(await page.textContent('#view-local-mail .transmit-draft-list'), 'No reply drafts.');
  assert.deepEqual(errors, []);
});

test('a lost-owner code drops the view and reads once more; a second one stays shown', async (t) => {
  const s = await openMail({ 'norvi_transmit:inbox': { seq: [{ ok: view([preview(1)]) }, { err: 'TRANSMIT_OWNER_WINDOW_CHANGED' },
    { ok: view([preview(2)], null, { generation: GEN2 }) }, { err: 'TRANSMIT_NATIVE_PROFILE_CHANGED' }, { err: 'TRANSMIT_SETUP_REQUIRED' }] },
  'norvi_transmit:drafts': { seq: [{ ok: drafts() }, { ok: Object.assign(drafts(), { generation: GEN2 }) }] } });
  t.after(() => s.context.close());
  const { page, errors } = s;
  await waitCalls(page, 3);
  await page.click('#view-local-mail .transmit-folder[data-folder="INBOX"]');
  // The refusal, then folders, inbox and drafts again on their own.
  await waitCalls(page, 7);
  assert.deepEqual((await actions(page)).slice(3), ['inbox', 'folders', 'inbox', 'drafts']);
  assert.deepEqual(await rows(page), ['Note 2']);
  assert.equal(await page.textContent('#view-local-mail .transmit-generation'), GEN2);
  assert.equal(await page.textContent('#view-local-mail .transmit-status'), '');
  await page.click('#view-local-mail .transmit-reload');
  await waitCalls(page, 11);
  await settle(page);
  assert.deepEqual((await actions(page)).slice(7), ['folders', 'inbox', 'folders', 'inbox']);
  assert.deepEqual(await rows(page), []);
  assert.equal(await page.textContent('#view-local-mail .transmit-generation'), '');
  assert.equal(await page.textContent('#view-local-mail .transmit-status'), 'Finish your local Norvi setup before reading mail.');
  assert.equal(await page.getAttribute('#view-local-mail .transmit-status', 'data-code'), 'TRANSMIT_SETUP_REQUIRED');
  assert.deepEqual(errors, []);
});

test('a setup state that cannot be read is told as it is, with the command core setup tells for its real entry, in every language', async (t) => {
  // The entry as core setup's status names it once the state broke after the page loaded: under XDG_DATA_HOME, a
  // space and a quote in its name; the command as the back end makes it, shown word for word.
  const folder = "/home/ann/my data/ann's/org.velko.norvi.lite/core";
  const quoted = (name) => "'/home/ann/my data/ann'\\''s/org.velko.norvi.lite/core/" + name + "'";
  const cases = [
    // The folder private and its lock file what is wrong: the sentence says a file.
    ['CORE_STATE_CUSTODY', 'Mail is held because a file Norvi keeps its setup in is not as Norvi keeps it.',
      'Norvi will not use this file or folder of its own as it is now:', folder + '/state.lock',
      `test -L ${quoted('state.lock')} && mv -n -T ${quoted('state.lock')} ${quoted('state.lock.aside')}`],
    ['CORE_STATE_CORRUPT', 'Mail is held because Norvi\u2019s saved setup state is damaged, so Norvi cannot tell whether setup is complete. Your mail and Gmail accounts are not affected.',
      'The damaged file:', folder + '/state.json',
      `mv -n -T ${quoted('state.json')} ${quoted('state.json.aside-3')} && test ! -e ${quoted('state.json')}`]];
  for (const [code, sentence, help, entry, command] of cases) {
    const complete = { ok: { ok: true, core: { phase: 'COMPLETE', complete: true } } };
    const s = await openMail({ 'norvi_transmit:folders': { err: code },
      'norvi_core_request:status': { seq: [complete, complete, { ok: { ok: false, error: code, folder, entry, mend: command } }] } });
    t.after(() => s.context.close());
    const { page, errors } = s;
    await page.waitForFunction(() => document.querySelector('#view-local-mail .transmit-status .core-state-help'));
    const shown = () => page.$eval('#view-local-mail .transmit-status', (e) => {
      const help = e.querySelector('.core-state-help');
      const c = help.querySelector('code.told-command');
      return { code: e.getAttribute('data-code'), text: e.firstChild.data, help: help.firstChild.textContent, command: c.textContent,
        entry: help.querySelector('code.told-entry').textContent, kept: c.hasAttribute('data-i18n-skip') && c.getAttribute('dir') === 'ltr' };
    });
    const english = await shown();
    assert.deepEqual(english, { code, text: sentence, help, command, entry, kept: true });
    // Each language says it in its own words; the code and the command stay as they are.
    const said = new Set([english.text + english.help]);
    for (const lang of ['es', 'ar', 'hi', 'zh']) {
      await page.evaluate((l) => window.NorviI18n.setLanguage(l), lang);
      await settle(page);
      const other = await shown();
      said.add(other.text + other.help);
      assert.deepEqual([other.code, other.command], [code, command], lang);
    }
    assert.equal(said.size, 5, [...said].join('\n'));
    assert.deepEqual(errors, []);
  }
});

test('a hidden window stops reading until it shows again; a read without an answer is given up after 25 s', async (t) => {
  const s = await openMail({ 'norvi_transmit:inbox': { seq: [{ err: 'TRANSMIT_WINDOW_HIDDEN' }, { ok: view([preview(1)]) }] } }, { clock: true });
  t.after(() => s.context.close());
  const { page, errors } = s;
  await waitCalls(page, 2);
  assert.equal(await page.textContent('#view-local-mail .transmit-status'), 'The Norvi window was hidden, so mail was not read. Norvi reads it again when the window shows.');
  await page.clock.runFor(5000);
  assert.deepEqual(await actions(page), ['folders', 'inbox']);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await waitCalls(page, 5);
  assert.deepEqual((await actions(page)).slice(2), ['folders', 'inbox', 'drafts']);
  assert.deepEqual(await rows(page), ['Note 1']);
  assert.equal(await page.textContent('#view-local-mail .transmit-status'), '');

  await page.evaluate(() => { const inner = window.__WEVRA__.core.invoke; window.__WEVRA__.core.invoke = (cmd, args) =>
    (cmd === 'norvi_transmit' && args.request.action === 'message' ? (window.__calls.push({ cmd, args }), new Promise(() => {})) : inner(cmd, args)); });
  // From here the page's time moves only as the test moves it, however slow the machine.
  await pauseClock(page);
  await page.click('#view-local-mail .transmit-row-open');
  await page.clock.runFor(24000);
  assert.equal(await page.getAttribute('#view-local-mail .transmit-mailbox', 'aria-busy'), 'true');
  await page.clock.runFor(1500);
  await idle(page);
  assert.equal(await page.getAttribute('#view-local-mail .transmit-status', 'data-code'), 'mail timed out');
  assert.match(await page.textContent('#view-local-mail .transmit-status'), /^Mail did not answer in time\./);
  assert.deepEqual(errors, []);
});

test('a row the page cannot make a request of sends nothing and says so', async (t) => {
  const s = await openMail({ 'norvi_transmit:inbox': { ok: view([preview(1, { source_revision: 'not-hex' })]) } });
  t.after(() => s.context.close());
  const { page, errors } = s;
  await waitCalls(page, 3);
  await page.click('#view-local-mail .transmit-row-open');
  assert.equal(await page.getAttribute('#view-local-mail .transmit-status', 'data-code'), 'TRANSMIT_REQUEST_HELD');
  assert.deepEqual(await actions(page), ['folders', 'inbox', 'drafts']);
  assert.deepEqual(errors, []);
});

test('reading 200 messages makes no new date formatter, list row or reply field and leaves no node or listener behind', async (t) => {
  const full = preview(3, { subject: 'Dinner on Friday?', text: 'Are you free?', recipient: 'ann@example.com', reply_eligible: true,
    body_available: true, source_revision: hex('2'), attachments: [{ id: 'attachment-' + hex('3'), filename: 'notes.txt',
      mime_type: 'text/plain', size: 38, read_available: true, source_revision: hex('4') }] });
  const s = await openMail({ 'norvi_transmit:inbox': { ok: view(range(1, 41).map((n) => preview(n, { received_at: 'Mon, ' + (1 + n % 28) + ' Dec 2026 10:00:00 +0000' }))) },
    'norvi_transmit:message': { ok: view([full]) } });
  t.after(() => s.context.close());
  const { page, errors } = s;
  await waitCalls(page, 3);
  const cdp = await page.context().newCDPSession(page);
  // Live nodes and listeners once what is unreachable is gone (a second collection takes what the first freed).
  const counters = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.collectGarbage');
    const c = await cdp.send('Memory.getDOMCounters');
    return { nodes: c.nodes, listeners: c.jsEventListeners };
  };
  // Each message opened from its row, then closed; the reply fields each one showed are kept aside to be counted.
  const read = (n) => page.evaluate(async (count) => {
    const box = document.querySelector('#view-local-mail .transmit-mailbox');
    const reader = box.querySelector('.transmit-message');
    const until = (f) => new Promise((resolve) => { (function look() { if (f()) resolve(); else setTimeout(look, 0); })(); });
    for (let i = 0; i < count; i++) {
      box.querySelectorAll('.transmit-row-open')[i % 40].click();
      await until(() => box.getAttribute('aria-busy') === 'false' && reader.querySelector('.transmit-draft-text'));
      if (window.__fields) window.__fields.add(reader.querySelector('.transmit-draft-text'));
      reader.querySelector('.transmit-message-close').click();
      await until(() => reader.hidden);
    }
  }, n);
  await read(3);
  await page.evaluate(() => {
    window.__rows = [...document.querySelectorAll('#view-local-mail .transmit-row')];
    window.__fields = new Set();
    window.__formatters = 0;
    const Made = Intl.DateTimeFormat;
    Intl.DateTimeFormat = function (...a) { window.__formatters++; return new Made(...a); };
  });
  await read(1);
  // The rest of the page has finished starting (on a busy machine its boards may still be drawing themselves).
  await settle(page);
  const before = await counters();
  await read(200);
  await settle(page);
  assert.equal(await page.evaluate(() => window.__formatters), 0);
  assert.equal(await page.evaluate(() => { const now = document.querySelectorAll('#view-local-mail .transmit-row');
    return now.length === 40 && window.__rows.every((r, i) => r === now[i]); }), true);
  assert.equal(await page.evaluate(() => window.__fields.size), 1);
  // What reading left behind would be at least one node or listener a message, 200; the rest of the page (its other
  // boards, its status lines) may have drawn or dropped a line of its own meanwhile.
  const after = await counters();
  assert.ok(after.nodes - before.nodes < 10 && after.listeners - before.listeners < 10, JSON.stringify({ before, after }));
  assert.deepEqual(errors, []);
});
