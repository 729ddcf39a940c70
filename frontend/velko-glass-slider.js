/* Glass slider: the lens that slides under the active context tab. */
(function (root) {
  'use strict';

  // Position of the lens for a tab box relative to its bar box.
  function lensFor(bar, tab) {
    return { left: Math.round(tab.left - bar.left), width: Math.round(tab.width) };
  }

  var api = { lensFor: lensFor };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.VelkoGlassSlider = api;

  var bar = document.getElementById('contexts');
  if (!bar) return;
  var lens = document.createElement('span');
  lens.className = 'velko-glass-lens';
  lens.setAttribute('aria-hidden', 'true');
  bar.appendChild(lens);

  function place() {
    var active = bar.querySelector('.context-tab[aria-selected="true"]');
    if (!active) { lens.hidden = true; return; }
    var z = parseFloat(document.documentElement.style.zoom) || 1;
    var pos = lensFor(bar.getBoundingClientRect(), active.getBoundingClientRect());
    lens.hidden = false;
    lens.style.transform = 'translateX(' + Math.round(pos.left / z) + 'px)';
    lens.style.width = Math.round(pos.width / z) + 'px';
  }
  if (root.NorviUiModel) root.NorviUiModel.subscribe(function () { requestAnimationFrame(place); });
  root.addEventListener('resize', place);
  root.addEventListener('norvi-zoom', place);
  root.addEventListener('norvi-language', function () { requestAnimationFrame(place); });
  place();
})(typeof window !== 'undefined' ? window : this);
