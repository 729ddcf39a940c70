/* Project explorer: one card per local repository with its branch, its latest commit's day and its newest
   commits, newest repository first; read again about once a minute while the board is in view. Repository,
   branch and subjects are the owner's own text, shown as they are (the repository's name and path escaped by the
   back end, as names from the disk are). */
(function (root) {
  'use strict';

  var REFRESH_MS = 60000;
  var SHOWN_COMMITS = 3;
  var FAILED_NOTE = 'Some repositories could not be read.';

  function projectsOf(reply) {
    var list = reply && Array.isArray(reply.projects) ? reply.projects : [];
    return list.filter(function (p) { return p && typeof p.repo === 'string'; });
  }
  // A commit's day, written as the recent commits board writes it.
  var dayOf = (typeof module === 'object' && module.exports ? require('./commits-panel.js')
    : root.NorviCommitsPanel).dayOf;
  // What a card shows: [repo, branch or null, latest day or null, subjects].
  function cardOf(p) {
    var commits = Array.isArray(p.commits) ? p.commits : [];
    return [p.repo, typeof p.branch === 'string' ? p.branch : null, p.latest > 0 ? dayOf(p.latest) : null,
      commits.slice(0, SHOWN_COMMITS).map(function (c) { return String(c && c.subject || ''); })];
  }

  var api = { projectsOf: projectsOf, cardOf: cardOf, FAILED_NOTE: FAILED_NOTE, REFRESH_MS: REFRESH_MS };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviProjectExplorer = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-projects', 'work') : null;
  if (!host) return;
  var list = document.createElement('ul');
  list.className = 'project-list';
  host.appendChild(list);
  var kit = root.NorviPageKit;
  var el = kit.el;
  var own = kit.own;
  // The owner's text as it is, in its own direction, so a line too long for its row is cut at its end in a
  // right-to-left page.
  function mine(tag, cls, text) { return kit.outside(tag, cls, text); }
  function note(text) { var li = el('li', 'surface-note', text); list.appendChild(li); return li; }
  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { note('Native bridge unavailable.'); return; }

  function card(p, together) {
    var c = cardOf(p);
    var li = el('li', 'project-card');
    li.title = together(p.path || '');
    var head = el('div', 'project-head');
    head.appendChild(kit.nameNode('strong', 'project-repo', c[0], false, null, together));
    head.appendChild(c[1] === null || kit.drawsNothing(c[1]) ? el('span', 'project-branch project-no-branch', 'No branch')
      : mine('span', 'project-branch', c[1]));
    li.appendChild(head);
    var meta = el('p', 'project-meta');
    if (c[2] === null) meta.appendChild(el('span', null, 'No commits yet.'));
    else {
      meta.appendChild(el('span', null, 'Latest commit'));
      meta.appendChild(document.createTextNode(' '));
      meta.appendChild(own('span', 'project-latest', c[2]));
    }
    li.appendChild(meta);
    if (c[3].length) {
      var commits = el('ul', 'project-commits');
      c[3].forEach(function (s) { commits.appendChild(kit.outsideOr('li', null, s, '(no subject)')); });
      li.appendChild(commits);
    }
    return li;
  }
  function show(reply) {
    var projects = projectsOf(reply);
    list.textContent = '';
    if (!projects.length) note('No projects found.');
    // The projects' names and folders are shown together: two that read alike are shown apart.
    var together = kit.namesTogether(projects.map(function (p) { return cardOf(p)[0]; }).concat(projects.map(function (p) { return p.path || ''; })));
    projects.forEach(function (p) { list.appendChild(card(p, together)); });
    if (reply && reply.failed > 0) note(FAILED_NOTE).classList.add('projects-failed');
  }
  kit.refreshWhileInView(host, REFRESH_MS, function () { return adapter.invoke('norvi_project_explorer', {}); }, show, function (e) {
    list.textContent = '';
    adapter.showProblem(note(''), e);
  });
})(typeof window !== 'undefined' ? window : this);
