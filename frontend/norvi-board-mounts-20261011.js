/* Board mounts: the titled boards of each context panel that the panel surfaces fill. */
(function (root) {
  'use strict';

  var BOARDS = {
    work: [['board-commits', 'Recent commits'], ['board-projects', 'Projects'], ['board-office', 'Office']],
    home: [['board-home-activity', 'At home'], ['board-weather', 'Weather']],
    life: [['board-life', 'Your life'], ['board-family', 'Family'], ['board-profile', 'What Norvi knows about you']],
    norvi: [['board-modules', 'Modules']],
    today: [['board-command-today', 'Quick asks'], ['board-calendar', 'Calendar']]
  };

  var api = { BOARDS: BOARDS };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviBoards = api;

  Object.keys(BOARDS).forEach(function (ctx) {
    var panel = document.getElementById('panel-' + ctx);
    if (!panel) return;
    BOARDS[ctx].forEach(function (b) {
      if (document.getElementById(b[0])) return;
      var box = document.createElement('section');
      box.className = 'board';
      box.id = b[0];
      var h = document.createElement('h3');
      h.className = 'board-title';
      h.textContent = b[1];
      box.appendChild(h);
      panel.appendChild(box);
    });
  });
  // The board of a surface, or the panel itself when the board is missing.
  api.board = function (id, ctx) { return document.getElementById(id) || document.getElementById('panel-' + ctx); };
})(typeof window !== 'undefined' ? window : this);
