/* Conversation navigator: the header search button and the search field over the open conversation. */
(function (root) {
  'use strict';

  function matches(text, query) {
    var q = String(query || '').trim().toLowerCase();
    return !q || String(text || '').toLowerCase().indexOf(q) >= 0;
  }

  var api = { matches: matches };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviConversationNavigator = api;

  var button = document.getElementById('vk-search');
  var field = document.getElementById('thread-search');
  var thread = document.getElementById('thread');
  if (button && field) {
    button.addEventListener('click', function () {
      var tab = document.getElementById('context-norvi');
      if (tab) tab.click();
      field.focus();
    });
  }
  if (field && thread) {
    field.addEventListener('input', function () {
      var rows = thread.querySelectorAll('.message');
      for (var i = 0; i < rows.length; i++) rows[i].hidden = !matches(rows[i].textContent, field.value);
    });
  }
})(typeof window !== 'undefined' ? window : this);
