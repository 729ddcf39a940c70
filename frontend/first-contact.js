/* First contact: the first words to a new owner before the computer is paired. */
(function (root) {
  'use strict';

  function isFirstRun(state) { return !!(state && state.first_run === true); }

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
  b.addEventListener('click', function () { if (root.NorviUiModel) root.NorviUiModel.showView('view-pair'); });
  card.appendChild(h);
  card.appendChild(p);
  card.appendChild(b);
  view.appendChild(card);
  root.addEventListener('norvi-app-state', function (e) {
    if (isFirstRun(e.detail) && root.NorviUiModel) root.NorviUiModel.showView('view-first-contact');
  });
})(typeof window !== 'undefined' ? window : this);
