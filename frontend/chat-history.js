/* Chat history: the owner's recent conversations in the thread panel. */
(function (root) {
  'use strict';

  function sortThreads(threads) {
    return (Array.isArray(threads) ? threads.slice() : []).sort(function (a, b) {
      return String(b.updated_at || '').localeCompare(String(a.updated_at || ''));
    });
  }

  var api = { sortThreads: sortThreads };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviChatHistory = api;

  var host = document.getElementById('chat-history');
  if (!host) return;
  var h = document.createElement('h2');
  h.className = 'panel-title';
  h.textContent = 'Conversations';
  var list = document.createElement('ul');
  list.className = 'chat-history-list';
  host.appendChild(h);
  host.appendChild(list);
  function render(threads) {
    list.textContent = '';
    var sorted = sortThreads(threads);
    if (!sorted.length) {
      var li = document.createElement('li');
      li.className = 'surface-note';
      li.textContent = 'No conversations yet.';
      list.appendChild(li);
      return;
    }
    sorted.forEach(function (t) {
      var li = document.createElement('li');
      li.className = 'chat-history-item';
      li.textContent = String(t.title || t.id);
      list.appendChild(li);
    });
  }
  render([]);
  root.addEventListener('norvi-workspace', function (e) { render(e.detail && e.detail.threads); });
})(typeof window !== 'undefined' ? window : this);
