/* Onboarding preferences: how the owner wants Norvi to work, saved with generation checks. */
(function (root) {
  'use strict';

  function onboardingRequest(op, generation, preferences) {
    var request = { op: op };
    if (op !== 'get') request.expected_generation = typeof generation === 'number' ? generation : 0;
    if (op === 'save') request.preferences = preferences || {};
    return { request: request };
  }

  var api = { onboardingRequest: onboardingRequest };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviOnboarding = api;

  var host = document.getElementById('norvi-onboarding-root');
  var opener = document.getElementById('norvi-onboarding-open');
  if (!host) return;
  var card = document.createElement('div');
  card.className = 'onboarding-card';
  var h = document.createElement('h2');
  h.textContent = 'Preferences';
  var line = document.createElement('p');
  line.className = 'onboarding-line';
  var form = document.createElement('form');
  form.className = 'onboarding-form';
  var label = document.createElement('label');
  label.textContent = 'What should Norvi call you?';
  var name = document.createElement('input');
  name.type = 'text';
  name.placeholder = 'Your name';
  label.appendChild(name);
  var save = document.createElement('button');
  save.type = 'submit';
  save.className = 'primary';
  save.textContent = 'Save';
  var done = document.createElement('button');
  done.type = 'button';
  done.textContent = 'Finish';
  var close = document.createElement('button');
  close.type = 'button';
  close.textContent = 'Close';
  form.appendChild(label);
  form.appendChild(save);
  form.appendChild(done);
  form.appendChild(close);
  card.appendChild(h);
  card.appendChild(line);
  card.appendChild(form);
  host.appendChild(card);
  if (opener) opener.addEventListener('click', function () { host.hidden = !host.hidden; if (!host.hidden) load(); });
  close.addEventListener('click', function () { host.hidden = true; });

  var adapter = root.NorviAdapter;
  var generation = 0;
  // A refusal in the line; a feature this build does not carry hides the form, which could not succeed.
  function refused(e) {
    var p = adapter.showProblem(line, e);
    form.hidden = !!p.unbuilt;
    if (p.unbuilt) card.appendChild(close);
  }
  function load() {
    if (!adapter || !adapter.available()) { line.textContent = 'Native bridge unavailable.'; return; }
    adapter.invoke('norvi_onboarding', onboardingRequest('get')).then(function (r) {
      generation = r && typeof r.generation === 'number' ? r.generation : 0;
      name.value = r && r.preferences && typeof r.preferences.name === 'string' ? r.preferences.name : '';
      adapter.clearProblem(line);
      form.hidden = false;
      form.appendChild(close);
    }, refused);
    adapter.invoke('norvi_core_request', { request: { action: 'status' } }).then(null, function () { /* shown by core setup */ });
    adapter.invoke('norvi_local_profile', { request: { op: 'get', expected_generation: null } }).then(null, function () { /* shown by the profile */ });
  }
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    if (!adapter || !adapter.available()) { line.textContent = 'Native bridge unavailable.'; return; }
    adapter.clearProblem(line);
    adapter.invoke('norvi_onboarding', onboardingRequest('save', generation, { name: name.value })).then(function (r) {
      generation = r && typeof r.generation === 'number' ? r.generation : generation + 1;
      line.textContent = 'Saved.';
    }, refused);
  });
  done.addEventListener('click', function () {
    if (!adapter || !adapter.available()) { line.textContent = 'Native bridge unavailable.'; return; }
    adapter.clearProblem(line);
    adapter.invoke('norvi_onboarding', onboardingRequest('complete', generation)).then(function () {
      host.hidden = true;
    }, refused);
  });
})(typeof window !== 'undefined' ? window : this);
