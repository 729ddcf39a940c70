/* Needs-you rail: the few things that wait for the owner. */
(function (root) {
  'use strict';

  function needs(snapshot) {
    var list = snapshot && Array.isArray(snapshot.needs_you) ? snapshot.needs_you : [];
    return list.filter(function (n) { return n && typeof n.text === 'string' && n.text; }).slice(0, 8);
  }

  var api = { needs: needs };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviNeedsRail = api;

  var host = document.getElementById('rail-needs-you');
  if (!host) return;
  var h = document.createElement('h2');
  h.className = 'rail-title';
  h.textContent = 'Needs you';
  var list = document.createElement('ul');
  list.className = 'needs-list';
  host.appendChild(h);
  host.appendChild(list);
  function render(items) {
    list.textContent = '';
    if (!items.length) {
      var li = document.createElement('li');
      li.className = 'surface-note';
      li.textContent = 'Nothing needs you right now.';
      list.appendChild(li);
      return;
    }
    items.forEach(function (n) {
      var li = document.createElement('li');
      li.className = 'needs-item';
      var dot = document.createElement('span');
      dot.className = 'needs-dot';
      dot.setAttribute('aria-hidden', 'true');
      li.appendChild(dot);
      li.appendChild(document.createTextNode(n.text));
      list.appendChild(li);
    });
  }
  render([]);
  root.addEventListener('norvi-workspace', function (e) { render(needs(e.detail)); });
})(typeof window !== 'undefined' ? window : this);
