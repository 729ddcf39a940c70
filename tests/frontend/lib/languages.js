'use strict';
// The page in five languages: for every view the page has, the page is set up in English, then switched to each
// other language, and every visible line (text nodes, options and placeholders) must have left English. Names,
// codes, numbers and the owner's own text aside: those stay as they are. The views are checked in a few test files
// (by their group below) so that they run side by side; `checkViews(group)` registers one group's cases.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('./suite');
const { settle, DEFAULT_ANSWERS } = require('./harness');

const OTHERS = ['es', 'zh', 'hi', 'ar'];
const NOT_BUILT = 'This feature is not available in this build.';


// In the page: the visible lines, and the English snapshot they are compared with.
function pageHelpers() {
  // The owner's own text, hub and service text, and names the page marks: never translated, never checked.
  const SKIP = '[data-i18n-skip], textarea, script, style, code, pre, #thread .message-body, .records-file-text, ' +
    '.gmail-preview li, .velko-wordmark, .wm, [data-wordmark], .draft > p, .mail-draft-text, .norvi-lang-pick';
  // Names of the product and its parts, and words that are the same in every language of the page.
  const NAMES = /\b(VELKO|NORVI|ULVAN|Norvi|Tarve|Gmail|Google|Velko|Ctrl|Zoom|GiB|ID|X11|Wayland|macOS|Linux|Windows|LITE|Lite|Free|LibreOffice|Microsoft)\b/g;
  // Lines whose Spanish is the same as their English.
  const SAME_IN_SPANISH = new Set(['India', 'China', 'Australia', 'Norvi (Ctrl 5)', 'Zoom 100%', 'Celsius', 'Fahrenheit', 'No', 'Personal']);
  const ABBREVIATIONS = /\b(CA|NY|LON|DE|DXB|PNQ|SOL)\b/g;
  function stripped(text) {
    return text.replace(/https?:\/\/\S+/g, ' ')
      .replace(/\b[A-Za-z0-9]*[0-9_][A-Za-z0-9_.:-]*\b/g, ' ') // tokens with digits or underscores: times, sizes, codes
      .replace(/\b[a-z0-9]+(\.[a-z0-9-]+)+\b/g, ' ')             // dotted ids: norvi.clocks
      .replace(NAMES, ' ').replace(ABBREVIATIONS, ' ');
  }
  function visible(el) {
    const box = el.tagName === 'OPTION' ? el.closest('select') : el;
    if (!box || !box.getClientRects().length) return false;
    return getComputedStyle(box).visibility !== 'hidden';
  }
  let next = 1;
  // Every visible line: [owner object, text].
  function lines() {
    const out = [];
    const tw = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = tw.nextNode(); n; n = tw.nextNode()) {
      const el = n.parentElement;
      if (!el || !n.data.trim() || el.closest(SKIP) || el.closest('[aria-hidden="true"]') || !visible(el)) continue;
      out.push([n, n.data.replace(/\s+/g, ' ').trim()]);
    }
    for (const el of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
      if (!el.closest('[data-i18n-skip]') && visible(el)) out.push([el, el.getAttribute('placeholder').trim()]);
    }
    return out;
  }
  window.__snapshotEnglish = () => {
    window.__english = new Map();
    for (const [owner, text] of lines()) {
      if (!owner.__line) owner.__line = next++;
      window.__english.set(owner.__line, text);
    }
    return window.__english.size;
  };
  // Lines still in English: in a language of another script any Latin word left; in Spanish a line unchanged
  // from its English.
  window.__englishLeft = (lang) => {
    const left = [];
    for (const [owner, text] of lines()) {
      if (!/[A-Za-z]{2,}/.test(stripped(text))) continue;
      if (lang !== 'es') { left.push(text); continue; }
      if (owner.__line && window.__english.get(owner.__line) === text && !SAME_IN_SPANISH.has(text)) left.push(text);
    }
    return [...new Set(left)];
  };
}

const route = { brain: 'SOL', provider: 'anthro', model_id: 'sol-m-1', route_generation: 'gen-1' };
function routingReply(value, extra) {
  return Object.assign({ status: 'OK', value: Object.assign({ tarve_state: { active_route: route }, tarve_available: true,
    current_consent: 'NONE', next_send_override: 'NONE', thread_id: 'thread-1', thread_consent: 'NONE', consent_hold: false,
    pending_revocation: null, consent_retry_available: false, cloud_choices_enabled: true }, value),
  tarve_state: null, tarve_receipts: [], local_receipts: [], failure_code: null, safe_detail: null, retry_allowed: false }, extra);
}
const entry = (id, version, perms) => ({ module_id: id, display_name: id, module_version: version, module_sha256: 'a'.repeat(64),
  permissions: perms, asset_count: 2, verified: true });
const machine = { os: 'linux', os_version: '12', architecture: 'x86_64', cpu_model: 'AMD EPYC 7B13', logical_cpus: 8,
  memory_bytes: 8589934592, display_available: false, display_backend: 'none',
  gpus: [{ model: 'Virtio GPU', vendor: 'other', driver: 'virtio_gpu', vram_bytes: 268435456 }, { model: null, vendor: null, driver: null, vram_bytes: null }] };
function core(phase, extra) {
  const reviewed = phase !== 'WELCOME' && phase !== 'DEVICE_CHECKED';
  return { ok: { ok: true, core: Object.assign({ schema: 'NORVI_CORE_ONBOARDING_V1', phase, complete: phase === 'COMPLETE',
    machine: phase === 'WELCOME' ? null : machine, array: { mode: 'PLAN_REMOTE', devices: [{ kind: 'router', label: 'Hall router', address: '192.168.1.1' }] },
    bundled: reviewed ? [entry('norvi.clocks', '1.0.0', []), entry('norvi.weather', '1.2.0', ['net:open-meteo'])] : [] }, extra || {}) } };
}
// Core setup's status once the mailbox was read: a state that cannot be read, in the folder it names.
const setupStateBroke = (code) => ({ afterCall: 'norvi_transmit:folders', before: core('COMPLETE'),
  then: { ok: { ok: false, error: code, folder: '/home/ann/my data/org.velko.norvi.lite/core' } } });
const unpaired = { approval_code: null, client: { channel: 'lite' }, conn: 'Unpaired', core_build: false, device_id: 'dev-1', drafts: [],
  tarve_fingerprint: null, tarve_id: null, tarve_url: null };
const drafts = [{ client_msg_id: '0123456789abcdef', text: 'milk and eggs', saved_at: 1, state: 'LOCAL_DRAFT_NOT_SENT' },
  { client_msg_id: 'fedcba9876543210', text: 'an older note', saved_at: 1, state: 'LEGACY_DELIVERY_UNKNOWN' }];
// The work board with two repositories (one failed) and a verified LibreOffice.
const officeState = (yes) => ({ authority_effect: 'NONE', defaults: { excel: yes, powerpoint: yes, word: yes },
  libreoffice: { installed: true, launch_verified: true }, microsoft: { launch_verified: true, mode: 'WEB_ACCOUNT' },
  platform: 'macos', provider_credentials_collected: false, schema: 'NORVI_OFFICE_LOCAL_V1' });
const WORK = {
  norvi_recent_commits: { ok: { schema: 'velko.norvi.commits.v1', at: 1, repos: 2, failed: 1, commits: [
    { repo: 'norvi-app', hash: 'abcdef12', at: 1700000600, author: 'Ada Lovelace', subject: 'Show commit lines' }] } },
  norvi_project_explorer: { ok: { schema: 'velko.norvi.project_explorer.v1', at: 1, failed: 1, projects: [
    { repo: 'norvi-app', path: '/home/ada/norvi-app', branch: 'main', latest: 1700000600,
      commits: [{ hash: 'abcdef12', at: 1700000600, author: 'Ada Lovelace', subject: 'Show commit lines' }] },
    { repo: 'velko-empty', path: '/home/ada/velko-empty', branch: null, latest: 0, commits: [] }] } },
  'norvi_office:state': { ok: officeState(false) },
  'norvi_office:defaults': { ok: { already_configured: false, applied: true, backup_retained: true,
    defaults: officeState(true).defaults, mechanism: 'MACOS_LAUNCH_SERVICES' } },
  norvi_owner_display_name: { ok: { display_name: 'Ada Lovelace' } }
};
// Recovered mail views: the ten fixed members, a list, one row and one item of a written message.
function recoveredView(action) {
  return { schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: true, action, source: 'RECOVERED_LOCAL', passive: true,
    source_current_verified: false, delivery_available: false, retry_available: false, active_conversion_available: false,
    requires_fresh_review: true };
}
function recoveredList(status, items) {
  return Object.assign(recoveredView('list'), { status, view_revision: status === 'ABSENT' ? null : 'a'.repeat(64),
    total: items.length, offset: 0, limit: 20, next_offset: null, items });
}
const RECOVERED_ROW = { recovery_id: 'c'.repeat(64), variant: 'OUTGOING_AUTHORED', source_state: 'SENT', bytes: 1234 };
const RECOVERED_ITEM = { recovery_id: 'c'.repeat(64), variant: 'OUTGOING_AUTHORED', source_state: 'SENT', subject: 'Harbour plans',
  authored_text: 'See you at the dock.', saved_preview_text: 'See you at the dock.', historical_from: 'ada@example.test',
  historical_to: ['kim@example.test'], historical_cc: ['lee@example.test'], historical_bcc: [],
  attachments: [{ attachment_id: 'e'.repeat(64), filename: 'map.png', media_type: 'image/png', bytes: 2, sha256: 'f'.repeat(64) }],
  eml_available: true };
// Every command this build does not carry answers as the back end does.
const UNBUILT = {};
for (const c of ['norvi_recent_commits', 'norvi_project_explorer', 'norvi_owner_display_name', 'norvi_local_records_catalog',
  'norvi_office', 'norvi_onboarding', 'norvi_local_profile', 'norvi_gmail', 'norvi_transmit', 'norvi_family', 'norvi_modules_list',
  'norvi_weather', 'norvi_recovered_mail', 'open_marlit_approval']) UNBUILT[c] = { err: NOT_BUILT };
UNBUILT.approval_state = { ok: { ok: false, error: NOT_BUILT } };

// The life profile with its permission.
function lifeProfile(permission) {
  const r = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_local_profile.ok));
  r.data.permission = permission;
  return r;
}
// A family ledger with something in every list and a job in every state the board words.
function familyLedger() {
  const job = (id, action, status, extra) => Object.assign({ id, action, status, payload: {}, approval_token: 't', account_id: 'acc1', message_id: 'm1' }, extra);
  return { ok: true, data: { generation: 3, mail_scope: 'scope-1', mail_observed_at: 1,
    accounts: [{ id: 'a1', name: 'Kim', address: 'kim@example.test', provider: 'Gmail', category: 'PERSONAL' }],
    interests: [{ id: 'i1', topic: 'maritime', label: 'Maritime', status: 'INFERRED', provenance: [] }],
    projects: [{ id: 'p1', title: 'Explore Maritime', origin: 'MAIL_INTEREST', next_step: 'Choose what you want to build or learn; this is an inferred idea.' }],
    events: [{ id: 'e1', title: 'Dentist', start: '2026-05-01T09:30:00Z', end: '2026-05-01T10:00:00Z' }], memories: [], mobile: [],
    messages: [{ id: 'm1', source_account: 'acc1', recipient: 'news@port.test', sender: 'Port News', preview: 'Weekly newsletter about shipping' }],
    queue: [job('j1', 'JUNK', 'AWAITING_REVIEW'), job('j2', 'WRITE_EMAIL', 'APPROVED_NEEDS_CONNECTOR', { execution_status: 'HOLD', last_code: 'REFUSED: MAIL_DISPATCH_REFUSED' }),
      job('j3', 'AUTO_REPLY', 'APPROVED_NEEDS_CONNECTOR', { execution_status: 'RECEIPT_PENDING', retry_available: true }),
      job('j4', 'BLACKLIST', 'COMPLETED_LOCAL'), job('j5', 'JUNK', 'COMPLETED_MARLIT', { execution_status: 'COMPLETED', message_id: 'm0' }),
      job('j6', 'CALENDAR_EVENT', 'CANCELLED'), job('j7', 'FILE_MEMORY', 'INVALID_SCOPE'), job('j8', 'MOBILE_SYNC', 'AWAITING_REVIEW'),
      job('j9', 'JUNK', 'APPROVED_NEEDS_CONNECTOR', { execution_status: 'PENDING' }), job('j10', 'JUNK', 'APPROVED_NEEDS_CONNECTOR', { execution_status: 'APPROVED' })],
    policy: { auto_reply: false, auto_junk: false, auto_memory: true, calendar_sync: false, mobile_sync: false, reply_template: '', blacklist: [] } } };
}
const openFamily = async (page) => {
  await page.evaluate(() => document.querySelectorAll('#board-family details').forEach((d) => { d.open = true; }));
  await settle(page);
};
const click = (sel) => async (page) => { await page.click(sel); await settle(page); };
const context = (name) => click('#context-' + name);
const openMail = [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]')];
// Recovered mail is offered only when a first read finds some; the view opens the way the chip opens it.
const openRecovered = async (page) => { await page.evaluate(() => window.NorviUiModel.showView('view-recovered-mail')); await settle(page); };
const openCore = async (page) => { await page.evaluate(() => window.NorviCoreSetup.open()); await settle(page); };

// The Gmail state summary of the Mail view, and one saved account.
const gmailSummary = (extra) => Object.assign({ schema: 'NORVI_GMAIL_LOCAL_V1', state: 'READY', message: null, accounts: [], flow: null,
  source: 'LOCAL_GMAIL', configuration_required: false, secure_storage: 'SYSTEM_KEYRING' }, extra);
const gmailAccount = (id, state) => ({ id, address: id + '@example.com', name: 'Kim', category: 'WORK', connected_at: 1, state });
// Each view: the page's answers and the steps that bring it up.
const VIEWS = {
  'workspace, Norvi': { answers: {
    app_state: { ok: Object.assign({}, unpaired, { conn: 'Connected', tarve_url: 'http://127.0.0.1:7433', drafts }) },
    norvi_routing_state_get: { ok: routingReply({ current_consent: 'FOREVER' }) },
    approval_state: { ok: { ok: true, events: [], queue: { proposals: [{ proposal_id: 'p-1', payload_sha256: 'a'.repeat(64), payload: { title: 'Water the garden' } }] } } }
  }, steps: [click('#norvi-shell-nav .lp-more'), click('.draft-review')] },
  'workspace, Today': { steps: [context('today')] },
  'workspace, Home': { steps: [context('home')] },
  'workspace, Work': { answers: WORK, steps: [context('work')] },
  'workspace, Work after making LibreOffice the default': { answers: WORK, steps: [context('work'), click('#board-office .office-make-default')] },
  'workspace, Work with a refusal': { answers: Object.assign({}, WORK, {
    'norvi_office:defaults': { err: 'An Office default cannot be backed up safely; use Finder Get Info to choose its application.' },
    norvi_project_explorer: { err: 'The project explorer is available only in the main Norvi window.' } }),
  steps: [context('work'), click('#board-office .office-make-default')] },
  'workspace, Life': { steps: [context('life')] },
  'workspace, Life with the family board': { answers: { 'norvi_family:get': { ok: familyLedger() }, 'norvi_family:policy_put': { ok: Object.assign(familyLedger(),
    { policy_sync: { status: 'HOLD', error: 'TARVE_OFFLINE: connection refused' } }) } },
  steps: [context('life'), openFamily, click('#board-family [data-family="rules"] button.primary'),
    click('#board-family .family-message button:nth-of-type(3)')] },
  'workspace, Life with a choice not stored yet': { answers: { norvi_local_profile: { ok: lifeProfile('ALLOW') },
    'norvi_local_profile:deny': { err: 'LOCAL_PROFILE_STORE_BUSY' } }, steps: [context('life'), click('.life-profile-deny')] },
  'workspace, Life with stale mail on the family board': { answers: { 'norvi_family:get': { ok: familyLedger() },
    'norvi_family:queue': { err: 'FAMILY_MAIL_STALE' } }, steps: [context('life'), openFamily, click('#board-family .family-message button')] },
  'workspace, every feature this build lacks': { answers: UNBUILT, steps: [] },
  'workspace, Work and Life without their features': { answers: UNBUILT, steps: [context('work'), context('life')] },
  'workspace, Home without its features': { answers: UNBUILT, steps: [context('home')] },
  'workspace, Home with the last known weather': { answers: { norvi_weather: { ok: { enabled: true, status: 'last_known',
    last_error: 'request', next_attempt_at: 1777003600, place: { label: 'Oslo', latitude: 59.91, longitude: 10.75, units: 'celsius' },
    snapshot: { temp: 3, cond: { kind: 'snow_showers', night: true, label: 'Snow showers' }, high: 5, low: -2, fetched_at: 1777000000,
      hours: [{ time: '2026-05-01T12:00', cond: { kind: 'fog', night: false, label: 'Fog' }, temp: 3 }],
      days: [{ date: '2026-05-01', cond: { kind: 'thunderstorm', night: false, label: 'Thunderstorm' }, high: 5, low: -2 }] } } },
    'norvi_weather:refresh': { err: 'MODULE_SERVICE_TIMEOUT' } }, steps: [context('home'), click('#vk-glance-wx')] },
  'workspace, Home with weather waiting': { answers: { norvi_weather: { ok: { enabled: true, status: 'waiting', last_error: 'status:503',
    next_attempt_at: 1777003600, place: { label: 'Oslo', latitude: 59.91, longitude: 10.75, units: 'fahrenheit' } } } }, steps: [context('home')] },
  'workspace, modules to start and a refused start': { answers: {
    norvi_modules_list: { ok: { modules: [
      { module_id: 'norvi.clocks', state: 'AVAILABLE', health: 'AVAILABLE', manifest_status: 'VERIFIED' },
      { module_id: 'norvi.weather', state: 'DISCONNECTED', health: 'STOPPED', manifest_status: 'VERIFIED' }] } },
    norvi_module_transition: { err: 'CORE_BUNDLED_REVIEW_CHANGED' } }, steps: [click('.brackenfold-action')] },
  'routing, held and pending': { answers: { norvi_routing_state_get: { ok: routingReply({ current_consent: 'CONSENT_HOLD', consent_hold: true,
    cloud_choices_enabled: false, next_send_override: 'ONCE', thread_consent: 'ACTIVE',
    pending_revocation: { scope: 'THIS_THREAD', thread_id: 'thread-1', expected_route: route, reason: 'REVOKE_PENDING' } }) } }, steps: [] },
  'routing, hub unavailable, and a refused choice': { answers: {
    norvi_routing_state_get: { ok: routingReply({ tarve_state: null, tarve_available: false, current_consent: 'CONSENT_HOLD', consent_hold: true,
      cloud_choices_enabled: false }, { status: 'HELD', failure_code: 'TARVE_UNAVAILABLE',
      safe_detail: 'Tarve is unavailable. Cloud sending is held; native turn IDs remain available for status checks.' }) },
    norvi_routing_consent_set: { err: { code: 'CONSENT_HOLD', message: 'Consent state could not be verified. No new turn was sent.', retry_allowed: false, outcome_ambiguous: false } }
  }, steps: [click('#routing-panel .routing-local')] },
  'composer, kept on this computer': { answers: {
    save_draft: { ok: { ok: true, drafts: [drafts[0]] } },
    norvi_turn_send: { ok: routingReply({ draft_retained: true, cloud_bytes_sent: false, cloud_choices_enabled: false, next_send_override: 'LOCAL_PRIVATE' },
      { status: 'BLOCKED', failure_code: 'LOCAL_PRIVATE', safe_detail: 'This draft stays on this device and was not sent.' }) }
  }, steps: [async (page) => { await page.fill('#input', 'milk and eggs'); }, click('#btn-send')] },
  'composer, delivery unconfirmed': { answers: {
    save_draft: { ok: { ok: true, drafts: [drafts[0]] } },
    norvi_turn_send: { err: { code: 'SEND_OUTCOME_UNKNOWN', message: 'Delivery is unconfirmed. Check this turn\'s status before sending again.', retry_allowed: false, outcome_ambiguous: true } }
  }, steps: [async (page) => { await page.fill('#input', 'milk and eggs'); }, click('#btn-send')] },
  'composer, draft not saved': { answers: { save_draft: { ok: { ok: false, conn: 'Degraded', error: 'LOCAL: drafts lock held' } } },
    steps: [async (page) => { await page.fill('#input', 'x'); }, click('#btn-send')] },
  'first contact': { answers: { app_state: { ok: unpaired }, 'norvi_core_request:status': core('COMPLETE') }, steps: [] },
  'pairing, an address other than the local Tarve': { answers: {
    app_state: { ok: Object.assign({}, unpaired, { tarve_url: 'http://localhost:7433' }) },
    ask_tarve: { ok: { ok: false, error: 'TWIN_LOCAL_TARVE_REQUIRED' } }
  }, steps: [click('#btn-ask')] },
  'pairing, the hub offline': { answers: {
    app_state: { ok: Object.assign({}, unpaired, { tarve_url: 'http://127.0.0.1:7433' }) },
    ask_tarve: { ok: { ok: false, conn: 'Offline', error: 'TARVE_OFFLINE: connection refused' } }
  }, steps: [click('#btn-ask')] },
  'pairing, the approval app not installed': { answers: {
    app_state: { ok: Object.assign({}, unpaired, { conn: 'Pairing', tarve_url: 'http://127.0.0.1:7433', approval_code: '428913' }) },
    poll_pairing: { ok: { ok: true, conn: 'Pairing' } },
    open_ulvan_approval: { ok: { ok: false, error: 'ULVAN\'s local approval app is not installed on this device.' } }
  }, steps: [(page) => page.waitForSelector('#btn-ulvan-handoff:not([hidden])'), click('#btn-ulvan-handoff')] },
  'pairing, waiting for approval': { answers: {
    app_state: { ok: Object.assign({}, unpaired, { conn: 'Pairing', tarve_url: 'http://127.0.0.1:7433', approval_code: '428913' }) },
    poll_pairing: { ok: { ok: true, conn: 'Pairing' } }
  }, steps: [] },
  'alarm, revoked': { answers: { app_state: { ok: Object.assign({}, unpaired, { conn: 'Revoked', tarve_url: 'http://127.0.0.1:7433' }) } }, steps: [] },
  'alarm, repair': { answers: { app_state: { ok: Object.assign({}, unpaired, { conn: 'RepairRequired', tarve_url: 'http://127.0.0.1:7433' }) } }, steps: [] },
  'mail': { answers: UNBUILT, steps: [click('#norvi-shell-nav .lp-more'), click('[data-open="view-local-mail"]')] },
  'mail, no account': { answers: { norvi_gmail: { ok: gmailSummary({}) } }, steps: openMail },
  'mail, an account connected and another connecting': { answers: { norvi_gmail: { ok: gmailSummary({
    accounts: [gmailAccount('a', 'CONNECTED'), gmailAccount('b', 'SAVED')],
    flow: { id: 'f1', address: 'kim@example.com', state: 'WAITING', message: 'Finish Google sign-in in your browser, then return here.', expires_in_seconds: 287 } }) } },
  steps: [...openMail, click('#view-local-mail .gmail-disconnect')] },
  'mail, a connect that failed and a refusal': { answers: { norvi_gmail: { ok: gmailSummary({ accounts: [gmailAccount('a', 'SAVED')],
    flow: { id: 'f1', address: 'kim@example.com', state: 'FAILED', message: 'Google signed in a different account. Connect again and choose the email address you entered.', expires_in_seconds: 0 } }) },
    'norvi_gmail:connect': { err: 'Mac Gmail Keychain access held (status -25308). Existing connections are preserved.' } },
  steps: [...openMail, click('#view-local-mail .gmail-connect-button')] },
  'mail, an account whose keyring item belongs to the folder before a restore': { answers: { norvi_gmail: { ok: gmailSummary({
    accounts: [Object.assign(gmailAccount('a', 'SAVED'), { keyring_item: 'VELKO.NORVI.Gmail.v1 gmail-oauth-v1-gmail-' + 'ab'.repeat(32) })] }) },
    'norvi_transmit:inbox': { err: 'Mac Gmail credential role or binding needs review.' } },
  steps: openMail },
  'mail, a new keyring without the account\'s connection': { answers: { norvi_gmail: { ok: gmailSummary({
    accounts: [gmailAccount('a', 'SAVED'), gmailAccount('b', 'CONNECTED')] }) },
    'norvi_transmit:folders': { err: 'Mac Gmail Keychain access is unavailable or needs review. Existing connections are preserved.' } },
  steps: openMail },
  'mail, Gmail not set up': { answers: { norvi_gmail: { ok: gmailSummary({ state: 'NOT_CONFIGURED', configuration_required: true,
    message: 'Your Gmail setup file is unavailable.' }) } }, steps: openMail },
  'mail, the setup folder not private': { answers: { norvi_gmail: { ok: gmailSummary({ accounts: [gmailAccount('a', 'CONNECTED')] }) },
    norvi_transmit: { err: 'CORE_STATE_CUSTODY' }, 'norvi_core_request:status': setupStateBroke('CORE_STATE_CUSTODY') }, steps: openMail },
  'mail, the saved setup state damaged': { answers: { norvi_gmail: { ok: gmailSummary({ accounts: [gmailAccount('a', 'CONNECTED')] }) },
    norvi_transmit: { err: 'CORE_STATE_CORRUPT' }, 'norvi_core_request:status': setupStateBroke('CORE_STATE_CORRUPT') }, steps: openMail },
  'recovered mail': { answers: UNBUILT, steps: [openRecovered] },
  'recovered mail, none recovered': { answers: { norvi_recovered_mail: { ok: recoveredList('ABSENT', []) } },
    steps: [openRecovered] },
  'recovered mail, empty': { answers: { norvi_recovered_mail: { ok: recoveredList('EMPTY', []) } },
    steps: [openRecovered] },
  'recovered mail, an item exported': { answers: {
    'norvi_recovered_mail:list': { ok: Object.assign(recoveredList('READY', [RECOVERED_ROW]), { total: 21, next_offset: 20 }) },
    'norvi_recovered_mail:read': { ok: Object.assign(recoveredView('read'), { view_revision: 'a'.repeat(64), item: RECOVERED_ITEM }) },
    'norvi_recovered_mail:export': { ok: Object.assign(recoveredView('export'), { view_revision: 'a'.repeat(64),
      artifact: { filename: 'recovered-mail-' + '0'.repeat(32) + '.txt', bytes: 5, sha256: 'b'.repeat(64), location: 'NORVI_LOCAL_RECOVERY_EXPORTS' } }) } },
    steps: [openRecovered, click('.recovered-open'), click('.recovered-export')] },
  'recovered mail, changed under the page': { answers: { norvi_recovered_mail: { ok: { schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: false,
    code: 'RECOVERED_VIEW_CHANGED', message: 'Recovered mail changed. Refresh the list before continuing.' } } },
    steps: [openRecovered] },
  'recovered mail, custody held': { answers: { norvi_recovered_mail: { ok: { schema: 'NORVI_RECOVERED_MAIL_VIEW_V1', ok: false,
    code: 'RECOVERED_CUSTODY_HELD', message: 'Recovered mail custody is held.' } } },
    steps: [openRecovered] },
  // Folders whose names no command shows exactly: the folder is named, with what to do in it.
  'recovered mail, the setup folder not private': { answers: { norvi_recovered_mail: { ok: { schema: 'NORVI_RECOVERED_MAIL_VIEW_V1',
    ok: false, code: 'CORE_STATE_CUSTODY', message: 'The back end\'s own English line.', folder: '/home/ann/a\nb/org.velko.norvi.lite/core' } } },
  steps: [openRecovered] },
  'recovered mail, the saved setup state damaged': { answers: { norvi_recovered_mail: { ok: { schema: 'NORVI_RECOVERED_MAIL_VIEW_V1',
    ok: false, code: 'CORE_STATE_CORRUPT', message: 'The back end\'s own English line.', folder: '/home/ann/bad\\xFF/org.velko.norvi.lite/core' } } },
  steps: [openRecovered] },
  'preferences': { answers: { norvi_onboarding: { ok: { completed: false, generation: 1, preferences: {} } } }, steps: [click('#norvi-onboarding-open')] },
  'preferences without their feature': { answers: UNBUILT, steps: [click('#norvi-onboarding-open')] },
  'core setup, welcome': { answers: { 'norvi_core_request:status': core('WELCOME') }, steps: [] },
  'core setup, this computer': { answers: { 'norvi_core_request:status': core('DEVICE_CHECKED',
    { machine: Object.assign({ gpu_observation_status: 'LEGACY_UNVERIFIED_REFRESH_REQUIRED' }, machine) }) }, steps: [] },
  'core setup, devices and disclosures': { answers: { 'norvi_core_request:status': core('ARRAY_REVIEWED'),
    'norvi_core_request:accept_disclosures': { ok: { ok: false, error: 'CORE_DISCLOSURES_REQUIRED' } } }, steps: [click('.core-accept-button')] },
  'core setup, changing the device plan': { answers: { 'norvi_core_request:status': core('ARRAY_REVIEWED') }, steps: [click('.core-edit-plan')] },
  'core setup, disclosures accepted': { answers: { 'norvi_core_request:status': core('DISCLOSURES_ACCEPTED') }, steps: [] },
  'core setup, complete with modules to review': { answers: {
    'norvi_core_request:status': core('COMPLETE'),
    'norvi_core_request:preview_additions': { ok: core('COMPLETE', { additions: [entry('norvi.weather', '1.3.0', ['net:open-meteo'])], permission_changes: ['norvi.weather'] }).ok },
    norvi_modules_list: { ok: { modules: [{ module_id: 'norvi.weather', state: 'BOUND', health: 'STOPPED', manifest_status: 'VERIFIED' }] } }
  }, steps: [openCore] },
  'core setup, its folder not private': { answers: { 'norvi_core_request:status': { ok: { ok: false, error: 'CORE_STATE_CUSTODY',
    folder: '/home/ann/my data/org.velko.norvi.lite/core' } } }, steps: [] },
  'core setup, a refusal of another surface': { answers: { 'norvi_core_request:status': core('WELCOME'),
    'norvi_core_request:check_machine': { ok: { ok: false, error: 'CORE_STATE_STORAGE' } } }, steps: [click('.core-check')] },
  'no page bridge': { bridge: false, steps: [] },
  'synthetic preview': { query: '?preview=synthetic', steps: [] }
};

// The groups of views, by the start of their names; the last group holds every view no other group names.
const GROUPS = { workspace: ['workspace'], mail: ['mail', 'recovered mail'], setup: ['core setup', 'preferences'], rest: null };
const named = (prefixes) => (name) => prefixes.some((p) => name === p || name.startsWith(p + ','));
function viewsOf(group) {
  const names = Object.keys(VIEWS);
  if (GROUPS[group]) return names.filter(named(GROUPS[group]));
  const others = Object.values(GROUPS).filter(Boolean).flat();
  return names.filter((n) => !named(others)(n));
}

// Registers one test for each view of the group, in one Chromium for the file; answers that Chromium.
function checkViews(group) {
  const browser = browserSuite();
  for (const name of viewsOf(group)) {
    const view = VIEWS[name];
    test(`every visible line leaves English: ${name}`, async (t) => {
      const s = await browser.open(t, { answers: view.answers, bridge: view.bridge, query: view.query, storage: { 'norvi.language.v1': 'en' } });
      const { page, errors } = s;
      await settle(page);
      for (const step of view.steps) await step(page);
      await page.evaluate(pageHelpers);
      assert.ok(await page.evaluate(() => window.__snapshotEnglish()) > 5, 'the view shows lines');
      const left = {};
      for (const lang of OTHERS) {
        await page.evaluate((l) => window.NorviI18n.setLanguage(l), lang);
        await settle(page);
        const lines = await page.evaluate((l) => window.__englishLeft(l), lang);
        if (lines.length) left[lang] = lines;
      }
      assert.deepEqual(left, {}, `English left in ${name}`);
      assert.deepEqual(errors, []);
    });
  }
  return browser;
}

module.exports = { checkViews, viewsOf, routingReply, GROUPS, VIEWS };
