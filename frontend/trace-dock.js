/* Trace dock: the route each of the owner's recent turns took. */
(function (root) {
  'use strict';

  var MAX = 20;
  function pushTrace(list, entry) { return [entry].concat(list || []).slice(0, MAX); }

  var api = { pushTrace: pushTrace, MAX: MAX };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviTraceDock = api;

  var host = document.getElementById('trace-dock');
  if (!host) return;
  var h = document.createElement('h2');
  h.className = 'panel-title';
  h.textContent = 'Trace';
  var list = document.createElement('ol');
  list.className = 'trace-list';
  var empty = document.createElement('li');
  empty.className = 'surface-note';
  empty.textContent = 'No turns traced yet.';
  list.appendChild(empty);
  host.appendChild(h);
  host.appendChild(list);
  var entries = [];
  root.addEventListener('norvi-turn', function (e) {
    entries = pushTrace(entries, e.detail || {});
    list.textContent = '';
    entries.forEach(function (t) {
      var li = document.createElement('li');
      li.textContent = String(t.route || 'unrouted') + ' \u00B7 ' + String(t.status || '');
      list.appendChild(li);
    });
  });
})(typeof window !== 'undefined' ? window : this);
