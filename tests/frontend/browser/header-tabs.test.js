'use strict';
// Every header tab answers from every view, in headless Chromium at 800 x 600: clicked or by Ctrl and its digit, it
// brings the workspace with that tab's panel in sight over the greeting, pairing, the hub's alarm, Preferences and a
// finished core setup, and what was typed there is kept; before core setup is complete, core setup comes first and
// the tab's panel follows once it completes, unless the owner closes core setup first: then the tab is forgotten.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle, DEFAULT_ANSWERS } = require('../lib/harness');

const browser = browserSuite();
const SMALL = { width: 800, height: 600 };

const hubIs = (conn, tarveUrl) => ({ app_state: { ok: Object.assign({}, DEFAULT_ANSWERS.app_state.ok,
  { conn, tarve_id: null, tarve_url: tarveUrl }) } });
const onScreen = (page) => page.evaluate(() => {
  const seen = (id) => { const r = document.getElementById(id).getBoundingClientRect(); return r.height > 0 && r.top < innerHeight; };
  return { workspace: seen('view-realm'), setup: seen('norvi-core-root'), preferences: seen('norvi-onboarding-root') };
});
const core = (phase) => ({ ok: { ok: true, core: { phase, complete: phase === 'COMPLETE', array: { mode: 'LOCAL_ONLY', devices: [] },
  bundled: [], machine: null, schema: 'NORVI_CORE_ONBOARDING_V1' } } });
const aboutYou = () => {
  const r = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.norvi_onboarding));
  Object.assign(r.ok.data, { phase: 'you', sub: 'main' });
  return r;
};

// [the view, the stub's answers, how it is opened and typed in, what must still hold what was typed]
const views = [
  ['the greeting', hubIs('Unpaired', null), (page) => page.waitForFunction(() => window.NorviUiModel.state().view === 'view-first-contact'), null],
  ['pairing', hubIs('Unpaired', 'http://127.0.0.1:7433'), async (page) => {
    await page.waitForFunction(() => window.NorviUiModel.state().view === 'view-pair');
    await page.fill('#tarve-url', 'http://127.0.0.1:7433/');
  }, async (page) => assert.equal(await page.inputValue('#tarve-url'), 'http://127.0.0.1:7433/')],
  ['the hub\'s alarm', hubIs('Revoked', 'http://127.0.0.1:7433'), (page) => page.waitForFunction(() => window.NorviUiModel.state().view === 'view-alarm'),
    async (page) => {
      // The workspace of a computer to pair again: the way to pair, no composer.
      assert.equal(await page.isVisible('#thread .unpaired-note button'), true);
      assert.equal(await page.isVisible('#composer'), false);
    }],
  ['Preferences', { norvi_onboarding: aboutYou() }, async (page) => {
    await page.click('#norvi-onboarding-open');
    await page.fill('[data-pref=user_name]', 'Ada');
  }, async (page) => {
    await page.click('#norvi-onboarding-open');
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'norvi_onboarding').length >= 2);
    await settle(page);
    assert.equal(await page.inputValue('[data-pref=user_name]'), 'Ada');
  }],
  ['core setup, complete', {}, async (page) => {
    await page.click('#norvi-shell-nav .lp-more');
    await page.click('[data-open="norvi-core-root"]');
    await page.waitForSelector('#norvi-core-root .core-close');
  }, null]
];
// [how the tab is chosen, the context it brings]
const choices = [[(page) => page.click('#context-work'), 'work'], [(page) => page.keyboard.press('Control+4'), 'life']];
for (const [name, answers, opened, kept] of views) {
  test(`a header tab over ${name} brings the workspace with its panel in sight`, async (t) => {
    for (const [choose, context] of choices) {
      const { page, errors } = await browser.open(t, { answers, viewport: SMALL });
      await settle(page);
      await opened(page);
      await choose(page);
      await settle(page);
      assert.deepEqual(await page.evaluate(() => window.NorviUiModel.state()), { context, view: 'view-realm' }, context);
      assert.deepEqual(await onScreen(page), { workspace: true, setup: false, preferences: false }, context);
      assert.equal(await page.evaluate((c) => {
        const p = document.getElementById('panel-' + c).getBoundingClientRect();
        return p.height > 0 && p.top < innerHeight;
      }, context), true, context + ' panel in sight');
      if (kept) await kept(page);
      assert.deepEqual(errors, []);
    }
  });
}

test('before core setup is complete a header tab brings core setup, and its panel once setup completes', async (t) => {
  const { page, errors } = await browser.open(t, { viewport: SMALL, answers: Object.assign(hubIs('Unpaired', null), {
    'norvi_core_request:status': core('DISCLOSURES_ACCEPTED'), 'norvi_core_request:complete': core('COMPLETE') }) });
  await page.waitForSelector('#norvi-core-root .core-finish');
  await page.keyboard.press('Control+3');
  await settle(page);
  assert.deepEqual(await onScreen(page), { workspace: false, setup: true, preferences: false });
  assert.equal(await page.evaluate(() => document.getElementById('norvi-core-root').contains(document.activeElement)), true);
  assert.equal(await page.getAttribute('#context-work', 'aria-selected'), 'true');
  await page.click('#norvi-core-root .core-finish');
  await settle(page);
  assert.deepEqual(await page.evaluate(() => window.NorviUiModel.state()), { context: 'work', view: 'view-realm' });
  assert.deepEqual(await onScreen(page), { workspace: true, setup: false, preferences: false });
  assert.deepEqual(errors, []);
});

test('a header tab chosen before core setup is complete is forgotten once core setup is closed', async (t) => {
  const { page, errors } = await browser.open(t, { viewport: SMALL, answers: {
    'norvi_core_request:status': core('DISCLOSURES_ACCEPTED'), 'norvi_core_request:complete': core('COMPLETE') } });
  await page.waitForSelector('#norvi-core-root .core-finish');
  await page.keyboard.press('Control+3');
  await settle(page);
  assert.deepEqual(await onScreen(page), { workspace: false, setup: true, preferences: false });
  await page.click('#norvi-core-root .core-head button:text-is("Close")');
  await settle(page);
  assert.equal(await page.isHidden('#norvi-core-root'), true, 'closed by its Close');
  const before = await page.evaluate(() => window.NorviUiModel.state());
  // Much later the owner opens core setup from the menu and finishes it: it says so, and nothing moves them away.
  await page.click('#norvi-shell-nav .lp-more');
  await page.click('[data-open="norvi-core-root"]');
  await page.click('#norvi-core-root .core-finish');
  await settle(page);
  assert.equal(await page.isVisible('#norvi-core-root .core-done'), true, 'setup says it is complete');
  assert.equal(await page.textContent('#norvi-core-root .core-line'), 'Setup is complete.');
  assert.deepEqual(await page.evaluate(() => window.NorviUiModel.state()), before);
  assert.deepEqual(errors, []);
});
