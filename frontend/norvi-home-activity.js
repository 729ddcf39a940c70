/* Home activity: the latest things that happened at home. */
(function (root) {
  'use strict';

  function activityOf(snapshot) {
    var list = snapshot && Array.isArray(snapshot.home_activity) ? snapshot.home_activity : [];
    return list.filter(function (a) { return a && typeof a.text === 'string'; }).slice(0, 6);
  }

  var api = { activityOf: activityOf };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviHomeActivity = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-home-activity', 'home') : null;
  if (!host) return;
  var list = document.createElement('ul');
  list.className = 'home-activity';
  host.appendChild(list);
  function render(items) {
    list.textContent = '';
    if (!items.length) { var li = document.createElement('li'); li.className = 'surface-note'; li.textContent = 'All quiet at home.'; list.appendChild(li); return; }
    items.forEach(function (a) { var li = document.createElement('li'); li.textContent = a.text; list.appendChild(li); });
  }
  render([]);
  root.addEventListener('norvi-workspace', function (e) { render(activityOf(e.detail)); });
})(typeof window !== 'undefined' ? window : this);
