'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const load = require('./load');
const { listFiles } = require('../lib/server');

const GENERATED = ['/modules/registry.json', '/modules/norvi.clocks/module.json', '/modules/norvi.weather/module.json',
  '/modules/norvi.weather/service/norvi-weather-service', '/norvi-capability-catalog.js'];
const LIST = fs.readFileSync(path.join(__dirname, '..', '..', 'fixtures', 'frontend-paths.txt'), 'utf8').split('\n').filter(Boolean);
const read = (p) => fs.readFileSync(path.join(load.FRONTEND, p), 'utf8');

const STYLES = ['norvi-i18n.css', 'realm.css', 'trace-dock.css', 'needs-rail.css', 'presence-work.css', 'morning-wake.css', 'first-contact.css', 'norvi-core-setup.css', 'norvi-onboarding.css', 'norvi-life-profile.css', 'norvi-profile-weather.css', 'turn-disclosure.css', 'kill-button.css', 'approval-pane.css', 'routing-panel.css', 'velko-glass-slider.css', 'norvi-wide-workspace.css', 'chat-history.css', 'velkolife.css', 'product-identity.css', 'velkolife-source-palette.css', 'realm-model-focus.css', 'norvi-home-literal.css', 'norvi-cockpit.css', 'norvi-home-intelligence.css', 'norvi-command-today.css', 'home-readable.css', 'norvi-module-shell.css', 'norvi-office.css', 'norvi-transmit.css', 'insight-panels.css', 'home-quiet-row.css', 'velko-family.css', 'norvi-module-brackenfold.css', 'home-declutter.css', 'left-pane.css', 'norvi-topline.css', 'velko-brand/brand-v3.css', 'norvi-window-fit.css', 'exchange-cycle.css', 'norvi-polish-20261011.css', 'norvi-calm-20261014.css', 'norvi-project-explorer.css', 'menu-orange.css', 'norvi-product2-residuals.css'];
const HEAD_SCRIPTS = ['norvi-i18n.js', 'locales/norvi-locale-en.js', 'locales/norvi-locale-zh.js', 'locales/norvi-locale-hi.js', 'locales/norvi-locale-es.js', 'locales/norvi-locale-ar.js'];
const BODY_SCRIPTS = ['norvi-name-skeletons.js', 'norvi-names.js', 'norvi-page-kit.js', 'kill-button.js', 'preview.js', 'ui-model.js', 'wide-context.js', 'records-archive.js', 'conversation-navigator.js', 'chat-history.js', 'today-activity.js', 'wide-workspace.js', 'norvi-response.js', 'runtime-signal.js', 'norvi-home-face.js', 'norvi-consciousness.js', 'norvi-presence.js', 'trace-dock.js', 'needs-rail.js', 'presence-work.js', 'directive-words.js', 'recovery-warning.js', 'product-names.js', 'product-identity.js', 'first-contact.js', 'morning-wake.js', 'adapt-status.js', 'norvi-board-mounts-20261011.js', 'commits-panel.js', 'norvi-project-explorer.js', 'pane-resize.js', 'native-routing.js', 'routing-panel.js', 'norvi-calm.js', 'approval-pane.js', 'shortcuts.js', 'velko-wordmark.js', 'velko-glass-slider.js', 'norvi-home-activity.js', 'norvi-command-today.js', 'norvi-home-intelligence.js', 'norvi-core-setup.js', 'norvi-profile-weather.js', 'norvi-module-review.js', 'norvi-life-profile.js', 'norvi-onboarding.js', 'norvi-capability-catalog.js', 'velko-family.js', 'norvi-module-brackenfold.js', 'exchange-cycle.js', 'realm.js', 'norvi-calendar.js', 'velkolife.js', 'norvi-cockpit.js', 'left-pane.js', 'norvi-topline.js', 'norvi-module-registry.js', 'norvi-office.js', 'norvi-transmit-contract.js', 'norvi-recovered-mail.js', 'norvi-transmit.js', 'norvi-mail-accounts.js', 'norvi-mailbox.js', 'norvi-mail-sending.js', 'norvi-mail-view.js', 'norvi-keyring-item.js', 'norvi-without-tarve.js'];
const REGIONS = ['vk-search', 'contexts', 'context-today', 'context-home', 'context-work', 'context-life', 'context-norvi', 'norvi-kill', 'norvi-kill-status', 'norvi-onboarding-open', 'norvi-open-recovered-mail', 'conn', 'vk-bell', 'vk-bell-dot', 'vk-world', 'vk-glance', 'vk-glance-clock', 'vk-glance-wx', 'preview-banner', 'norvi-core-root', 'norvi-onboarding-root', 'norvi-welcome-home-root', 'stage', 'view-local-mail', 'view-recovered-mail', 'view-first-contact', 'view-pair', 'tarve-url', 'btn-ask', 'btn-local-tarve', 'btn-pair', 'view-alarm', 'btn-repair', 'view-realm', 'norvi-left-pane', 'norvi-shell-nav', 'norvi-shell-more-menu', 'norvi-profile-clocks', 'norvi-language-picker', 'nav-today', 'nav-home', 'nav-work', 'nav-life', 'nav-norvi', 'panel-today', 'panel-home', 'panel-work', 'panel-life', 'panel-norvi', 'norvi-shell-composer-slot', 'activity-rail', 'decision-pane', 'norvi-presence', 'routing-panel', 'rail-needs-you', 'zoom-status', 'input', 'thread-search', 'thread'];

test('the front-end folder holds exactly the listed paths less the five made at build time', () => {
  assert.equal(LIST.length, 162);
  assert.equal(new Set(LIST).size, 162);
  for (const g of GENERATED) assert.ok(LIST.includes(g), g);
  assert.deepEqual(listFiles(load.FRONTEND), LIST.filter((p) => !GENERATED.includes(p)).sort());
});

test('index.html: title, regions, style sheets and scripts in their order, icons and manifest', () => {
  const html = read('index.html');
  assert.match(html, /<title>VELKO\.NORVI<\/title>/);
  for (const id of REGIONS) assert.equal((html.match(new RegExp(`id="${id}"`, 'g')) || []).length, 1, id);
  const head = html.slice(0, html.indexOf('</head>'));
  const body = html.slice(html.indexOf('<body'));
  assert.deepEqual([...head.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]), STYLES);
  assert.deepEqual([...head.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]), HEAD_SCRIPTS);
  assert.deepEqual([...body.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]), BODY_SCRIPTS);
  const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.equal(scripts.length, 73);
  for (const s of scripts) {
    assert.match(s, /^<script src="[^"]+">$/, 'no inline, module or attribute-laden script');
  }
  assert.doesNotMatch(html, /<script>|type="module"|\son[a-z]+=/i);
  const lastRegion = body.indexOf('id="rail-needs-you"');
  assert.ok(body.indexOf('<script') > body.indexOf('</main>') && body.indexOf('<script') > lastRegion);
  assert.match(head, /<link rel="icon" type="image\/svg\+xml" href="velko-brand\/favicon\.svg">/);
  assert.match(head, /<link rel="alternate icon" type="image\/x-icon" href="velko-brand\/favicon\.ico">/);
  assert.match(head, /<link rel="apple-touch-icon" href="velko-brand\/icon-180\.png">/);
  assert.match(head, /<link rel="manifest" href="site\.webmanifest">/);
});

test('no page code evaluates strings or reaches another origin', () => {
  const files = listFiles(load.FRONTEND).filter((p) => /\.(m?js|html|css|webmanifest)$/.test(p));
  for (const p of files) {
    const src = read(p.slice(1));
    assert.doesNotMatch(src, /\beval\s*\(|new Function\s*\(|setTimeout\(\s*['"]|document\.write/, p);
    assert.doesNotMatch(src, /\bfetch\s*\(|XMLHttpRequest|WebSocket|EventSource/, p);
    const urls = [...src.matchAll(/https?:\/\/[^\s"'<>)]+/g)].map((m) => m[0])
      .filter((u) => !u.startsWith('http://www.w3.org/2000/svg') && !u.startsWith('http://127.0.0.1:7433'));
    assert.deepEqual(urls, [], p);
  }
});

test('approval.html is the retired notice; its script holds no code', () => {
  const html = read('approval.html');
  assert.match(html, /right pane of the main Norvi window/);
  assert.deepEqual([...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]), ['<script src="approval.js">']);
  assert.equal(read('approval.js').replace(/\/\*[\s\S]*?\*\//g, '').trim(), '');
});

test('norvi-core-face.html: its own policy and the integrity of its only script', () => {
  const html = read('norvi-core-face.html');
  assert.match(html, /<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'">/);
  const digest = crypto.createHash('sha256').update(fs.readFileSync(path.join(load.FRONTEND, 'norvi-home-face.js'))).digest('base64');
  const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.deepEqual(scripts, [`<script src="norvi-home-face.js" integrity="sha256-${digest}">`], 'after changing the face script run tools/refresh-core-face-integrity.py');
  assert.doesNotMatch(html, /style="/);
});

test('the capability catalogue script carries the same catalogue as the JSON file', () => {
  assert.deepEqual(load('norvi-capability-catalog.js').CATALOG, JSON.parse(read('norvi-capability-catalog.json')));
});

test('web manifest and brand files are what their names say', () => {
  const m = JSON.parse(read('site.webmanifest'));
  for (const icon of m.icons) assert.ok(fs.existsSync(path.join(load.FRONTEND, icon.src)), icon.src);
  const bytes = (p) => fs.readFileSync(path.join(load.FRONTEND, p));
  for (const [p, size] of [['velko-brand/icon-180.png', 180], ['velko-brand/icon-192.png', 192], ['velko-brand/icon-512.png', 512]]) {
    const b = bytes(p);
    assert.equal(b.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', p);
    assert.equal(b.readUInt32BE(16), size);
    assert.equal(b.readUInt32BE(20), size);
  }
  assert.equal(bytes('velko-brand/favicon.ico').readUInt16LE(2), 1);
  assert.equal(bytes('assets/fennwright-thin-wordmark.woff2').subarray(0, 4).toString(), 'wOF2');
  for (const f of ['assets/WorkSans-Regular.ttf', 'assets/WorkSans-Bold.ttf']) {
    assert.equal(bytes(f).readUInt32BE(0), 0x00010000, f);
  }
  for (const f of ['velko-brand/favicon.svg', 'assets/insignia.svg', 'assets/wordmark.svg']) assert.match(read(f), /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"/);
});
