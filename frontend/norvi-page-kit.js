/* The page's small element helpers, shared by the cards that build their own markup: an element with a class and
   a text, the same for text that is the owner's or a service's own (shown as it is, never translated), and a
   button. Text is always set as text, never as markup. */
(function (root) {
  'use strict';

  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text != null) n.textContent = text;
    return n;
  }
  function own(tag, cls, text) {
    var n = el(tag, cls, text);
    n.setAttribute('data-i18n-skip', '');
    return n;
  }
  function button(text, cls, onClick) {
    var b = el('button', cls, text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  // A board that reads its command now and then again every `ms` while the page is shown and the board is in view,
  // one read at a time: `read` starts a read (a promise), `show` takes its answer, `failed` its refusal.
  function refreshWhileInView(host, ms, read, show, failed) {
    var busy = false;
    function load() {
      if (busy) return;
      busy = true;
      read().then(function (r) { busy = false; show(r); }, function (e) { busy = false; failed(e); });
    }
    load();
    setInterval(function () {
      if (!document.hidden && host.getClientRects().length) load();
    }, ms);
  }

  var api = { el: el, own: own, button: button, refreshWhileInView: refreshWhileInView };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviPageKit = api;
})(typeof window !== 'undefined' ? window : this);
