'use strict';
// The page's language in headless Chromium against the page served on 127.0.0.1 with a stub page API.
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite } = require('../lib/suite');

const browser = browserSuite();
const open = (t, opts) => browser.open(t, opts);
const attr = (page, name) => page.evaluate((n) => document.documentElement.getAttribute(n), name);
const text = (page, sel) => page.locator(sel).first().textContent();

test('start language: no stored choice follows the webview language', async (t) => {
  for (const [locale, want, today] of [['es-MX', 'es', 'Hoy'], ['pt-BR', 'en', 'Today'], ['ar-SA', 'ar', 'اليوم']]) {
    const { page } = await open(t, { locale });
    assert.equal(await attr(page, 'data-norvi-lang'), want, locale);
    assert.equal((await text(page, '#context-today')).trim(), today, locale);
  }
  const { page } = await open(t, { locale: 'es-MX', storage: { 'norvi.language.v1': 'hi' } });
  assert.equal(await attr(page, 'data-norvi-lang'), 'hi');
  assert.equal(await attr(page, 'lang'), 'hi');
});

test('Arabic turns the page right to left while each picker name keeps its own direction', async (t) => {
  const { page } = await open(t, {});
  await page.click('[data-norvi-language-pick="ar"]');
  assert.equal(await attr(page, 'data-norvi-dir'), 'rtl');
  assert.equal(await attr(page, 'lang'), 'ar');
  const picks = await page.$$eval('.norvi-lang-pick', (bs) => bs.map((b) => [b.getAttribute('data-norvi-language-pick'),
    b.querySelector('.norvi-lang-name').getAttribute('dir'), b.getAttribute('aria-pressed'),
    b.querySelector('.norvi-lang-flag').getAttribute('aria-hidden'), b.title]));
  assert.deepEqual(picks, [
    ['en', 'ltr', 'false', 'true', 'English · United States'], ['zh', 'ltr', 'false', 'true', 'Chinese (Mandarin) · China'],
    ['hi', 'ltr', 'false', 'true', 'Hindi · India'], ['es', 'ltr', 'false', 'true', 'Spanish · Mexico'],
    ['ar', 'rtl', 'true', 'true', 'Arabic · Saudi Arabia']]);
  assert.equal(await page.evaluate(() => localStorage.getItem('norvi.language.v1')), 'ar');
  assert.equal(await page.evaluate(() => document.title), 'VELKO.NORVI');
});

test('Spanish: English-only rewrites, attributes, late lines, and switching back restores the source', async (t) => {
  const { page } = await open(t, { locale: 'es-ES' });
  const events = page.evaluate(() => new Promise((r) => addEventListener('norvi-language', (e) => r(e.detail), { once: true })));
  // "Trace" is rewritten by the English pack, and Spanish has the rewrite
  assert.equal((await text(page, '#trace-dock .panel-title')).trim(), 'Historial de turnos');
  assert.equal((await text(page, '#routing-panel .rail-title')).trim(), 'Adónde van los turnos');
  assert.equal(await page.getAttribute('#input', 'placeholder'), 'Escribe a Norvi');
  assert.equal(await page.getAttribute('#vk-search', 'title'), 'Buscar conversaciones (Ctrl K)');
  await page.evaluate(() => {
    const p = document.createElement('p');
    p.id = 'late';
    p.textContent = '  Playing in Kitchen ';
    document.getElementById('rail-needs-you').appendChild(p);
  });
  await page.waitForFunction(() => document.getElementById('late').textContent === '  Sonando en Kitchen ');
  // the page replaces a translated line: the new line becomes the source
  await page.evaluate(() => { document.getElementById('late').firstChild.data = 'Send'; });
  await page.waitForFunction(() => document.getElementById('late').textContent === 'Enviar');
  await page.click('[data-norvi-language-pick="en"]');
  assert.deepEqual(await events, { lang: 'en' });
  assert.equal((await text(page, '#context-today')).trim(), 'Today');
  assert.equal(await page.textContent('#late'), 'Send');
  assert.equal(await page.getAttribute('#input', 'placeholder'), 'Write to Norvi');
  assert.equal((await text(page, '#trace-dock .panel-title')).trim(), 'Turn history', 'English shows its own rewrite');
});

test('the owner\'s composer text and thread message bodies are never translated', async (t) => {
  const { page } = await open(t, {});
  await page.fill('#input', 'Today');
  await page.waitForSelector('#thread .message-body');
  await page.click('[data-norvi-language-pick="es"]');
  await page.waitForFunction(() => document.getElementById('context-today').textContent.trim() === 'Hoy');
  assert.equal(await page.inputValue('#input'), 'Today');
  assert.deepEqual(await page.$$eval('#thread .message-body', (els) => els.map((e) => e.textContent)), ['Trace', 'Routing']);
  assert.deepEqual(await page.$$eval('#thread .message-author', (els) => els.map((e) => e.textContent)), ['Tú', 'Norvi']);
});
