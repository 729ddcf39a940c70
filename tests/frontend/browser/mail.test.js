'use strict';
// The Gmail accounts panel of the Mail view in headless Chromium, against a stub page API: what it reads and shows,
// the requests its form and buttons send, following a connect until it is final, cancel, disconnect with its
// confirmation, refusals as sentences, the request deadline, and that names and addresses stay text.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch, pauseClock } = require('../lib/harness');

let h;
test.before(async () => { h = await launch(); });
test.after(async () => { if (h) await h.close(); });

const HOSTILE = '<img src=x onerror=alert(1)>';
const WAITING = 'Finish Google sign-in in your browser, then return here.';
const CONNECTED = 'Gmail connected on this computer. You can read its inbox when you choose.';
function summary(extra) {
  return Object.assign({ schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', message: null, accounts: [], flow: null,
    source: 'LOCAL_GMAIL', mail_access: 'FULL_SCOPE_OWNER_GATED', preview_access: 'READ_ONLY', send_default: 'OWNER_REVIEW_REQUIRED',
    tarve_admitted: false, configuration_required: false, secure_storage: 'SYSTEM_KEYRING' }, extra);
}
const account = (id, address, name, category, state) => ({ id, address, name, category, connected_at: 1760000000, state });
const flow = (state, seconds, message, id) => ({ id: id || 'flow-1', address: 'owner@example.com', state, message,
  expires_in_seconds: seconds });

async function openMail(answers, opts) {
  const s = await h.open(Object.assign({ answers }, opts || {}));
  await s.page.click('#norvi-shell-nav .lp-more');
  await s.page.click('[data-open="view-local-mail"]');
  await s.page.waitForFunction(() => !document.getElementById('view-local-mail').hidden &&
    document.querySelector('#view-local-mail .gmail-registration').textContent !== '' ||
    document.querySelector('#view-local-mail .gmail-status').textContent !== '');
  return s;
}
const gmailCalls = (page) => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_gmail').map((c) => c.args.request));
const text = (page, sel) => page.textContent('#view-local-mail ' + sel);

test('Mail reads the state and shows the registration and the accounts, names and addresses as text', async (t) => {
  const s = await openMail({ 'norvi_gmail:state': { ok: summary({ accounts: [
    account('gmail-a', 'owner@example.com', 'Home', 'PERSONAL', 'CONNECTED'),
    account('gmail-b', 'work@example.com', HOSTILE, 'WORK', 'SAVED')] }) } });
  t.after(() => s.context.close());
  const { page, errors } = s;
  assert.deepEqual(await gmailCalls(page), [{ action: 'state' }]);
  assert.equal(await text(page, '.gmail-registration'), 'Ready to connect Gmail accounts on this computer.');
  const rows = await page.$$eval('#view-local-mail .gmail-account', (l) => l.map((li) => [li.getAttribute('data-account'),
    li.querySelector('.gmail-account-name').textContent, li.querySelector('.gmail-account-address').textContent,
    li.querySelector('.gmail-account-state').textContent, li.querySelector('.gmail-account-state').getAttribute('data-state'),
    li.querySelector('.gmail-account-category').textContent]));
  assert.deepEqual(rows, [['gmail-a', 'Home', 'owner@example.com', 'Connected', 'CONNECTED', 'Personal'],
    ['gmail-b', HOSTILE, 'work@example.com', 'Saved on this computer', 'SAVED', 'Work']]);
  assert.equal(await page.$$eval('#view-local-mail img', (l) => l.length), 0);
  assert.equal(await page.isVisible('#view-local-mail .gmail-flow'), false);
  assert.equal(await page.isVisible('#view-local-mail .gmail-connect'), true);
  // Besides the Gmail state the view reads only its mailbox (the mailbox's own tests are in transmit.test.js).
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'norvi_transmit' && !String(c.args.request.action).startsWith('outgoing_')).length >= 1);
  assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_transmit' && !String(c.args.request.action).startsWith('outgoing_')).map((c) => c.args.request.action)), ['folders']);
  assert.deepEqual(errors, []);
});

test('a connect is followed about once a second until it is final, then the form is cleared', async (t) => {
  const s = await openMail({
    'norvi_gmail:state': { seq: [{ ok: summary() }, { ok: summary({ flow: flow('WAITING', 298, WAITING) }) },
      { ok: summary({ flow: flow('CONNECTING', 297, 'Checking your Google account and saving the connection\u2026') }) },
      { ok: summary({ accounts: [account('gmail-a', 'owner@example.com', 'Home', 'PERSONAL', 'CONNECTED')],
        flow: flow('CONNECTED', 0, CONNECTED) }) }] },
    'norvi_gmail:connect': { ok: summary({ flow: flow('WAITING', 299, WAITING) }) }
  }, { clock: true });
  t.after(() => s.context.close());
  const { page, errors } = s;
  // From here the page's time moves only as the test moves it, however slow the machine.
  await pauseClock(page);
  // An e-mail field drops the outer spaces itself; the back end normalizes the rest.
  await page.fill('#view-local-mail input[name="address"]', ' Owner@Example.COM ');
  await page.fill('#view-local-mail input[name="name"]', 'Home');
  await page.selectOption('#view-local-mail select[name="category"]', 'PERSONAL');
  await page.press('#view-local-mail input[name="name"]', 'Enter');
  await page.waitForSelector('#view-local-mail .gmail-flow[data-flow-state="WAITING"]');
  assert.equal(await text(page, '.gmail-flow-message'), WAITING);
  assert.equal(await text(page, '.gmail-flow-address'), 'owner@example.com');
  assert.match(await text(page, '.gmail-seconds'), /^4:5\d$/);
  assert.equal(await page.isDisabled('#view-local-mail .gmail-connect-button'), true);
  assert.equal(await page.isVisible('#view-local-mail .gmail-cancel'), true);
  // Each state read a second after the last answer, none before.
  const reads = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_gmail' && c.args.request.action === 'state').length);
  const before = await reads();
  const shown = (state, seconds) => page.waitForFunction(([st, sec]) => {
    const f = document.querySelector('#view-local-mail .gmail-flow');
    return f.getAttribute('data-flow-state') === st && (sec === null || f.querySelector('.gmail-seconds').textContent === sec);
  }, [state, seconds]);
  for (const [n, state, seconds] of [[1, 'WAITING', '4:58'], [2, 'CONNECTING', null], [3, 'CONNECTED', null]]) {
    await page.clock.runFor(980);
    assert.equal(await reads(), before + n - 1, `read ${n} came before its second`);
    await page.clock.runFor(20);
    await shown(state, seconds);
    assert.equal(await reads(), before + n);
  }
  assert.equal(await text(page, '.gmail-flow-message'), CONNECTED);
  assert.equal(await page.isVisible('#view-local-mail .gmail-cancel'), false);
  assert.equal(await page.isVisible('#view-local-mail .gmail-flow-time'), false);
  assert.equal(await page.getAttribute('#view-local-mail .gmail-account', 'data-state'), 'CONNECTED');
  assert.equal(await page.inputValue('#view-local-mail input[name="address"]'), '');
  assert.equal(await page.isDisabled('#view-local-mail .gmail-connect-button'), false);
  // A final flow is not followed any further.
  await page.clock.runFor(2200);
  const sent = await gmailCalls(page);
  assert.deepEqual(sent.slice(0, 2), [{ action: 'state' },
    { action: 'connect', address: 'Owner@Example.COM', name: 'Home', category: 'PERSONAL' }]);
  assert.deepEqual(sent.slice(2).map((r) => r.action), ['state', 'state', 'state']);
  assert.deepEqual(errors, []);
});

test('Cancel sends the flow id and shows the canceled flow without following it; a window away meanwhile is noted', async (t) => {
  const s = await openMail({
    'norvi_gmail:state': { afterCall: 'norvi_gmail:cancel', before: { ok: summary({ flow: flow('WAITING', 250, WAITING, 'flow-9') }) },
      then: { ok: summary({ flow: flow('CANCELLED', 0, 'Account setup canceled.', 'flow-9') }) } },
    'norvi_gmail:cancel': { ok: { schema: 'NORVI_GMAIL_CANCEL_V1', ok: true, owner_state: 'HIDDEN' } }
  }, { clock: true });
  t.after(() => s.context.close());
  const { page, errors } = s;
  await page.waitForSelector('#view-local-mail .gmail-flow[data-flow-state="WAITING"]');
  await page.click('#view-local-mail .gmail-cancel');
  await page.waitForSelector('#view-local-mail .gmail-flow[data-flow-state="CANCELLED"]');
  assert.equal(await text(page, '.gmail-flow-message'), 'Account setup canceled.');
  // The flow says it was canceled; the status line adds it only because the window was hidden meanwhile.
  assert.equal(await text(page, '.gmail-status'), 'Account setup canceled.');
  assert.equal(await page.getAttribute('#view-local-mail .gmail-status', 'data-code'), 'HIDDEN');
  assert.equal(await text(page, '.gmail-flow-word'), 'Canceled');
  assert.equal(await page.isVisible('#view-local-mail .gmail-cancel'), false);
  await page.clock.runFor(3000);
  const sent = await gmailCalls(page);
  assert.deepEqual(sent.filter((r) => r.action === 'cancel'), [{ action: 'cancel', flow_id: 'flow-9' }]);
  // The opening read (and any poll while the flow waited), then the read after the cancel; a canceled flow is not
  // followed.
  const actions = sent.map((r) => r.action);
  const at = actions.indexOf('cancel');
  assert.ok(at >= 1 && actions.slice(0, at).every((a) => a === 'state'), actions.join());
  assert.deepEqual(actions.slice(at), ['cancel', 'state']);
  assert.deepEqual(errors, []);
});

test('Disconnect asks first; keeping the account sends nothing; confirming sends its id', async (t) => {
  const s = await openMail({
    'norvi_gmail:state': { ok: summary({ accounts: [account('gmail-a', 'owner@example.com', 'Home', 'PERSONAL', 'CONNECTED')] }) },
    'norvi_gmail:disconnect': { ok: summary() }
  });
  t.after(() => s.context.close());
  const { page, errors } = s;
  await page.click('#view-local-mail .gmail-disconnect');
  assert.match(await text(page, '.gmail-confirm'), /^Disconnect this account\?/);
  await page.click('#view-local-mail .gmail-confirm-no');
  assert.equal(await page.$('#view-local-mail .gmail-confirm'), null);
  await page.click('#view-local-mail .gmail-disconnect');
  await page.click('#view-local-mail .gmail-confirm-yes');
  await page.waitForFunction(() => document.querySelector('#view-local-mail .gmail-status').textContent ===
    'The account was disconnected from this computer.');
  assert.equal(await text(page, '.gmail-accounts'), 'No Gmail account is connected yet.');
  assert.deepEqual((await gmailCalls(page)).map((r) => r.action), ['state', 'disconnect']);
  assert.deepEqual((await gmailCalls(page))[1], { action: 'disconnect', account_id: 'gmail-a' });
  assert.deepEqual(errors, []);
});

test('refusals read as sentences with the code or the keyring\'s text kept for support; the state is read again', async (t) => {
  const held = 'Mac Gmail Keychain access held (status -25308). Existing connections are preserved.';
  const s = await openMail({
    'norvi_gmail:state': { ok: summary({ flow: flow('FAILED', 0, 'Google signed in a different account. Connect again and choose the email address you entered.') }) },
    'norvi_gmail:connect': { seq: [{ err: held }, { err: 'TRANSMIT_WINDOW_HIDDEN' }, { err: 'Choose an account name and category.' }] }
  });
  t.after(() => s.context.close());
  const { page, errors } = s;
  const status = '#view-local-mail .gmail-status';
  assert.equal(await text(page, '.gmail-flow-word'), 'Not connected');
  const submit = async () => {
    const before = (await gmailCalls(page)).length;
    await page.click('#view-local-mail .gmail-connect-button');
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'norvi_gmail').length >= n + 2, before);
    await page.waitForFunction(() => document.querySelector('#view-local-mail .gmail-status').getAttribute('data-problem') === 'error');
  };
  await submit();
  assert.equal(await page.textContent(status), 'Your login keyring is locked, so Norvi cannot use your Gmail connections. Unlock it: open Passwords and Keys, right-click \u201cLogin\u201d under Passwords, choose Unlock and enter your login password. Then try again. Existing connections are preserved.');
  assert.equal(await page.getAttribute(status, 'data-code'), held);
  await submit();
  assert.equal(await page.textContent(status), 'The Norvi window was hidden, so Gmail setup did not go on. Show the window and try again.');
  assert.equal(await page.getAttribute(status, 'data-code'), 'TRANSMIT_WINDOW_HIDDEN');
  await submit();
  assert.equal(await page.textContent(status), 'Choose an account name and category.');
  assert.equal(await page.getAttribute(status, 'data-code'), null);
  // After each refusal the state was read again (the command may have done something first).
  assert.deepEqual((await gmailCalls(page)).map((r) => r.action), ['state', 'connect', 'state', 'connect', 'state', 'connect', 'state']);
  // The page's language reaches a refusal too.
  await page.evaluate(() => window.NorviI18n.setLanguage('es'));
  assert.equal(await page.textContent(status), 'Elige un nombre y un tipo para la cuenta.');
  assert.deepEqual(errors, []);
});

test('a request without an answer is given up after 25 s with the contract\'s sentence', async (t) => {
  const s = await openMail({ 'norvi_gmail:state': { ok: summary() } }, { clock: true });
  t.after(() => s.context.close());
  const { page, errors } = s;
  await page.evaluate(() => { const inner = window.__WEVRA__.core.invoke; window.__WEVRA__.core.invoke = (cmd, args) =>
    (cmd === 'norvi_gmail' && args.request.action === 'connect' ? (window.__calls.push({ cmd, args }), new Promise(() => {})) : inner(cmd, args)); });
  // From here the page's time moves only as the test moves it, however slow the machine.
  await pauseClock(page);
  await page.fill('#view-local-mail input[name="address"]', 'owner@example.com');
  await page.fill('#view-local-mail input[name="name"]', 'Home');
  await page.click('#view-local-mail .gmail-connect-button');
  assert.equal(await text(page, '.gmail-status'), 'Working\u2026');
  assert.equal(await page.isDisabled('#view-local-mail .gmail-connect-button'), true);
  await page.clock.runFor(24000);
  assert.equal(await text(page, '.gmail-status'), 'Working\u2026');
  await page.clock.runFor(1500);
  await page.waitForFunction(() => document.querySelector('#view-local-mail .gmail-status').textContent ===
    'Account request timed out. Refresh account status before trying again.');
  assert.equal(await page.isDisabled('#view-local-mail .gmail-connect-button'), false);
  assert.deepEqual(errors, []);
});

test('without a usable registration the reason shows and there is no form; a poll that meets a session reset stays quiet', async (t) => {
  const s = await openMail({ 'norvi_gmail:state': { ok: summary({ state: 'NOT_CONFIGURED', configuration_required: true,
    message: 'Your Gmail setup file is unavailable.' }) } });
  t.after(() => s.context.close());
  assert.equal(await text(s.page, '.gmail-registration'), 'Gmail is not set up on this computer yet. To connect an account, put the Google app registration for a desktop app here:');
  // Said once: the back end's own line would only repeat it; the note names where the registration goes.
  assert.equal(await s.page.isVisible('#view-local-mail .gmail-registration-detail'), false);
  assert.equal(await text(s.page, '.gmail-registration-path'), '~/.local/share/org.velko.norvi.lite/gmail/google-desktop-client.json');
  assert.equal(await s.page.isVisible('#view-local-mail .gmail-connect'), false);
  assert.equal(await s.page.$$eval('#view-local-mail .gmail-account', (l) => l.length), 0);
  // Nothing to read without a registration: the mailbox stays away and sends nothing, so nothing shows as a fault.
  assert.equal(await s.page.isVisible('#view-local-mail .transmit-mailbox'), false);
  assert.deepEqual(await s.page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_transmit' &&
    !String(c.args.request.action).startsWith('outgoing_')).length), 0);
  assert.deepEqual(await s.page.$$eval('#view-local-mail [data-problem="error"]', (l) => l.map((e) => e.textContent)), []);

  const w = await openMail({ 'norvi_gmail:state': { seq: [{ ok: summary({ flow: flow('WAITING', 200, WAITING) }) },
    { err: 'TRANSMIT_OWNER_WINDOW_CHANGED' }, { ok: summary({ flow: flow('DENIED', 0, 'Google account access was declined. You can connect again when you choose.') }) }] } });
  t.after(() => w.context.close());
  // Two reads a second apart; the wait is the harness's bound.
  await w.page.waitForSelector('#view-local-mail .gmail-flow[data-flow-state="DENIED"]');
  assert.equal(await text(w.page, '.gmail-status'), '');
  assert.equal(await w.page.getAttribute('#view-local-mail .gmail-status', 'data-problem'), null);
  assert.deepEqual(s.errors.concat(w.errors), []);
});
