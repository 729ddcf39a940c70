/* Needs-you rail: the few things that wait for the owner. */
(function (root) {
  'use strict';

  // What needs the owner: the open proposals (counted from the decision queue once the pane has read it, else as
  // the hub counts them), then the home and work alerts and reminders. A proposal line carries its count apart
  // from its words, so the words stay one translatable line.
  function needs(workspace, openProposals) {
    var out = [];
    var n = typeof openProposals === 'number' ? openProposals
      : workspace && workspace.counts && typeof workspace.counts.needs_you === 'number' ? workspace.counts.needs_you : 0;
    if (n === 1) out.push({ text: 'One proposal waits for your decision.', kind: 'proposals' });
    else if (n > 1) out.push({ text: 'Proposals waiting for your decision:', count: n, kind: 'proposals' });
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
  var seen = { workspace: null, proposals: null };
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
      if (n.kind) li.setAttribute('data-needs', n.kind);
      var dot = document.createElement('span');
      dot.className = 'needs-dot';
      dot.setAttribute('aria-hidden', 'true');
      li.appendChild(dot);
      var words = document.createElement('span');
      words.className = 'needs-text';
      words.textContent = n.text;
      li.appendChild(words);
      if (typeof n.count === 'number') {
        var count = document.createElement('span');
        count.className = 'needs-count';
        count.textContent = String(n.count);
        li.appendChild(count);
      }
      list.appendChild(li);
    });
  }
  function refresh() { render(needs(seen.workspace, seen.proposals)); }
  refresh();
  root.addEventListener('norvi-workspace', function (e) { seen.workspace = e.detail; refresh(); });
  root.addEventListener('norvi-proposals', function (e) {
    seen.proposals = e.detail && typeof e.detail.count === 'number' ? e.detail.count : null;
    refresh();
  });
})(typeof window !== 'undefined' ? window : this);
