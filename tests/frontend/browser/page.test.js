'use strict';
// Page behaviour in headless Chromium against the page served on 127.0.0.1 with a stub page API.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');
const { settle, pauseClock, DEFAULT_ANSWERS } = require('../lib/harness');

const browser = browserSuite();
const open = (t, opts) => browser.open(t, opts);
const text = (page, sel) => page.locator(sel).first().textContent();

test('world clocks show six zones', async (t) => {
  const { page } = await open(t, {});
  const clocks = await page.$$eval('#vk-world .vk-world-clock', (cs) => cs.map((c) => [c.querySelector('.vk-world-label').textContent, /^(\d{1,2}:\d\d(am|pm)|--)$/.test(c.querySelector('.vk-world-time').textContent)]));
  assert.deepEqual(clocks, [['CA', true], ['NY', true], ['LON', true], ['DE', true], ['DXB', true], ['PNQ', true]]);
});

test('stop control: disabled unless readiness answers exactly true; holding fires the stop', async (t) => {
  const cases = [[{ ok: null }, false], [{ ok: 'true' }, false], [{ ok: { ready: true } }, false], [{ err: 'no switch' }, false], [{ ok: true }, true]];
  for (const [answer, ready] of cases) {
    // The hold is timed on the page's clock, which the test moves.
    const { page } = await open(t, { clock: true, answers: { velko_kill_ready: answer, velko_kill: { ok: { confirmed: true } } } });
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'velko_kill_ready'));
    await settle(page);
    assert.equal(await page.isDisabled('#norvi-kill'), !ready, JSON.stringify(answer));
    assert.equal(await page.textContent('#norvi-kill'), ready ? 'HOLD TO STOP NORVI' : 'STOP SWITCH NOT INSTALLED');
    if (!ready) continue;
    // From here the page's time moves only as the test moves it: a short press stays short on a slow machine.
    await pauseClock(page);
    const box = await page.locator('#norvi-kill').boundingBox();
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.mouse.down();
    await page.clock.runFor(300);
    await page.mouse.up();
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'velko_kill').length), 0, 'a short press does nothing');
    await page.mouse.down();
    await page.clock.runFor(1000);
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'velko_kill'));
    await page.mouse.up();
    await page.waitForFunction(() => document.getElementById('norvi-kill-status').textContent.startsWith('Last stop completed.'));
  }
  const unconfirmed = await open(t, { clock: true, answers: { velko_kill_ready: { ok: true }, velko_kill: { err: 'KILL_SWITCH_BUSY' } } });
  await unconfirmed.page.waitForFunction(() => !document.getElementById('norvi-kill').disabled);
  await unconfirmed.page.focus('#norvi-kill');
  await unconfirmed.page.keyboard.down('Enter');
  await unconfirmed.page.clock.runFor(1000);
  await unconfirmed.page.waitForFunction(() => document.getElementById('norvi-kill-status').textContent.includes('KILL_SWITCH_BUSY'));
  assert.equal(await unconfirmed.page.textContent('#norvi-kill-status'), 'Stop not confirmed. Use desktop STOP NORVI or the physical switch. KILL_SWITCH_BUSY');
});

test('preview mode answers from synthetic data, refuses save_draft and sends nothing', async (t) => {
  // The hold is timed on the page's clock, which the test moves.
  const { page } = await open(t, { clock: true, query: '?preview=synthetic' });
  await page.waitForSelector('#thread .message-body');
  assert.equal(await page.isVisible('#preview-banner'), true);
  assert.equal(await page.textContent('#norvi-kill'), 'HOLD TO STOP NORVI');
  const refused = await page.evaluate(() => window.NorviAdapter.invoke('save_draft', { text: 'x' }).then(() => 'resolved', (e) => e));
  assert.equal(refused, 'Synthetic preview is read-only.');
  await page.fill('#input', 'keep this');
  await page.click('#btn-save-draft');
  await page.waitForFunction(() => document.getElementById('composer-status').textContent === 'Synthetic preview is read-only.');
  const box = await page.locator('#norvi-kill').boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  await page.clock.runFor(1000);
  await page.waitForFunction(() => document.getElementById('norvi-kill-status').textContent === 'Preview: no stop command was sent.');
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c.cmd)), []);
});

test('without the page API each surface says so and nothing else is tried', async (t) => {
  const { page, errors } = await open(t, { bridge: false });
  await settle(page);
  assert.equal(await text(page, '#thread .surface-note'), 'Native bridge unavailable.');
  assert.equal(await text(page, '#decision-pane .surface-note'), 'Native bridge unavailable.');
  assert.equal(await text(page, '#routing-panel .routing-line'), 'Native routing bridge unavailable.');
  assert.equal(await text(page, '#norvi-kill-status'), 'Native stop route is unavailable.');
  assert.equal(await page.isDisabled('#norvi-kill'), true);
  assert.equal(await text(page, '#conn'), 'Can\'t reach the app');
  assert.deepEqual(errors, []);
});

test('a routing reading asked before a choice and answered after it does not undo the choice', async (t) => {
  const { routingReply } = require('../lib/languages');
  const ready = routingReply({});
  const { page, errors } = await open(t, { answers: {
    // The first reading at once; the second (asked as the hub connection changes) held until the test lets it go.
    norvi_routing_state_get: { seq: [{ ok: ready }, { held: true, ok: ready }] },
    norvi_routing_consent_set: { ok: routingReply({ next_send_override: 'LOCAL_PRIVATE' }) }
  } });
  const line = () => text(page, '#routing-panel .routing-line');
  await page.waitForFunction(() => document.getElementById('routing-panel').getAttribute('data-routing-state') === 'ready');
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('norvi-connection', { detail: { state: 'paired' } })));
  await page.waitForFunction(() => window.__held.length > 0);
  await page.click('#routing-panel .routing-local');
  await page.waitForFunction(() => document.querySelector('#routing-panel .routing-line').textContent === 'Turns stay on this computer.');
  await page.evaluate(() => window.__release());
  await settle(page);
  assert.equal(await line(), 'Turns stay on this computer.');
  assert.equal(await page.getAttribute('#routing-panel .routing-local', 'aria-pressed'), 'true');
  // A reading with no change since it was asked is shown.
  await page.evaluate(() => { window.NorviRouting.state(null); window.__release(); });
  await settle(page);
  assert.equal(await line(), 'Choose where turns may go.');
  assert.deepEqual(errors, []);
});

test('the hub connection word of app_state picks the view', async (t) => {
  const base = { approval_code: null, client: { channel: 'lite' }, core_build: false, device_id: 'dev-1', drafts: [], tarve_fingerprint: null, tarve_id: null, tarve_url: null };
  const cases = [
    // the chip shows the English plain-speech rewrite where there is one
    [{ conn: 'Unpaired' }, 'view-first-contact', 'Not paired with a Tarve yet'],
    [{ conn: 'Unpaired', tarve_url: 'http://127.0.0.1:7433' }, 'view-pair', 'Not paired with a Tarve yet'],
    [{ conn: 'Pairing', approval_code: '123456', tarve_url: 'http://127.0.0.1:7433' }, 'view-pair', 'Pairing with your Tarve'],
    [{ conn: 'Revoked' }, 'view-alarm', 'Your Tarve revoked this computer'],
    [{ conn: 'Connected', tarve_url: 'http://127.0.0.1:7433' }, 'view-realm', 'Tarve connected']
  ];
  for (const [state, view, chip] of cases) {
    const { page } = await open(t, { answers: { app_state: { ok: Object.assign({}, base, state) }, poll_pairing: { ok: { status: 'PENDING' } } } });
    await page.waitForFunction((v) => !document.getElementById(v).hidden, view);
    const shown = await page.$$eval('#stage > .view', (vs) => vs.filter((v) => !v.hidden).map((v) => v.id));
    assert.deepEqual(shown, [view], state.conn);
    await page.waitForFunction((c) => document.getElementById('conn').textContent === c, chip);
    if (state.conn === 'Pairing') {
      assert.equal(await page.textContent('#pair-status'), 'Approve this code on your Tarve: 123456');
      // Asked every 2 s; the wait is the harness's bound.
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'poll_pairing'));
    }
    if (view !== 'view-realm') {
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      await page.keyboard.press('Control+b');
      assert.equal(await page.getAttribute('#norvi-left-pane', 'data-collapsed'), 'false', 'no fold while the workspace is hidden');
    }
  }
});

test('module review: new additions mark the fold toggle; change events refresh at most every 2 s', async (t) => {
  const { page } = await open(t, {
    storage: { 'norvi.leftpane.v1': '{"collapsed":true}' },
    answers: { 'norvi_core_request:preview_additions': { ok: { ok: true, core: { phase: 'COMPLETE', complete: true, additions: [{ module_id: 'norvi.weather' }] } } } }
  });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-norvi-review-waiting') === '1');
  assert.equal(await page.getAttribute('#norvi-left-pane-toggle', 'title'), 'Expand the left pane (Ctrl B) · something new is waiting for your review');
  const reviews = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_core_request' && c.args.request.action === 'preview_additions').length);
  assert.equal(await reviews(), 1);
  // The page's clock is the test's from here, however slow the machine.
  // A change that refreshes is awaited through the review it brings; one that does not, until the page is quiet.
  const refreshed = (ms) => page.evaluate((step) => new Promise((resolve) => {
    window.__now += step;
    window.addEventListener('norvi-module-review', () => setTimeout(resolve, 0), { once: true });
    window.__emit('norvi-modules-changed', null);
  }), ms);
  const passedOver = async (ms) => {
    await page.evaluate((step) => { window.__now += step; window.__emit('norvi-modules-changed', null); }, ms);
    await settle(page);
  };
  await page.evaluate(() => { window.__now = Date.now(); Date.now = () => window.__now; });
  await refreshed(2000);
  assert.equal(await reviews(), 2, 'a change after 2,000 quiet ms refreshes');
  await passedOver(1999);
  assert.equal(await reviews(), 2, 'within 2,000 ms of the last refresh');
  await refreshed(2);
  assert.equal(await reviews(), 3);
  // the module list refreshes on the same event, and added payload files are not added twice
  const scripts = await page.$$eval('script[src^="modules/"]', (s) => s.map((x) => x.getAttribute('src')));
  assert.equal(new Set(scripts).size, scripts.length);
  assert.ok(scripts.includes('modules/norvi.clocks/payload/vk-clocks.js'));
});

test('calm layer: typing pauses animations until 2.5 s after the last key; a window without focus stays calm', async (t) => {
  // One open proposal puts a glowing dot in the needs rail.
  const { page } = await open(t, { clock: true, answers: { approval_state: { ok: { ok: true, events: [], queue: {
    schema: 'velko.norvi.desktop.open-proposals.v1', proposals: [{ proposal_id: 'p-1', payload_sha256: 'a'.repeat(64), payload: {} }] } } } } });
  await page.waitForSelector('.needs-dot');
  const calm = () => page.evaluate(() => document.documentElement.getAttribute('data-norvi-calm'));
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal(await calm(), null);
  await page.keyboard.press('Shift');
  assert.equal(await calm(), '1');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.needs-dot')).animationPlayState), 'paused');
  await page.clock.runFor(1500);
  await page.keyboard.press('Shift');
  await page.clock.runFor(1500);
  assert.equal(await calm(), '1', 'the pause restarts with each key');
  await page.clock.runFor(1000);
  await page.waitForFunction(() => !document.documentElement.hasAttribute('data-norvi-calm'));
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal(await calm(), '1');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal(await calm(), null);
});

test('workspace calls: thread page of the current thread, poll from the journal position, drafts by client message id', async (t) => {
  const drafts = [{ client_msg_id: 'cm-1', text: 'milk and eggs', saved_at: '2026-10-14T08:00:00Z', state: 'LOCAL_DRAFT_NOT_SENT' }];
  const { page } = await open(t, { answers: {
    save_draft: { ok: { ok: true, drafts } },
    discard_draft: { ok: { ok: true, removed: true, drafts: [] } },
    approval_state: { ok: { ok: true, events: [], queue: { schema: 'velko.norvi.desktop.open-proposals.v1',
      proposals: [{ proposal_id: 'p-7', payload_sha256: 'a'.repeat(64), payload: { title: 'Water the garden' } }] } } },
    approval_decide: { ok: { ok: true } }
  } });
  await page.waitForSelector('#thread .message-body');
  const calls = await page.evaluate(() => window.__calls.filter((c) => c.cmd));
  const first = (cmd) => calls.find((c) => c.cmd === cmd);
  assert.deepEqual(first('thread_page').args, { threadId: 'thread-1', before: null, limit: 50 });
  assert.deepEqual(first('norvi_onboarding').args, { request: { op: 'get' } });
  assert.deepEqual(first('norvi_core_request').args, { request: { action: 'status' } });
  assert.deepEqual(first('norvi_local_records_catalog').args, {});
  assert.deepEqual(first('norvi_local_records_list').args, { limit: 50, after: null });
  assert.deepEqual(first('norvi_routing_state_get').args, { input: {} });
  assert.equal(await page.isVisible('#vk-bell-dot'), true);
  assert.equal(await text(page, '#rail-needs-you .needs-item'), 'One proposal waits for your decision.');
  assert.equal(await text(page, '#decision-pane .decision-card h3'), 'Water the garden');
  await page.fill('#decision-pane .decision-note', 'not today');
  await page.click('#decision-pane .decision-refuse');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'approval_decide'));
  const decide = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'approval_decide').args);
  assert.deepEqual(decide, { proposal: { proposal_id: 'p-7', payload_sha256: 'a'.repeat(64), payload: { title: 'Water the garden' } }, approve: false, tovuNote: 'not today' });
  await page.fill('#input', 'milk and eggs');
  await page.click('#btn-save-draft');
  await page.waitForSelector('.draft > p');
  assert.deepEqual(await page.evaluate(() => window.__calls.find((c) => c.cmd === 'save_draft').args), { text: 'milk and eggs' });
  await page.click('.draft-discard');
  await page.waitForFunction(() => !document.querySelector('.draft'));
  assert.deepEqual(await page.evaluate(() => window.__calls.find((c) => c.cmd === 'discard_draft').args), { draftId: 'cm-1' });
});

test('the weather pill opens the weather card\'s forecast once the module card is mounted', async (t) => {
  const snapshot = { temp: 18.4, cond: { kind: 'cloudy', night: false, label: 'Overcast' }, high: 20, low: 11, hours: [],
    days: [{ date: '2026-05-04', cond: { kind: 'rain', night: false, label: 'Rain' }, high: 20, low: 11 }], fetched_at: 1777000000 };
  const weather = { enabled: true, status: 'current', place: { label: 'Boston', latitude: 42.36, longitude: -71.06, units: 'celsius' }, snapshot };
  const { page } = await open(t, { answers: { norvi_weather: { ok: weather } } });
  await page.waitForFunction(() => document.getElementById('vk-glance-wx').textContent === '18\u00B0');
  const sent = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'norvi_weather').map((c) => c.args.request.action));
  assert.deepEqual(sent.slice(0, 2), ['state', 'refresh']);
  assert.equal(await page.isVisible('.vk-weather-forecast'), false);
  await page.click('#vk-glance-wx');
  assert.equal(await page.getAttribute('#context-home', 'aria-selected'), 'true');
  assert.equal(await page.isVisible('.vk-weather-forecast'), true);
  // The day as the page's language writes it.
  assert.equal(await text(page, '.vk-weather-forecast li'), 'Mon, May 4Rain20\u00B0 / 11\u00B0');
});

test('the move from the Free edition is told once, in the page language; a stop the owner can mend is a note, not the alarm', async (t) => {
  const base = { approval_code: null, client: { channel: 'lite' }, conn: 'Connected', core_build: false, device_id: 'dev-1', drafts: [],
    tarve_fingerprint: null, tarve_id: 'tarve-test', tarve_url: 'http://127.0.0.1:7433' };
  const shownViews = (page) => page.$$eval('#stage > .view', (vs) => vs.filter((v) => !v.hidden).map((v) => v.id));
  const noteText = (page) => page.$eval('#migration-note', (n) => n.innerText.replace(/\s+/g, ' ').trim());

  // A finished move, in Spanish: what came over and where it is; the next app state and a reload say nothing.
  const moved = Object.assign({}, base, { migration: { outcome: 'MOVED', mail_items: 12, saved_conversations: 3, settings: 0 } });
  const { page } = await open(t, { locale: 'es-MX', answers: { app_state: { ok: moved } } });
  await page.waitForSelector('#migration-note');
  await page.waitForFunction(() => document.getElementById('migration-note').innerText.includes('Tus datos'));
  const told = await noteText(page);
  assert.match(told, /Tus datos de la edición Free se trasladaron aquí\./);
  assert.match(told, /12 mensajes, en Correo recuperado/);
  assert.match(told, /3 conversaciones guardadas, en Conversaciones guardadas/);
  assert.doesNotMatch(told, /ajustes/);
  assert.deepEqual(await shownViews(page), ['view-realm']);
  await page.click('#migration-note .migration-note-close');
  assert.equal(await page.$('#migration-note'), null);
  await page.evaluate((s) => window.dispatchEvent(new CustomEvent('norvi-app-state', { detail: s })), moved);
  await page.reload();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'app_state'));
  await settle(page);
  assert.equal(await page.$('#migration-note'), null, 'told once');

  // A link inside the free folder: the reason, the entry by its name and the next step; no alarm.
  const stopped = Object.assign({}, base, { migration: { outcome: 'STOPPED', reason: 'SOURCE_ENTRY_LINK', entry: 'notes.txt',
    owner_can_fix: true, recovery_required: false } });
  const s2 = await open(t, { answers: { app_state: { ok: stopped } } });
  await s2.page.waitForSelector('#migration-note');
  assert.equal(await noteText(s2.page), 'Your data from the Free edition was not moved yet: an entry there is a link. ' +
    'The entry, in the Free edition\'s data folder: notes.txt Replace the link with the file itself, or remove it, then start Norvi again. Close');
  assert.deepEqual(await shownViews(s2.page), ['view-realm']);

  // A link in place of the free mail store: named, with what to do and what becomes of the mail if the link goes;
  // a move that came after the owner's own use of Norvi names what it left in the Free edition's folders, in English.
  const mailLink = Object.assign({}, base, { migration: { outcome: 'STOPPED', reason: 'SOURCE_ENTRY_LINK', entry: 'gmail',
    owner_can_fix: true, recovery_required: false } });
  const s4 = await open(t, { answers: { app_state: { ok: mailLink } } });
  await s4.page.waitForSelector('#migration-note');
  assert.equal(await noteText(s4.page), 'Your data from the Free edition was not moved yet: an entry in its data folder is a link. ' +
    'The entry, in the Free edition\'s data folder: gmail Put what the link leads to in its place, then start Norvi again. ' +
    'Or move the link out of the Free edition\'s data folder: the mail it leads to then stays behind and is not moved. Close');
  // The names in a fixed order, and where each Free folder is.
  const late = Object.assign({}, base, { migration: { outcome: 'MOVED', mail_items: 3, saved_conversations: 0, settings: 2,
    not_moved: ['onboarding-v1/preferences.json', 'notes.txt'], not_moved_state: ['window.json'],
    free_folder: '/home/owner/.local/share/org.velko.norvi.free', free_state_folder: '/home/owner/.local/state/velko-norvi/free' } });
  const s5 = await open(t, { answers: { app_state: { ok: late } } });
  await s5.page.waitForSelector('#migration-note');
  assert.equal(await noteText(s5.page), 'Your data from the Free edition was moved here. 3 mail items, under Recovered mail ' +
    '2 settings, already in use ' +
    'Not moved, because you already have your own here. They are still in the Free edition\'s data folder: ' +
    'notes.txt onboarding-v1/preferences.json That folder is: /home/owner/.local/share/org.velko.norvi.free ' +
    'Not moved, because you already have your own here. They are still in the Free edition\'s state folder: window.json ' +
    'That folder is: /home/owner/.local/state/velko-norvi/free Close');
  assert.deepEqual(await s5.page.$$eval('#migration-note .migration-note-entries code', (cs) => cs.map((c) => c.textContent)),
    ['notes.txt', 'onboarding-v1/preferences.json', 'window.json']);

  // A mail folder over the entries Norvi reads, in Spanish, in a small window: its count against the limit and its
  // leftovers' names as they are, the strays listed by name.
  const overFull = Object.assign({}, base, { migration: { outcome: 'STOPPED', reason: 'MAIL_TRANSFER_SOURCE_ENTRY_LIMIT',
    entry: 'gmail/outgoing-v1', entry_folder: 'data', entry_kind: 'over_full', entry_count: 5003, entry_limit: 4096,
    entry_leftovers: 4990, entries: ['gmail/outgoing-v1/a.txt', 'gmail/outgoing-v1/b.txt'], entries_more: 11,
    owner_can_fix: true, recovery_required: false } });
  const s6 = await open(t, { locale: 'es-MX', viewport: { width: 800, height: 600 }, answers: { app_state: { ok: overFull } } });
  await s6.page.waitForSelector('#migration-note');
  await s6.page.waitForFunction(() => document.getElementById('migration-note').innerText.includes('Tus datos'));
  assert.equal(await noteText(s6.page), 'Tus datos de la edición Free aún no se trasladaron: una carpeta de su correo contiene más ' +
    'elementos de los que Norvi lee en una carpeta. El elemento, en la carpeta de datos de la edición Free: gmail/outgoing-v1 ' +
    'Elementos en esa carpeta: 5003 Norvi lee como máximo esta cantidad en una carpeta: 4096 ' +
    'Elementos que no forman parte de su correo: gmail/outgoing-v1/a.txt gmail/outgoing-v1/b.txt ' +
    'Más elementos así en esa carpeta, no nombrados aquí: 11 ' +
    'Archivos que quedaron de guardados que la edición Free no terminó: 4990 Sus nombres empiezan por: .tmp- ' +
    'Saca esos elementos y esos archivos sobrantes de la carpeta de datos de la edición Free y vuelve a iniciar Norvi. ' +
    'Ninguno de ellos forma parte de su correo. ' +
    // Its lines go on below what the note shows, and it says so.
    'Hay más abajo. Desplázate para leerlo todo. Cerrar');

  // A stop the owner cannot mend says what happened and that the Free edition was left as it was.
  const held = Object.assign({}, base, { migration: { outcome: 'STOPPED', reason: 'JOURNAL_AND_RECEIPT_UNAVAILABLE', entry: null,
    owner_can_fix: false, recovery_required: true } });
  const s3 = await open(t, { answers: { app_state: { ok: held } } });
  await s3.page.waitForSelector('#migration-note');
  assert.match(await noteText(s3.page), /Norvi stopped the move to keep your data safe\. Nothing in the Free edition was changed\./);
});

test('a finished move is told until the owner has had its note in view: core setup hiding it, a reload, then shown once', async (t) => {
  const account = { outcome: 'MOVED', mail_items: 7, saved_conversations: 0, settings: 3 };
  const moved = Object.assign({}, DEFAULT_ANSWERS.app_state.ok, { migration: account });
  const open_ = { ok: { ok: true, core: { schema: 'NORVI_CORE_ONBOARDING_V1', phase: 'WELCOME', complete: false,
    machine: null, array: { mode: 'LOCAL_ONLY', devices: [] }, bundled: [] } } };
  const said = (page) => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'app_state' && c.args && c.args.moveSeen)
    .map((c) => c.args.moveSeen));
  const { page } = await open(t, { answers: { app_state: { ok: moved }, norvi_core_request: open_ } });
  await page.waitForSelector('#migration-note', { state: 'attached' });
  await page.waitForFunction(() => !document.getElementById('norvi-core-root').hidden);
  await settle(page);
  assert.equal(await page.isVisible('#migration-note'), false, 'core setup comes first');
  assert.deepEqual(await said(page), []);
  // The page loaded again (or the window closed and Norvi started again): still to be told.
  await page.reload();
  await page.waitForSelector('#migration-note', { state: 'attached' });
  await page.waitForFunction(() => !document.getElementById('norvi-core-root').hidden);
  await settle(page);
  assert.deepEqual(await said(page), []);
  // Setup closed, the note is in view: the back end is told the account shown, once.
  await page.click('#norvi-core-root .core-actions button:last-child');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'app_state' && c.args && c.args.moveSeen));
  assert.equal(await page.isVisible('#migration-note'), true);
  await settle(page);
  assert.deepEqual(await said(page), [account]);
  // A start that tells the same account again (its record was not written) shows nothing, and says it was shown.
  await page.reload();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'app_state' && c.args && c.args.moveSeen));
  await settle(page);
  assert.equal(await page.$('#migration-note'), null);
  assert.deepEqual(await said(page), [account]);
});

test('a stop of the move is told at every start while it lasts, with what moved before it', async (t) => {
  const base = { approval_code: null, client: { channel: 'lite' }, conn: 'Connected', core_build: false, device_id: 'dev-1', drafts: [],
    tarve_fingerprint: null, tarve_id: 'tarve-test', tarve_url: 'http://127.0.0.1:7433' };
  const noteText = (page) => page.$eval('#migration-note', (n) => n.innerText.replace(/\s+/g, ' ').trim());
  const stopped = Object.assign({}, base, { migration: { outcome: 'STOPPED', reason: 'TWIN_MIGRATION_UNSAFE', entry: 'extra-notes.txt',
    entry_folder: 'data', entry_kind: 'other_owner', owner_can_fix: true, recovery_required: false, mail_items: 3 } });
  const told = 'Part of your data from the Free edition was already moved here: 3 mail items, under Recovered mail ' +
    'The rest was not moved yet: a file there belongs to another user. The entry, in the Free edition\'s data folder: extra-notes.txt ' +
    'Move the file out of the Free edition\'s folder, or make it yours, then start Norvi again. Close';
  const { page } = await open(t, { answers: { app_state: { ok: stopped } } });
  await page.waitForSelector('#migration-note');
  assert.equal(await noteText(page), told);
  // Closed, it stays closed for the rest of this start, whatever app states come.
  await page.click('#migration-note .migration-note-close');
  await page.evaluate((s) => window.dispatchEvent(new CustomEvent('norvi-app-state', { detail: s })), stopped);
  assert.equal(await page.$('#migration-note'), null);
  // Each later start tells it again until it ends.
  for (let start = 0; start < 2; start++) {
    await page.reload();
    await page.waitForSelector('#migration-note');
    assert.equal(await noteText(page), told);
  }
});

test('every stop of the move is told in its own words: the entry and its folder, the room it needs, what ends it; a move\'s alarm leads to its note', async (t) => {
  const base = { approval_code: null, client: { channel: 'lite' }, conn: 'Connected', core_build: false, device_id: 'dev-1', drafts: [],
    tarve_fingerprint: null, tarve_id: 'tarve-test', tarve_url: 'http://127.0.0.1:7433' };
  const noteText = (page) => page.$eval('#migration-note', (n) => n.innerText.replace(/\s+/g, ' ').trim());
  const record = 'gmail/outgoing-v1/0123456789abcdef0123456789abcdef.json';
  const fix = { owner_can_fix: true, recovery_required: false };
  const cases = [
    [{ outcome: 'STOPPED', reason: 'MAIL_TRANSFER_STRICT_JSON', entry: record, entry_folder: 'data', entry_kind: 'damaged', ...fix },
      'Your data from the Free edition was not moved yet: part of its mail is damaged and cannot be read. ' +
      `The entry, in the Free edition's data folder: ${record} ` +
      'Move it out of the Free edition\'s data folder, then start Norvi again. The mail it holds then stays behind where you put it, and the rest of your data moves.'],
    [{ outcome: 'STOPPED', reason: 'MAIL_TRANSFER_OUTGOING_UNKNOWN_ENTRY', entry: 'gmail/outgoing-v1/stray.txt', entry_folder: 'data', entry_kind: 'unknown', ...fix },
      'Your data from the Free edition was not moved yet: a file in its mail folder is not part of its mail. ' +
      'The entry, in the Free edition\'s data folder: gmail/outgoing-v1/stray.txt ' +
      'Move the file out of the Free edition\'s data folder, then start Norvi again.'],
    [{ outcome: 'STOPPED', reason: 'TWIN_MIGRATION_UNSAFE', entry: 'extra-notes.txt', entry_folder: 'data', entry_kind: 'other_owner', ...fix },
      'Your data from the Free edition was not moved yet: a file there belongs to another user. ' +
      'The entry, in the Free edition\'s data folder: extra-notes.txt ' +
      'Move the file out of the Free edition\'s folder, or make it yours, then start Norvi again.'],
    [{ outcome: 'STOPPED', reason: 'TWIN_MIGRATION_UNSAFE', entry: 'window.json', entry_folder: 'state', entry_kind: 'hard_link', ...fix },
      'Your data from the Free edition was not moved yet: a file there has a second name (a hard link) in another place. ' +
      'The entry, in the Free edition\'s state folder: window.json ' +
      'Remove the file\'s other name, or move the file out of the Free edition\'s folder, then start Norvi again.'],
    [{ outcome: 'STOPPED', reason: 'SOURCE_ENTRY_UNREADABLE', entry: 'free.sock', entry_folder: 'data', entry_kind: 'special', ...fix },
      'Your data from the Free edition was not moved yet: an entry there is neither a file nor a folder (a socket, a pipe or a device). ' +
      'The entry, in the Free edition\'s data folder: free.sock Remove it, then start Norvi again.'],
    [{ outcome: 'STOPPED', reason: 'MAIL_TRANSFER_INSUFFICIENT_SPACE', entry: null, space_needed: 5712345, space_free: 1098765,
      space_folder: '/home/owner/.local/share/org.velko.norvi.lite', ...fix },
      'Your data from the Free edition was not moved yet: the disk that holds Norvi\'s data folder is too full. ' +
      'The move needs this much free space there: 5.8 MB Free there now: 1 MB ' +
      'Norvi\'s data folder: /home/owner/.local/share/org.velko.norvi.lite Make room on that disk, then start Norvi again.'],
    // A quota on the disk of a state folder of its own: never the disk's free room.
    [{ outcome: 'STOPPED', reason: 'TWIN_MIGRATION_INSUFFICIENT_SPACE', entry: null, space_needed: 2100000, space_quota: true,
      space_in: 'state', space_folder: '/home/owner/.local/state/velko-norvi/lite', ...fix },
      'Your data from the Free edition was not moved yet: your disk quota is used up on the disk that holds Norvi\'s state folder. ' +
      'The move needs this much free space there: 2.1 MB Norvi\'s state folder: /home/owner/.local/state/velko-norvi/lite ' +
      'Remove files of yours from that disk, or ask its administrator to raise your quota there, then start Norvi again.'],
    [{ outcome: 'STOPPED', reason: 'MAIL_TRANSFER_SOURCE_BUSY', entry: null, ...fix },
      'Moving your data from the Free edition did not finish: the Free edition is using its mail. ' +
      'Close the Free edition if it is open. Norvi goes on with the move the next time it starts.'],
    // Stops the owner cannot end promise nothing they could do.
    [{ outcome: 'UNFINISHED', reason: 'TWIN_TYPED_MAIL_SOURCE_OWNER_REQUIRED', entry: null, owner_can_fix: false, recovery_required: false },
      'Moving your data from the Free edition did not finish. ' +
      'Norvi goes on with the move the next time it starts. Nothing in the Free edition was changed.'],
    [{ outcome: 'UNFINISHED', reason: 'MAIL_TRANSFER_STRICT_JSON', entry: null, owner_can_fix: false, recovery_required: false },
      'Moving your data from the Free edition did not finish. ' +
      'Norvi goes on with the move the next time it starts. Nothing in the Free edition was changed.'],
    [{ outcome: 'STOPPED', reason: 'TYPED_STORE_IMPORT_REQUIRED', entry: null, owner_can_fix: false, recovery_required: true },
      'Your data from the Free edition was not moved: it holds data that this version of Norvi cannot move. ' +
      'Norvi stopped the move to keep your data safe. Nothing in the Free edition was changed.']
  ];
  // One page told each in turn, as app states arrive.
  const tell = (page, migration) => page.evaluate((s) => window.dispatchEvent(new CustomEvent('norvi-app-state', { detail: s })),
    Object.assign({}, base, { migration }));
  const { page: told } = await open(t, {});
  await told.waitForFunction(() => window.__calls.some((c) => c.cmd === 'app_state'));
  for (const [migration, words] of cases) {
    await tell(told, migration);
    await told.waitForSelector('#migration-note');
    assert.equal(await noteText(told), words + ' Close', migration.reason);
  }

  // The room in each language's own number format, following the owner's change of language.
  const sizes = () => told.$$eval('#migration-note .migration-note-size', (ss) => ss.map((s) => s.textContent));
  await tell(told, Object.assign({}, cases[5][0], { space_free: 1098766 }));
  for (const [code, want, first] of [['es', ['5,8 MB', '1 MB'], /^Tus datos de la edición Free aún no se trasladaron: el disco/],
    ['ar', ['5.8 م.ب', '1 م.ب'], /^لم تُنقل بياناتك من إصدار Free بعد: القرص/], ['hi', ['5.8 MB', '1 MB'], /^Free संस्करण का आपका डेटा अभी नहीं ले जाया गया: जिस डिस्क/],
    ['zh', ['5.8 MB', '1 MB'], /^你在 Free 版中的数据尚未迁移：存放/], ['en', ['5.8 MB', '1 MB'], /^Your data from the Free edition was not moved yet: the disk/]]) {
    await told.evaluate((c) => window.NorviI18n.setLanguage(c), code);
    assert.deepEqual(await sizes(), want, code);
    assert.match(await noteText(told), first, code);
  }

  // A move that needs the owner's attention: its alarm leads to its note, never to pairing; the hub's alarm still
  // offers the repair.
  const held = Object.assign({}, base, { migration: cases[cases.length - 1][0] });
  const { page } = await open(t, { answers: { app_state: { ok: held } } });
  await page.waitForSelector('#migration-note');
  await page.evaluate((s) => window.dispatchEvent(new CustomEvent('norvi-app-state', { detail: s })), held);
  await page.waitForSelector('#view-alarm:not([hidden])');
  assert.equal(await page.isVisible('#btn-repair'), false);
  assert.equal(await page.isVisible('#btn-migration-note'), true);
  await page.click('.migration-note-close');
  assert.equal(await page.$('#migration-note'), null);
  await page.click('#btn-migration-note');
  await page.waitForSelector('#migration-note');
  assert.match(await noteText(page), /it holds data that this version of Norvi cannot move/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'migration-note');
  assert.equal(await page.isVisible('#view-pair'), false);
  const revoked = await open(t, { answers: { app_state: { ok: Object.assign({}, base, { conn: 'Revoked' }) } } });
  await revoked.page.waitForSelector('#view-alarm:not([hidden])');
  assert.equal(await revoked.page.isVisible('#btn-repair'), true);
  assert.equal(await revoked.page.isVisible('#btn-migration-note'), false);
});

test('every stop of the move names the Free folder by its path once; a failure that came back gives details to copy', async (t) => {
  const base = { approval_code: null, client: { channel: 'lite' }, conn: 'Connected', core_build: false, device_id: 'dev-1', drafts: [],
    tarve_fingerprint: null, tarve_id: 'tarve-test', tarve_url: 'http://127.0.0.1:7433' };
  const noteText = (page) => page.$eval('#migration-note', (n) => n.innerText.replace(/\s+/g, ' ').trim());
  const shown = (page) => page.$$eval('#migration-note code', (cs) => cs.map((c) => c.textContent));
  const tell = (page, migration) => page.evaluate((s) => window.dispatchEvent(new CustomEvent('norvi-app-state', { detail: s })),
    Object.assign({}, base, { migration }));
  const data = '/home/owner/.local/share/org.velko.norvi.free';
  const state = '/home/owner/.local/state/velko-norvi/free';
  const fix = { outcome: 'STOPPED', owner_can_fix: true, recovery_required: false, entry_folder: 'data', free_folder: data };
  const { page } = await open(t, {});
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'app_state'));
  // The Free side's lock files and another entry stop, each with the folder once and the entry below it.
  const stops = [['.device.lock', 'unreadable'], ['.drafts.lock', 'unreadable'], ['gmail/outgoing-v1/.outgoing.lock', 'unknown'],
    ['state/.transmit.lock', 'other_owner'], ['notes.txt', 'hard_link']];
  for (const [entry, kind] of stops) {
    await tell(page, { ...fix, reason: 'SOURCE_ENTRY_UNREADABLE', entry, entry_kind: kind });
    await page.waitForFunction((e) => document.getElementById('migration-note').innerText.includes(e), entry);
    const said = await noteText(page);
    assert.equal(said.split(data).length - 1, 1, said);
    assert.match(said, new RegExp(`The Free edition's data folder: ${data} The entry, in that folder: ${entry.replace(/\./g, '\\.')} `));
    assert.deepEqual(await shown(page), [data, entry], entry);
  }
  await tell(page, { ...fix, reason: 'TWIN_MIGRATION_UNSAFE', entry: 'window.json', entry_folder: 'state', entry_kind: 'hard_link', free_folder: state });
  await page.waitForFunction(() => document.getElementById('migration-note').innerText.includes('window.json'));
  assert.deepEqual(await shown(page), [state, 'window.json']);
  assert.match(await noteText(page), /The Free edition's state folder: \S+ The entry, in that folder: window\.json /);

  // A failure that came back: a stop that asks for help, the details in a block to copy, the entry written out.
  const again = { outcome: 'STOPPED', owner_can_fix: false, recovery_required: false, repeated: true, reason: 'TWIN_MIGRATION_SAVE_FAILED',
    entry: 'caf\\xE9.txt', entry_folder: 'data', free_folder: data };
  await tell(page, again);
  await page.waitForSelector('#migration-note .migration-note-details-text');
  const said = await noteText(page);
  assert.doesNotMatch(said, /goes on with the move/);
  assert.equal(said.split(data).length - 1, 2, 'the folder once, and once in the details');
  assert.ok(said.startsWith('Moving your data from the Free edition did not finish: Norvi could not write into its own data folder. ' +
    'The same happened the last time Norvi started, so starting it again will not end it. ' +
    `The Free edition's data folder: ${data} The entry, in that folder: caf\\xE9.txt ` +
    'Ask someone who can help you with your computer, and give them these details:'), said);
  assert.equal(await page.textContent('#migration-note .migration-note-details-text'), `TWIN_MIGRATION_SAVE_FAILED\n${data}/caf\\xE9.txt`);
  await page.click('#migration-note .migration-note-copy');
  await page.waitForFunction(() => document.querySelector('#migration-note .migration-note-copied').textContent !== '');
  assert.ok(['Copied.', 'The text is selected. Press Ctrl+C to copy it.'].includes(await page.textContent('#migration-note .migration-note-copied')));
  assert.equal(await page.evaluate(() => String(document.getSelection())), `TWIN_MIGRATION_SAVE_FAILED\n${data}/caf\\xE9.txt`);
  // The same in Arabic: the sentences translated, the details as they are.
  await page.evaluate(() => window.NorviI18n.setLanguage('ar'));
  assert.match(await noteText(page), /حدث الأمر نفسه في آخر مرة بدأ فيها Norvi/);
  assert.equal(await page.textContent('#migration-note .migration-note-details-text'), `TWIN_MIGRATION_SAVE_FAILED\n${data}/caf\\xE9.txt`);
});

test('a full load: no missing file, no policy violation, no page error; modules and fonts are in place', async (t) => {
  const before = browser.harness().server.misses.length;
  const { page, errors } = await open(t, {});
  await page.waitForSelector('#norvi-profile-clocks .vk-clocks li');
  await page.waitForSelector('#norvi-weather-card .vk-weather', { state: 'attached' });
  await page.evaluate(() => document.fonts.ready);
  assert.deepEqual(await page.evaluate(() => [document.fonts.check('16px "Fennwright Thin Wordmark"'), document.fonts.check('700 14px "Work Sans"')]), [true, true]);
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(errors, []);
  assert.deepEqual(browser.harness().server.misses.slice(before), []);
  assert.equal(await page.getAttribute('html', 'data-norvi-channel'), 'lite');
  const listens = await page.evaluate(() => window.__calls.filter((c) => c.listen).map((c) => c.listen));
  assert.ok(listens.length >= 2 && listens.every((n) => n === 'norvi-modules-changed'));
  // the policy refuses an inline script added at run time
  // An inline script runs as it is added, if at all; a refused one is reported by a violation event.
  const ran = await page.evaluate(() => new Promise((r) => {
    window.__inlineRan = false;
    document.addEventListener('securitypolicyviolation', () => r(window.__inlineRan), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    if (window.__inlineRan) r(true);
  }));
  assert.equal(ran, false);
});
