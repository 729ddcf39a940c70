/* Transmit: the mail window of the connected Gmail accounts. */
(function (root) {
  'use strict';

  var api = {};
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviTransmit = api;

  var view = document.getElementById('view-local-mail');
  var contract = root.NorviTransmitContract;
  if (!view || !contract) return;
  var h = document.createElement('h1');
  h.textContent = 'Mail';
  var status = document.createElement('p');
  status.className = 'transmit-status';
  status.setAttribute('role', 'status');
  var actions = document.createElement('div');
  actions.className = 'transmit-actions';
  var sync = document.createElement('button');
  sync.type = 'button';
  sync.className = 'primary';
  sync.textContent = 'Sync mail';
  var back = document.createElement('button');
  back.type = 'button';
  back.textContent = 'Back to the workspace';
  actions.appendChild(sync);
  actions.appendChild(back);
  var preview = document.createElement('ul');
  preview.className = 'gmail-preview';
  view.appendChild(h);
  view.appendChild(status);
  view.appendChild(actions);
  view.appendChild(preview);
  back.addEventListener('click', function () { if (root.NorviUiModel) root.NorviUiModel.showView('view-realm'); });

  var adapter = root.NorviAdapter;
  function transmit(request) {
    return contract.withDeadline(adapter.invoke('norvi_transmit', { request: request }), contract.transmitDeadline(request), contract.MAIL_TIMEOUT);
  }
  function gmail(request) {
    return contract.withDeadline(adapter.invoke('norvi_gmail', { request: request }), contract.ACCOUNT_MS, contract.ACCOUNT_TIMEOUT);
  }
  api.transmit = transmit;
  api.gmail = gmail;

  function load() {
    if (!adapter || !adapter.available()) { status.textContent = 'Native mail bridge unavailable.'; return; }
    gmail({ action: 'status' }).then(function (s) {
      var accounts = s && Array.isArray(s.accounts) ? s.accounts : [];
      adapter.clearProblem(status);
      status.textContent = accounts.length ? 'Connected accounts:' : 'No Gmail account is connected.';
      if (accounts.length) status.appendChild(document.createTextNode(' ' + accounts.length));
      sync.hidden = false;
      if (!accounts.length) return null;
      return transmit({ action: 'list', folder: 'INBOX' }).then(function (r) {
        var msgs = r && Array.isArray(r.messages) ? r.messages : [];
        preview.textContent = '';
        msgs.forEach(function (m) { var li = document.createElement('li'); li.textContent = String(m.subject || '') + ' \u2014 ' + String(m.from || ''); preview.appendChild(li); });
      });
    }).then(null, refused);
  }
  // A refusal in the status line; without the mail commands in this build there is nothing to sync.
  function refused(e) {
    var p = adapter.showProblem(status, e);
    if (p.unbuilt) sync.hidden = true;
  }
  sync.addEventListener('click', function () {
    if (!adapter || !adapter.available()) { status.textContent = 'Native mail bridge unavailable.'; return; }
    adapter.clearProblem(status);
    status.textContent = 'Syncing\u2026';
    transmit({ action: 'sync' }).then(load, refused);
  });
  if (root.NorviUiModel) root.NorviUiModel.subscribe(function (m) { if (m.view === 'view-local-mail' && !view.getAttribute('data-loaded')) { view.setAttribute('data-loaded', '1'); load(); } });
  api.load = load;
})(typeof window !== 'undefined' ? window : this);
