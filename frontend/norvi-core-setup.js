/* Core setup: the first-run setup of this computer, phase by phase, with the review of the built-in modules. */
(function (root) {
  'use strict';

  var PHASES = ['WELCOME', 'DEVICE_CHECKED', 'ARRAY_REVIEWED', 'DISCLOSURES_ACCEPTED', 'COMPLETE'];
  var LABELS = { WELCOME: 'Welcome', DEVICE_CHECKED: 'This computer', ARRAY_REVIEWED: 'Devices', DISCLOSURES_ACCEPTED: 'Disclosures', COMPLETE: 'Done' };

  function phaseIndex(phase) { var i = PHASES.indexOf(phase); return i < 0 ? 0 : i; }
  // The request that moves setup on from a phase; null when there is none.
  function nextRequest(phase, acknowledged) {
    if (phase === 'WELCOME') return coreRequest('check_machine');
    if (phase === 'DEVICE_CHECKED') return coreRequest('configure_array', { mode: 'LOCAL_ONLY', devices: [] });
    if (phase === 'ARRAY_REVIEWED') return coreRequest('accept_disclosures', { acknowledged: acknowledged === true });
    if (phase === 'DISCLOSURES_ACCEPTED') return coreRequest('complete');
    return null;
  }
  // The view inside a reply {ok, core} or null.
  function viewOf(reply) { return reply && reply.ok === true && reply.core && typeof reply.core === 'object' ? reply.core : null; }
  function coreRequest(action, fields) {
    var request = { action: action };
    Object.keys(fields || {}).forEach(function (k) { request[k] = fields[k]; });
    return { request: request };
  }
  function transitionArgs(moduleId, state) { return { moduleId: String(moduleId), state: String(state) }; }
  // The page asks for READY (start, resume or retry) or REINSTALL (a module held for its manifest or build).
  function transitionTarget(row) {
    if (!row || row.state === 'HOLD') return null;
    if (row.manifest_status === 'HOLD' || row.epoch_status === 'QUARANTINED_BUILD') return 'REINSTALL';
    if (row.health === 'RUNNING') return null;
    return 'READY';
  }

  var api = { PHASES: PHASES, phaseIndex: phaseIndex, nextRequest: nextRequest, viewOf: viewOf, coreRequest: coreRequest, transitionArgs: transitionArgs, transitionTarget: transitionTarget };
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
  var ackLabel = document.createElement('label');
  ackLabel.className = 'core-ack';
  var ack = document.createElement('input');
  ack.type = 'checkbox';
  ackLabel.appendChild(ack);
  ackLabel.appendChild(document.createTextNode(' I have read what Norvi keeps on this computer and what it shares with the Tarve.'));
  ackLabel.hidden = true;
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
  card.appendChild(ackLabel);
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
      li.textContent = LABELS[p];
      if (i < phaseIndex(phase)) li.className = 'is-done';
      if (i === phaseIndex(phase)) li.className = 'is-current';
      steps.appendChild(li);
    });
  }
  function show(reply) {
    var view = viewOf(reply);
    if (!view) { line.textContent = reply && reply.error ? String(reply.error) : 'Setup state is unavailable.'; return; }
    phase = PHASES.indexOf(view.phase) >= 0 ? view.phase : 'WELCOME';
    renderSteps();
    line.textContent = view.complete === true ? 'Setup is complete.' : 'Setup is not finished yet.';
    next.disabled = view.complete === true;
    ackLabel.hidden = phase !== 'ARRAY_REVIEWED';
    if (view.complete !== true) host.hidden = false;
  }
  function refresh() {
    adapter.invoke('norvi_core_request', coreRequest('status')).then(show, function (e) { line.textContent = adapter.errorText(e); });
  }
  next.addEventListener('click', function () {
    var request = nextRequest(phase, ack.checked);
    if (!request) return;
    adapter.invoke('norvi_core_request', request).then(function (r) {
      if (r && r.ok === false) line.textContent = String(r.error);
      else show(r);
    }, function (e) { line.textContent = adapter.errorText(e); });
  });
  function loadModules() {
    adapter.invoke('norvi_modules_list', {}).then(function (r) {
      var list = r && Array.isArray(r.modules) ? r.modules : [];
      modules.textContent = '';
      list.forEach(function (m) {
        var li = document.createElement('li');
        var name = document.createElement('span');
        name.textContent = m.manifest && typeof m.manifest.name === 'string' ? m.manifest.name : String(m.module_id);
        li.appendChild(name);
        var target = transitionTarget(m);
        if (target) {
          var b = document.createElement('button');
          b.type = 'button';
          b.textContent = target === 'REINSTALL' ? 'Reinstall' : 'Start';
          b.addEventListener('click', function () {
            adapter.invoke('norvi_module_transition', transitionArgs(m.module_id, target)).then(loadModules, function (e) { line.textContent = adapter.errorText(e); });
          });
          li.appendChild(b);
        }
        modules.appendChild(li);
      });
    }, function () { /* the module list reports its own error */ });
  }
  refresh();
  loadModules();
  api.open = function () { host.hidden = false; refresh(); };
})(typeof window !== 'undefined' ? window : this);
