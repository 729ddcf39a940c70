/* Core setup: the first-run setup of this computer, phase by phase, with the review of the built-in modules. */
(function (root) {
  'use strict';

  var PHASES = ['WELCOME', 'INVENTORY', 'ARRAY_PLAN', 'DISCLOSURES', 'MODULE_REVIEW', 'COMPLETE'];

  function phaseIndex(phase) { var i = PHASES.indexOf(phase); return i < 0 ? 0 : i; }
  function coreRequest(action, fields) {
    var request = { action: action };
    Object.keys(fields || {}).forEach(function (k) { request[k] = fields[k]; });
    return { request: request };
  }
  function transitionArgs(moduleId, state) { return { moduleId: String(moduleId), state: String(state) }; }

  var api = { PHASES: PHASES, phaseIndex: phaseIndex, coreRequest: coreRequest, transitionArgs: transitionArgs };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviCoreSetup = api;

  var host = document.getElementById('norvi-core-root');
  if (!host) return;
  var card = document.createElement('div');
  card.className = 'core-card';
  var h = document.createElement('h2');
  h.textContent = 'Set up this computer';
  var line = document.createElement('p');
  line.className = 'core-line';
  var steps = document.createElement('ol');
  steps.className = 'core-steps';
  var modules = document.createElement('ul');
  modules.className = 'core-modules';
  var actions = document.createElement('div');
  actions.className = 'core-actions';
  var next = document.createElement('button');
  next.type = 'button';
  next.className = 'primary';
  next.textContent = 'Continue';
  var faceButton = document.createElement('button');
  faceButton.type = 'button';
  faceButton.textContent = 'Show the home face';
  var close = document.createElement('button');
  close.type = 'button';
  close.textContent = 'Close';
  actions.appendChild(next);
  actions.appendChild(faceButton);
  actions.appendChild(close);
  card.appendChild(h);
  card.appendChild(line);
  card.appendChild(steps);
  card.appendChild(modules);
  card.appendChild(actions);
  host.appendChild(card);
  close.addEventListener('click', function () { host.hidden = true; });
  faceButton.addEventListener('click', function () {
    if (card.querySelector('iframe')) return;
    var frame = document.createElement('iframe');
    frame.className = 'core-face-frame';
    frame.src = 'norvi-core-face.html';
    frame.title = 'Home face';
    card.appendChild(frame);
  });

  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { line.textContent = 'Native bridge unavailable.'; next.disabled = true; return; }
  var phase = 'WELCOME';

  function renderSteps() {
    steps.textContent = '';
    PHASES.forEach(function (p, i) {
      var li = document.createElement('li');
      li.textContent = p.charAt(0) + p.slice(1).toLowerCase().replace('_', ' ');
      if (i < phaseIndex(phase)) li.className = 'is-done';
      if (i === phaseIndex(phase)) li.className = 'is-current';
      steps.appendChild(li);
    });
  }
  function show(status) {
    phase = status && PHASES.indexOf(status.phase) >= 0 ? status.phase : 'WELCOME';
    renderSteps();
    line.textContent = phase === 'COMPLETE' ? 'Setup is complete.' : 'Setup is not finished yet.';
    next.disabled = phase === 'COMPLETE';
    if (phase !== 'COMPLETE') host.hidden = false;
  }
  function refresh() {
    adapter.invoke('norvi_core_request', coreRequest('status')).then(show, function (e) { line.textContent = adapter.errorText(e); });
  }
  next.addEventListener('click', function () {
    adapter.invoke('norvi_core_request', coreRequest('advance', { from: phase })).then(refresh, function (e) { line.textContent = adapter.errorText(e); });
  });
  function loadModules() {
    adapter.invoke('norvi_modules_list', {}).then(function (r) {
      var list = r && Array.isArray(r.modules) ? r.modules : [];
      modules.textContent = '';
      list.forEach(function (m) {
        var li = document.createElement('li');
        var name = document.createElement('span');
        name.textContent = String(m.name || m.id);
        var b = document.createElement('button');
        b.type = 'button';
        var running = m.state === 'running';
        b.textContent = running ? 'Stop' : 'Start';
        b.addEventListener('click', function () {
          adapter.invoke('norvi_module_transition', transitionArgs(m.id, running ? 'stopped' : 'running')).then(loadModules, function (e) { line.textContent = adapter.errorText(e); });
        });
        li.appendChild(name);
        li.appendChild(b);
        modules.appendChild(li);
      });
    }, function () { /* the module list reports its own error */ });
  }
  refresh();
  loadModules();
  api.open = function () { host.hidden = false; refresh(); };
})(typeof window !== 'undefined' ? window : this);
