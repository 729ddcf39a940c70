/* Directive words: marks a message that reads as a standing instruction to Norvi. */
(function (root) {
  'use strict';

  var WORDS = ['always', 'never', 'remember', 'forget', 'from now on', 'every time'];

  function findDirectives(text) {
    var t = ' ' + String(text || '').toLowerCase().replace(/\s+/g, ' ') + ' ';
    return WORDS.filter(function (w) { return t.indexOf(' ' + w + ' ') >= 0 || t.indexOf(' ' + w + ',') >= 0; });
  }

  var api = { WORDS: WORDS, findDirectives: findDirectives };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviDirectiveWords = api;

  var input = document.getElementById('input');
  var status = document.getElementById('composer-status');
  if (!input || !status) return;
  input.addEventListener('input', function () {
    var found = findDirectives(input.value).length > 0;
    input.classList.toggle('has-directive', found);
    if (found) {
      // A note, not the last refusal: the refusal's marks go with its text.
      status.removeAttribute('data-problem');
      status.removeAttribute('data-code');
      status.textContent = 'Norvi will keep this as a standing instruction.';
    }
    else if (status.textContent === 'Norvi will keep this as a standing instruction.') status.textContent = '';
  });
})(typeof window !== 'undefined' ? window : this);
