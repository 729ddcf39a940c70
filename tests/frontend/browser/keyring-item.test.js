'use strict';
// A connect that could not put the earlier Gmail connection back names the keyring item to review, as the Gmail
// state's flow gives it, in English and Arabic; a flow without that refusal shows no such line. A saved account
// whose item belongs to the Gmail folder from before a restore names that item once, on its own row, with what to do.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');

const browser = browserSuite();
const CODE = 'GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED';
const LABEL = 'VELKO.NORVI.Gmail.v1 gmail-oauth-v1-gmail-' + 'ab'.repeat(32);
function state(flow) {
  return { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', message: null, accounts: [], flow,
    source: 'LOCAL_GMAIL', configuration_required: false, secure_storage: 'SYSTEM_KEYRING' };
}
const failed = { id: 'flow-1', address: 'owner@example.com', state: 'FAILED', message: CODE, expires_in_seconds: 0, keyring_item: LABEL };

async function openMail(t, answers, locale) {
  const s = await browser.open(t, { locale: locale || 'en-US', answers });
  await s.page.click('#norvi-shell-nav .lp-more');
  await s.page.click('[data-open="view-local-mail"]');
  return s;
}

test('the review sentence names the keyring item the flow names', async (t) => {
  for (const [locale, line] of [['en-US', 'In your keyring manager (Passwords and Keys) this item is named:'],
    ['ar', 'اسم هذا العنصر في مدير حلقة المفاتيح (كلمات السر والمفاتيح):']]) {
    const s = await openMail(t, { 'norvi_gmail:state': { ok: state(failed) } }, locale);
    await s.page.waitForSelector('#view-local-mail .gmail-keyring-item-name', { state: 'visible' });
    assert.equal(await s.page.textContent('#view-local-mail .gmail-keyring-item-name'), LABEL);
    assert.equal(await s.page.getAttribute('#view-local-mail .gmail-keyring-item-name', 'dir'), 'ltr');
    assert.equal(await s.page.textContent('#view-local-mail .gmail-keyring-item-line >> nth=0'), line);
    assert.deepEqual(s.errors, []);
  }
});

test('no keyring line for another ending or a flow that names no item', async (t) => {
  const stateCalls = (page) => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_gmail').length);
  // Another ending: the line is not asked for at all.
  const other = await openMail(t, { 'norvi_gmail:state': { ok: state(Object.assign({}, failed, { message: 'Account setup canceled.', state: 'CANCELLED' })) } });
  await other.page.waitForSelector('#view-local-mail .gmail-flow-message', { state: 'visible' });
  assert.equal(await stateCalls(other.page), 1);
  assert.equal(await other.page.$('#view-local-mail .gmail-keyring-item'), null);
  // The refusal without an item named: the state is read again and still nothing is made up.
  const unnamed = await openMail(t, { 'norvi_gmail:state': { ok: state(Object.assign({}, failed, { keyring_item: undefined })) } });
  await unnamed.page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'norvi_gmail').length === 2);
  await unnamed.page.evaluate(() => Promise.resolve());
  assert.equal(await unnamed.page.$('#view-local-mail .gmail-keyring-item'), null);
});

test('a saved account whose keyring item belongs to the folder before a restore names it once, on its row', async (t) => {
  const held = { id: 'gmail-a', address: 'owner@example.com', name: 'Home', category: 'PERSONAL', connected_at: 1,
    state: 'SAVED', keyring_item: LABEL };
  const other = { id: 'gmail-b', address: 'kim@example.com', name: 'Work', category: 'WORK', connected_at: 1, state: 'SAVED' };
  for (const [locale, first, last] of [
    ['en-US', 'Connect this account again. Its connection in your keyring was made for this Gmail folder before it was restored or copied, so Norvi does not use it.',
      'Remove that item there, then disconnect this account here and connect it again.'],
    ['ar', 'اربط هذا الحساب مرة أخرى. اتصاله في حلقة المفاتيح أُنشئ لمجلد Gmail هذا قبل استعادته أو نسخه، لذلك لا يستخدمه Norvi.',
      'احذف ذلك العنصر هناك، ثم افصل هذا الحساب هنا واربطه مرة أخرى.']]) {
    const s = await openMail(t, { 'norvi_gmail:state': { ok: Object.assign(state(null), { accounts: [held, other] }) } }, locale);
    await s.page.waitForSelector('#view-local-mail .gmail-account-item-name', { state: 'visible' });
    // Once, on the row of that account; the other account has no such note.
    assert.deepEqual(await s.page.$$eval('#view-local-mail .gmail-account-item-name', (ns) => ns.map((n) => n.textContent)), [LABEL]);
    assert.equal(await s.page.getAttribute('[data-account="gmail-a"] .gmail-account-item-name', 'dir'), 'ltr');
    assert.equal(await s.page.$('[data-account="gmail-b"] .gmail-account-item'), null);
    const lines = await s.page.$$eval('[data-account="gmail-a"] .gmail-account-item-line', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual([lines[0], lines[2]], [first, last]);
    assert.equal(lines.length, 3);
    assert.deepEqual(s.errors, []);
  }
});

// With a new keyring (or one locked) the account's connection cannot be read: the mailbox says so in the page's own
// words, in Arabic too, and the rows of the accounts not read in this run say what ends it (unlock the keyring, or
// connect the account again). Once a read goes through the advice goes.
test('a keyring without the account\'s connection is told in the page\'s words, with the advice on the account rows', async (t) => {
  const RAW = 'Mac Gmail Keychain access is unavailable or needs review. Existing connections are preserved.';
  const saved = { id: 'gmail-a', address: 'owner@example.com', name: 'Home', category: 'PERSONAL', connected_at: 1, state: 'SAVED' };
  const read = { id: 'gmail-b', address: 'kim@example.com', name: 'Work', category: 'WORK', connected_at: 1, state: 'CONNECTED' };
  const view = { schema: 'NORVI_TRANSMIT_MAIL_V1', ok: true, generation: 'a'.repeat(64), folders: [], messages: [],
    inventory: [{ account_id: 'gmail-a', address: 'owner@example.com' }], pagination: { offset: 0, limit: 40 } };
  for (const [locale, status, row] of [
    ['en-US', 'Norvi could not read the Gmail connection from your keyring. If your login keyring is locked, unlock it: open Passwords and Keys, right-click \u201cLogin\u201d under Passwords and choose Unlock. Then try again, or connect the account again.',
      'Norvi could not read this account\u2019s connection from your keyring. If your login keyring is locked, unlock it in Passwords and Keys (right-click \u201cLogin\u201d under Passwords and choose Unlock), then read the mailbox again; otherwise connect this account again below.'],
    ['ar', 'تعذّر على Norvi قراءة اتصال Gmail من حلقة المفاتيح. إذا كانت حلقة مفاتيح الولوج مقفلة فافتح قفلها: افتح «كلمات السر والمفاتيح»، وانقر بالزر الأيمن على «الولوج» تحت كلمات السر، واختر «افتح القفل». ثم حاول مرة أخرى، أو اربط الحساب من جديد.',
      'تعذّر على Norvi قراءة اتصال هذا الحساب من حلقة المفاتيح. إذا كانت حلقة مفاتيح الولوج مقفلة فافتح قفلها في «كلمات السر والمفاتيح» (انقر بالزر الأيمن على «الولوج» تحت كلمات السر واختر «افتح القفل»)، ثم اقرأ صندوق البريد من جديد؛ وإلا فاربط هذا الحساب من جديد أدناه.']]) {
    const s = await openMail(t, { 'norvi_gmail:state': { ok: Object.assign(state(null), { accounts: [saved, read] }) },
      'norvi_transmit:folders': { seq: [{ err: RAW }, { ok: view }] }, 'norvi_transmit:inbox': { ok: view }, 'norvi_transmit:drafts': { ok: { ok: true, drafts: [] } } }, locale);
    const { page, errors } = s;
    await page.waitForSelector('#view-local-mail .gmail-account-advice', { state: 'visible' });
    assert.equal(await page.textContent('#view-local-mail .transmit-status'), status);
    assert.equal(await page.getAttribute('#view-local-mail .transmit-status', 'data-code'), RAW);
    assert.deepEqual(await page.$$eval('#view-local-mail .gmail-account-advice', (ns) => ns.map((n) => [n.closest('[data-account]').getAttribute('data-account'), n.textContent])),
      [['gmail-a', row]]);
    await page.click('#view-local-mail .transmit-reload');
    await page.waitForSelector('#view-local-mail .gmail-account-advice', { state: 'detached' });
    assert.equal(await page.textContent('#view-local-mail .transmit-status'), '');
    assert.deepEqual(errors, []);
  }
});

// Each keyring text the back end can answer, in the three places the Mail view shows one (a refused connect, a
// connect that failed, a mailbox read), in every language: the page's words for this desktop, the text itself kept
// for support only, nothing of it in view, and a locked login keyring told with where to unlock it. One page meets
// the texts in turn: its answers are the text of the moment.
test('every keyring text reads in this desktop\'s words wherever the Mail view shows it, in every language', async (t) => {
  const { keyringTexts, UNLOCK_WORDS } = require('../lib/keyring-texts');
  const load = require('../unit/load');
  const mail = load('norvi-transmit.js');
  const i18n = load('norvi-i18n.js');
  const packs = load.localePacks();
  const places = ['.gmail-status', '.gmail-flow-message', '.transmit-status'];
  const texts = keyringTexts();
  const saved = { id: 'gmail-a', address: 'owner@example.com', name: 'Home', category: 'PERSONAL', connected_at: 1, state: 'SAVED' };
  const summary = (raw) => Object.assign(state({ id: 'flow-1', address: 'owner@example.com', state: 'FAILED', message: raw,
    expires_in_seconds: 0 }), { accounts: [saved] });
  const s = await openMail(t, { 'norvi_gmail:state': { ok: summary(texts[0].raw) }, 'norvi_gmail:connect': { err: texts[0].raw },
    'norvi_transmit:folders': { err: texts[0].raw } });
  const { page, errors } = s;
  await page.evaluate((first) => {
    window.__raw = first.raw;
    window.__summary = first.summary;
    const inner = window.__WEVRA__.core.invoke;
    window.__WEVRA__.core.invoke = (cmd, args) => {
      const key = cmd + ':' + (args && args.request && args.request.action);
      if (key === 'norvi_gmail:state') return inner(cmd, args).then(() => JSON.parse(JSON.stringify(Object.assign(window.__summary, { flow: Object.assign(window.__summary.flow, { message: window.__raw }) }))));
      if (key === 'norvi_gmail:connect' || key === 'norvi_transmit:folders') return inner(cmd, args).then(() => Promise.reject(window.__raw), () => Promise.reject(window.__raw));
      return inner(cmd, args);
    };
  }, { raw: texts[0].raw, summary: summary(texts[0].raw) });
  await page.fill('#view-local-mail input[name="address"]', 'owner@example.com');
  await page.fill('#view-local-mail input[name="name"]', 'Home');
  for (const { raw, locked } of texts) {
    await page.evaluate((r) => { window.NorviI18n.setLanguage('en'); window.__raw = r; }, raw);
    await page.click('#view-local-mail .gmail-connect-button');
    await page.click('#view-local-mail .transmit-reload');
    await page.waitForFunction(([sels, r]) => sels.every((sel) => document.querySelector('#view-local-mail ' + sel).getAttribute('data-code') === r), [places, raw]);
    const english = mail.problemOf(raw).text;
    for (const lang of Object.keys(UNLOCK_WORDS)) {
      const seen = await page.evaluate(([l, sels]) => {
        window.NorviI18n.setLanguage(l);
        const view = document.getElementById('view-local-mail');
        return { places: sels.map((sel) => [view.querySelector(sel).textContent, view.querySelector(sel).getAttribute('data-code')]),
          all: view.innerText };
      }, [lang, places]);
      const want = lang === 'en' ? english : i18n.lookup(packs, lang, english);
      assert.deepEqual(seen.places, places.map(() => [want, raw]), `${lang}: ${raw}`);
      assert.doesNotMatch(seen.all, /Mac Gmail|Keychain/, `${lang}: ${raw}`);
      // A locked login keyring: where to unlock it on this desktop.
      if (locked) for (const w of UNLOCK_WORDS[lang]) assert.ok(want.includes(w), `${lang}: ${w} in ${want}`);
    }
  }
  assert.deepEqual(errors, []);
});
