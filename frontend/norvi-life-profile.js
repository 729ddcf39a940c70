/* Life profile: the facts Norvi keeps about the owner, read with the owner's consent. */
(function (root) {
  'use strict';

  function profileRequest(op, generation, extra) {
    var request = { op: op, expected_generation: typeof generation === 'number' ? generation : null };
    Object.keys(extra || {}).forEach(function (k) { request[k] = extra[k]; });
    return { request: request };
  }

  var api = { profileRequest: profileRequest };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviLifeProfile = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-profile', 'life') : null;
  if (!host) return;
  var list = document.createElement('ul');
  list.className = 'life-profile';
  host.appendChild(list);
  function say(t) { list.textContent = ''; var li = document.createElement('li'); li.className = 'surface-note'; li.textContent = t; list.appendChild(li); }
  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return; }
  adapter.invoke('norvi_local_profile', profileRequest('get', null)).then(function (r) {
    var facts = r && Array.isArray(r.facts) ? r.facts : [];
    if (!facts.length) { say('No facts kept yet.'); return; }
    list.textContent = '';
    facts.forEach(function (f) { var li = document.createElement('li'); li.setAttribute('data-i18n-skip', ''); li.textContent = String(f.text || f.value || ''); list.appendChild(li); });
  }, function (e) { say(''); adapter.showProblem(list.firstChild, e); });
})(typeof window !== 'undefined' ? window : this);
