/* Cockpit layout: the conversation and the thread panel only, without the navigation and the rail. */
(function (root) {
  'use strict';

  var api = {};
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviCockpit = api;

  var stage = document.getElementById('stage');
  api.mounted = function () { return !!stage && stage.getAttribute('data-norvi-cockpit') === 'mounted'; };
  api.mount = function () { if (stage) stage.setAttribute('data-norvi-cockpit', 'mounted'); };
  api.unmount = function () { if (stage) stage.removeAttribute('data-norvi-cockpit'); };
})(typeof window !== 'undefined' ? window : this);
