'use strict';
// A field never changes a stored value behind the owner's back. Every form that puts a stored text into a field the
// owner edits and saves again (each screen of Preferences, the device plan of core setup, the family's mail rules)
// shows it without the characters that could hide or reorder it, marks the field and says so once, above the
// form's fields and in view when the form opens (at 800x600 too), saves it as it was when the owner leaves the field
// as it is or brings it back to what it showed, and saves what the field shows once the owner changes it; a field
// of several lines keeps its stored lines apart. The page files that fill fields so are found by their source, and
// every one of them has its forms here.
// Beside them, text from outside in the page: a subject holding a paragraph separator keeps its words apart, a
// reply of Norvi's of several lines keeps its line breaks, and "New message" after a reply whose subject was cleaned
// starts clean, the note coming back with the next reply.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { browserSuite } = require('../lib/suite');
const { settle, DEFAULT_ANSWERS } = require('../lib/harness');
const { SCREENS } = require('../../../frontend/norvi-onboarding.js');

const browser = browserSuite();
const FRONTEND = path.join(__dirname, '..', '..', '..', 'frontend');
const hex = (c) => c.repeat(64);
const click = (sel) => async (page) => { await page.click(sel); await settle(page); };
// What could hide or reorder text, as the page takes it out of a field; and its written-out form, which no field
// may save unsaid.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u;
// The same, but for the line breaks and tabs a field of several lines keeps.
const ACTING = /(?![\n\r\t])[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u;
const WRITTEN_OUT = /\\u[0-9A-F]{4}/;

// Every text the owner keeps in Preferences, each holding a hidden character (a mail address keeps one in a way
// the page cannot check: the back end refuses it when saved).
const SEEDED = { norvi_name: 'Nor\u2066vi', user_name: 'Ada\u202Etxt', location: 'Pa\u200Fris', human_intro: 'YES',
  user_identity: 'a\u202Bwriter', interests: ['chess\u202E', 'tea'],
  mail: [{ id: 'mail-1', address: 'ann\u200B@example.com', kind: 'PERSONAL' }],
  family: [{ name: 'Ana\u202E', relation: 'sis\u2066ter' }, { name: 'Bo', relation: 'brother' }],
  sources: [{ id: 'src-1', provider: 'OpenAI', label: 'Mine\u202E' }], active_source_ids: ['src-1'],
  workers: [{ role: 'cod\u202Eer', source_id: 'src-1' }] };
// How many texts of a value hold a hidden character.
function hiddenTexts(value) {
  if (typeof value === 'string') return HIDDEN.test(value) ? 1 : 0;
  if (Array.isArray(value)) return value.reduce((n, v) => n + hiddenTexts(v), 0);
  if (value && typeof value === 'object') return Object.values(value).reduce((n, v) => n + hiddenTexts(v), 0);
  return 0;
}
// Every text of a value, with where it lies.
function texts(value, at = '') {
  if (typeof value === 'string') return [[at, value]];
  if (Array.isArray(value)) return value.flatMap((v, i) => texts(v, at + '[' + i + ']'));
  if (value && typeof value === 'object') return Object.entries(value).flatMap(([k, v]) => texts(v, at + '.' + k));
  return [];
}

function preferencesAnswer(screen) {
  const r = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_onboarding));
  Object.assign(r.ok.data, { phase: screen.phase, sub: screen.sub, completed: false, completed_at_ms: null });
  Object.assign(r.ok.data.preferences, JSON.parse(JSON.stringify(SEEDED)));
  return r;
}
const lastRequest = (page, cmd, word) => page.evaluate(([c, w]) => {
  const calls = window.__calls.filter((x) => x.cmd === c && x.args && x.args.request && (x.args.request.op || x.args.request.action) === w);
  return calls.length ? calls[calls.length - 1].args.request : null;
}, [cmd, word]);

const core = (devices) => ({ ok: { ok: true, core: { schema: 'NORVI_CORE_ONBOARDING_V1', phase: 'ARRAY_REVIEWED', complete: false,
  machine: { os: 'linux', os_version: '12', architecture: 'x86_64', logical_cpus: 4, memory_bytes: 8589934592, display_available: false,
    display_backend: 'none', gpus: [] }, array: { mode: 'PLAN_REMOTE', devices }, bundled: [] } } });
const DEVICES = [{ kind: 'router', label: 'Hall\u202Erouter', address: '10.0.0.1\u200B' }, { kind: 'machine', label: 'Desk', address: '' }];
const family = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_family));
Object.assign(family.ok.data, { generation: 1, policy: { auto_reply: false, auto_junk: false, auto_memory: true, calendar_sync: false,
  mobile_sync: false, reply_template: 'Thanks\u202E,\nBye', blacklist: ['spam\u200B@example.test', 'x@example.test'] } });

// Each form that fills fields with stored texts: its answers, the steps that bring up its fields, the call its
// save makes (command, word), the stored value that call carries (from its request), what the form stored, the
// fields' selector, and the save's steps.
const FORMS = {};
for (const screen of SCREENS) {
  const keys = screen.keys.filter((k) => hiddenTexts(SEEDED[k]) > 0);
  if (!keys.length) continue;
  FORMS['Preferences, ' + screen.title] = { file: 'norvi-onboarding.js', answers: { norvi_onboarding: preferencesAnswer(screen) },
    steps: [click('#norvi-onboarding-open')], call: ['norvi_onboarding', 'save'], fields: '#norvi-onboarding-root input[type="text"]',
    saved: (request) => keys.map((k) => (k in request.preferences ? request.preferences[k] : SEEDED[k])),
    stored: keys.map((k) => SEEDED[k]), save: [click('.onboarding-next')] };
}
FORMS['core setup, the device plan'] = { file: 'norvi-core-setup.js', answers: { 'norvi_core_request:status': core(DEVICES) },
  steps: [click('.core-edit-plan')], call: ['norvi_core_request', 'configure_array'], fields: '.core-device-row input[type="text"]',
  saved: (request) => request.devices, stored: DEVICES, save: [click('.core-save-plan')] };
FORMS['family, the mail rules'] = { file: 'velko-family.js', answers: { 'norvi_family:get': family },
  steps: [click('#context-life'), async (page) => {
    await page.waitForSelector('#board-family details', { state: 'attached' });
    await page.evaluate(() => document.querySelectorAll('#board-family details').forEach((d) => { d.open = true; }));
  }],
  call: ['norvi_family', 'policy_put'], fields: '#board-family [data-family="rules"] textarea',
  saved: (request) => [request.policy.reply_template, request.policy.blacklist],
  stored: [family.ok.data.policy.reply_template, family.ok.data.policy.blacklist],
  save: [click('#board-family [data-family="rules"] button.primary')] };

test('every page file that fills a field with a stored text has its forms in the table, and none writes one out', () => {
  const files = fs.readdirSync(FRONTEND).filter((f) => f.endsWith('.js') && f !== 'norvi-page-kit.js');
  const filling = files.filter((f) => /fillStored\(/.test(fs.readFileSync(path.join(FRONTEND, f), 'utf8')));
  assert.deepEqual(filling.sort(), [...new Set(Object.values(FORMS).map((f) => f.file))].sort());
  // A field filled with text written out would save the written-out text: only a reply's To may hold it, which the
  // address check refuses in words before anything is sent.
  const writing = files.flatMap((f) => fs.readFileSync(path.join(FRONTEND, f), 'utf8').split('\n')
    .filter((l) => /\.value\s*=.*shownText\(/.test(l)).map((l) => f + ': ' + l.trim()));
  assert.deepEqual(writing, ['norvi-mail-sending.js: to.value = root.NorviPageKit.shownText(text(msg.recipient));']);
});

for (const [name, form] of Object.entries(FORMS)) {
  test(`a stored text is saved as it was unless the owner changes its field, then as shown, and the page says so: ${name}`, async (t) => {
    // The notes shown, and the fields each marks (the fields that name it).
    const notes = (page) => page.$$eval('.stored-text-note', (ns, sel) => ns.filter((n) => n.getClientRects().length).map((n) =>
      [...document.querySelectorAll(sel)].map((f, i) => (f.classList.contains('stored-text-held') &&
        (f.getAttribute('aria-describedby') || '').split(' ').includes(n.id) ? i : -1)).filter((i) => i >= 0)), form.fields);
    const hidden = hiddenTexts(form.stored);
    // Left as they are: every stored text saved as it was, and one note marking each field whose text is not all
    // shown.
    const first = await browser.open(t, { answers: form.answers });
    await settle(first.page);
    for (const step of form.steps) await step(first.page);
    const marked = await notes(first.page);
    assert.equal(marked.length, 1, 'one note');
    assert.equal(marked[0].length, hidden, 'a field marked for each text not all shown');
    for (const [at, value] of texts(await first.page.$$eval(form.fields, (fs) => fs.map((f) => f.value)))) {
      assert.doesNotMatch(value, ACTING, at);
      assert.doesNotMatch(value, WRITTEN_OUT, at);
    }
    for (const step of form.save) await step(first.page);
    const kept = await lastRequest(first.page, ...form.call);
    assert.ok(kept, 'saved');
    assert.deepEqual(form.saved(kept), form.stored);
    // Each field whose stored text was not all shown changed (a letter added at its end): what is saved is what
    // those fields show.
    const second = await browser.open(t, { answers: form.answers });
    await settle(second.page);
    for (const step of form.steps) await step(second.page);
    const [held] = await notes(second.page);
    assert.deepEqual(held, marked[0]);
    for (const i of held) {
      const field = second.page.locator(form.fields).nth(i);
      await field.press('Control+End');
      await field.pressSequentially('x');
    }
    await settle(second.page);
    const shown = await second.page.$$eval(form.fields, (fs, held) => held.map((i) => fs[i].value), held);
    assert.deepEqual(await notes(second.page), [held], 'the note stays, the changed fields marked');
    for (const step of form.save) await step(second.page);
    const changed = form.saved(await lastRequest(second.page, ...form.call));
    for (const [at, value] of texts(changed)) {
      assert.doesNotMatch(value, ACTING, at);
      assert.doesNotMatch(value, WRITTEN_OUT, at);
    }
    const savedLines = texts(changed).flatMap(([, v]) => v.split('\n'));
    for (const value of shown) {
      assert.ok(value.endsWith('x'), value);
      for (const line of value.split('\n')) assert.ok(savedLines.includes(line), line + ' in ' + JSON.stringify(savedLines));
    }
    assert.deepEqual([...first.errors, ...second.errors], []);
  });
}

// A field the owner typed in and brought back to the text it showed is not edited: each field of a form gets a
// letter at its end, then loses it again, and the save keeps every stored text as it was.
for (const [name, form] of Object.entries(FORMS)) {
  test(`a field whose text ends as it started keeps its stored text: ${name}`, async (t) => {
    const { page, errors } = await browser.open(t, { answers: form.answers });
    await settle(page);
    for (const step of form.steps) await step(page);
    const fields = page.locator(form.fields);
    const count = await fields.count();
    assert.ok(count > 0, 'the form has fields');
    for (let i = 0; i < count; i++) {
      const field = fields.nth(i);
      await field.press('Control+End');
      await field.pressSequentially('x');
      await field.press('Backspace');
    }
    await settle(page);
    for (const step of form.save) await step(page);
    const kept = await lastRequest(page, ...form.call);
    assert.ok(kept, 'saved');
    assert.deepEqual(form.saved(kept), form.stored);
    assert.deepEqual(errors, []);
  });
}

// Stored texts of several lines, plain (the table's own texts without their hidden characters, as the blocked
// senders' list of plain addresses), in every form whose page file fills a field of several lines: each field shows
// them a line each, with no note, and saves them as they were; with a line added, as its lines.
const plain = (value) => JSON.parse(JSON.stringify(value, (k, v) => (typeof v === 'string' ? v.replace(new RegExp(ACTING, 'gu'), '') : v)));
const lineSorted = (value) => texts(value).flatMap(([, v]) => v.split('\n')).sort();
const MULTI_LINE = Object.entries(FORMS).filter(([, form]) =>
  /fillStored\([^;]*,\s*true\b/.test(fs.readFileSync(path.join(FRONTEND, form.file), 'utf8')));
test('the table of forms with fields of several lines is not empty', () => assert.ok(MULTI_LINE.length > 0));
for (const [name, form] of MULTI_LINE) {
  test(`plain stored texts of several lines are shown and saved a line each: ${name}`, async (t) => {
    const stored = plain(form.stored);
    assert.ok(texts(stored).some(([, v]) => v.includes('\n')), 'the fixture has a text of several lines');
    const open = async () => {
      const s = await browser.open(t, { answers: plain(form.answers) });
      await settle(s.page);
      for (const step of form.steps) await step(s.page);
      return s;
    };
    const boxes = (page) => page.$$eval(form.fields, (fs) => fs.filter((f) => f.tagName === 'TEXTAREA').map((f) => f.value));
    const notes = (page) => page.$$eval('.stored-text-note', (ns) => ns.filter((n) => n.getClientRects().length).length);
    const first = await open();
    const shown = await boxes(first.page);
    assert.ok(shown.length > 0, 'the form has fields of several lines');
    assert.deepEqual(shown.flatMap((v) => v.split('\n')).sort(), lineSorted(stored));
    assert.equal(await notes(first.page), 0);
    for (const step of form.save) await step(first.page);
    assert.deepEqual(form.saved(await lastRequest(first.page, ...form.call)), stored);
    // A line added at the end of each: every stored line is saved apart, with the new one.
    const second = await open();
    const added = 'added@example.test';
    const fields = second.page.locator(form.fields + ':is(textarea)');
    for (let i = 0; i < shown.length; i++) {
      await fields.nth(i).press('Control+End');
      await fields.nth(i).press('Enter');
      await fields.nth(i).pressSequentially(added);
    }
    await settle(second.page);
    for (const step of form.save) await step(second.page);
    const saved = form.saved(await lastRequest(second.page, ...form.call));
    assert.deepEqual(lineSorted(saved), [...lineSorted(stored), ...shown.map(() => added)].sort());
    assert.deepEqual([...first.errors, ...second.errors], []);
  });
}

// In a window of 800x600, in a language written left to right and in one written right to left, a form's note
// about characters its fields do not show is shown once for the form and is in view once the form is open: every
// part of it is what the window shows at that point, not a row kept on screen (Preferences' Back, Next and Close),
// the page's header, or what lies outside the box that scrolls it.
const notesInView = (page) => page.evaluate(() => [...document.querySelectorAll('.stored-text-note')]
  .filter((n) => n.getClientRects().length).map((n) => {
    const r = n.getBoundingClientRect();
    const hidden = [];
    for (const fy of [0.1, 0.5, 0.9]) {
      for (const fx of [0.02, 0.5, 0.98]) {
        const [x, y] = [r.left + fx * r.width, r.top + fy * r.height];
        const at = document.elementFromPoint(x, y);
        if (!at || !(at === n || n.contains(at))) hidden.push([Math.round(x), Math.round(y), at ? at.className || at.tagName : null]);
      }
    }
    return hidden;
  }));
for (const locale of ['en-US', 'ar']) {
  for (const [name, form] of Object.entries(FORMS)) {
    test(`at 800x600 a form's note is shown once and in view (${locale}): ${name}`, async (t) => {
      const { page, errors } = await browser.open(t, { answers: form.answers, viewport: { width: 800, height: 600 }, locale });
      await settle(page);
      for (const step of form.steps) await step(page);
      const notes = await notesInView(page);
      assert.equal(notes.length, 1, 'one note for the form');
      assert.deepEqual(notes[0], [], 'no part of it is hidden');
      assert.deepEqual(errors, []);
    });
  }
}

const mailView = (messages) => ({ schema: 'NORVI_TRANSMIT_MAIL_V1', ok: true, generation: hex('a'), folders: [],
  inventory: [{ account_id: 'gmail-1', address: 'owner@example.com' }], messages, pagination: { offset: 0, limit: 40 } });
const message = (subject) => ({ id: 'mail-' + hex('3'), account_id: 'gmail-1', sender: 'Ann <ann@example.com>', subject, text: 'See you.',
  received_at: 'Mon, 7 Dec 2026 10:00:00 +0000', body_available: true, source_revision: hex('2'), message_revision: hex('2'),
  recipient: 'ann@example.com', reply_eligible: true });
const mail = (subject) => ({
  'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: 'gmail-1', address: 'owner@example.com',
    name: 'Home', category: 'PERSONAL', state: 'CONNECTED' }] } },
  'norvi_transmit:folders': { ok: mailView([]) }, 'norvi_transmit:inbox': { ok: mailView([message(subject)]) },
  'norvi_transmit:message': { ok: mailView([message(subject)]) }, 'norvi_transmit:drafts': { ok: { ok: true, drafts: [] } } });
const openMessage = [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]'), click('#view-local-mail .transmit-row-open')];
const compose = (page) => page.evaluate(() => ({ subject: document.querySelector('.transmit-compose-subject').value,
  note: !!document.querySelector('.transmit-compose .transmit-subject-cleaned').getClientRects().length,
  kind: document.querySelector('.transmit-compose-kind').textContent }));

test('a subject holding a paragraph separator keeps its words apart, in the rows and in a reply\'s Subject box', async (t) => {
  const { page, errors } = await browser.open(t, { answers: mail('Lunch\u2029plans') });
  await settle(page);
  for (const step of openMessage) await step(page);
  assert.equal(await page.textContent('#view-local-mail .transmit-row-subject'), 'Lunch\\u2029plans');
  await click('#view-local-mail .transmit-reply')(page);
  assert.deepEqual(await compose(page), { subject: 'Re: Lunch plans', note: true, kind: 'Reply' });
  assert.equal(await page.inputValue('#view-local-mail .transmit-draft-subject'), 'Re: Lunch plans');
  assert.deepEqual(errors, []);
});

test('"New message" after a reply whose subject was cleaned starts clean, and the next reply says so again', async (t) => {
  const { page, errors } = await browser.open(t, { answers: mail('Invoice\u202Egpj.exe') });
  await settle(page);
  for (const step of openMessage) await step(page);
  await click('#view-local-mail .transmit-reply')(page);
  assert.deepEqual(await compose(page), { subject: 'Re: Invoicegpj.exe', note: true, kind: 'Reply' });
  await click('#view-local-mail .transmit-compose-new')(page);
  assert.deepEqual(await compose(page), { subject: '', note: false, kind: 'New message' });
  // The reply draft under the message keeps its own subject and note.
  assert.equal(await page.isVisible('#view-local-mail .transmit-draft-form .transmit-subject-cleaned'), true);
  await click('#view-local-mail .transmit-reply')(page);
  assert.deepEqual(await compose(page), { subject: 'Re: Invoicegpj.exe', note: true, kind: 'Reply' });
  assert.deepEqual(errors, []);
});

test('a reply of Norvi\'s of several lines keeps its line breaks, its paragraphs apart', async (t) => {
  const text = 'First line\nSecond line\n\nA new paragraph';
  const { page, errors } = await browser.open(t, { answers: { thread_page: { ok: { ok: true, page: {
    schema: 'velko.norvi.desktop.thread-page.v1', thread_id: 'thread-1', has_more: false, events: [
      { seq: 1, stream_seq: 1, thread_id: 'thread-1', type: 'user.message.committed', text: 'Two\nlines' },
      { seq: 2, stream_seq: 2, thread_id: 'thread-1', type: 'norvi.response.committed', text }] } } } } });
  await settle(page);
  await click('#context-norvi')(page);
  await page.waitForSelector('.message-norvi .message-body p');
  // As the owner reads them: the lines as laid out, one under the other.
  assert.deepEqual(await page.$$eval('.message-norvi .message-body p', (ps) => ps.map((p) => p.innerText)),
    ['First line\nSecond line', 'A new paragraph']);
  assert.equal(await page.$eval('.message-owner .message-body', (b) => b.innerText), 'Two\nlines');
  assert.deepEqual(errors, []);
});
