/* Glass slider: the lens that slides under the active context tab. */
(function (root) {
  'use strict';

  // Position of the lens under a tab, from the tab's layout offset inside the bar (logical pixels in
  // every engine, whatever the document zoom).
  function lensFor(tab) {
    return { left: Math.round(tab.offsetLeft), width: Math.round(tab.offsetWidth) };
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
    var pos = lensFor(active);
    lens.hidden = false;
    lens.style.transform = 'translateX(' + pos.left + 'px)';
    lens.style.width = pos.width + 'px';
  }
  if (root.NorviUiModel) root.NorviUiModel.subscribe(function () { requestAnimationFrame(place); });
  root.addEventListener('resize', place);
  root.addEventListener('norvi-zoom', place);
  root.addEventListener('norvi-language', function () { requestAnimationFrame(place); });
  place();
})(typeof window !== 'undefined' ? window : this);
