/* Adaptive status: the hub connection chip shrinks to a dot in the narrow layout. */
(function (root) {
  'use strict';

  function compactFor(narrow) { return narrow === true || narrow === 'true'; }

  var api = { compactFor: compactFor };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviAdaptStatus = api;

  var conn = document.getElementById('conn');
  if (!conn) return;
  function update() {
    conn.classList.toggle('is-compact', compactFor(document.body.getAttribute('data-norvi-narrow')));
    conn.setAttribute('title', conn.textContent);
  }
  if (typeof MutationObserver === 'function') {
    new MutationObserver(update).observe(document.body, { attributes: true, attributeFilter: ['data-norvi-narrow'] });
    new MutationObserver(update).observe(conn, { childList: true, characterData: true, subtree: true });
  }
  update();
})(typeof window !== 'undefined' ? window : this);
