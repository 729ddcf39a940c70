/* Earlier fixed icon rail of the workspace. Kept with the front end, loaded by no page. */
(function (root) {
  'use strict';

  var ITEMS = [['today', 'Today'], ['home', 'Home'], ['work', 'Work'], ['life', 'Life'], ['norvi', 'Norvi']];

  var api = { ITEMS: ITEMS };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviLeftRail = api;

  var rail = document.querySelector('.norvi-left-rail');
  if (!rail) return;
  ITEMS.forEach(function (it) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'norvi-left-rail-item';
    b.setAttribute('data-context', it[0]);
    b.title = it[1];
    b.textContent = it[1].charAt(0);
    rail.appendChild(b);
  });
})(typeof window !== 'undefined' ? window : this);
