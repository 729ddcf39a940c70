/* Recovered mail: the read-only mail recovered when the Free edition's data moved here. */
(function (root) {
  'use strict';

  function listRequest(cursor) { return { request: { action: 'list', cursor: cursor == null ? null : String(cursor) } }; }

  var api = { listRequest: listRequest };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviRecoveredMail = api;

  var view = document.getElementById('view-recovered-mail');
  var opener = document.getElementById('norvi-open-recovered-mail');
  if (!view) return;
  var h = document.createElement('h1');
  h.textContent = 'Recovered mail';
  var back = document.createElement('button');
  back.type = 'button';
  back.textContent = 'Back to the workspace';
  var list = document.createElement('ul');
  list.className = 'recovered-list';
  view.appendChild(h);
  view.appendChild(back);
  view.appendChild(list);
  function say(t) { list.textContent = ''; var li = document.createElement('li'); li.className = 'surface-note'; li.textContent = t; list.appendChild(li); }
  back.addEventListener('click', function () { if (root.NorviUiModel) root.NorviUiModel.showView('view-realm'); });
  function load() {
    var adapter = root.NorviAdapter;
    if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return; }
    adapter.invoke('norvi_recovered_mail', listRequest(null)).then(function (r) {
      var msgs = r && Array.isArray(r.messages) ? r.messages : [];
      if (!msgs.length) { say('No recovered mail.'); return; }
      list.textContent = '';
      msgs.forEach(function (m) { var li = document.createElement('li'); li.className = 'mail-draft-text'; li.textContent = String(m.subject || ''); list.appendChild(li); });
    }, function (e) { say(''); adapter.showProblem(list.firstChild, e); });
  }
  if (opener) opener.addEventListener('click', function () { if (root.NorviUiModel) root.NorviUiModel.showView('view-recovered-mail'); load(); });

  // Recovered mail exists only after the Free edition's data moved here: until a quiet first read finds some,
  // nothing leads to this view.
  var ways = [opener, document.querySelector('[data-open="view-recovered-mail"]')].filter(Boolean);
  function offer(on) { ways.forEach(function (w) { w.hidden = !on; }); }
  offer(false);
  var adapter = root.NorviAdapter;
  if (adapter && adapter.available()) {
    adapter.invoke('norvi_recovered_mail', listRequest(null)).then(function (r) {
      offer(!!(r && Array.isArray(r.messages) && r.messages.length));
    }, function () { offer(false); });
  }
})(typeof window !== 'undefined' ? window : this);
