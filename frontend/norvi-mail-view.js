/* The Mail view: its three parts (norvi-mail-accounts.js, norvi-mailbox.js, norvi-mail-sending.js) wired
   together in #view-local-mail once the page has loaded them. */
(function (root) {
  'use strict';
  var api = root.NorviTransmit;
  if (!api || !api.buildAccounts || !api.buildMailbox || !api.buildOutgoing) return;
  var summaryOf = api.summaryOf, buildAccounts = api.buildAccounts, buildMailbox = api.buildMailbox,
    buildOutgoing = api.buildOutgoing;

  function start() {
    var view = document.getElementById('view-local-mail');
    var contract = root.NorviTransmitContract;
    if (!view || !contract) return;
    var ctx = { view: view, contract: contract, adapter: root.NorviAdapter };
    var accounts = buildAccounts(ctx);
    ctx.before = accounts.panel;
    // A mail request that met a keyring without the connection: the accounts it may concern say what to do.
    ctx.keyring = accounts.keyring;
    var mailbox = buildMailbox(ctx);
    var outgoing = buildOutgoing(ctx, mailbox);
    var shownBefore = false;
    // The mailbox is read only once the registration is usable: without one there is no mail to read, and the
    // registration note already says what to do. It opens by itself when the registration becomes usable.
    // Without an account there is nothing to read or send: the connect form comes first, alone.
    function openMailbox() {
      var s = summaryOf(accounts.state.summary);
      var ready = s.ready && s.accounts.length > 0;
      view.classList.toggle('mail-unconnected', !!accounts.state.summary && s.ready && !s.accounts.length);
      mailbox.show(ready);
      outgoing.show(ready);
      if (ready && shownBefore && !mailbox.state.opened) mailbox.open();
    }
    accounts.on.summary = openMailbox;
    accounts.on.accounts = function () { mailbox.readAll(); };
    // Reply drafts live in the store that the earlier drafts are read from: a save or discard there (a sent
    // reply's draft among them) is followed by that list too.
    mailbox.on.drafts = function () { outgoing.storeChanged(); };
    if (root.NorviUiModel) root.NorviUiModel.subscribe(function (m) {
      var shown = m.view === 'view-local-mail';
      if (shown && !shownBefore) { mailbox.state.opened = false; accounts.refresh().then(openMailbox); outgoing.open(); }
      shownBefore = shown;
    });
    api.refresh = accounts.refresh;
    api.state = accounts.state;
    api.mailbox = mailbox;
    api.outgoing = outgoing;
  }

  start();
})(typeof window !== 'undefined' ? window : this);
