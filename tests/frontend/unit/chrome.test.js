'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');

const shortcuts = load('shortcuts.js');
const wide = load('wide-workspace.js');
const panes = load('pane-resize.js');
const topline = load('norvi-topline.js');
const leftPane = load('left-pane.js');
const kill = load('kill-button.js');
const calm = load('norvi-calm.js');
const identity = load('product-identity.js');

test('zoom steps: five steps in reach 1.5, the sixth stays; out stops at 0.75; reset is 1', () => {
  let z = 1;
  const seen = [];
  for (let i = 0; i < 6; i++) { z = shortcuts.nextZoom(z, 'in'); seen.push(z); }
  assert.deepEqual(seen, [1.1, 1.2, 1.3, 1.4, 1.5, 1.5]);
  z = 1;
  for (let i = 0; i < 5; i++) z = shortcuts.nextZoom(z, 'out');
  assert.equal(z, 0.75);
  assert.equal(shortcuts.nextZoom(1.3, 'reset'), 1);
  assert.equal(shortcuts.zoomLabel(1.5), 'Zoom 150%');
  assert.equal(shortcuts.zoomLabel(0.75), 'Zoom 75%');
});

test('shortcut keys: Ctrl or Cmd, never Alt or composing, Shift only with + and =', () => {
  const k = (key, mods = {}) => shortcuts.keyAction(Object.assign({ key, ctrlKey: true }, mods));
  const cases = [
    [k('+'), { kind: 'zoom', action: 'in' }],
    [k('='), { kind: 'zoom', action: 'in' }],
    [k('=', { shiftKey: true }), { kind: 'zoom', action: 'in' }],
    [k('+', { shiftKey: true }), { kind: 'zoom', action: 'in' }],
    [k('-'), { kind: 'zoom', action: 'out' }],
    [k('0'), { kind: 'zoom', action: 'reset' }],
    [k('0', { shiftKey: true }), null],
    [k('-', { shiftKey: true }), null],
    [k('+', { altKey: true }), null],
    [k('+', { isComposing: true }), null],
    [k('+', { ctrlKey: false }), null],
    [k('+', { ctrlKey: false, metaKey: true }), { kind: 'zoom', action: 'in' }],
    [k('3'), { kind: 'tab', target: 'context-work' }],
    [k('5'), { kind: 'tab', target: 'context-norvi' }],
    [k('6'), null],
    [k('l'), { kind: 'focus', target: 'input' }],
    [k('k'), { kind: 'focus', target: 'thread-search' }],
    [k('k', { shiftKey: true }), null]
  ];
  for (const [got, want] of cases) assert.deepEqual(got, want);
});

test('width regimes and the narrow flag at their boundaries, in logical pixels', () => {
  const cases = [[2560, 'ultra'], [2559, 'wide'], [1800, 'wide'], [1799, 'desktop'], [1440, 'desktop'],
    [1439, 'compact-desktop'], [1100, 'compact-desktop'], [1099, 'compact'], [320, 'compact']];
  for (const [w, r] of cases) assert.equal(wide.regime(w), r, String(w));
  assert.equal(wide.narrow(900), true);
  assert.equal(wide.narrow(901), false);
  assert.equal(wide.logical(1500, 1.5), 1000);
  assert.equal(wide.regime(wide.logical(1280, 1.2)), 'compact');
  // boxes that come back zoomed (the document element spans the viewport) and boxes already in logical pixels
  assert.equal(wide.logicalWidth(1200, 1200, 1.5, 1200), 800);
  assert.equal(wide.logicalWidth(800, 1200, 1.5, 800), 800);
  assert.equal(wide.logicalWidth(1000, 0, 2, 0), 500);
});

test('pane widths: limits, the 480-pixel centre and which pane gives way', () => {
  const cases = [
    // stage, stored, expected
    [1280, {}, { nav: 240, rail: 300, inspector: 260 }],
    [1280, { nav: 1000 }, { nav: 420, rail: 300, inspector: 260 }],
    [1280, { nav: 10, rail: 9999, inspector: 1 }, { nav: 160, rail: 640, inspector: 260 }],
    // centre would be 1100-420-300=380: no stored rail, so the navigation gives way to 320
    [1100, { nav: 420 }, { nav: 320, rail: 300, inspector: 260 }],
    // stored rail gives way first, and never below its minimum: the centre may stay under 480
    [1100, { nav: 420, rail: 720 }, { nav: 420, rail: 240, inspector: 260 }],
    [900, { rail: 300 }, { nav: 240, rail: 240, inspector: 260 }],
    [700, {}, { nav: 160, rail: 300, inspector: 260 }]
  ];
  for (const [stage, stored, want] of cases) assert.deepEqual(panes.fit(stage, stored), want, JSON.stringify([stage, stored]));
});

test('stored pane widths: only finite numbers of known panes', () => {
  assert.deepEqual(panes.parseStored('{"nav":300,"rail":"400","inspector":null,"x":1}'), { nav: 300 });
  assert.deepEqual(panes.parseStored('not json'), {});
  assert.deepEqual(panes.parseStored('[1,2]'), {});
  assert.deepEqual(panes.parseStored(null), {});
});

test('pane keys: 16 pixels a step, 64 with Shift, within limits, arrows by side', () => {
  assert.equal(panes.keyStep('nav', 240, 'ArrowRight', false), 256);
  assert.equal(panes.keyStep('nav', 240, 'ArrowLeft', true), 176);
  assert.equal(panes.keyStep('nav', 170, 'ArrowLeft', false), 160);
  assert.equal(panes.keyStep('rail', 300, 'ArrowLeft', false), 316);
  assert.equal(panes.keyStep('inspector', 700, 'ArrowLeft', true), 720);
  assert.equal(panes.keyStep('rail', 300, 'Enter', false), null);
  // mirrored on a right-to-left page
  assert.equal(panes.keyStep('nav', 240, 'ArrowLeft', false, true), 256);
  assert.equal(panes.keyStep('rail', 300, 'ArrowRight', false, true), 316);
  assert.equal(panes.handlesShown('compact', false, false), false);
  assert.equal(panes.handlesShown('compact-desktop', false, false), true);
  assert.equal(panes.handlesShown('desktop', true, false), false);
  assert.equal(panes.handlesShown('wide', false, true), false);
});

test('world clocks: six zones, hour and two-digit minute in lower case, "--" for a bad zone', () => {
  const at = new Date(Date.UTC(2026, 0, 15, 12, 5));
  const got = topline.CLOCKS.map((c) => [c.label, topline.formatClock(at, c.zone)]);
  assert.deepEqual(got, [['CA', '4:05am'], ['NY', '7:05am'], ['LON', '12:05pm'], ['DE', '1:05pm'], ['DXB', '4:05pm'], ['PNQ', '5:35pm']]);
  assert.equal(topline.formatClock(at, 'Mars/Olympus_Mons'), '--');
  assert.equal(topline.REFRESH_MS, 15000);
});

test('left-pane stored state: collapsed only as true, sections by name, anything else is the default', () => {
  const def = { collapsed: false, sections: {} };
  const cases = [
    ['{"collapsed":true}', { collapsed: true, sections: {} }],
    ['{"collapsed":"true"}', def],
    ['{"collapsed":false}', def],
    ['{"sections":{"clocks":false,"language":true}}', { collapsed: false, sections: { clocks: false, language: true } }],
    ['{"collapsed":true,"sections":{"Clocks":false}}', def],
    ['{"sections":{"clocks":"no"}}', def],
    ['{"sections":{"abcdefghijklmnopqrstuvwxy":true}}', def],
    ['[]', def], ['null', def], ['garbage', def], [null, def]
  ];
  for (const [raw, want] of cases) assert.deepEqual(leftPane.parseState(raw), want, String(raw));
  const back = leftPane.parseState(leftPane.serializeState({ collapsed: true, sections: { norvi: false } }));
  assert.deepEqual(back, { collapsed: true, sections: { norvi: false } });
});

test('fold shortcut and text fields', () => {
  const e = (mods) => Object.assign({ key: 'b' }, mods);
  assert.equal(leftPane.isFoldShortcut(e({ ctrlKey: true }), false), true);
  assert.equal(leftPane.isFoldShortcut(e({ ctrlKey: true, shiftKey: true, key: 'B' }), false), false);
  assert.equal(leftPane.isFoldShortcut(e({ ctrlKey: true, altKey: true }), false), false);
  assert.equal(leftPane.isFoldShortcut(e({ ctrlKey: true, isComposing: true }), false), false);
  assert.equal(leftPane.isFoldShortcut(e({ metaKey: true }), true), true);
  assert.equal(leftPane.isFoldShortcut(e({ ctrlKey: true }), true), false);
  const el = (tagName, type, isContentEditable) => ({ tagName, type, isContentEditable });
  const fields = [[el('TEXTAREA'), true], [el('SELECT'), true], [el('INPUT', 'text'), true], [el('INPUT', 'search'), true],
    [el('INPUT', 'checkbox'), false], [el('INPUT', 'range'), false], [el('INPUT', 'button'), false],
    [el('DIV', undefined, true), true], [el('BUTTON'), false], [null, false]];
  for (const [node, want] of fields) assert.equal(leftPane.isTextField(node), want, JSON.stringify(node));
  assert.equal(leftPane.toggleLabel(false, true), 'Collapse the left pane (Ctrl B)');
  assert.equal(leftPane.toggleLabel(true, true), 'Expand the left pane (Ctrl B) · something new is waiting for your review');
});

test('stop outcome: only an exact confirmed true counts', () => {
  const T = kill.TEXT;
  assert.equal(kill.outcomeText({ confirmed: true }, false), T.done);
  assert.equal(kill.outcomeText({ confirmed: 'true' }, false), T.notConfirmed + 'not confirmed');
  assert.equal(kill.outcomeText({ confirmed: false, error: 'switch busy' }, false), T.notConfirmed + 'switch busy');
  assert.equal(kill.outcomeText('KILL_FAILED', true), T.notConfirmed + 'KILL_FAILED');
  assert.equal(kill.outcomeText({ code: 'X', message: 'no route' }, true), T.notConfirmed + 'no route');
  assert.equal(kill.isPreview('?preview'), true);
  assert.equal(kill.isPreview('?a=1&preview=0'), true);
  assert.equal(kill.isPreview('?previews=1'), false);
});

test('calm layer: typing pauses, the quiet timer resumes only with focus', () => {
  const s = new calm.CalmState();
  s.input();
  assert.equal(s.calm, true);
  s.quiet();
  assert.equal(s.calm, false);
  s.input();
  s.blur();
  s.quiet();
  assert.equal(s.calm, true, 'still calm while the window has no focus');
  s.focus();
  assert.equal(s.calm, false);
  s.input();
  s.blur();
  s.focus();
  assert.equal(s.calm, true, 'a typing pause still runs');
});

test('channel word: accepted only read-only and non-configurable as free or lite', () => {
  const win = (desc) => { const o = {}; if (desc) Object.defineProperty(o, '__norviNativeChannel', desc); return o; };
  assert.equal(identity.channelFrom(win({ value: 'lite', writable: false, configurable: false })), 'lite');
  assert.equal(identity.channelFrom(win({ value: 'free', writable: false, configurable: false })), 'free');
  assert.equal(identity.channelFrom(win({ value: 'lite', writable: true, configurable: false })), 'unknown');
  assert.equal(identity.channelFrom(win({ value: 'lite', writable: false, configurable: true })), 'unknown');
  assert.equal(identity.channelFrom(win({ value: 'pro', writable: false, configurable: false })), 'unknown');
  assert.equal(identity.channelFrom(win({ get() { return 'lite'; }, configurable: false })), 'unknown');
  assert.equal(identity.channelFrom(win(null)), 'unknown');
});
