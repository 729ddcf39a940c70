/* Home intelligence: one line that sums up the workspace. */
(function (root) {
  'use strict';

  function summary(snapshot) {
    var open = snapshot && snapshot.counts && typeof snapshot.counts.needs_you === 'number' ? snapshot.counts.needs_you : 0;
    if (open === 0) return 'Nothing waits for your decision.';
    return open === 1 ? 'One decision waits for you.' : open + ' decisions wait for you.';
  }

  var api = { summary: summary };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviHomeIntelligence = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-home-activity', 'home') : null;
  if (!host) return;
  var p = document.createElement('p');
  p.className = 'home-intelligence';
  p.textContent = summary(null);
  host.insertBefore(p, host.children[1] || null);
  root.addEventListener('norvi-workspace', function (e) { p.textContent = summary(e.detail); });
})(typeof window !== 'undefined' ? window : this);
