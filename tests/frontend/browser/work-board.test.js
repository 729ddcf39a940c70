'use strict';
// The work board in headless Chromium: commit lines, project cards, the office board and its defaults button,
// and the greeting with the owner's name.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle } = require('../lib/harness');

const browser = browserSuite();

const state = (yes, verified) => ({ authority_effect: 'NONE', defaults: { excel: yes, powerpoint: yes, word: yes },
  libreoffice: { installed: true, launch_verified: verified }, microsoft: { launch_verified: verified, mode: 'WEB_ACCOUNT' },
  platform: 'macos', provider_credentials_collected: false, schema: 'NORVI_OFFICE_LOCAL_V1' });

async function openWork(t, answers) {
  const s = await browser.open(t, { answers, storage: { 'norvi.language.v1': 'en' } });
  await s.page.click('#context-work');
  return s;
}

test('commit lines and project cards show the owner\'s repositories as text', async (t) => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const { page, errors } = await openWork(t, {
    norvi_recent_commits: { ok: { commits: [{ repo: 'norvi-app', hash: 'abcdef12', at: 1700000600, author: 'Ada', subject: evil }], failed: 1, repos: 2 } },
    norvi_project_explorer: { ok: { failed: 0, projects: [
      { repo: 'velko-site', path: '/h/velko-site', branch: 'cards', latest: 1700000300, commits: [{ subject: 'Add the project cards' }] },
      { repo: 'norvi-empty', path: '/h/norvi-empty', branch: null, latest: 0, commits: [] }] } }
  });
  await page.waitForSelector('#board-commits .commit-line');
  assert.deepEqual(await page.$$eval('#board-commits .commit-line span', (s) => s.map((e) => e.textContent)),
    ['norvi-app', evil, '2023-11-14']);
  assert.equal(await page.getAttribute('#board-commits .commit-line', 'title'), 'abcdef12 \u00B7 Ada');
  assert.equal(await page.textContent('#board-commits .commits-failed'), 'Some repositories could not be read.');
  assert.deepEqual(await page.$$eval('#board-projects .project-card', (cs) => cs.map((c) => [
    c.querySelector('.project-repo').textContent, c.querySelector('.project-branch').textContent,
    c.querySelector('.project-meta').textContent, c.querySelectorAll('.project-commits li').length])),
  [['velko-site', 'cards', 'Latest commit 2023-11-14', 1], ['norvi-empty', 'No branch', 'No commits yet.', 0]]);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.evaluate(() => window.NorviI18n.setLanguage('es'));
  assert.equal(await page.textContent('#board-projects .project-no-branch'), 'Sin rama');
  assert.deepEqual(errors, []);
});

test('making LibreOffice the default turns Word, Excel and PowerPoint to yes', async (t) => {
  const { page, errors } = await openWork(t, {
    'norvi_office:state': { ok: state(false, true) },
    'norvi_office:defaults': { ok: { already_configured: false, applied: true, backup_retained: true,
      defaults: { excel: true, powerpoint: true, word: true }, mechanism: 'MACOS_LAUNCH_SERVICES' } },
    'norvi_office:open': { err: 'Your Office application could not be opened.' }
  });
  await page.waitForSelector('#board-office [data-office-state="ready"]');
  const values = () => page.$$eval('#board-office .office-default-value', (v) => v.map((e) => e.textContent));
  assert.deepEqual(await values(), ['No', 'No', 'No']);
  assert.equal(await page.textContent('#board-office .office-libreoffice'), 'LibreOffice is installed and verified.');
  assert.equal(await page.isEnabled('#board-office [data-suite="writer"]'), true);
  await page.evaluate(() => {
    window.__WEVRA__.core.invoke = ((orig) => (cmd, args) => {
      if (cmd === 'norvi_office' && args.request.action === 'state') {
        return Promise.resolve(JSON.parse(JSON.stringify(window.__after || args)));
      }
      return orig(cmd, args);
    })(window.__WEVRA__.core.invoke);
  });
  await page.evaluate((s) => { window.__after = s; }, state(true, true));
  await page.click('#board-office .office-make-default');
  await page.waitForFunction(() => document.querySelector('#board-office .office-status').textContent.length > 0);
  assert.deepEqual(await values(), ['Yes', 'Yes', 'Yes']);
  assert.equal(await page.textContent('#board-office .office-status'),
    'LibreOffice now opens your office documents. Your earlier choices are saved in your home folder.');
  assert.deepEqual((await page.evaluate(() => window.__calls)).filter((c) => c.cmd === 'norvi_office').map((c) => c.args.request.action).slice(0, 2),
    ['state', 'defaults']);
  // A refusal reads as its sentence.
  await page.click('#board-office [data-suite="writer"]');
  await page.waitForFunction(() => document.querySelector('#board-office .office-status').getAttribute('data-problem') === 'error');
  assert.equal(await page.textContent('#board-office .office-status'), 'Your Office application could not be opened.');
  assert.deepEqual((await page.evaluate(() => window.__calls)).filter((c) => c.cmd === 'norvi_office').pop().args,
    { request: { action: 'open', suite: 'writer' } });
  assert.deepEqual(errors, []);
});

test('an unverified office keeps its buttons closed', async (t) => {
  const { page } = await openWork(t, { norvi_office: { ok: state(false, false) } });
  await page.waitForSelector('#board-office [data-office-state="ready"]');
  assert.equal(await page.textContent('#board-office .office-libreoffice'), 'LibreOffice is installed but did not pass its checks.');
  for (const sel of ['.office-make-default', '[data-suite="writer"]', '[data-suite="microsoft"]']) {
    assert.equal(await page.isDisabled('#board-office ' + sel), true, sel);
  }
});

test('with no office suite the board names the Debian packages and sees a suite installed later', async (t) => {
  const missing = { authority_effect: 'NONE', defaults: { excel: false, powerpoint: false, word: false },
    libreoffice: { installed: false, launch_verified: false }, microsoft: { launch_verified: false, mode: 'WEB_ACCOUNT' },
    platform: 'macos', provider_credentials_collected: false, schema: 'NORVI_OFFICE_LOCAL_V1' };
  const { page, errors } = await openWork(t, { 'norvi_office:state': { ok: missing } });
  await page.waitForSelector('#board-office [data-office-state="ready"]');
  assert.equal(await page.textContent('#board-office .office-libreoffice'), 'LibreOffice is not installed.');
  assert.match(await page.textContent('#board-office .office-hint-libreoffice'), /Debian package "libreoffice"/);
  assert.match(await page.textContent('#board-office .office-hint-browser'), /Debian package "firefox-esr"/);
  for (const sel of ['.office-make-default', '[data-suite="writer"]', '[data-suite="microsoft"]']) {
    assert.equal(await page.isDisabled('#board-office ' + sel), true, sel);
  }
  // "Get LibreOffice" without a browser says how to install it, and asks the back end nothing.
  const opened = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_office').map((c) => c.args.request.action));
  assert.equal(await page.isEnabled('#board-office [data-suite="libreoffice_download"]'), true);
  await page.click('#board-office [data-suite="libreoffice_download"]');
  assert.match(await page.textContent('#board-office .office-status'), /as root \(in a root shell: su -, or sudo -i where you have sudo\): apt install libreoffice/);
  assert.deepEqual(await opened(), ['state']);
  // Installed while Norvi runs: "Check again" sees it, and so does coming back to the Work context.
  await page.evaluate((s) => {
    window.__WEVRA__.core.invoke = ((orig) => (cmd, args) => {
      if (cmd === 'norvi_office' && args.request.action === 'state') return Promise.resolve(JSON.parse(JSON.stringify(window.__after)));
      return orig(cmd, args);
    })(window.__WEVRA__.core.invoke);
    window.__after = s;
  }, Object.assign({}, missing, { libreoffice: { installed: true, launch_verified: true } }));
  await page.click('#board-office .office-check-again');
  await page.waitForFunction(() => document.querySelector('#board-office .office-libreoffice').textContent === 'LibreOffice is installed and verified.');
  assert.equal(await page.isHidden('#board-office .office-hint-libreoffice'), true);
  assert.equal(await page.isEnabled('#board-office [data-suite="writer"]'), true);
  await page.evaluate((s) => { window.__after = s; }, Object.assign({}, missing, { microsoft: { launch_verified: true, mode: 'WEB_ACCOUNT' } }));
  await page.click('#context-home');
  await page.click('#context-work');
  await page.waitForFunction(() => document.querySelector('#board-office .office-microsoft').textContent === 'Microsoft 365 opens on the web in your verified browser.');
  assert.equal(await page.isHidden('#board-office .office-hint-browser'), true);
  assert.equal(await page.isHidden('#board-office .office-hint-libreoffice'), false);
  assert.deepEqual(errors, []);
});

test('the greeting reads the owner\'s display name', async (t) => {
  const s = await browser.open(t, { answers: { norvi_owner_display_name: { ok: { display_name: 'Ada Lovelace' } } } });
  await s.page.click('#context-life');
  await s.page.waitForFunction(() => document.querySelector('.velkolife-greeting').textContent === 'Hello, Ada Lovelace');
  const none = await browser.open(t, { answers: { norvi_owner_display_name: { ok: { display_name: null } } } });
  await none.page.click('#context-life');
  await settle(none.page);
  assert.equal(await none.page.textContent('.velkolife-greeting'), 'Hello');
});
