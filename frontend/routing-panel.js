/* Routing panel: where this conversation's turns may go, and the owner's consent. */
(function (root) {
  'use strict';

  function routeLabel(state) {
    var route = state && (state.effective_route || state.route);
    if (route === 'local') return 'Turns stay on this computer.';
    if (route === 'tarve') return 'Turns go to your Tarve.';
    return 'No route chosen yet.';
  }

  var api = { routeLabel: routeLabel };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviRoutingPanel = api;

  var host = document.getElementById('routing-panel');
  if (!host) return;
  var title = document.createElement('h2');
  title.className = 'rail-title';
  title.textContent = 'Routing';
  var line = document.createElement('p');
  line.className = 'routing-line';
  var actions = document.createElement('div');
  actions.className = 'routing-actions';
  host.appendChild(title);
  host.appendChild(line);
  host.appendChild(actions);

  var routing = root.NorviRouting;
  if (!routing || !routing.available()) { line.textContent = 'Native routing bridge unavailable.'; return; }
  var current = null;

  function button(label, fn) {
    var b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.addEventListener('click', fn);
    actions.appendChild(b);
  }
  function refresh() {
    routing.state(null).then(function (s) {
      current = s;
      line.textContent = routeLabel(s);
    }, function (e) { line.textContent = root.NorviAdapter.errorText(e); });
  }
  function expected() { return current && (current.effective_route || current.route) || null; }
  button('Keep on this computer', function () {
    routing.setConsent('local', expected(), null, false).then(refresh, function (e) { line.textContent = root.NorviAdapter.errorText(e); });
  });
  button('Allow the Tarve', function () {
    routing.setConsent('tarve', expected(), null, false).then(refresh, function (e) { line.textContent = root.NorviAdapter.errorText(e); });
  });
  refresh();
})(typeof window !== 'undefined' ? window : this);
