'use strict';
// The harness itself: opens that take turns in one browser context and its page start as clean as opens in a
// context of their own. Nothing one open stores (local and session storage, IndexedDB, cookies, Cache Storage),
// asks of its stub answers or listens for on the page reaches the next, and an open that overlaps another never
// shares its context. Every wait the harness makes, the browser's start among them, has the harness's room.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, settle, WAIT_MS } = require('../lib/harness');

// Every bound Playwright puts on a wait (the browser's start, a navigation, a wait for a load, a selector, a function
// or an event), as it works it out from the call's own timeout or the defaults the call inherits: recorded from here
// on, before the harness starts its browser, so that whatever the harness waits for is seen with the bound it got.
const bounded = [];
{
  const settings = Object.getPrototypeOf(require('playwright-core')._android._timeoutSettings);
  for (const kind of ['launchTimeout', 'navigationTimeout', 'timeout']) {
    const worked = settings[kind];
    settings[kind] = function (options) {
      const bound = worked.call(this, options);
      bounded.push({ kind, bound, at: new Error().stack.split('\n').slice(2, 6).map((l) => l.trim()).join(' < ') });
      return bound;
    };
  }
}

let h;
test.before(async () => { h = await launch(); });
test.after(async () => { if (h) await h.close(); });

// Every store the page could keep something in, as the page sees it.
const stores = (page) => page.evaluate(async () => ({
  local: Object.keys(localStorage).sort(),
  session: Object.keys(sessionStorage).sort(),
  cookie: document.cookie,
  idb: (await indexedDB.databases()).map((d) => d.name),
  caches: await caches.keys()
}));
const CLEAN = { local: [], session: [], cookie: '', idb: [], caches: [] };

// Fills every store and uses up a sequence of stub answers.
async function dirty(page) {
  await page.evaluate(async () => {
    window.__leftBehind = true;
    localStorage.setItem('left.behind', '1');
    sessionStorage.setItem('left.behind', '1');
    document.cookie = 'left=behind; max-age=3600';
    await new Promise((resolve, reject) => {
      const r = indexedDB.open('left-behind', 1);
      r.onupgradeneeded = () => r.result.createObjectStore('s');
      r.onsuccess = () => { r.result.close(); resolve(); };
      r.onerror = () => reject(r.error);
    });
    await caches.open('left-behind');
    await window.__WEVRA__.core.invoke('harness_probe', {});
  });
}

test('an open in a reused context sees nothing of the open before it', async () => {
  // a command the page itself never calls
  const seq = { harness_probe: { seq: [{ ok: { first: true } }, { ok: { second: true } }] } };
  const first = await h.open({ storage: { 'norvi.language.v1': 'es' }, answers: seq });
  await dirty(first.page);
  first.page.on('dialog', (d) => d.accept());
  assert.deepEqual(await stores(first.page), { local: ['left.behind', 'norvi.language.v1'], session: ['left.behind'],
    cookie: 'left=behind', idb: ['left-behind'], caches: ['left-behind'] });
  const reused = first.page.context();
  await first.context.close();

  const next = await h.open({ answers: seq });
  assert.equal(next.page.context(), reused, 'the context was reused');
  assert.equal(next.page.listenerCount('dialog'), 0);
  assert.equal(await next.page.evaluate(() => typeof window.__leftBehind), 'undefined');
  assert.deepEqual(await stores(next.page), CLEAN);
  assert.equal(await next.page.evaluate(() => document.documentElement.getAttribute('data-norvi-lang')), 'en');
  // its own stub answers from their start, and only its own calls
  assert.deepEqual(await next.page.evaluate(() => window.__WEVRA__.core.invoke('harness_probe', {})), { first: true });
  assert.equal(await next.page.evaluate(() => window.__calls.filter((c) => c.cmd === 'harness_probe').length), 1);
  assert.deepEqual(next.errors, []);
  await next.context.close();
});

test('overlapping opens, other languages and other window sizes get contexts of their own', async () => {
  const a = await h.open({});
  await a.page.evaluate(() => localStorage.setItem('a.only', '1'));
  const b = await h.open({});
  assert.notEqual(b.page.context(), a.page.context());
  assert.deepEqual(await stores(b.page), CLEAN);
  const es = await h.open({ locale: 'es-MX' });
  assert.equal(await es.page.evaluate(() => navigator.language), 'es-MX');
  assert.equal(await es.page.evaluate(() => document.documentElement.getAttribute('data-norvi-lang')), 'es');
  await es.context.close();
  const small = await h.open({ viewport: { width: 800, height: 600 } });
  assert.deepEqual(await small.page.evaluate(() => [innerWidth, innerHeight]), [800, 600]);
  await small.context.close();
  // the Spanish context, reused, keeps its language; the large one, reused, its size
  const es2 = await h.open({ locale: 'es-MX' });
  assert.equal(await es2.page.evaluate(() => navigator.language), 'es-MX');
  await Promise.all([a.context.close(), b.context.close(), es2.context.close()]);
  const again = await h.open({});
  assert.deepEqual(await again.page.evaluate(() => [innerWidth, innerHeight]), [1280, 820]);
  assert.deepEqual(await stores(again.page), CLEAN);
  await again.context.close();
});

test('every wait the harness makes is bounded by its room: the browser\'s start, each kind of open, the pages they open', async () => {
  assert.ok(WAIT_MS >= 300000);
  for (const opts of [{}, { clock: true }, { viewport: { width: 800, height: 600 } }]) {
    const s = await h.open(opts);
    const [popup] = await Promise.all([s.page.context().waitForEvent('page'), s.page.evaluate(() => { window.open('/index.html'); })]);
    await popup.waitForLoadState('load');
    await popup.waitForFunction(() => document.readyState === 'complete');
    await settle(s.page);
    await s.context.close();
  }
  // The table is what Playwright bounded: the browser's start, navigations and waits among it.
  assert.deepEqual([...new Set(bounded.map((b) => b.kind))].sort(), ['launchTimeout', 'navigationTimeout', 'timeout']);
  assert.deepEqual(bounded.filter((b) => b.bound !== WAIT_MS), []);
  // No test file sets a bound of its own on a wait (a few seconds there fails on a busy machine).
  const dirs = ['browser', 'lib'].map((d) => path.join(__dirname, '..', d));
  const own = [];
  for (const dir of dirs) {
    for (const name of fs.readdirSync(dir).filter((n) => n.endsWith('.js'))) {
      const src = fs.readFileSync(path.join(dir, name), 'utf8');
      for (const m of src.matchAll(/\btimeout\s*:\s*[0-9A-Za-z_]+|setDefault(Navigation)?Timeout\(\s*\d/g)) {
        if (name === 'harness.js' && /WAIT_MS/.test(m[0])) continue;
        own.push(name + ': ' + m[0]);
      }
    }
  }
  assert.deepEqual(own, []);
});
