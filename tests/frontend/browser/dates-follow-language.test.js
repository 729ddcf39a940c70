'use strict';
// A change of language reaches every date and number the page writes, and the owner's own lines keep their own
// direction: after a switch to Arabic and then Hindi, the family review queue and the life profile write their dates
// as the language does, and the owner's lines in the composer, the drafts and the thread run in their own direction
// on a right-to-left page. (The Today calendar's digits: unit/calendar.test.js.)
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle, DEFAULT_ANSWERS } = require('../lib/harness');

const browser = browserSuite();
const click = (sel) => async (page) => { await page.click(sel); await settle(page); };
const WHEN = { dateStyle: 'medium', timeStyle: 'short' };

const family = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_family));
Object.assign(family.ok.data, { generation: 1, queue: [{ id: 'j1', action: 'CALENDAR_EVENT', status: 'AWAITING_REVIEW', approval_token: 't',
  payload: { title: 'Dentist', start: '2026-12-20T16:00:00Z', end: '2026-12-20T17:00:00Z' } }] });
const profile = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_local_profile));
Object.assign(profile.ok.data, { permission: 'ALLOW', last_refresh: { bytes_read: 40, files_read: 1, limits: [], observed_at: 1797782400,
  records_read: 3, skipped: 0, status: 'READY' } });

// Each list: the answers, the steps that bring it up, and in the page, for a language, [what it shows, what it must].
const LISTS = {
  'the family review queue': { answers: { norvi_family: family }, steps: [click('#context-life')],
    read: (when) => [document.querySelector('#board-family .family-job .family-sub').textContent,
      'Dentist \u00b7 ' + window.NorviI18n.dateTime(new Date('2026-12-20T16:00:00Z'), when)] },
  'the life profile\'s last reading': { answers: { norvi_local_profile: profile }, steps: [click('#context-life')],
    read: (when) => [document.querySelector('.life-profile-when').textContent, window.NorviI18n.dateTime(new Date(1797782400000), when)] }
};

for (const [name, list] of Object.entries(LISTS)) {
  test(`a change of language writes the dates again: ${name}`, async (t) => {
    const { page, errors } = await browser.open(t, { answers: list.answers, storage: { 'norvi.language.v1': 'en' } });
    await settle(page);
    for (const step of list.steps) await step(page);
    for (const lang of ['ar', 'hi']) {
      await page.evaluate((l) => window.NorviI18n.setLanguage(l), lang);
      await settle(page);
      const [shown, want] = await page.evaluate(list.read, WHEN);
      assert.deepEqual(shown, want, `${name} in ${lang}`);
    }
    assert.deepEqual(errors, []);
  });
}

test('the owner\'s own lines run in their own direction on a right-to-left page: the composer, the drafts and the thread', async (t) => {
  const app = Object.assign({}, DEFAULT_ANSWERS.app_state.ok, { drafts: [{ client_msg_id: '0123456789abcdef', text: 'Buy milk.',
    saved_at: 1, state: 'LOCAL_DRAFT_NOT_SENT' }] });
  const { page, errors } = await browser.open(t, { answers: { app_state: { ok: app } }, storage: { 'norvi.language.v1': 'en' } });
  await settle(page);
  await page.fill('#input', 'Remind me at noon.');
  await page.evaluate(() => window.NorviI18n.setLanguage('ar'));
  await settle(page);
  const directions = await page.evaluate(() => ['#input', '#norvi-shell-composer-slot .draft > p', '#thread .message-owner .message-body',
    '#thread .message-norvi .message-body'].map((sel) => [sel, getComputedStyle(document.querySelector(sel)).direction]));
  assert.deepEqual(directions.filter(([, d]) => d !== 'ltr'), []);
  assert.equal(await page.getAttribute('html', 'data-norvi-dir'), 'rtl');
  assert.deepEqual(errors, []);
});
