/* Calm layer: pause every animation while the owner types and while the window is in the background. */
(function (root) {
  'use strict';

  var ATTR = 'data-norvi-calm';
  var QUIET_MS = 2500;

  // A small state machine so the rule can be checked without a page.
  function CalmState() {
    this.calm = false;
    this.typing = false;
    this.focused = true;
  }
  CalmState.prototype.input = function () { this.calm = true; this.typing = true; return 'restart'; };
  CalmState.prototype.quiet = function () { this.typing = false; if (this.focused) this.calm = false; };
  CalmState.prototype.blur = function () { this.focused = false; this.calm = true; };
  CalmState.prototype.focus = function () { this.focused = true; if (!this.typing) this.calm = false; };

  var api = { ATTR: ATTR, QUIET_MS: QUIET_MS, CalmState: CalmState };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviCalm = api;

  var html = document.documentElement;
  var s = new CalmState();
  var timer = null;
  function render() {
    if (s.calm) html.setAttribute(ATTR, '1'); else html.removeAttribute(ATTR);
  }
  function onInput() {
    s.input();
    if (timer) clearTimeout(timer);
    timer = setTimeout(function () { timer = null; s.quiet(); render(); }, QUIET_MS);
    render();
  }
  document.addEventListener('keydown', onInput, true);
  document.addEventListener('input', onInput, true);
  root.addEventListener('blur', function () { s.blur(); render(); });
  root.addEventListener('focus', function () { s.focus(); render(); });
  if (typeof document.hasFocus === 'function' && !document.hasFocus()) { s.blur(); render(); }
})(typeof window !== 'undefined' ? window : this);
