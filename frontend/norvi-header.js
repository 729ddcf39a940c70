/* Earlier single-row header: brand, hub state and one local clock. Kept with the front end, loaded by no page. */
(function (root) {
  'use strict';

  function clockText(date) {
    var h = date.getHours();
    var m = date.getMinutes();
    return (h % 12 || 12) + ':' + (m < 10 ? '0' : '') + m + (h < 12 ? 'am' : 'pm');
  }

  var api = { clockText: clockText };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviHeader = api;

  var bar = document.querySelector('.norvi-header-classic');
  if (!bar) return;
  var clock = document.createElement('span');
  clock.className = 'norvi-header-clock';
  bar.appendChild(clock);
  function tick() { clock.textContent = clockText(new Date()); }
  tick();
  setInterval(tick, 15000);
})(typeof window !== 'undefined' ? window : this);
