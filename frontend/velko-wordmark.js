/* Wordmark: draws "VELKO.NORVI" in the thin wordmark face with the dot as the brand mark. */
(function (root) {
  'use strict';

  // Splits the product name into the two words and the dot between them.
  function parts(text) {
    var m = /^([^.]*)\.(.*)$/.exec(String(text || ''));
    return m ? [m[1], '.', m[2]] : [String(text || ''), '', ''];
  }

  var api = { parts: parts };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.VelkoWordmark = api;

  var marks = document.querySelectorAll('.velko-wordmark, [data-wordmark]');
  for (var i = 0; i < marks.length; i++) {
    var el = marks[i];
    if (el.getAttribute('data-wordmark-drawn') === '1') continue;
    var p = parts(el.textContent.trim());
    el.textContent = '';
    el.setAttribute('aria-label', p.join(''));
    el.setAttribute('data-wordmark-drawn', '1');
    [['wm-word', p[0]], ['wm-dot', p[1]], ['wm-word', p[2]]].forEach(function (pair) {
      if (!pair[1]) return;
      var s = document.createElement('span');
      s.className = 'wm ' + pair[0];
      s.setAttribute('aria-hidden', 'true');
      s.textContent = pair[1];
      el.appendChild(s);
    });
  }
})(typeof window !== 'undefined' ? window : this);
