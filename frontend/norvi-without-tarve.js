/* The boards that work without a Tarve, offered from the greeting and the pairing view: the modules, the Work
   board, the life profile, the family's accounts and calendar, the saved conversations and Mail run on this
   computer alone once core setup is complete. Each way opens its board in the workspace (or the Mail view), and
   leaving Mail for the workspace returns to where the owner came from (the model keeps that). */
(function (root) {
  'use strict';

  var LINES = {
    title: 'Without a Tarve',
    lead: 'These work on this computer before it is paired, once core setup is complete:'
  };
  // [label, context, board id] for a workspace board; [label, null, view id] for a view of its own.
  var WAYS = [
    ['Modules', 'norvi', 'board-modules'],
    ['Work board', 'work', 'board-commits'],
    ['Life profile', 'life', 'board-profile'],
    ['Family accounts and calendar', 'life', 'board-family'],
    ['Saved conversations', 'norvi', 'records-archive'],
    ['Mail', null, 'view-local-mail']
  ];

  var api = { LINES: LINES, WAYS: WAYS };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviWithoutTarve = api;

  var kit = root.NorviPageKit;
  var model = root.NorviUiModel;
  if (!kit || !model) return;

  function go(way) {
    if (!way[1]) { model.showView(way[2]); return; }
    model.showWorkspace(way[1]);
    var board = document.getElementById(way[2]);
    if (board && typeof board.scrollIntoView === 'function') board.scrollIntoView({ block: 'start' });
  }
  // Before core setup is complete the way leads there first, and on to the board once it is.
  function open(way) { model.afterCoreSetup(function () { go(way); }); }

  function card() {
    var box = kit.el('section', 'without-tarve');
    box.setAttribute('aria-label', LINES.title);
    box.appendChild(kit.el('h2', 'without-tarve-title', LINES.title));
    box.appendChild(kit.el('p', 'without-tarve-lead', LINES.lead));
    var list = kit.el('div', 'without-tarve-ways');
    WAYS.forEach(function (way) {
      var b = kit.button(way[0], 'without-tarve-way', function () { open(way); });
      b.setAttribute('data-way', way[2]);
      list.appendChild(b);
    });
    box.appendChild(list);
    return box;
  }
  ['view-first-contact', 'view-pair'].forEach(function (id) {
    var view = document.getElementById(id);
    if (view) view.appendChild(card());
  });
})(typeof window !== 'undefined' ? window : this);
