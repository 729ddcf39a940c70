'use strict';
// The Gmail accounts panel of the Mail view: the requests it sends, how it reads replies and refusals, its wording.
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');

const mail = load('norvi-transmit.js');
const contract = load('norvi-transmit-contract.js');
const i18n = load('norvi-i18n.js');
const preview = load('preview.js');
const packs = {};
for (const c of ['en', 'zh', 'hi', 'es', 'ar']) packs[c] = i18n.makePack(load(`locales/norvi-locale-${c}.js`));

test('requests: every member a string, nothing more than the action needs', () => {
  assert.deepEqual(mail.gmailRequest('state'), { request: { action: 'state' } });
  assert.deepEqual(mail.connectRequest(' Owner@Example.COM ', 'Home', 'PERSONAL'),
    { request: { action: 'connect', address: ' Owner@Example.COM ', name: 'Home', category: 'PERSONAL' } });
  assert.deepEqual(mail.connectRequest('', 42, 'WORK').request.name, '42');
  assert.deepEqual(mail.gmailRequest('cancel', { flow_id: 'f1' }), { request: { action: 'cancel', flow_id: 'f1' } });
  assert.deepEqual(mail.gmailRequest('disconnect', { account_id: 'gmail-1' }), { request: { action: 'disconnect', account_id: 'gmail-1' } });
  assert.deepEqual(mail.CATEGORIES.map((c) => c[0]).sort(), ['OTHER', 'PERSONAL', 'PRIVATE', 'WORK']);
});

test('refusals read as sentences; codes and the keyring\'s own texts stay in the title', () => {
  const held = 'Mac Gmail Keychain access held (status -25308). Existing connections are preserved.';
  const cases = [
    ['TRANSMIT_WINDOW_HIDDEN', mail.SENTENCES.TRANSMIT_WINDOW_HIDDEN, 'TRANSMIT_WINDOW_HIDDEN'],
    ['TRANSMIT_OWNER_WINDOW_CHANGED', mail.SENTENCES.TRANSMIT_OWNER_WINDOW_CHANGED, 'TRANSMIT_OWNER_WINDOW_CHANGED'],
    ['TRANSMIT_SETUP_REQUIRED', 'Finish your local Norvi setup before connecting Gmail.', 'TRANSMIT_SETUP_REQUIRED'],
    ['GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED', mail.SENTENCES.GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED, 'GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED'],
    ['TRANSMIT_SOMETHING_NEW', mail.GENERAL, 'TRANSMIT_SOMETHING_NEW'],
    [held, mail.KEYRING_LOCKED, held],
    ['Mac Gmail storage is busy. Try again.', 'Your keyring is busy. Try again.', 'Mac Gmail storage is busy. Try again.'],
    ['Finish or cancel the current Gmail setup first.', 'Finish or cancel the current Gmail setup first.', null],
    ['', mail.GENERAL, null]
  ];
  for (const [raw, text, code] of cases) assert.deepEqual(mail.problemOf(raw), { text, code }, raw);
  // A held text with anything after it is not the keyring's.
  assert.equal(mail.problemOf(held + ' x').code, null);
  // The rest reads as the page's adapter reads it: a build without the command is a note.
  assert.deepEqual(mail.problemOf(preview.NOT_BUILT, preview.problemOf), { text: preview.NOT_BUILT, code: null, unbuilt: true });
  assert.equal(mail.problemOf({ message: 'Gmail setup is busy. Try again.' }, preview.problemOf).text, 'Gmail setup is busy. Try again.');
});

test('the summary tolerates missing members; a flow is followed only while it waits or connects', () => {
  const s = mail.summaryOf({ schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', message: null, accounts: [{ id: 'a' }, null, 'x'],
    flow: { id: 'f', state: 'WAITING', expires_in_seconds: 12 } });
  assert.equal(s.ready, true);
  assert.equal(s.accounts.length, 1);
  assert.equal(s.message, '');
  assert.deepEqual(mail.summaryOf(null), { state: '', message: '', accounts: [], flow: null, ready: false });
  assert.equal(mail.summaryOf({ state: 'NOT_CONFIGURED', accounts: 'no' }).ready, false);
  const cases = [['WAITING', true], ['CONNECTING', true], ['CONNECTED', false], ['DENIED', false], ['EXPIRED', false],
    ['FAILED', false], ['CANCELLED', false], ['waiting', false]];
  for (const [state, active] of cases) assert.equal(mail.flowActive({ state }), active, state);
  assert.equal(mail.flowActive(null), false);
});

test('seconds left read as minutes and seconds', () => {
  const cases = [[300, '5:00'], [299, '4:59'], [61, '1:01'], [9, '0:09'], [0, '0:00'], [-3, '0:00'], [12.9, '0:12'], [null, '0:00'], [NaN, '0:00']];
  for (const [n, want] of cases) assert.equal(mail.clockText(n), want, String(n));
});

// Every keyring text the back end can answer (each status number among them) reads in the words of this desktop in
// every language, nothing of another system's in it; those a locked login keyring gives say how to unlock it there.
test('the keyring\'s texts read in this desktop\'s words in every language, a locked keyring with how to unlock it', () => {
  const { keyringTexts, UNLOCK_WORDS } = require('../lib/keyring-texts');
  const texts = keyringTexts();
  assert.ok(texts.filter((k) => k.locked).length >= 2 && texts.length >= 8, JSON.stringify(texts));
  const left = [];
  for (const { raw, locked } of texts) {
    const shown = mail.problemOf(raw);
    assert.deepEqual(mail.mailProblem(contract, raw), shown, raw);
    assert.equal(shown.code, raw);
    for (const lang of Object.keys(UNLOCK_WORDS)) {
      const words = lang === 'en' ? shown.text : i18n.lookup(packs, lang, shown.text);
      if (words === null) { left.push(`${lang}: no words for ${raw}`); continue; }
      if (/Mac|Keychain|status -?\d/.test(words)) left.push(`${lang}: another system's words for ${raw}`);
      if (locked && !UNLOCK_WORDS[lang].every((w) => words.includes(w))) left.push(`${lang}: no way to unlock in ${words}`);
    }
  }
  assert.deepEqual(left, []);
  // Each status has its own words: a locked keyring is not told as one that did not answer.
  const held = texts.filter((k) => /status/.test(k.raw)).map((k) => mail.problemOf(k.raw).text);
  assert.equal(new Set(held).size, held.length - 1, held.join('\n'));
});

test('every fixed line of the panel has a wording in every other language', () => {
  const lines = [...Object.values(mail.SENTENCES), mail.GENERAL, ...Object.values(mail.KEYRING_STATUS), mail.KEYRING_SILENT,
    ...Object.values(mail.KEYRING_TEXTS), mail.KEYRING_ROW,
    ...Object.values(mail.ACCOUNT_WORDS), ...Object.values(mail.FLOW_WORDS), ...Object.values(mail.REGISTRATION_LINES),
    ...mail.CATEGORIES.map((c) => c[1]), contract.ACCOUNT_TIMEOUT];
  for (const lang of ['es', 'zh', 'hi', 'ar']) {
    for (const line of lines) assert.notEqual(i18n.lookup(packs, lang, line), null, `${lang}: ${line}`);
  }
});

// ---- The mailbox ----
const HEX = 'ab'.repeat(32);
const MAIL = 'mail-' + HEX;
const message = { account_id: 'gmail-a', id: MAIL, source_revision: 'cd'.repeat(32), subject: 'Dinner', reply_eligible: true, body_available: true };
const attachment = { id: 'attachment-' + HEX, source_revision: 'ef'.repeat(32) };

test('mailbox requests: only the eight shapes, with the keys each may carry and their field rules', () => {
  const cases = [
    [contract.listRequest({}, null), { action: 'inbox' }],
    [contract.listRequest({ folder: 'SENT', account_id: 'gmail-a' }, { offset: 40 }), { action: 'inbox', account_id: 'gmail-a', folder: 'SENT', offset: 40 }],
    [contract.listRequest({ folder: 'INBOX' }, { cursor: 'cursor-' + HEX, generation: HEX }), { action: 'inbox', folder: 'INBOX', cursor: 'cursor-' + HEX, generation: HEX }],
    [contract.listRequest({ q: 'été', folder: 'ALL' }, null), { action: 'search', q: 'été', folder: 'ALL' }],
    // Members the command would refuse are left out; a request it would refuse as a whole is not made.
    [contract.listRequest({ folder: 'inbox', account_id: '' }, null), { action: 'inbox' }],
    [contract.listRequest({ q: ' \u00a0\u3000' }, null), null],
    [contract.listRequest({ q: 'a\tb' }, null), null],
    [contract.listRequest({ q: 'x'.repeat(2049) }, null), null],
    [contract.listRequest({}, { offset: 41 }), null],
    [contract.listRequest({}, { offset: 100040 }), null],
    [contract.listRequest({}, { cursor: 'cursor-' + HEX }), null],
    [contract.foldersRequest(null), { action: 'folders' }],
    [contract.foldersRequest('gmail-a'), { action: 'folders', account_id: 'gmail-a' }],
    [contract.draftsRequest(), { action: 'drafts' }],
    [contract.messageRequest(message, HEX), { action: 'message', account_id: 'gmail-a', id: MAIL, generation: HEX, source_revision: message.source_revision }],
    [contract.messageRequest(Object.assign({}, message, { id: 'mail-1' }), HEX), null],
    [contract.messageRequest(message, ''), null],
    [contract.attachmentRequest(message, attachment, HEX), { action: 'attachment', account_id: 'gmail-a', id: MAIL, generation: HEX,
      source_revision: message.source_revision, attachment_id: attachment.id, attachment_revision: attachment.source_revision }],
    [contract.attachmentRequest(message, { id: 'att-1', source_revision: HEX }, HEX), null],
    [contract.draftSaveRequest(message, HEX, 'Re: Dinner', 'Yes.\nSee you.'), { action: 'draft_save', id: MAIL, generation: HEX,
      source_revision: message.source_revision, subject: 'Re: Dinner', text: 'Yes.\nSee you.' }],
    [contract.draftSaveRequest(message, HEX, '', 'ok'), { action: 'draft_save', id: MAIL, generation: HEX, source_revision: message.source_revision, subject: '', text: 'ok' }],
    [contract.draftSaveRequest(message, HEX, 'a\nb', 'ok'), null],
    [contract.draftSaveRequest(message, HEX, 'x'.repeat(513), 'ok'), null],
    [contract.draftSaveRequest(message, HEX, 'Re', ' \n '), null],
    [contract.draftSaveRequest(message, HEX, 'Re', 'a\u0000'), null],
    [contract.draftSaveRequest(message, HEX, 'Re', 'x'.repeat(16385)), null],
    [contract.draftDiscardRequest(MAIL), { action: 'draft_discard', id: MAIL }],
    [contract.draftDiscardRequest('mail-zz'), null]
  ];
  cases.forEach(([got, want], i) => assert.deepEqual(got, want === null ? null : { request: want }, String(i)));
  for (const [got] of cases) if (got) assert.ok(contract.ACTIONS.includes(got.request.action));
  assert.deepEqual(contract.ACTIONS.slice().sort(), ['attachment', 'draft_discard', 'draft_save', 'drafts', 'folders', 'inbox', 'message', 'search']);
  // Characters, not UTF-16 units, count: 2048 emoji are a valid query.
  assert.ok(contract.queryOk('\u{1F600}'.repeat(2048)));
});

test('More asks for the cursor with the view\'s generation when Gmail paged, else the next offset', () => {
  const view = (pagination) => ({ generation: HEX, pagination });
  assert.deepEqual(contract.nextPage(view({ next_cursor: 'cursor-' + HEX, next_offset: null })), { cursor: 'cursor-' + HEX, generation: HEX });
  assert.deepEqual(contract.nextPage(view({ next_offset: 80 })), { offset: 80 });
  assert.deepEqual(contract.nextPage(view({ next_cursor: null, next_offset: null })), null);
  assert.deepEqual(contract.nextPage(view({ next_offset: 81 })), null);
  assert.deepEqual(contract.nextPage({ generation: 'x', pagination: { next_cursor: 'cursor-' + HEX } }), null);
  assert.deepEqual(contract.nextPage({}), null);
});

test('a mailbox answer is read defensively: folders in their order, accounts, attachment text only when it is valid UTF-8 text', () => {
  const view = { folders: [{ id: 'SENT' }, { id: 'INBOX' }, { id: 'INBOX' }, null, { id: 'LABEL_9' }, 'x'],
    inventory: [{ account_id: 'gmail-a', address: 'a@example.com' }, { account_id: 7 }, null] };
  assert.deepEqual(contract.folderIds(view), ['INBOX', 'SENT']);
  assert.deepEqual(contract.accountsOf(view), [{ id: 'gmail-a', address: 'a@example.com' }]);
  assert.deepEqual(contract.folderIds(null), []);
  const reply = (mime, bytes) => ({ ok: true, attachment: { mime_type: mime, size: bytes.length, sha256: HEX, data_base64: Buffer.from(bytes).toString('base64') } });
  assert.deepEqual(contract.attachmentContent(reply('text/plain', Buffer.from('Bring the blue folder.\n\u00e9t\u00e9'))),
    { sha256: HEX, text: 'Bring the blue folder.\n\u00e9t\u00e9', size: 28 });
  assert.equal(contract.attachmentContent(reply('text/plain', Buffer.from([0xff, 0xfe]))).text, null);
  assert.equal(contract.attachmentContent(reply('image/png', Buffer.from('abc'))).text, null);
  assert.equal(contract.attachmentContent(reply('image/png', Buffer.from('abc'))).sha256, HEX);
  assert.deepEqual(contract.attachmentContent(null), { sha256: '', text: null, size: null });
  const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '1.5 KB'], [5 * 1024 * 1024, '5 MB'], [-1, ''], [null, '']];
  for (const [n, want] of sizes) assert.equal(contract.sizeText(n), want, String(n));
  assert.equal(contract.replySubject('Dinner'), 'Re: Dinner');
  assert.equal(contract.replySubject('RE: Dinner'), 'RE: Dinner');
  assert.equal(contract.replySubject('a\u0007b'), 'Re: a b');
  assert.equal(contract.replyEligible({ reply_eligible: true, body_available: false }), false);
});

test('mailbox refusals read as sentences with the code in the title', () => {
  const cases = [
    ['TRANSMIT_WINDOW_HIDDEN', contract.MAIL_SENTENCES.TRANSMIT_WINDOW_HIDDEN, 'TRANSMIT_WINDOW_HIDDEN'],
    ['TRANSMIT_SOURCE_CHANGED', contract.MAIL_SENTENCES.TRANSMIT_SOURCE_CHANGED, 'TRANSMIT_SOURCE_CHANGED'],
    ['TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD', contract.MAIL_GENERAL, 'TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD'],
    ['mail timed out', contract.MAIL_LATE, 'mail timed out'],
    ['Gmail setup is busy. Try again.', 'Gmail setup is busy. Try again.', null],
    ['', contract.MAIL_GENERAL, null]
  ];
  for (const [raw, text, code] of cases) assert.deepEqual(contract.mailProblemOf(raw), { text, code }, raw);
  assert.deepEqual(contract.mailProblemOf(preview.NOT_BUILT, preview.problemOf), { text: preview.NOT_BUILT, code: null, unbuilt: true });
  for (const code of contract.LOST_OWNER) assert.ok(contract.MAIL_SENTENCES[code], code);
});

// The sentences of the Gmail back end, byte for byte as its headers write them (the account return page, shown in
// the browser, aside): each reaches the Mail view as it is, or worded by the page (the keyring's texts); every one
// the owner can read has a wording in every language, in the accounts panel, the mailbox and sending alike.
test('every sentence the Gmail back end can answer reads in every language, the keyring\'s with what to do', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const root = path.join(load.FRONTEND, '..');
  const headers = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(dir, e.name));
      else if (e.name.endsWith('.hpp') && e.name !== 'gmail_redirect.hpp') headers.push(path.join(dir, e.name));
    }
  };
  walk(path.join(root, 'src/gmail'));
  walk(path.join(root, 'src/mail'));
  const sentences = new Set();
  for (const file of headers) {
    const src = fs.readFileSync(file, 'utf8');
    for (const m of src.matchAll(/constexpr char k\w+\[\] =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g)) {
      const text = [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((p) => JSON.parse('"' + p[1] + '"')).join('');
      if (/^[A-Z][^]* [^]*\.$/.test(text)) sentences.add(text);
    }
  }
  sentences.add('Mac Gmail Keychain access held (status -25300). Existing connections are preserved.');
  assert.ok(sentences.size > 80, String(sentences.size));
  const left = [];
  for (const raw of sentences) {
    const shown = [mail.problemOf(raw).text, mail.mailProblem(contract, raw).text];
    // The keyring's own texts ("Mac Gmail …") are never shown as they are.
    if (/^Mac Gmail/.test(raw) && shown.some((t) => t === raw)) left.push('shown raw: ' + raw);
    for (const text of shown) {
      for (const lang of ['es', 'zh', 'hi', 'ar']) if (i18n.lookup(packs, lang, text) === null) left.push(`${lang}: ${text}`);
    }
  }
  assert.deepEqual([...new Set(left)], []);
  // A keyring without the connection (locked, or new): unlock it, or connect again.
  const unavailable = 'Mac Gmail Keychain access is unavailable or needs review. Existing connections are preserved.';
  assert.match(mail.mailProblem(contract, unavailable).text, /unlock it: open Passwords and Keys, .* or connect the account again\./);
  assert.equal(mail.mailProblem(contract, unavailable).code, unavailable);
  assert.equal(mail.keyringBlocked(unavailable), true);
  assert.equal(mail.keyringBlocked('Mac Gmail Keychain access held (status -25308). Existing connections are preserved.'), true);
  assert.equal(mail.keyringBlocked('Mac Gmail storage is busy. Try again.'), false);
});

test('every fixed line of the mailbox has a wording in every other language', () => {
  const src = require('node:fs').readFileSync(require('node:path').join(load.FRONTEND, 'norvi-mailbox.js'), 'utf8');
  // The mailbox's own section, less the file's opening comment.
  const section = src.slice(src.indexOf('---- The mailbox')).replace(/^\s*\/\/.*$/gm, '');
  const lines = [...section.matchAll(/'([^'\\]*(?:\\.[^'\\]*)*)'/g)].map((m) => m[1]).filter((s) => /[A-Z][a-z]/.test(s));
  assert.ok(lines.length > 30, String(lines.length));
  lines.push(...Object.values(contract.MAIL_SENTENCES).map((s) => s), contract.MAIL_GENERAL, contract.MAIL_LATE);
  for (const lang of ['es', 'zh', 'hi', 'ar']) {
    for (const line of lines) assert.notEqual(i18n.lookup(packs, lang, line.replace(/\\u2019/g, '\u2019')), null, `${lang}: ${line}`);
  }
});

test('every fixed line of sending has a wording in every other language', () => {
  const src = require('node:fs').readFileSync(require('node:path').join(load.FRONTEND, 'norvi-mail-sending.js'), 'utf8');
  const section = src.slice(src.indexOf('function buildOutgoing')).replace(/^\s*\/\/.*$/gm, '');
  // "Re: " and "Fwd: " are written as mail writes them.
  const lines = [...section.matchAll(/'([^'\\]*(?:\\.[^'\\]*)*)'/g)].map((m) => m[1])
    .filter((s) => /[A-Z][a-z]/.test(s) && !/^(Re|Fwd): $/.test(s) && !/^SHA-256 $/.test(s));
  assert.ok(lines.length > 40, String(lines.length));
  for (const lang of ['es', 'zh', 'hi', 'ar']) {
    for (const line of lines) {
      const shown = i18n.lookup(packs, lang, line.replace(/\\u2019/g, '\u2019'));
      assert.notEqual(shown, null, `${lang}: ${line}`);
    }
  }
});

test('senders, mail dates and attachments the view can show', () => {
  assert.deepEqual(mail.senderParts('Ann Lee <ann@example.com>'), { name: 'Ann Lee', address: 'ann@example.com' });
  assert.deepEqual(mail.senderParts('"Lee, Ann" <ann@example.com>'), { name: 'Lee, Ann', address: 'ann@example.com' });
  assert.deepEqual(mail.senderParts('<ann@example.com>'), { name: 'ann@example.com', address: 'ann@example.com' });
  assert.deepEqual(mail.senderParts('ann@example.com'), { name: 'ann@example.com', address: 'ann@example.com' });
  assert.equal(mail.mailTime('Sun, 13 Dec 2026 09:12:00 +0000').toISOString(), '2026-12-13T09:12:00.000Z');
  assert.equal(mail.mailTime('not a date'), null);
  const now = new Date(2026, 11, 13, 18, 0);
  assert.deepEqual(mail.shortDateOptions(new Date(2026, 11, 13, 9, 0), now), { hour: 'numeric', minute: '2-digit' });
  assert.deepEqual(mail.shortDateOptions(new Date(2026, 10, 2), now), { month: 'short', day: 'numeric' });
  assert.deepEqual(mail.shortDateOptions(new Date(2025, 10, 2), now), { year: 'numeric', month: 'short', day: 'numeric' });
  const cases = [['text/plain', true, true], ['TEXT/CSV', true, true], ['application/json', true, true],
    ['application/pdf', true, false], ['image/png', true, false], ['text/plain', false, false]];
  for (const [mime_type, read_available, shown] of cases) assert.equal(mail.showableAsText({ mime_type, read_available }), shown, mime_type);
  // Newest first as a whole; rows of one time by id; rows without a readable date last, by id.
  const row = (id, received_at) => ({ id, received_at });
  const order = (rows) => mail.newestFirst(rows).map((r) => r.id);
  assert.deepEqual(order([row('a', 'Fri, 6 Nov 2026 09:00:00 +0000'), row('b', 'Sun, 13 Dec 2026 09:00:00 +0000'),
    row('d', 'some day'), row('e', 'Sun, 13 Dec 2026 10:00:00 +0100'), row('c', ''), row('f', '13 Dec 2026 11:00:00 +0000')]),
  ['f', 'b', 'e', 'a', 'c', 'd']);
  for (const [a, ok] of [['bob@example.com', true], ['bob@@example.com', false], ['bob@example', false], ['Bob <bob@example.com>', false], ['bob', false]]) {
    assert.equal(mail.addressOk(a), ok, a);
  }
  // What a Gmail connect takes, as the back end checks it.
  for (const [a, ok] of [['kim@gmail.com', true], ['  Kim.O\'Neil+x@Example.co.uk\u00A0', true], ['kim', false], ['kim@gmail', false],
    ['@gmail.com', false], ['kim@.gmail.com', false], ['kim@gmail.com.', false], ['kim@gmail..com', false], ['k\u00EFm@gmail.com', false],
    ['kim@gm_ail.com', false], ['a@b@c.d', false], ['x'.repeat(65) + '@gmail.com', false], ['k@' + 'd'.repeat(250) + '.com', false]]) {
    assert.equal(mail.gmailAddressOk(a), ok, JSON.stringify(a));
  }
  for (const [name, kind, ok] of [['Home', 'PERSONAL', true], [' Work ', 'WORK', true], ['   ', 'WORK', false], ['Home', 'FAMILY', false],
    ['Ho\u0007me', 'OTHER', false], ['\u00E9'.repeat(51), 'PRIVATE', false], ['\u00E9'.repeat(50), 'PRIVATE', true]]) {
    assert.equal(mail.connectNameOk(name, kind), ok, JSON.stringify([name, kind]));
  }
});
