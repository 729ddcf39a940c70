'use strict';
// The work board's page logic: commit lines, project cards, the office board's lines, and a wording in every
// language for each line it shows and each sentence the office, commit and name commands answer.
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');

const commits = load('commits-panel.js');
const projects = load('norvi-project-explorer.js');
const office = load('norvi-office.js');
const velkolife = load('velkolife.js');
const i18n = load('norvi-i18n.js');
const packs = load.localePacks();

test('commit lines and days', () => {
  assert.equal(commits.commitLine({ repo: 'norvi-app', subject: 'Fix it' }), 'norvi-app \u00B7 Fix it');
  assert.equal(commits.dayOf(86400 * 365), '1971-01-01');
  assert.equal(commits.dayOf('x'), '');
  assert.deepEqual(commits.commitsOf({ commits: [null, { repo: 'a' }, 3] }), [{ repo: 'a' }]);
  assert.deepEqual(commits.commitsOf(null), []);
});

test('project cards', () => {
  const reply = { projects: [{ repo: 'r', branch: 'main', latest: 86400, path: '/h/r',
    commits: [1, 2, 3, 4].map((i) => ({ subject: 's' + i })) }, { repo: 'e', branch: null, latest: 0, commits: [] }, { name: 'old' }] };
  const list = projects.projectsOf(reply);
  assert.equal(list.length, 2);
  assert.deepEqual(projects.cardOf(list[0]), ['r', 'main', '1970-01-02', ['s1', 's2', 's3']]);
  assert.deepEqual(projects.cardOf(list[1]), ['e', null, null, []]);
});

test('office board lines follow the state document', () => {
  const state = (lo, ms, d) => ({ libreoffice: lo, microsoft: ms, defaults: d });
  assert.deepEqual(office.officeRequest('state'), { request: { action: 'state' } });
  assert.deepEqual(office.officeRequest('open', 'calc'), { request: { action: 'open', suite: 'calc' } });
  assert.equal(office.libreOfficeLine(state({ installed: true, launch_verified: true })), 'LibreOffice is installed and verified.');
  assert.equal(office.libreOfficeLine(state({ installed: true, launch_verified: false })), 'LibreOffice is installed but did not pass its checks.');
  assert.equal(office.libreOfficeLine(null), 'LibreOffice is not installed.');
  assert.equal(office.microsoftLine(state({}, { launch_verified: true })), 'Microsoft 365 opens on the web in your verified browser.');
  assert.deepEqual(office.defaultsOf(state({}, {}, { word: true, excel: false, powerpoint: 'x' })), [true, false, null]);
  assert.equal(office.defaultsLine({ applied: false }), 'LibreOffice already opens your office documents.');
  assert.equal(office.suiteReady(state({ launch_verified: true }, { launch_verified: false }), 'lo'), true);
  assert.equal(office.suiteReady(state({ launch_verified: true }, { launch_verified: false }), 'web'), false);
  assert.deepEqual(office.SUITES.map((s) => s[0]), ['writer', 'calc', 'impress', 'microsoft', 'microsoft_license', 'libreoffice_download']);
  // What is missing is named by its Debian package; "Get LibreOffice" stays usable while LibreOffice is missing.
  const none = state({ installed: false, launch_verified: false }, { launch_verified: false });
  assert.deepEqual(office.packageHints(none), [office.LIBREOFFICE_PACKAGE, office.BROWSER_PACKAGE]);
  assert.match(office.LIBREOFFICE_PACKAGE, /Debian package "libreoffice"/);
  assert.match(office.BROWSER_PACKAGE, /Debian package "firefox-esr"/);
  assert.deepEqual(office.packageHints(state({ launch_verified: true }, { launch_verified: true })), [null, null]);
  assert.deepEqual(office.SUITES.filter((s) => office.suiteUsable(none, s)).map((s) => s[0]), ['libreoffice_download']);
  const loOnly = state({ launch_verified: true }, { launch_verified: false });
  assert.deepEqual(office.SUITES.filter((s) => office.suiteUsable(loOnly, s)).map((s) => s[0]), ['writer', 'calc', 'impress']);
  assert.deepEqual(velkolife.greetingFor('Ada Lovelace'), ['Hello', 'Ada Lovelace']);
});

// What the commands of the work board answer, quoted as the back end sends them.
const SENTENCES = [
  'Office is available only in the main Norvi window.', 'Office request not understood.',
  'Finish your local Norvi setup before opening Office.', 'Office request failed.', 'Office application is not installed.',
  'Office application path needs review.', 'Office application is unavailable.', 'Office application custody is invalid.',
  'Office application executable needs review.', 'Office executable is unavailable.', 'Office executable custody is invalid.',
  'Office file is unavailable.', 'Office file could not be checked.', 'Office file is invalid.', 'Office file custody is invalid.',
  'Office file could not be read.', 'Office file is too large.', 'Office executable is not a native application.',
  'macOS Office service is unavailable.', 'Office application signature is unavailable.', 'Office trust policy is unavailable.',
  'Office application is untrusted or changed; review its official installation.',
  'The trusted system Safari application is unavailable.', 'Office application changed during review.',
  'Your Office application could not be opened.', 'Office browser changed during review.', 'Your Office web page could not be opened.',
  'macOS Office setting is invalid.', 'macOS Office setting contains invalid string data.',
  'An Office file type is not registered; review the LibreOffice installation.', 'macOS refused an Office default.',
  'Office default does not resolve to a local application.',
  'Office default resolves to a different application copy; review Finder Get Info.', 'Your application settings are busy.',
  'Office content types need review.',
  'An Office default cannot be backed up safely; use Finder Get Info to choose its application.',
  'Office defaults changed during review; no changes applied.',
  'Office defaults were not applied; saved handler IDs restored and backup retained.',
  'Office defaults could not be confirmed or fully restored; backup retained for review.',
  'Your home settings are unavailable.', 'Your home settings custody needs review.', 'Office backup is held.',
  'Office backup could not be prepared.', 'Office defaults could not be backed up.', 'Office defaults backup could not be confirmed.',
  'Office defaults backup could not be verified.', 'Office defaults changed during application.',
  'macOS did not confirm the Office default.', 'Office defaults changed before confirmation.',
  'Commits are available only in the main Norvi window.', 'The project explorer is available only in the main Norvi window.',
  'Commit listing failed.', 'Project listing failed.', 'No home directory.',
  'The owner name is available only in the main Norvi window.', 'Owner name read failed.'
];

test('every line of the work board and every sentence of its commands has a wording in every other language', () => {
  const lines = new Set(SENTENCES);
  const state = { libreoffice: { installed: true, launch_verified: false }, microsoft: { launch_verified: false } };
  for (const s of [state, { libreoffice: { installed: true, launch_verified: true }, microsoft: { launch_verified: true } }, null]) {
    lines.add(office.libreOfficeLine(s));
    lines.add(office.microsoftLine(s));
  }
  for (const r of [{ applied: true }, { applied: false }]) lines.add(office.defaultsLine(r));
  for (const l of [office.MAKE_DEFAULT, office.CHECK_AGAIN, office.LIBREOFFICE_PACKAGE, office.BROWSER_PACKAGE, 'Opens in LibreOffice', 'Opened at your request.', 'Yes', 'No', 'Set up Microsoft 365',
    'Get LibreOffice', commits.FAILED_NOTE, projects.FAILED_NOTE, 'No branch', 'No commits yet.', 'Latest commit',
    'No recent commits.', 'No projects found.', 'Recent commits', 'Projects', 'Office', 'Hello']) lines.add(l);
  for (const line of lines) {
    for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, line) !== null, `${c}: "${line}"`);
  }
  // The sentences that name another platform's parts read plainly in English too.
  for (const line of SENTENCES.filter((s) => /macOS|Safari|Finder/.test(s))) {
    assert.doesNotMatch(i18n.lookup(packs, 'en', line) || line, /macOS|Safari|Finder/, line);
  }
});
