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

  var api = { regime: regime, narrow: narrow, logical: logical };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviWideWorkspace = api;

  var stage = document.getElementById('stage');
  if (!stage) return;

  function documentZoom() {
    var z = parseFloat(document.documentElement.style.zoom || getComputedStyle(document.documentElement).zoom);
    return isFinite(z) && z > 0 ? z : 1;
  }
  function measure() {
    var width = logical(stage.getBoundingClientRect().width, documentZoom());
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
