/* Recent commits: the newest commits across the owner's local repositories, one line each (repository, subject,
   day), read again about once a minute while the board is in view. Repository names (sent escaped, as names from
   the disk are) and subjects are the owner's own text and are shown as they are, nothing in them hidden. */
(function (root) {
  'use strict';

  var REFRESH_MS = 60000;
  var FAILED_NOTE = 'Some repositories could not be read.';
  // A commit whose subject is empty, or draws nothing.
  var NO_SUBJECT = '(no subject)';

  function pad(n) { return (n < 10 ? '0' : '') + n; }
  // A commit's day as digits only (YYYY-MM-DD, local time), so it reads the same in every language.
  function dayOf(at) {
    var d = new Date(Number(at) * 1000);
    if (!isFinite(d.getTime())) return '';
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  }
  function commitLine(c) {
    return String(c.repo || '') + ' \u00B7 ' + String(c.subject || '');
  }
  function commitsOf(reply) {
    return reply && Array.isArray(reply.commits) ? reply.commits.filter(function (c) { return c && typeof c === 'object'; }) : [];
  }

  var api = { commitLine: commitLine, commitsOf: commitsOf, dayOf: dayOf, FAILED_NOTE: FAILED_NOTE, REFRESH_MS: REFRESH_MS };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviCommitsPanel = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-commits', 'work') : null;
  if (!host) return;
  var list = document.createElement('ul');
  list.className = 'commits-list';
  host.appendChild(list);
  var kit = root.NorviPageKit;
  function note(text) { var li = kit.el('li', 'surface-note', text); list.appendChild(li); return li; }
  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { note('Native bridge unavailable.'); return; }

  function show(reply) {
    var commits = commitsOf(reply);
    list.textContent = '';
    if (!commits.length) note('No recent commits.');
    // The repositories' names are shown together: two that read alike are shown apart.
    var repos = kit.namesTogether(commits.map(function (c) { return c.repo || ''; }));
    commits.forEach(function (c) {
      var li = document.createElement('li');
      li.className = 'commit-line';
      // The author is outside text too: in the tooltip (and the description a screen reader reads) as it is.
      li.title = kit.shownText(String(c.hash || '') + ' \u00B7 ' + String(c.author || ''));
      // The owner's text in its own direction, so a line too long for its row is cut at its end in a right-to-left page.
      li.appendChild(kit.nameNode('span', 'commit-repo', c.repo || '', false, null, repos));
      li.appendChild(kit.outsideOr('span', 'commit-subject', String(c.subject || ''), NO_SUBJECT));
      li.appendChild(kit.own('span', 'commit-day', dayOf(c.at)));
      list.appendChild(li);
    });
    if (reply && reply.failed > 0) note(FAILED_NOTE).classList.add('commits-failed');
  }
  kit.refreshWhileInView(host, REFRESH_MS, function () { return adapter.invoke('norvi_recent_commits', {}); }, show, function (e) {
    list.textContent = '';
    adapter.showProblem(note(''), e);
  });
})(typeof window !== 'undefined' ? window : this);
