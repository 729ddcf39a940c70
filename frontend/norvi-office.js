/* Office: whether an office suite opens the owner's documents, and making it the default. */
(function (root) {
  'use strict';

  function officeRequest(action) { return { request: { action: action } }; }
  // The line about the office suite: [words of the page, the suite's name or null].
  function officeLine(state) {
    if (!state || !state.installed) return ['No office suite found.', null];
    return [state.is_default ? 'Office documents open in:' : 'Installed, but not the default:', String(state.name)];
  }

  var api = { officeRequest: officeRequest, officeLine: officeLine };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviOffice = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-office', 'work') : null;
  if (!host) return;
  var p = document.createElement('p');
  p.className = 'office-line';
  var b = document.createElement('button');
  b.type = 'button';
  b.textContent = 'Make it the default';
  b.hidden = true;
  host.appendChild(p);
  host.appendChild(b);
  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { p.textContent = 'Native bridge unavailable.'; return; }
  function load() {
    adapter.invoke('norvi_office', officeRequest('state')).then(function (s) {
      var l = officeLine(s);
      adapter.clearProblem(p);
      p.textContent = l[0];
      if (l[1]) {
        var n = document.createElement('strong');
        n.setAttribute('data-i18n-skip', '');
        n.textContent = l[1];
        p.appendChild(document.createTextNode(' '));
        p.appendChild(n);
      }
      b.hidden = !(s && s.installed && !s.is_default);
    }, function (e) { adapter.showProblem(p, e); });
  }
  b.addEventListener('click', function () {
    adapter.invoke('norvi_office', officeRequest('make_default')).then(load, function (e) { adapter.showProblem(p, e); });
  });
  load();
})(typeof window !== 'undefined' ? window : this);
