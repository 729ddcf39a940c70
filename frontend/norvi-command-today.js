/* Quick asks for today: one press puts a common question into the composer. */
(function (root) {
  'use strict';

  var ASKS = ['What is on today?', 'What needs my decision?', 'Summarise my mail'];

  var api = { ASKS: ASKS };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviCommandToday = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-command-today', 'today') : null;
  var input = document.getElementById('input');
  if (!host) return;
  var row = document.createElement('div');
  row.className = 'command-today';
  ASKS.forEach(function (ask) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'command-chip';
    b.textContent = ask;
    b.addEventListener('click', function () {
      if (!input) return;
      input.value = root.NorviI18n ? root.NorviI18n.t(ask) : ask;
      input.focus();
    });
    row.appendChild(b);
  });
  host.appendChild(row);
})(typeof window !== 'undefined' ? window : this);
