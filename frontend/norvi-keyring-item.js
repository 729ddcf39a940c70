/* The keyring item behind "Norvi could not put the earlier Gmail connection back in your keyring": a connect that
   met an earlier item it may not touch (one left by a Gmail folder that was deleted and made again) names that item
   as the desktop's keyring manager lists it, so the owner can find it there. The name comes from the Gmail state's
   flow (its keyring_item); the page never makes it up. */
(function (root) {
  'use strict';

  var CODE = 'GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED';
  var LINES = {
    named: 'In your keyring manager (Passwords and Keys) this item is named:',
    remove: 'Remove that item there, then connect again.'
  };

  // The item's label from a Gmail state reply, or null when the flow does not name one.
  function itemOf(reply) {
    var flow = reply && typeof reply === 'object' && reply.flow && typeof reply.flow === 'object' ? reply.flow : null;
    if (!flow || flow.message !== CODE || typeof flow.keyring_item !== 'string' || !flow.keyring_item) return null;
    return flow.keyring_item;
  }

  var api = { CODE: CODE, LINES: LINES, itemOf: itemOf };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviKeyringItem = api;

  var view = document.getElementById('view-local-mail');
  var kit = root.NorviPageKit;
  if (!view || !kit || typeof MutationObserver !== 'function') return;

  var asked = null;  // the flow message element a state read was started for
  function messageShown() {
    var m = view.querySelector('.gmail-flow-message');
    return m && !m.hidden && m.getAttribute('data-code') === CODE ? m : null;
  }
  function drop() {
    var old = view.querySelector('.gmail-keyring-item');
    if (old) old.parentNode.removeChild(old);
  }
  function show(message, label) {
    drop();
    var box = kit.el('p', 'gmail-keyring-item');
    box.appendChild(kit.el('span', 'gmail-keyring-item-line', LINES.named));
    box.appendChild(kit.nameNode('code', 'gmail-keyring-item-name', label, true, 'ltr'));
    box.appendChild(kit.el('span', 'gmail-keyring-item-line', LINES.remove));
    message.parentNode.insertBefore(box, message.nextSibling);
  }
  function check() {
    var message = messageShown();
    if (!message) { asked = null; drop(); return; }
    if (asked === message && view.querySelector('.gmail-keyring-item')) return;
    if (asked === message) return;
    asked = message;
    var adapter = root.NorviAdapter;
    if (!adapter || !adapter.available()) return;
    adapter.invoke('norvi_gmail', { request: { action: 'state' } }).then(function (reply) {
      var label = itemOf(reply);
      if (label && messageShown() === message) show(message, label);
    }, function () { asked = null; });
  }
  new MutationObserver(check).observe(view, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-code', 'hidden'] });
})(typeof window !== 'undefined' ? window : this);
