/* Pane widths: resize handles for the navigation, the activity rail and the thread panel. */
(function (root) {
  'use strict';

  var STORE_KEY = 'norvi.panes.v1';
  var LIMITS = { nav: [160, 420], rail: [240, 720], inspector: [260, 720] };
  var DEFAULTS = { nav: 240, rail: 300, inspector: 260 };
  var CENTRE_MIN = 480;
  var STEP = 16;
  var BIG_STEP = 64;
  var HANDLE_REGIMES = ['compact-desktop', 'desktop', 'wide', 'ultra'];
  var LABELS = { nav: 'Resize the navigation', rail: 'Resize the activity panel', inspector: 'Resize the thread panel' };

  function clamp(pane, width) {
    var l = LIMITS[pane];
    return Math.min(l[1], Math.max(l[0], Math.round(width)));
  }

  // Stored widths: only finite numbers of the three known panes count.
  function parseStored(raw) {
    var out = {};
    var v;
    try { v = JSON.parse(raw); } catch (e) { return out; }
    if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
    Object.keys(LIMITS).forEach(function (k) {
      if (typeof v[k] === 'number' && isFinite(v[k])) out[k] = v[k];
    });
    return out;
  }

  // Widths to apply for a stage width: stored widths clamped to their limits; when the centre would keep
  // less than 480 pixels, the rail gives way if it has a stored width, otherwise the navigation, never
  // below its own minimum.
  function fit(stageWidth, stored) {
    var s = stored || {};
    var w = {};
    Object.keys(LIMITS).forEach(function (k) {
      w[k] = clamp(k, typeof s[k] === 'number' ? s[k] : DEFAULTS[k]);
    });
    var centre = stageWidth - w.nav - w.rail;
    if (centre < CENTRE_MIN) {
      var deficit = CENTRE_MIN - centre;
      var pane = typeof s.rail === 'number' ? 'rail' : 'nav';
      w[pane] = Math.max(LIMITS[pane][0], w[pane] - deficit);
    }
    return w;
  }

  // New width after a key on a handle; null when the key means nothing here. The arrow pointing away from
  // the pane's own edge widens it (mirrored on a right-to-left page).
  function keyStep(pane, width, key, shift, rtl) {
    var startSide = pane === 'nav' ? !rtl : !!rtl;
    var grow = startSide ? 'ArrowRight' : 'ArrowLeft';
    var shrink = startSide ? 'ArrowLeft' : 'ArrowRight';
    var step = shift ? BIG_STEP : STEP;
    if (key === grow) return clamp(pane, width + step);
    if (key === shrink) return clamp(pane, width - step);
    return null;
  }

  function handlesShown(regime, narrow, decisionPending) {
    return HANDLE_REGIMES.indexOf(regime) >= 0 && !narrow && !decisionPending;
  }

  var api = {
    STORE_KEY: STORE_KEY, LIMITS: LIMITS, DEFAULTS: DEFAULTS, CENTRE_MIN: CENTRE_MIN,
    clamp: clamp, parseStored: parseStored, fit: fit, keyStep: keyStep, handlesShown: handlesShown
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviPaneResize = api;

  var stage = document.getElementById('stage');
  var workspace = document.getElementById('view-realm');
  if (!stage || !workspace) return;
  var panes = {
    nav: document.getElementById('norvi-left-pane'),
    rail: document.getElementById('activity-rail'),
    inspector: document.getElementById('thread-panel')
  };

  function load() {
    try { return parseStored(root.localStorage.getItem(STORE_KEY)); } catch (e) { return {}; }
  }
  function save(stored) {
    try { root.localStorage.setItem(STORE_KEY, JSON.stringify(stored)); } catch (e) { /* ignore */ }
  }
  function documentZoom() {
    var z = parseFloat(document.documentElement.style.zoom);
    return isFinite(z) && z > 0 ? z : 1;
  }
  function rtl() { return document.documentElement.getAttribute('data-norvi-dir') === 'rtl'; }
  function stageWidth() {
    var ww = root.NorviWideWorkspace;
    return ww && ww.measureWidth ? ww.measureWidth(stage) : stage.getBoundingClientRect().width / documentZoom();
  }

  var stored = load();
  var handles = {};

  function applyWidths() {
    var w = fit(stageWidth(), stored);
    workspace.style.setProperty('--norvi-nav-width', w.nav + 'px');
    workspace.style.setProperty('--norvi-rail-width', w.rail + 'px');
    workspace.style.setProperty('--norvi-inspector-width', w.inspector + 'px');
    Object.keys(handles).forEach(function (k) { handles[k].setAttribute('aria-valuenow', String(w[k])); });
    return w;
  }

  function makeHandle(pane) {
    var h = document.createElement('div');
    h.className = 'pane-handle pane-handle-' + pane;
    h.setAttribute('role', 'separator');
    h.setAttribute('aria-orientation', 'vertical');
    h.setAttribute('tabindex', '0');
    h.setAttribute('aria-label', LABELS[pane]);
    h.setAttribute('title', LABELS[pane]);
    h.setAttribute('aria-valuemin', String(LIMITS[pane][0]));
    h.setAttribute('aria-valuemax', String(LIMITS[pane][1]));
    h.setAttribute('data-pane', pane);
    var el = panes[pane];
    if (pane === 'nav') el.parentNode.insertBefore(h, el.nextSibling);
    else el.parentNode.insertBefore(h, el);

    var drag = null;
    h.addEventListener('pointerdown', function (e) {
      if (e.button !== 0) return;
      e.preventDefault();
      drag = { x: e.clientX, width: fit(stageWidth(), stored)[pane] };
      if (h.setPointerCapture) h.setPointerCapture(e.pointerId);
      h.classList.add('is-dragging');
    });
    h.addEventListener('pointermove', function (e) {
      if (!drag) return;
      var ww = root.NorviWideWorkspace;
      var dx = ww && ww.toLogical ? ww.toLogical(e.clientX - drag.x) : (e.clientX - drag.x) / documentZoom();
      var startSide = pane === 'nav' ? !rtl() : rtl();
      stored[pane] = clamp(pane, startSide ? drag.width + dx : drag.width - dx);
      applyWidths();
    });
    function endDrag() {
      if (!drag) return;
      drag = null;
      h.classList.remove('is-dragging');
      save(stored);
    }
    h.addEventListener('pointerup', endDrag);
    h.addEventListener('pointercancel', endDrag);
    h.addEventListener('dblclick', function () { reset(pane); });
    h.addEventListener('keydown', function (e) {
      if (e.key === 'Home' || e.key === 'Escape') { e.preventDefault(); reset(pane); return; }
      var next = keyStep(pane, fit(stageWidth(), stored)[pane], e.key, e.shiftKey, rtl());
      if (next === null) return;
      e.preventDefault();
      stored[pane] = next;
      applyWidths();
      save(stored);
    });
    handles[pane] = h;
  }

  function reset(pane) {
    delete stored[pane];
    applyWidths();
    save(stored);
  }

  function update() {
    var regime = stage.getAttribute('data-norvi-width-regime') || 'compact';
    var narrowNow = stage.getAttribute('data-norvi-narrow') === 'true';
    var pending = document.body.getAttribute('data-norvi-decision-pending') === 'true';
    var cockpit = stage.getAttribute('data-norvi-cockpit') === 'mounted';
    var shown = handlesShown(regime, narrowNow, pending);
    Object.keys(handles).forEach(function (k) {
      handles[k].hidden = !shown || (cockpit && k !== 'inspector');
    });
    workspace.setAttribute('data-norvi-panes', shown ? 'sized' : 'auto');
    applyWidths();
  }

  Object.keys(panes).forEach(function (k) { if (panes[k]) makeHandle(k); });
  root.addEventListener('resize', update);
  root.addEventListener('norvi-zoom', update);
  if (typeof MutationObserver === 'function') {
    var mo = new MutationObserver(update);
    mo.observe(stage, { attributes: true, attributeFilter: ['data-norvi-width-regime', 'data-norvi-narrow', 'data-norvi-cockpit'] });
    mo.observe(document.body, { attributes: true, attributeFilter: ['data-norvi-decision-pending'] });
  }
  api.update = update;
  update();
})(typeof window !== 'undefined' ? window : this);
