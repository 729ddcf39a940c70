/* Project explorer: the owner's projects and their folders. */
(function (root) {
  'use strict';

  function projectsOf(reply) {
    var list = reply && Array.isArray(reply.projects) ? reply.projects : [];
    return list.filter(function (p) { return p && (p.name || p.path); });
  }

  var api = { projectsOf: projectsOf };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviProjectExplorer = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-projects', 'work') : null;
  if (!host) return;
  var list = document.createElement('ul');
  list.className = 'project-list';
  host.appendChild(list);
  function say(t) { list.textContent = ''; var li = document.createElement('li'); li.className = 'surface-note'; li.textContent = t; list.appendChild(li); }
  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return; }
  adapter.invoke('norvi_project_explorer', {}).then(function (r) {
    var projects = projectsOf(r);
    if (!projects.length) { say('No projects found.'); return; }
    list.textContent = '';
    projects.forEach(function (p) {
      var li = document.createElement('li');
      li.className = 'project-item';
      li.textContent = String(p.name || p.path);
      li.setAttribute('data-i18n-skip', '');
      list.appendChild(li);
    });
  }, function (e) { say(''); adapter.showProblem(list.firstChild, e); });
})(typeof window !== 'undefined' ? window : this);
