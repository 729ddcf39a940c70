'use strict';
// A change of language re-words the page and keeps what the owner is typing: for every form with text fields, the
// fields are typed in, one keeps the focus, each has a selection, and the language changes twice (Arabic, then
// Hindi). Every field then holds what was typed, the same field has the focus, and every selection is where it was.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle, DEFAULT_ANSWERS } = require('../lib/harness');

const browser = browserSuite();

const click = (sel) => async (page) => { await page.click(sel); await settle(page); };
const hex = (c) => c.repeat(64);
const ACCOUNT = 'gmail-0123';
const mailView = (extra) => Object.assign({ schema: 'NORVI_TRANSMIT_MAIL_V1', ok: true, generation: hex('a'), folders: [],
  inventory: [{ account_id: ACCOUNT, address: 'owner@example.com' }], messages: [], pagination: { offset: 0, limit: 40 } }, extra);
const message = { id: 'mail-' + hex('3'), account_id: ACCOUNT, sender: 'Ann <ann@example.com>', recipient: 'ann@example.com',
  subject: 'Dinner on Friday?', text: 'Are you free?', received_at: 'Mon, 7 Dec 2026 10:00:00 +0000', reply_eligible: true,
  body_available: true, source_revision: hex('2'), message_revision: hex('2') };
const MAIL = {
  'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: ACCOUNT, address: 'owner@example.com',
    name: 'Home', category: 'PERSONAL', state: 'CONNECTED' }] } },
  'norvi_transmit:folders': { ok: mailView() },
  'norvi_transmit:inbox': { ok: mailView({ messages: [message] }) },
  'norvi_transmit:message': { ok: mailView({ messages: [message] }) },
  'norvi_transmit:drafts': { ok: { ok: true, drafts: [], generation: hex('a') } }
};
const openMail = [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]')];
const onboarding = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_onboarding));
Object.assign(onboarding.ok.data, { phase: 'you', sub: 'main', completed: false });
const profile = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_local_profile));
profile.ok.data.permission = 'ALLOW';
const family = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_family));
Object.assign(family.ok.data, { mail_scope: 'scope-1', events: [{ id: 'e1', title: 'Dentist', start: '2026-05-01T09:30:00Z', end: '2026-05-01T10:00:00Z' }],
  messages: [{ id: 'm1', source_account: 'acc1', recipient: 'news@port.test', sender: 'Port News', preview: 'Weekly news' }] });
const unpaired = Object.assign({}, DEFAULT_ANSWERS.app_state.ok, { conn: 'Unpaired', tarve_id: null, tarve_url: 'http://127.0.0.1:7433' });

// Each form: the page's answers, the steps that bring it up, its text fields (the last one keeps the focus), and
// the dates shown beside it, which follow the language.
const FORMS = {
  'the message to Norvi and the conversation search': { steps: [], fields: ['#input', '#thread-search'] },
  'pairing': { answers: { app_state: { ok: unpaired } }, steps: [], fields: ['#tarve-url'] },
  'a note on a decision': { answers: { approval_state: { ok: { ok: true, events: [], queue: { proposals: [{ proposal_id: 'p-1',
    payload_sha256: hex('a'), payload: { title: 'Water the garden' } }] } } } },
  steps: [async (page) => { await page.waitForSelector('#decision-pane .decision-note'); }], fields: ['#decision-pane .decision-note'] },
  'the reply to an open message': { answers: MAIL, steps: [...openMail, click('#view-local-mail .transmit-row-open')],
    fields: ['#view-local-mail .transmit-draft-subject', '#view-local-mail .transmit-draft-text'],
    dates: ['#view-local-mail .transmit-message-facts time', '#view-local-mail .transmit-row-date'] },
  'the mail search': { answers: MAIL, steps: openMail, fields: ['#view-local-mail .transmit-query'] },
  'a new message': { answers: MAIL, steps: openMail, fields: ['.transmit-compose-to', '.transmit-compose-cc', '.transmit-compose-bcc',
    '.transmit-compose-subject', '.transmit-compose-body'].map((c) => '#view-local-mail ' + c) },
  'connecting a Gmail account': { answers: MAIL, steps: openMail,
    fields: ['#view-local-mail .gmail-connect input[name="address"]', '#view-local-mail .gmail-connect input[name="name"]'] },
  'the family board': { answers: { norvi_family: family }, steps: [click('#context-life'), async (page) => {
    await page.evaluate(() => document.querySelectorAll('#board-family details').forEach((d) => { d.open = true; }));
    await page.click('#board-family .family-message button:nth-of-type(3)');
    await settle(page);
  }], fields: ['[data-family="accounts"] input[type="text"]', '[data-family="calendar"] .family-start', '[data-family="calendar"] textarea',
    '[data-family="rules"] textarea', '.family-reply textarea'].map((c) => '#board-family ' + c),
  dates: ['#board-family [data-family="calendar"] .family-sub'] },
  'the weather place search': { steps: [click('#context-home')], fields: ['.vk-weather-search'] },
  'the life profile': { answers: { norvi_local_profile: profile }, steps: [click('#context-life')], fields: ['.life-profile-path'] },
  'preferences': { answers: { norvi_onboarding: onboarding }, steps: [click('#norvi-onboarding-open')],
    fields: ['#norvi-onboarding-root input[type="text"]'] },
  'core setup\'s devices': { answers: { 'norvi_core_request:status': { ok: { ok: true, core: { schema: 'NORVI_CORE_ONBOARDING_V1',
    phase: 'ARRAY_REVIEWED', complete: false, machine: null, bundled: [],
    array: { mode: 'PLAN_REMOTE', devices: [{ kind: 'router', label: 'Hall router', address: '192.168.1.1' }] } } } } },
  steps: [click('.core-edit-plan')], fields: ['#norvi-core-root .core-device-label', '#norvi-core-root .core-device-label + input'] }
};

// A date written in the language: in its own script.
const SCRIPT = { ar: /[\u0600-\u06FF]/, hi: /[\u0900-\u097F]/ };

// In the page: every field of the selectors (each selector may name several), with its value, selection and focus.
function readFields(selectors) {
  const out = [];
  for (const sel of selectors) {
    for (const el of document.querySelectorAll(sel)) {
      let selection = null;
      try { selection = el.selectionStart === null ? null : [el.selectionStart, el.selectionEnd]; } catch (e) { /* no selection */ }
      out.push({ sel, value: el.value, selection, focused: document.activeElement === el });
    }
  }
  return out;
}

for (const [name, form] of Object.entries(FORMS)) {
  test(`a change of language keeps what was typed: ${name}`, async (t) => {
    const { page, errors } = await browser.open(t, { answers: form.answers, storage: { 'norvi.language.v1': 'en' } });
    await settle(page);
    for (const step of form.steps) await step(page);
    const shown = await page.evaluate((list) => list.map((sel) => [...document.querySelectorAll(sel)].filter((e) => e.getClientRects().length).length), form.fields);
    assert.ok(shown.every((n) => n > 0), `the fields of ${name} are shown: ${shown}`);
    // Typed text of both directions, a selection in each field, the focus in the last one.
    await page.evaluate((list) => {
      let i = 0;
      let last = null;
      for (const sel of list) {
        for (const el of document.querySelectorAll(sel)) {
          i += 1;
          el.focus();
          el.value = el.type === 'email' ? `owner${i}@example.com` : el.type === 'url' ? 'http://127.0.0.1:7433/' + i
            : `typed ${i} \u0645\u0631\u062D\u0628\u0627 words`;
          el.dispatchEvent(new Event('input', { bubbles: true }));
          try { el.setSelectionRange(2, 5 + i); } catch (e) { /* an email field has no selection */ }
          last = el;
        }
      }
      last.focus();
    }, form.fields);
    const before = await page.evaluate(readFields, form.fields);
    assert.equal(before.filter((f) => f.focused).length, 1);
    for (const lang of ['ar', 'hi']) {
      await page.evaluate((l) => window.NorviI18n.setLanguage(l), lang);
      await settle(page);
      assert.deepEqual(await page.evaluate(readFields, form.fields), before, `${name} after a change to ${lang}`);
      for (const sel of form.dates || []) assert.match(await page.textContent(sel), SCRIPT[lang], `${sel} in ${lang}`);
    }
    assert.equal(await page.getAttribute('html', 'lang'), 'hi');
    assert.deepEqual(errors, []);
  });
}

// The language is chosen in the workspace: the owner leaves Mail with a reply half written, chooses Arabic there,
// and comes back to the reply as it was, its date now in Arabic.
test('a reply typed in Mail is there after the owner left to choose another language and came back', async (t) => {
  const { page, errors } = await browser.open(t, { answers: MAIL, storage: { 'norvi.language.v1': 'en' } });
  await settle(page);
  for (const step of [...openMail, click('#view-local-mail .transmit-row-open')]) await step(page);
  await page.fill('#view-local-mail .transmit-draft-subject', 'Re: Friday');
  await page.fill('#view-local-mail .transmit-draft-text', 'Yes, Friday works.');
  await page.click('#view-local-mail .transmit-back');
  await settle(page);
  await page.click('.norvi-lang-pick[data-norvi-language-pick="ar"]');
  await settle(page);
  for (const step of openMail) await step(page);
  assert.equal(await page.getAttribute('html', 'lang'), 'ar');
  assert.equal(await page.inputValue('#view-local-mail .transmit-draft-subject'), 'Re: Friday');
  assert.equal(await page.inputValue('#view-local-mail .transmit-draft-text'), 'Yes, Friday works.');
  assert.match(await page.textContent('#view-local-mail .transmit-message-facts time'), SCRIPT.ar);
  assert.deepEqual(errors, []);
});
