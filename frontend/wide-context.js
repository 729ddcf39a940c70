/* Wide context: in the wide regimes the active context's panel also opens beside the conversation. */
(function (root) {
  'use strict';

  function wideEnough(regime) { return regime === 'wide' || regime === 'ultra'; }

  var api = { wideEnough: wideEnough };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviWideContext = api;

  var stage = document.getElementById('stage');
  if (!stage) return;
  function update() {
    var on = wideEnough(stage.getAttribute('data-norvi-width-regime'));
    document.body.setAttribute('data-norvi-wide-context', on ? 'true' : 'false');
  }
  if (typeof MutationObserver === 'function') {
    new MutationObserver(update).observe(stage, { attributes: true, attributeFilter: ['data-norvi-width-regime'] });
  }
  update();
})(typeof window !== 'undefined' ? window : this);
