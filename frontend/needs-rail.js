/* Needs-you rail: the few things that wait for the owner. */
(function (root) {
  'use strict';

  // What needs the owner: the open proposals the hub counts, then the home and work alerts and reminders.
  function needs(workspace) {
    var out = [];
    var n = workspace && workspace.counts && typeof workspace.counts.needs_you === 'number' ? workspace.counts.needs_you : 0;
    if (n === 1) out.push({ text: 'One proposal waits for your decision.' });
    else if (n > 1) out.push({ text: n + ' proposals wait for your decision.' });
    var life = workspace && workspace.life && typeof workspace.life === 'object' ? workspace.life : {};
    ['home', 'work'].forEach(function (ctx) {
      ['alerts', 'reminders'].forEach(function (kind) {
        var list = life[ctx] && Array.isArray(life[ctx][kind]) ? life[ctx][kind] : [];
        list.forEach(function (item) {
          var text = typeof item === 'string' ? item : item && typeof item.text === 'string' ? item.text : '';
          if (text) out.push({ text: text });
        });
      });
    });
    return out.slice(0, 8);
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
