'use strict';
// Chromium page harness: a stub page API before any page script, stored values, webview language.
//
// Opening the page costs the browser more than anything a test then does, most of it in starting a renderer for a
// new page and compiling the page's scripts again. So opens of the same language and window size take turns in one
// browser context and one page of it, which loads index.html afresh for each open: the renderer and the scripts it
// compiled stay, and the files come from the context's cache. Every open still starts clean: its stub answers are
// installed for its load alone, and a context is handed to an open only when no other open holds it, after the
// previous open's script and listeners were removed, its other pages closed, the page taken to an empty page of the
// origin (no back-forward cache keeps the old one) and every store of the origin (local and session storage,
// IndexedDB, cookies, caches, service workers) emptied. Opens with a fake clock, which belongs to the whole context,
// get a context of their own.
const { chromium } = require('playwright-core');
const server = require('./server');

const CHROMIUM = process.env.NORVI_CHROMIUM || '/usr/bin/chromium';
// How long any wait of a test may take (the browser's start, a navigation, a wait for a selector or a function, a
// click): a bound only against an answer that never comes, with room for a machine many times slower and busier
// than a developer's (Playwright's own 30 s is not). The window tests' waits have the same room.
const WAIT_MS = 300000;
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-back-forward-cache'];

// Rows of the module list document as the module host sends them (only the keys the page reads).
const MODULES = [
  { module_id: 'norvi.clocks', state: 'ACTIVE', health: 'RUNNING', hash_verified: true, manifest_status: 'VERIFIED',
    entrypoints: { service: '', ui: ['payload/vk-clocks-data.js', 'payload/vk-clocks.js', 'payload/vk-clocks.css'] } },
  { module_id: 'norvi.weather', state: 'ACTIVE', health: 'RUNNING', hash_verified: true, manifest_status: 'VERIFIED',
    entrypoints: { service: 'service/norvi-weather-service',
      ui: ['payload/vk-gaz-core.js', 'payload/vk-gaz-postal-AU.js', 'payload/vk-gaz-postal-CA.js',
        'payload/vk-gaz-postal-DE.js', 'payload/vk-gaz-postal-FR.js', 'payload/vk-gaz-postal-GB.js',
        'payload/vk-gaz-postal-US.js', 'payload/vk-place-search.js', 'payload/vk-weather.js', 'payload/vk-weather.css'] } }
];

// Answers of the stub page API: {ok: value} resolves, {err: value} rejects.
const DEFAULT_ANSWERS = {
  app_state: { ok: { approval_code: null, client: { channel: 'lite' }, conn: 'Connected', core_build: false, device_id: 'dev-0123456789abcdef', drafts: [], tarve_fingerprint: null, tarve_id: 'tarve-test', tarve_url: 'http://127.0.0.1:7433' } },
  workspace_snapshot: { ok: { ok: true, workspace: { schema: 'velko.norvi.desktop.workspace.v1', generation: 'journal-2', availability: 'READY',
    subscription_id: 'norvi-desktop-local-v1', stream_seq: 2, journal_seq: 2, policy_version: 'norvi-tarve/v1', authorization_set_digest: 'ab12-cd34-ef56-0789',
    counts: { needs_you: 1 }, thread_heads: [{ id: 'thread-1', context: 'norvi', title: 'Norvi', updated_at: 1760428800.5, last_sequence: 2, message_count: 2 }],
    life: { home: { reminders: [], todos: [], alerts: [], projects: [] }, work: { reminders: [], todos: [], alerts: [], projects: [] } } } } },
  thread_page: { ok: { ok: true, page: { schema: 'velko.norvi.desktop.thread-page.v1', thread_id: 'thread-1', has_more: false, events: [
    { seq: 1, stream_seq: 1, thread_id: 'thread-1', type: 'user.message.committed', text: 'Trace' },
    { seq: 2, stream_seq: 2, thread_id: 'thread-1', type: 'norvi.response.committed', text: 'Routing' }] } } },
  poll: { ok: { ok: true, conn: 'Connected', status: {}, subscription_id: 'norvi-desktop-local-v1', head: 2, events: [] } },
  approval_state: { ok: { ok: true, events: [], queue: { schema: 'velko.norvi.desktop.open-proposals.v1', proposals: [] } } },
  velko_kill_ready: { ok: null },
  norvi_core_request: { ok: { ok: true, core: { phase: 'COMPLETE', complete: true } } },
  norvi_onboarding: { ok: { ok: true, authority: 'NOT_GRANTED', completion_scope: 'LOCAL_PREFERENCES_ONLY', connection_status: 'NOT_CONNECTED',
    machine_id: '6654073fd817a449f5a25a7a53616780abe133713b04ced46e0e681362af71bf', protection: 'UNVERIFIED', protection_gate: 'HOLD',
    data: { schema: 'velko.norvi.onboarding.v1', generation: 4, phase: 'welcome', sub: 'review', completed: true, completed_at_ms: 1760428800000,
      preferences: { norvi_name: 'Norvi', pronouns: 'THEY', user_name: '', location: '', thinking: null, sources: [], active_source_ids: [],
        route: 'NORVI_CHOOSES', plan: 'BASIC', workers: [], limits: { daily_budget: null, workers: 1, timeout_seconds: 30 }, mail: [], family: [],
        trust: 'ASK', plearn_teasers: false, profile_permission: 'UNSET', human_intro: 'UNSET', user_identity: '', user_age: null,
        tech_comfort: null, interests: [] } } } },
  norvi_modules_list: { ok: { modules: MODULES } },
  norvi_routing_state_get: { ok: { route: 'local' } },
  norvi_owner_display_name: { ok: { display_name: 'Ada' } },
  norvi_office: { ok: { authority_effect: 'NONE', defaults: { excel: false, powerpoint: false, word: false },
    libreoffice: { installed: false, launch_verified: false }, microsoft: { launch_verified: false, mode: 'WEB_ACCOUNT' },
    platform: 'macos', provider_credentials_collected: false, schema: 'NORVI_OFFICE_LOCAL_V1' } },
  norvi_local_records_catalog: { ok: {} },
  norvi_local_records_list: { ok: { conversations: [] } },
  norvi_recent_commits: { ok: { commits: [] } },
  norvi_project_explorer: { ok: { projects: [] } },
  norvi_family: { ok: { ok: true, data: { generation: 0, accounts: [], interests: [], projects: [], events: [], memories: [], mobile: [], messages: [], queue: [], policy: {}, mail_scope: null } } },
  norvi_local_profile: { ok: { ok: true, authority: 'LOCAL_READ_ONLY', connection_status: 'LOCAL_ONLY',
    data: { schema: 'velko.norvi.local-profile.v1', generation: 0, permission: 'UNSET', permission_version: 'local-profile-consent-v1',
      sources: [], profile: { name: null, place: null, family: [], interests: [], payments: [], events: [], projects: [], timezones: [] },
      last_refresh: null } } },
  norvi_weather: { ok: { enabled: false, status: 'off' } }
};

// Installed before any page script: records every call in window.__calls.
function stubScript(setup) {
  window.__calls = [];
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  // Resolves once the page has gone quiet: every call it made was answered, the answers' work ran (the tasks they
  // queued included) and a frame was drawn, with no new call made meanwhile.
  window.__settle = async () => {
    for (;;) {
      const made = window.__calls.length;
      await new Promise((r) => setTimeout(r, 0));
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      if (window.__calls.length === made) return;
    }
  };
  Object.defineProperty(window, '__norviNativeChannel', { value: 'lite', writable: false, configurable: false, enumerable: true });
  if (setup.storage) {
    for (const k of Object.keys(setup.storage)) localStorage.setItem(k, setup.storage[k]);
  }
  if (!setup.bridge) return;
  const answers = setup.answers;
  window.__WEVRA__ = {
    core: {
      invoke(cmd, args) {
        window.__calls.push({ cmd, args });
        // An answer keyed by the request's op or action ("norvi_family:get", "norvi_weather:refresh") comes before the
        // command's own.
        const request = args && args.request && typeof args.request === 'object' ? args.request : null;
        const word = request && typeof request.op === 'string' ? request.op : request && typeof request.action === 'string' ? request.action : null;
        const keyed = word ? answers[cmd + ':' + word] : null;
        let a = keyed || answers[cmd];
        // {seq: [answer, …]}: one answer a call in order, the last one repeating.
        if (a && a.seq) a = a.seq.length > 1 ? a.seq.shift() : a.seq[0];
        // {afterCall: 'cmd:word', before: answer, then: answer}: the second once that call was made.
        if (a && a.afterCall) {
          const made = window.__calls.some((c) => c.args && c.args.request && c.cmd + ':' + (c.args.request.op || c.args.request.action) === a.afterCall);
          a = made ? a.then : a.before;
        }
        if (!a) return Promise.resolve({});
        // {held: true, ok: answer}: answered only when the test calls window.__release().
        if (a.held) return new Promise((resolve) => window.__held.push(() => resolve(JSON.parse(JSON.stringify(a.ok)))));
        return 'err' in a ? Promise.reject(a.err) : Promise.resolve(JSON.parse(JSON.stringify(a.ok)));
      }
    },
    event: {
      listen(name, handler) {
        window.__calls.push({ listen: name });
        (window.__handlers[name] = window.__handlers[name] || []).push(handler);
        return Promise.resolve(() => {});
      }
    }
  };
  window.__handlers = {};
  window.__held = [];
  window.__release = () => window.__held.splice(0).forEach((answer) => answer());
  // Sends a program event to every listener, as the shell does.
  window.__emit = (name, payload) => (window.__handlers[name] || []).forEach((h) => h({ event: name, payload }));
}

async function launch() {
  const srv = await server.start();
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS, headless: true, timeout: WAIT_MS });
  // A context's bound serves every page of it, the pages the page itself opens too.
  const newContext = async (options) => {
    const context = await browser.newContext(options);
    context.setDefaultTimeout(WAIT_MS);
    context.setDefaultNavigationTimeout(WAIT_MS);
    return context;
  };
  // Reusable contexts not held by an open, by language and window size.
  const idle = new Map();

  // A context and its page for one open: an idle one of the same kind, or a new one.
  async function takeContext(options) {
    const key = JSON.stringify(options);
    const free = idle.get(key);
    if (free && free.length) return free.pop();
    const context = await newContext(options);
    const page = await context.newPage();
    // The listeners Playwright itself keeps on the page; an open's own are removed when it ends.
    const own = new Map(page.eventNames().map((n) => [n, page.listeners(n)]));
    const cdp = await context.newCDPSession(page);
    return { key, context, page, own, cdp };
  }

  // Ends an open in a reused context and puts the context back clean; one that cannot be made clean is closed.
  async function giveBack(held, script) {
    const { context, page } = held;
    try {
      if (page.isClosed()) throw new Error('the page was closed');
      for (const p of context.pages()) if (p !== page) await p.close();
      for (const name of page.eventNames()) {
        const own = held.own.get(name) || [];
        for (const l of page.listeners(name)) if (!own.includes(l)) page.off(name, l);
      }
      await script.dispose();
      await page.goto(srv.url + server.BLANK);
      await page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); });
      await held.cdp.send('Storage.clearDataForOrigin', { origin: srv.url, storageTypes: 'all' });
      await context.clearCookies();
      await page.mouse.move(0, 0);
    } catch (e) {
      await context.close().catch(() => {});
      return;
    }
    if (!idle.has(held.key)) idle.set(held.key, []);
    idle.get(held.key).push(held);
  }

  return {
    server: srv,
    browser,
    // Opens index.html. opts: locale, storage, answers (merged over the defaults), bridge (default true),
    // query, viewport, clock (true, or {time}). `context.close()` ends the open (its page closes; a reused context goes back).
    async open(opts = {}) {
      const options = {
        locale: opts.locale || 'en-US',
        viewport: opts.viewport || { width: 1280, height: 820 },
        timezoneId: 'UTC'
      };
      const setup = {
        bridge: opts.bridge !== false,
        storage: opts.storage || null,
        answers: Object.assign({}, DEFAULT_ANSWERS, opts.answers || {})
      };
      let page;
      let context;
      if (opts.clock) {
        const own = await newContext(options);
        await own.addInitScript(stubScript, setup);
        // A fake clock, for timers of minutes; `clock: {time}` starts it at that instant rather than now.
        await own.clock.install(opts.clock.time === undefined ? undefined : { time: opts.clock.time });
        page = await own.newPage();
        context = { close: () => own.close() };
      } else {
        const held = await takeContext(options);
        page = held.page;
        const script = await page.addInitScript(stubScript, setup);
        let ended = null;
        context = { close: () => { if (!ended) ended = giveBack(held, script); return ended; } };
      }
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
      await page.goto(srv.url + '/index.html' + (opts.query || ''));
      await page.waitForLoadState('load');
      await page.waitForFunction(() => document.documentElement.hasAttribute('data-norvi-lang'));
      return { page, context, errors };
    },
    async close() {
      await browser.close();
      await srv.close();
    }
  };
}

// Waits until the page has gone quiet (see window.__settle).
const settle = (page) => page.evaluate(() => window.__settle());

// Stops the page's clock a second ahead, so that its time moves only as the test moves it; a pause that a slow
// machine reached first is asked again from the page's new time.
async function pauseClock(page) {
  for (;;) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      return;
    } catch (e) {
      if (!/past/.test(String(e))) throw e;
    }
  }
}

module.exports = { launch, settle, pauseClock, DEFAULT_ANSWERS, ARGS, CHROMIUM, WAIT_MS };
