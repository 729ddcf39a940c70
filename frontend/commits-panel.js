/* Recent commits of the owner's listed repositories. */
(function (root) {
  'use strict';

  function commitLine(c) {
    return String(c.repo || '') + ' \u00B7 ' + String(c.subject || c.message || '').split('\n')[0];
  }

  var api = { commitLine: commitLine };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviCommitsPanel = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-commits', 'work') : null;
  if (!host) return;
  var list = document.createElement('ul');
  list.className = 'commits-list';
  host.appendChild(list);
  function say(t) { list.textContent = ''; var li = document.createElement('li'); li.className = 'surface-note'; li.textContent = t; list.appendChild(li); }
  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return; }
  adapter.invoke('norvi_recent_commits', {}).then(function (r) {
    var commits = r && Array.isArray(r.commits) ? r.commits : Array.isArray(r) ? r : [];
    if (!commits.length) { say('No recent commits.'); return; }
    list.textContent = '';
    commits.slice(0, 10).forEach(function (c) {
      var li = document.createElement('li');
      li.textContent = commitLine(c);
      li.setAttribute('data-i18n-skip', '');
      list.appendChild(li);
    });
  }, function (e) { say(''); adapter.showProblem(list.firstChild, e); });
})(typeof window !== 'undefined' ? window : this);
