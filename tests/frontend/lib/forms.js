'use strict';
// The page's forms, each with a fault the owner can make in it: the call its attempt makes, the answers, the steps
// up to the refusal, the line that shows it, the fields it is about (by fieldKey), the changes that leave the fault,
// and the change that mends it.
// The fields the owner types in are gathered from every view the page has (`typedFields`), so a field that no form
// here is about, and that is not named in NO_LINE, is found.
const { settle, DEFAULT_ANSWERS } = require('./harness');
const { VIEWS } = require('./languages');
const { SCREENS } = require('../../../frontend/norvi-onboarding.js');

const hex = (c) => c.repeat(64);
const click = (sel) => async (page) => { await page.click(sel); await settle(page); };
const fill = (sel, value) => async (page) => { await page.fill(sel, value); await settle(page); };
const tick = (sel) => async (page) => { await page.check(sel); await settle(page); };
const choose = (sel, value) => async (page) => { await page.selectOption(sel, value); await settle(page); };

const core = (phase, array) => ({ ok: { ok: true, core: { schema: 'NORVI_CORE_ONBOARDING_V1', phase, complete: false,
  machine: { os: 'linux', os_version: '12', architecture: 'x86_64', logical_cpus: 4, memory_bytes: 8589934592, display_available: false,
    display_backend: 'none', gpus: [] }, array: array || { mode: 'LOCAL_ONLY', devices: [] }, bundled: [] } } });
const onboarding = (phase, sub, preferences) => {
  const r = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_onboarding));
  Object.assign(r.ok.data, { phase, sub, completed: false });
  Object.assign(r.ok.data.preferences, preferences);
  return r;
};
const profile = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_local_profile));
profile.ok.data.permission = 'ALLOW';
const mailView = (messages) => ({ schema: 'NORVI_TRANSMIT_MAIL_V1', ok: true, generation: hex('a'), folders: [],
  inventory: [{ account_id: 'gmail-1', address: 'owner@example.com' }], messages, pagination: { offset: 0, limit: 40 } });
const message = { id: 'mail-' + hex('3'), account_id: 'gmail-1', sender: 'Ann <ann@example.com>', subject: 'Plans', text: 'See you.',
  received_at: 'Mon, 7 Dec 2026 10:00:00 +0000', body_available: true, reply_eligible: true, recipient: 'ann@example.com',
  source_revision: hex('2'), message_revision: hex('2') };
const MAIL = {
  'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [{ id: 'gmail-1', address: 'owner@example.com',
    name: 'Home', category: 'PERSONAL', state: 'CONNECTED' }] } },
  'norvi_transmit:folders': { ok: mailView([]) }, 'norvi_transmit:inbox': { ok: mailView([message]) },
  'norvi_transmit:message': { ok: mailView([message]) },
  'norvi_transmit:drafts': { ok: { ok: true, generation: hex('a'), drafts: [] } },
  'norvi_transmit:outgoing_status': { ok: { ok: true, operations: [] } }, 'norvi_transmit:outgoing_drafts': { ok: { ok: true, drafts: [] } },
  'norvi_transmit:outgoing_legacy_drafts': { ok: { ok: true, drafts: [] } }
};
const FAMILY_MAIL = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_family.ok));
Object.assign(FAMILY_MAIL.data, { generation: 1, mail_scope: 'scope-1', mail_observed_at: 1,
  messages: [{ id: 'm1', source_account: 'acc1', recipient: 'news@port.test', sender: 'Port News', preview: 'Weekly news' }] });
const NO_ACCOUNT = { 'norvi_gmail:state': { ok: { schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', accounts: [], flow: null } } };
const openMail = [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]'), async (page) => {
  await page.waitForFunction(() => document.querySelector('#view-local-mail .transmit-mailbox').getAttribute('aria-busy') === 'false' &&
    document.querySelector('#view-local-mail .transmit-outgoing').getAttribute('aria-busy') !== 'true');
}];
const openMessage = [...openMail, click('#view-local-mail .transmit-row-open'),
  (page) => page.waitForSelector('#view-local-mail .transmit-draft-form')];
const openFamily = [click('#context-life'), async (page) => {
  await page.waitForSelector('#board-family details', { state: 'attached' });
  await page.evaluate(() => document.querySelectorAll('#board-family details').forEach((d) => { d.open = true; }));
}];
const compose = '#view-local-mail .transmit-compose-';
const draft = '#view-local-mail .transmit-draft-';
const connect = '#view-local-mail .gmail-connect ';
const rules = '#board-family [data-family="rules"] ';
// A control character the owner can paste (BEL): the subjects refuse it.
const BEL = '\u0007';

// Each form with its fault: attempt, answers, steps, line, fields, still, mend (see the top).
const FORMS = {
  'core setup, the box to tick': { attempt: 'norvi_core_request:accept_disclosures', answers: { 'norvi_core_request:status': core('ARRAY_REVIEWED'),
    'norvi_core_request:accept_disclosures': { ok: { ok: false, error: 'CORE_DISCLOSURES_REQUIRED' } } },
  steps: [click('.core-accept-button')], line: '.core-refusal', fields: ['norvi-core-root checkbox'], still: [],
  mend: tick('.core-accept input') },
  'core setup, a device without a name': { attempt: 'norvi_core_request:configure_array', answers: {
    'norvi_core_request:status': core('DEVICE_CHECKED', { mode: 'PLAN_REMOTE', devices: [{ kind: 'router', label: '', address: '' }] }),
    'norvi_core_request:configure_array': { ok: { ok: false, error: 'CORE_ARRAY_INVALID' } } },
  steps: [click('.core-save-plan')], line: '.core-refusal', fields: ['norvi-core-root core-device-label', 'norvi-core-root Device address'],
  still: [fill('.core-device-label', '   ')], mend: fill('.core-device-label', 'Hall router') },
  'pairing, the address': { attempt: 'ask_tarve', answers: VIEWS['pairing, an address other than the local Tarve'].answers,
    steps: [click('#btn-ask')], line: '#pair-status', fields: ['view-pair tarve-url'], still: [fill('#tarve-url', 'http://127.0.0.1:743')],
    mend: fill('#tarve-url', 'http://127.0.0.1:7433') },
  'family, the address of an account': { attempt: 'norvi_family:account_put', answers: { 'norvi_family:account_put': { err: 'FAMILY_INVALID_EMAIL' } },
    steps: [...openFamily, fill('#board-family [data-family="accounts"] input[type="email"]', 'kim'),
      click('#board-family [data-family="accounts"] button.primary')],
    line: '#board-family .family-status', fields: ['family/accounts E-mail address'],
    still: [fill('#board-family [data-family="accounts"] input[type="email"]', 'kim@')],
    mend: fill('#board-family [data-family="accounts"] input[type="email"]', 'kim@example.test') },
  'family, the start of an event': { attempt: 'norvi_family:queue', answers: { 'norvi_family:queue': { err: 'FAMILY_DATE' } },
    steps: [...openFamily, fill('#board-family .family-start', 'tomorrow'), fill('#board-family .family-end', '2031-05-01 10:00'),
      click('#board-family [data-family="calendar"] button.primary')],
    line: '#board-family .family-status', fields: ['family/calendar family-start', 'family/calendar family-end'],
    still: [fill('#board-family .family-start', '2031-05-01')], mend: fill('#board-family .family-start', '2031-05-01 09:30') },
  'family, an event that ends before it starts': { attempt: 'norvi_family:queue', answers: { 'norvi_family:queue': { err: 'FAMILY_DATE_RANGE' } },
    steps: [...openFamily, fill('#board-family .family-start', '2031-05-01 10:00'), fill('#board-family .family-end', '2031-05-01 09:00'),
      click('#board-family [data-family="calendar"] button.primary')],
    line: '#board-family .family-status', fields: ['family/calendar family-start', 'family/calendar family-end'],
    still: [fill('#board-family .family-end', '2031-05-01 10:00')], mend: fill('#board-family .family-end', '2031-05-01 11:00') },
  'family, a blocked sender that is no address': { attempt: 'norvi_family:policy_put', answers: { 'norvi_family:policy_put': { err: 'FAMILY_INVALID_EMAIL' } },
    steps: [...openFamily, fill(rules + 'textarea >> nth=1', 'spam@example.test\nnobody'), click(rules + 'button.primary')],
    line: '#board-family .family-status', fields: ['family/rules One address a line'],
    still: [fill(rules + 'textarea >> nth=1', 'spam@example.test\nnobody@')],
    mend: fill(rules + 'textarea >> nth=1', 'spam@example.test\nnobody@example.test') },
  'family, a reply with nothing in it': { attempt: 'norvi_family:queue', answers: { 'norvi_family:get': { ok: FAMILY_MAIL },
    'norvi_family:queue': { err: 'FAMILY_EMPTY_DRAFT' } },
  steps: [...openFamily, click('#board-family .family-message .family-actions button:nth-child(3)'),
    click('#board-family .family-reply button.primary')],
  line: '#board-family .family-status', fields: ['family/mail Your reply'], still: [fill('#board-family .family-reply textarea', ' \n ')],
  mend: fill('#board-family .family-reply textarea', 'Thank you.') },
  'preferences, a mail address': { attempt: 'norvi_onboarding:save', answers: {
    norvi_onboarding: onboarding('mail', 'main', { mail: [{ id: 'mail-1', address: 'ann@', kind: 'PERSONAL' }] }),
    'norvi_onboarding:save': { err: 'ONBOARDING_INVALID_EMAIL' } },
  steps: [click('#norvi-onboarding-open'), click('.onboarding-next')], line: '.onboarding-refusal', fields: ['norvi-onboarding-root onboarding-address'],
  still: [fill('.onboarding-address', 'ann@example')], mend: fill('.onboarding-address', 'ann@example.com') },
  'preferences, an empty interest': { attempt: 'norvi_onboarding:save', answers: {
    norvi_onboarding: onboarding('you', 'welcome', { interests: ['chess', ''] }),
    'norvi_onboarding:save': { err: 'ONBOARDING_INTEREST_REQUIRED' } },
  steps: [click('#norvi-onboarding-open'), click('.onboarding-next')], line: '.onboarding-refusal', fields: ['norvi-onboarding-root onboarding-interest'],
  still: [fill('.onboarding-interest >> nth=1', '  ')], mend: fill('.onboarding-interest >> nth=1', 'tea') },
  'preferences, a family member without a name': { attempt: 'norvi_onboarding:save', answers: {
    norvi_onboarding: onboarding('people', 'main', { family: [{ name: '', relation: 'sister' }] }),
    'norvi_onboarding:save': { err: 'ONBOARDING_FAMILY_NAME_REQUIRED' } },
  steps: [click('#norvi-onboarding-open'), click('.onboarding-next')], line: '.onboarding-refusal',
  fields: ['norvi-onboarding-root onboarding-family-name'], still: [fill('.onboarding-family-name', ' ')], mend: fill('.onboarding-family-name', 'Ana') },
  'preferences, a budget out of range': { attempt: 'norvi_onboarding:save', answers: {
    norvi_onboarding: onboarding('intelligence', 'I-06', { limits: { daily_budget: 200000, workers: 1, timeout_seconds: 30 } }),
    'norvi_onboarding:save': { err: 'ONBOARDING_INVALID_BUDGET' } },
  steps: [click('#norvi-onboarding-open'), click('.onboarding-next')], line: '.onboarding-refusal',
  fields: ['norvi-onboarding-root limits.daily_budget'], still: [fill('[data-pref="limits.daily_budget"]', '-1')],
  mend: fill('[data-pref="limits.daily_budget"]', '25') },
  'life profile, the path of a source': { attempt: 'norvi_local_profile:select_source', answers: { norvi_local_profile: profile,
    'norvi_local_profile:select_source': { err: 'LOCAL_PROFILE_PATH_INVALID' } },
  steps: [click('#context-life'), fill('.life-profile-path', 'notes.md'), click('.life-profile-add-button')],
  line: '.life-profile-refusal', fields: ['board-profile life-profile-path'], still: [fill('.life-profile-path', 'home/notes.md')],
  mend: fill('.life-profile-path', '/home/ada/notes.md') },
  'gmail connect, the address': { attempt: 'norvi_gmail:connect', answers: Object.assign({}, NO_ACCOUNT,
    { 'norvi_gmail:connect': { err: 'Enter a valid Gmail or Google Workspace email address.' } }),
  steps: [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]'), fill(connect + 'input[name="address"]', 'kim'),
    fill(connect + 'input[name="name"]', 'Home'), click(connect + '.gmail-connect-button')],
  line: '#view-local-mail .gmail-status', fields: ['view-local-mail address'], still: [fill(connect + 'input[name="address"]', 'kim@gmail')],
  mend: fill(connect + 'input[name="address"]', 'kim@gmail.com') },
  'gmail connect, the account name': { attempt: 'norvi_gmail:connect', answers: Object.assign({}, NO_ACCOUNT,
    { 'norvi_gmail:connect': { err: 'Choose an account name and category.' } }),
  steps: [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]'), fill(connect + 'input[name="address"]', 'kim@gmail.com'),
    click(connect + '.gmail-connect-button')],
  line: '#view-local-mail .gmail-status', fields: ['view-local-mail name', 'view-local-mail category'],
  still: [fill(connect + 'input[name="name"]', '   '), choose(connect + 'select', 'WORK')], mend: fill(connect + 'input[name="name"]', 'Home') },
  'mail, an address to send to': { attempt: 'norvi_transmit:outgoing_prepare', answers: MAIL, steps: [...openMail, fill(compose + 'to', 'ann@'), click('#view-local-mail .transmit-prepare')],
    line: '#transmit-compose-to-problem', fields: ['view-local-mail transmit-compose-to'], still: [fill(compose + 'to', 'ann@example')],
    mend: fill(compose + 'to', 'ann@example.com') },
  'mail, an address to copy to': { attempt: 'norvi_transmit:outgoing_prepare', answers: MAIL, steps: [...openMail, fill(compose + 'to', 'ann@example.com'), fill(compose + 'cc', 'bo@'),
    click('#view-local-mail .transmit-prepare')],
  line: '#transmit-compose-cc-problem', fields: ['view-local-mail transmit-compose-cc'], still: [fill(compose + 'cc', 'bo@example')],
  mend: fill(compose + 'cc', 'bo@example.com') },
  'mail, an address to copy to unseen': { attempt: 'norvi_transmit:outgoing_prepare', answers: MAIL, steps: [...openMail, fill(compose + 'to', 'ann@example.com'),
    fill(compose + 'bcc', 'cy@'), click('#view-local-mail .transmit-prepare')],
  line: '#transmit-compose-bcc-problem', fields: ['view-local-mail transmit-compose-bcc'], still: [fill(compose + 'bcc', 'cy@example')],
  mend: fill(compose + 'bcc', 'cy@example.com') },
  'mail, the subject': { attempt: 'norvi_transmit:outgoing_prepare', answers: MAIL, steps: [...openMail, fill(compose + 'to', 'ann@example.com'), fill(compose + 'subject', 'Plans' + BEL),
    fill(compose + 'body', 'See you.'), click('#view-local-mail .transmit-prepare')],
  line: '#view-local-mail .transmit-compose-problem', fields: ['view-local-mail transmit-compose-subject'],
  still: [fill(compose + 'subject', BEL + 'Plans')], mend: fill(compose + 'subject', 'Plans') },
  'mail, the message to send': { attempt: 'norvi_transmit:outgoing_prepare', answers: MAIL, steps: [...openMail, fill(compose + 'to', 'ann@example.com'),
    click('#view-local-mail .transmit-prepare')],
  line: '#view-local-mail .transmit-compose-problem', fields: ['view-local-mail transmit-compose-body'],
  still: [fill(compose + 'body', '  \n ')], mend: fill(compose + 'body', 'See you.') },
  'mail, the words to search for': { attempt: 'norvi_transmit:search', answers: MAIL, steps: [...openMail, click('#view-local-mail .transmit-search')],
    line: '#view-local-mail .transmit-status', fields: ['view-local-mail q'], still: [fill('#view-local-mail .transmit-query', '   ')],
    mend: fill('#view-local-mail .transmit-query', 'dinner') },
  'mail, the subject of a reply draft': { attempt: 'norvi_transmit:draft_save', answers: MAIL, steps: [...openMessage, fill(draft + 'subject', 'Re: Plans' + BEL),
    fill(draft + 'text', 'Yes.'), click(draft + 'save')],
  line: '#view-local-mail .transmit-draft-form .transmit-problem', fields: ['view-local-mail transmit-draft-subject'],
  still: [fill(draft + 'subject', BEL)], mend: fill(draft + 'subject', 'Re: Plans') },
  'mail, the text of a reply draft': { attempt: 'norvi_transmit:draft_save', answers: MAIL, steps: [...openMessage, click(draft + 'save')],
    line: '#view-local-mail .transmit-draft-form .transmit-problem', fields: ['view-local-mail transmit-draft-text'],
    still: [fill(draft + 'text', ' \n ')], mend: fill(draft + 'text', 'Yes.') }
};

// The fields no refusal is about, and why: nothing the owner types there is refused, or the refusal of its form
// does not say which of its fields it is about (a text too long or holding a control character, a number out of its
// range, a password-like text), so it stays until the next attempt.
const TEXT = 'a text the family ledger refuses only as too long or holding a control character, naming no field';
const NO_LINE = {
  'composer input': 'the message to Norvi: sent or kept as a draft, never refused for its text',
  'workspace-centre thread-search': 'a filter of the conversation list',
  'decision-pane decision-note': 'at most 280 characters, held to that by the field itself',
  'norvi-weather-card vk-weather-search': 'a search among places',
  'family/accounts Name': TEXT,
  'family/accounts Mail provider': TEXT,
  'family/interests Interest': TEXT,
  'family/calendar What is happening': TEXT,
  'family/calendar Notes': TEXT,
  'family/notes Title': TEXT,
  'family/notes What to remember': TEXT,
  'family/notes Note for the phone': TEXT,
  'family/rules Text of automatic replies': TEXT,
  'norvi-onboarding-root norvi_name': 'Preferences refuse a text without naming its field',
  'norvi-onboarding-root user_name': 'Preferences refuse a text without naming its field',
  'norvi-onboarding-root location': 'Preferences refuse a text without naming its field',
  'norvi-onboarding-root user_identity': 'Preferences refuse a text without naming its field',
  'norvi-onboarding-root onboarding-relation': 'Preferences refuse a text without naming its field',
  'norvi-onboarding-root onboarding-source-label': 'Preferences refuse a text without naming its field',
  'norvi-onboarding-root onboarding-role': 'Preferences refuse a text without naming its field',
  'norvi-onboarding-root user_age': 'Preferences refuse a number out of range without naming its field',
  'norvi-onboarding-root limits.workers': 'Preferences refuse a number out of range without naming its field',
  'norvi-onboarding-root limits.timeout_seconds': 'Preferences refuse a number out of range without naming its field'
};

// In the page: the key of a field, the same in every view: where it is (its family board section, or the nearest
// element with an id) and what it is (its preference, name, first class, label or placeholder).
function fieldKey(e) {
  const section = e.closest('[data-family]');
  const scope = section ? 'family/' + section.getAttribute('data-family') : (e.parentElement.closest('[id]') || { id: '' }).id;
  const what = e.getAttribute('data-pref') || e.getAttribute('name') || e.id || (typeof e.className === 'string' && e.className.split(' ')[0]) ||
    e.getAttribute('aria-label') || e.getAttribute('placeholder') || e.type;
  return scope + ' ' + what;
}
// The fields a refusal marks, by key.
function markedFields(page) {
  return page.evaluate(`(() => { const key = ${fieldKey}; return [...document.querySelectorAll('[aria-invalid="true"]')].map(key); })()`);
}

// The views to gather fields from: every view of the language checks, with its lists opened, and every screen of
// Preferences with a row in each of its lists.
const FULL = { interests: ['chess'], mail: [{ id: 'mail-1', address: 'ann@example.com', kind: 'PERSONAL' }],
  family: [{ name: 'Ana', relation: 'sister' }], human_intro: 'YES',
  sources: [{ id: 'src-1', provider: 'OpenAI', label: 'Mine', model: 'm', endpoint: '' }],
  workers: [{ id: 'w-1', role: 'coder', source_id: 'src-1' }] };
function fieldViews() {
  const views = Object.entries(VIEWS).map(([name, v]) => [name, v]);
  for (const s of SCREENS) {
    if (!s.keys.length) continue;
    views.push(['Preferences, ' + s.title, { answers: { norvi_onboarding: onboarding(s.phase, s.sub, FULL) }, steps: [click('#norvi-onboarding-open')] }]);
  }
  return views;
}
// The keys of the fields shown that the owner types in.
async function typedFields(page) {
  await page.evaluate(() => document.querySelectorAll('details').forEach((d) => { d.open = true; }));
  return page.evaluate(`(() => { const key = ${fieldKey};
    return [...document.querySelectorAll('input, textarea')].filter((e) => e.getClientRects().length && !e.readOnly && !e.disabled &&
      (e.tagName === 'TEXTAREA' || ['text', 'email', 'url', 'search', 'number', 'tel', 'password'].includes(e.type))).map(key); })()`);
}

module.exports = { FORMS, NO_LINE, markedFields, fieldViews, typedFields, fieldKey };
