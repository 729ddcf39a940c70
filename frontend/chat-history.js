/* Chat history: the owner's recent conversations in the thread panel. */
(function (root) {
  'use strict';

  // Thread heads of the workspace, most recently changed first (updated_at is Unix seconds).
  function sortThreads(heads) {
    return (Array.isArray(heads) ? heads.filter(function (h) { return h && typeof h.id === 'string'; }) : []).sort(function (a, b) {
      return (Number(b.updated_at) || 0) - (Number(a.updated_at) || 0);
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
      // The title as the hub keeps it, in its own direction, cut at its end when too long for the row; a
      // conversation without one says so in words, never by its id.
      var kit = root.NorviPageKit;
      li.appendChild(kit.outsideOr('span', 'chat-history-title', t.title ? String(t.title) : '', 'Conversation without a title'));
      if (typeof t.message_count === 'number') {
        var n = document.createElement('span');
        n.className = 'chat-history-count';
        n.textContent = String(t.message_count);
        li.appendChild(n);
      }
      list.appendChild(li);
    });
  }
  render([]);
  root.addEventListener('norvi-workspace', function (e) { render(e.detail && e.detail.thread_heads); });
})(typeof window !== 'undefined' ? window : this);
