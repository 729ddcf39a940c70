/* First contact: the first words to a new owner before the computer is paired. */
(function (root) {
  'use strict';

  // A desktop that was never paired and has no hub address yet meets Norvi first.
  function isFirstRun(state) { return !!(state && state.conn === 'Unpaired' && state.tarve_url == null && state.approval_code == null); }

  var api = { isFirstRun: isFirstRun };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviFirstContact = api;

  var view = document.getElementById('view-first-contact');
  if (!view) return;
  var card = document.createElement('div');
  card.className = 'first-contact-card';
  var h = document.createElement('h1');
  h.textContent = 'Welcome to Norvi';
  var p = document.createElement('p');
  p.textContent = 'Norvi lives on your Tarve at home. This computer becomes its window once you pair them.';
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'primary';
  b.textContent = 'Begin pairing';
  // Pairing waits for core setup: before it is complete the button leads there, and pairing follows once it is.
  b.addEventListener('click', function () {
    var model = root.NorviUiModel;
    if (model) model.afterCoreSetup(function () { model.showView('view-pair'); });
  });
  card.appendChild(h);
  card.appendChild(p);
  card.appendChild(b);
  view.appendChild(card);
})(typeof window !== 'undefined' ? window : this);
