/* Norvi's replies: plain text split into paragraphs, never parsed as markup, nothing in them hidden (the page kit's
   shownText, when the page has it). */
(function (root) {
  'use strict';

  function paragraphs(text) {
    return String(text || '').split(/\n{2,}/).map(function (p) { return p.trim(); }).filter(Boolean);
  }

  var api = { paragraphs: paragraphs };
  api.render = function (el, text) {
    el.textContent = '';
    paragraphs(text).forEach(function (p) {
      var para = el.ownerDocument.createElement('p');
      para.textContent = root.NorviPageKit ? root.NorviPageKit.shownText(p, true) : p;
      el.appendChild(para);
    });
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviResponse = api;
})(typeof window !== 'undefined' ? window : this);
