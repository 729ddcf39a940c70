/* Home face: Norvi's calm face, drawn in SVG into every element marked data-norvi-face. */
(function (root) {
  'use strict';

  var NS = 'http://www.w3.org/2000/svg';

  // Eye and mouth geometry for a mood.
  function faceShape(mood) {
    var smile = mood === 'glad' ? 10 : mood === 'busy' ? 2 : 6;
    return { eyeY: 44, eyeR: 5, leftX: 38, rightX: 62, mouth: 'M36 64 Q50 ' + (64 + smile) + ' 64 64' };
  }

  var api = { faceShape: faceShape };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviHomeFace = api;

  function draw(host) {
    var shape = faceShape(host.getAttribute('data-mood') || 'calm');
    var svg = document.createElementNS(NS, 'svg');
    svg.setAttribute('viewBox', '0 0 100 100');
    svg.setAttribute('class', 'norvi-face');
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', 'Norvi');
    function add(tag, attrs) {
      var n = document.createElementNS(NS, tag);
      Object.keys(attrs).forEach(function (k) { n.setAttribute(k, attrs[k]); });
      svg.appendChild(n);
    }
    add('circle', { cx: 50, cy: 50, r: 44, 'class': 'face-ring' });
    add('circle', { cx: shape.leftX, cy: shape.eyeY, r: shape.eyeR, 'class': 'face-eye' });
    add('circle', { cx: shape.rightX, cy: shape.eyeY, r: shape.eyeR, 'class': 'face-eye' });
    add('path', { d: shape.mouth, 'class': 'face-mouth' });
    host.textContent = '';
    host.appendChild(svg);
  }
  api.draw = draw;
  var hosts = document.querySelectorAll('[data-norvi-face]');
  for (var i = 0; i < hosts.length; i++) draw(hosts[i]);
  var welcome = document.getElementById('norvi-welcome-home-root');
  if (welcome && !welcome.querySelector('[data-norvi-face]')) {
    var face = document.createElement('div');
    face.className = 'welcome-face';
    face.setAttribute('data-norvi-face', '');
    welcome.appendChild(face);
    draw(face);
  }
})(typeof window !== 'undefined' ? window : this);
