/* Family ledger: the family's accounts, interests and mail intents. */
(function (root) {
  'use strict';

  function familyRequest(action, fields) {
    var request = { action: action };
    Object.keys(fields || {}).forEach(function (k) { request[k] = fields[k]; });
    return { request: request };
  }
  function accountsOf(reply) {
    var l = reply && reply.ledger && Array.isArray(reply.ledger.accounts) ? reply.ledger.accounts : reply && Array.isArray(reply.accounts) ? reply.accounts : [];
    return l.filter(function (a) { return a && (a.name || a.id); });
  }

  var api = { familyRequest: familyRequest, accountsOf: accountsOf };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.VelkoFamily = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-family', 'life') : null;
  if (!host) return;
  var list = document.createElement('ul');
  list.className = 'velko-family';
  host.appendChild(list);
  function say(t) { list.textContent = ''; var li = document.createElement('li'); li.className = 'surface-note'; li.textContent = t; list.appendChild(li); }
  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return; }
  adapter.invoke('norvi_family', familyRequest('state')).then(function (r) {
    var accounts = accountsOf(r);
    if (!accounts.length) { say('No family members yet.'); return; }
    list.textContent = '';
    accounts.forEach(function (a) { var li = document.createElement('li'); li.setAttribute('data-i18n-skip', ''); li.textContent = String(a.name || a.id); list.appendChild(li); });
  }, function (e) { say(''); adapter.showProblem(list.firstChild, e); });
})(typeof window !== 'undefined' ? window : this);
