/* Morning wake: a greeting by the time of day at the top of the Today panel. */
(function (root) {
  'use strict';

  function greeting(hour) {
    if (hour < 5) return 'Good night';
    if (hour < 12) return 'Good morning';
    if (hour < 18) return 'Good afternoon';
    return 'Good evening';
  }

  var api = { greeting: greeting };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviMorningWake = api;

  var panel = document.getElementById('panel-today');
  if (!panel) return;
  var h = document.createElement('p');
  h.className = 'morning-wake';
  h.textContent = greeting(new Date().getHours());
  panel.insertBefore(h, panel.firstChild);
})(typeof window !== 'undefined' ? window : this);
