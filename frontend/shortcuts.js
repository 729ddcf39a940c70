/* Keyboard shortcuts: document zoom and context navigation. */
(function (root) {
  'use strict';

  var MIN = 0.75;
  var MAX = 1.5;
  var STEP = 0.1;
  var TABS = ['context-today', 'context-home', 'context-work', 'context-life', 'context-norvi'];

  function round2(x) { return Math.round(x * 100) / 100; }
  function clampZoom(z) { return round2(Math.min(MAX, Math.max(MIN, z))); }
  function nextZoom(current, action) {
    if (action === 'reset') return 1;
    if (action === 'in') return clampZoom(current + STEP);
    if (action === 'out') return clampZoom(current - STEP);
    return current;
  }
  function zoomLabel(z) { return 'Zoom ' + Math.round(z * 100) + '%'; }

  // What a key event asks for, or null. Ctrl or Cmd must be held; never Alt or while composing;
  // Shift only with "+" and "=".
  function keyAction(e) {
    if (!e || !(e.ctrlKey || e.metaKey) || e.altKey || e.isComposing) return null;
    var key = e.key;
    if (e.shiftKey && key !== '+' && key !== '=') return null;
    if (key === '+' || key === '=') return { kind: 'zoom', action: 'in' };
    if (key === '-') return { kind: 'zoom', action: 'out' };
    if (key === '0') return { kind: 'zoom', action: 'reset' };
    if (key >= '1' && key <= '5' && key.length === 1) return { kind: 'tab', target: TABS[Number(key) - 1] };
    if (key === 'l' || key === 'L') return { kind: 'focus', target: 'input' };
    if (key === 'k' || key === 'K') return { kind: 'focus', target: 'thread-search' };
    return null;
  }

  var api = { MIN: MIN, MAX: MAX, nextZoom: nextZoom, zoomLabel: zoomLabel, keyAction: keyAction, TABS: TABS };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }

  var zoom = 1;
  function applyZoom(z) {
    zoom = z;
    document.documentElement.style.zoom = String(z);
    var status = document.getElementById('zoom-status');
    if (status) status.textContent = zoomLabel(z);
    try { root.dispatchEvent(new CustomEvent('norvi-zoom', { detail: { zoom: z } })); } catch (e) { /* ignore */ }
  }
  function dialogOpen() {
    return !!document.querySelector('dialog[open], [aria-modal="true"]:not([hidden])');
  }
  function contextBarHidden() {
    var bar = document.getElementById('contexts');
    return !bar || bar.hidden || bar.getClientRects().length === 0;
  }
  function switchToNorvi() {
    var tab = document.getElementById('context-norvi');
    if (tab && !tab.disabled) tab.click();
  }

  api.zoom = function () { return zoom; };
  root.NorviShortcuts = api;
  applyZoom(1);

  document.addEventListener('keydown', function (e) {
    var a = keyAction(e);
    if (!a) return;
    if (a.kind === 'zoom') {
      e.preventDefault();
      applyZoom(nextZoom(zoom, a.action));
      return;
    }
    if (dialogOpen() || contextBarHidden()) return;
    if (a.kind === 'tab') {
      var tab = document.getElementById(a.target);
      if (tab && !tab.disabled) { e.preventDefault(); tab.click(); }
      return;
    }
    if (a.kind === 'focus') {
      e.preventDefault();
      switchToNorvi();
      var field = document.getElementById(a.target);
      if (field) field.focus();
    }
  });
})(typeof window !== 'undefined' ? window : this);
