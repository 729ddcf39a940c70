/* Workspace geometry: width regimes of the stage in logical pixels. */
(function (root) {
  'use strict';

  function regime(width) {
    if (width >= 2560) return 'ultra';
    if (width >= 1800) return 'wide';
    if (width >= 1440) return 'desktop';
    if (width >= 1100) return 'compact-desktop';
    return 'compact';
  }
  function narrow(width) { return width <= 900; }
  function logical(measured, zoom) {
    var z = typeof zoom === 'number' && zoom > 0 ? zoom : 1;
    return measured / z;
  }

  // Logical width of a measured box. Engines differ in whether boxes under a zoomed document element
  // come back zoomed, so the document element's own box against the viewport tells which it is:
  // measured * (viewport width / zoom) / document element width.
  function logicalWidth(measured, viewportWidth, zoom, rootWidth) {
    var z = typeof zoom === 'number' && zoom > 0 ? zoom : 1;
    if (!(rootWidth > 0) || !(viewportWidth > 0)) return logical(measured, z);
    return measured * (viewportWidth / z) / rootWidth;
  }

  var api = { regime: regime, narrow: narrow, logical: logical, logicalWidth: logicalWidth };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviWideWorkspace = api;

  var stage = document.getElementById('stage');
  if (!stage) return;

  function documentZoom() {
    var z = parseFloat(document.documentElement.style.zoom || getComputedStyle(document.documentElement).zoom);
    return isFinite(z) && z > 0 ? z : 1;
  }
  // Any length measured in the engine's box or pointer coordinates, in logical pixels.
  api.toLogical = function (length) {
    return logicalWidth(length, root.innerWidth, documentZoom(), document.documentElement.getBoundingClientRect().width);
  };
  api.measureWidth = function (el) { return api.toLogical(el.getBoundingClientRect().width); };
  function measure() {
    var width = api.measureWidth(stage);
    var r = regime(width);
    var n = narrow(width) ? 'true' : 'false';
    [stage, document.body].forEach(function (el) {
      if (el.getAttribute('data-norvi-width-regime') !== r) el.setAttribute('data-norvi-width-regime', r);
      if (el.getAttribute('data-norvi-narrow') !== n) el.setAttribute('data-norvi-narrow', n);
    });
    api.current = { width: width, regime: r, narrow: n === 'true' };
  }
  api.measure = measure;

  root.addEventListener('resize', measure);
  root.addEventListener('norvi-zoom', measure);
  if (typeof ResizeObserver === 'function') {
    var ro = new ResizeObserver(measure);
    ['stage', 'view-realm', 'thread'].forEach(function (id) {
      var el = document.getElementById(id);
      if (el) ro.observe(el);
    });
  }
  if (typeof MutationObserver === 'function') {
    new MutationObserver(measure).observe(document.documentElement, { attributes: true, attributeFilter: ['style'] });
  }
  measure();
})(typeof window !== 'undefined' ? window : this);
