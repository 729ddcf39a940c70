/* Core setup: the first-run setup of this computer, phase by phase, with the review of the built-in modules. */
(function (root) {
  'use strict';

  var PHASES = ['WELCOME', 'DEVICE_CHECKED', 'ARRAY_REVIEWED', 'DISCLOSURES_ACCEPTED', 'COMPLETE'];
  var LABELS = { WELCOME: 'Welcome', DEVICE_CHECKED: 'This computer', ARRAY_REVIEWED: 'Devices', DISCLOSURES_ACCEPTED: 'Disclosures', COMPLETE: 'Done' };
  var KINDS = [['machine', 'Computer'], ['router', 'Router'], ['switch', 'Switch'], ['other', 'Other']];

  // What the owner reads for each refusal of core setup; the code itself for anything else.
  var SENTENCES = {
    CORE_OWNER_WINDOW_REQUIRED: 'Core setup is available only in the main Norvi window.',
    CORE_REQUEST_INVALID: 'Norvi did not understand this setup request.',
    CORE_BUSY: 'Setup is busy with another request. Try again in a moment.',
    CORE_STATE_CUSTODY: 'The setup folder on this computer is not private to you, so Norvi will not use it.',
    CORE_STATE_STORAGE: 'Setup could not read or save its state on this computer.',
    CORE_STATE_CORRUPT: 'The saved setup state cannot be read.',
    CORE_PHASE_REQUIRED: 'Finish the earlier steps first.',
    CORE_PHASE_LOCKED: 'The device plan is fixed once the disclosures are accepted.',
    CORE_ARRAY_INVALID: 'The device plan is not valid: each device needs a name, and devices need the plan for other devices.',
    CORE_DISCLOSURES_REQUIRED: 'Tick the box to confirm that you have read this.',
    CORE_BUNDLE_VERIFICATION_REQUIRED: 'Review the built-in modules first.',
    CORE_BUNDLED_REVIEW_CHANGED: 'The built-in modules changed since your review. Review them again.',
    CORE_BUNDLED_REVIEW_LOCKED: 'The module review is fixed once the disclosures are accepted.',
    CORE_BUNDLED_PREVIEW_CHANGED: 'The modules changed while you were reviewing them. Look at the list again.',
    CORE_BUNDLES_UNAVAILABLE: 'The built-in modules could not be listed.',
    CORE_BUNDLE_VERIFICATION_FAILED: 'A built-in module did not pass its verification.'
  };
  // CORE_STATE_CUSTODY where the folder is private and a file in it is what is wrong (its lock file, its record).
  var STATE_FILE = 'A file Norvi keeps its setup in is not as Norvi keeps it, so Norvi will not use it.';

  function phaseIndex(phase) { var i = PHASES.indexOf(phase); return i < 0 ? 0 : i; }
  function coreRequest(action, fields) {
    var request = { action: action };
    Object.keys(fields || {}).forEach(function (k) { request[k] = fields[k]; });
    return { request: request };
  }
  // The request that moves setup on from a phase with the default plan; null when there is none.
  function nextRequest(phase, acknowledged) {
    if (phase === 'WELCOME') return coreRequest('check_machine');
    if (phase === 'DEVICE_CHECKED') return coreRequest('configure_array', { mode: 'LOCAL_ONLY', devices: [] });
    if (phase === 'ARRAY_REVIEWED') return coreRequest('accept_disclosures', { acknowledged: acknowledged === true });
    if (phase === 'DISCLOSURES_ACCEPTED') return coreRequest('complete');
    return null;
  }
  // The configure_array request for a plan the owner edited: devices only with the remote plan.
  function planRequest(mode, devices) {
    var remote = mode === 'PLAN_REMOTE';
    var list = remote ? (devices || []).map(function (d) {
      return { kind: String(d.kind), label: String(d.label), address: String(d.address || '') };
    }) : [];
    return coreRequest('configure_array', { mode: remote ? 'PLAN_REMOTE' : 'LOCAL_ONLY', devices: list });
  }
  // A device of the plan as setup takes it: a name of at most 80 bytes that is not blank, an address of at most 255
  // bytes (or none), neither with a control character.
  var CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
  function utf8Length(t) { return new TextEncoder().encode(t).length; }
  function deviceOk(d) {
    var label = String(d && d.label || ''), address = String(d && d.address || '');
    return !!label.trim() && utf8Length(label) <= 80 && !CONTROL.test(label) && utf8Length(address) <= 255 && !CONTROL.test(address);
  }
  function kindLabel(kind) {
    for (var i = 0; i < KINDS.length; i++) if (KINDS[i][0] === kind) return KINDS[i][1];
    return String(kind);
  }
  function reviewRequest(additions, acknowledged) {
    return coreRequest('review_additions', { acknowledged: acknowledged === true, reviewed: additions || [] });
  }
  // The view inside a reply {ok, core} or null.
  function viewOf(reply) { return reply && reply.ok === true && reply.core && typeof reply.core === 'object' ? reply.core : null; }
  // The sentence of a core setup refusal, or null for a code this surface has no sentence of its own for.
  function refusalSentence(code) {
    var c = String(code == null ? '' : code);
    return Object.prototype.hasOwnProperty.call(SENTENCES, c) ? SENTENCES[c] : null;
  }
  function gib(bytes) { return (bytes / 1073741824).toFixed(bytes >= 10737418240 ? 0 : 1) + ' GiB'; }
  var OS_NAMES = { linux: 'Linux', macos: 'macOS', windows: 'Windows' };
  // The operating system as the owner knows it: the distribution's own name when the view carries it
  // ("Debian GNU/Linux" and "12" read "Debian GNU/Linux 12"), else the system's name and version ("Linux 12").
  function systemName(m) {
    var named = typeof m.os_name === 'string' && m.os_name.trim() ? m.os_name.trim() : null;
    var os = named || OS_NAMES[m.os] || String(m.os);
    var version = typeof m.os_version === 'string' ? m.os_version.trim() : '';
    return version && os.indexOf(version) < 0 ? os + ' ' + version : os;
  }
  // The machine as label and value lines. A value is a list of groups shown with " · " between them; a group is a
  // list of pieces, each a name (shown as it is) or words of the page (translated): [label, [[[text, isName], ...], ...]].
  function machineLines(m) {
    if (!m || typeof m !== 'object') return [];
    var name = function (t) { return [String(t), true]; };
    var words = function (t) { return [t, false]; };
    var lines = [['System', [[name(systemName(m))]]], ['Architecture', [[name(m.architecture)]]]];
    if (m.cpu_model) lines.push(['Processor', [[name(m.cpu_model)]]]);
    if (typeof m.logical_cpus === 'number') lines.push(['Logical processors', [[name(m.logical_cpus)]]]);
    if (typeof m.memory_bytes === 'number') lines.push(['Memory', [[name(gib(m.memory_bytes))]]]);
    var display = m.display_available ? name({ x11: 'X11', wayland: 'Wayland', macos: 'macOS', win32: 'Windows' }[m.display_backend] || m.display_backend) : words('No display');
    lines.push(['Display', [[display]]]);
    var gpus = Array.isArray(m.gpus) ? m.gpus : [];
    if (!gpus.length) lines.push(['Graphics', [[words('None found')]]]);
    gpus.forEach(function (g, i) {
      var vendor = g.vendor && g.vendor !== 'other' ? g.vendor : null;
      var groups = [[g.model || vendor ? name(g.model || vendor) : words('Unknown graphics processor')]];
      if (g.model && vendor) groups.push([name(vendor)]);
      if (g.driver) groups.push([words('driver'), name(g.driver)]);
      if (typeof g.vram_bytes === 'number') groups.push([name(gib(g.vram_bytes)), words('video memory')]);
      lines.push(['Graphics', groups, gpus.length > 1 ? i + 1 : null]);
    });
    return lines;
  }
  // A short summary of the machine for the phases after the check.
  function machineSummary(m) {
    if (!m || typeof m !== 'object') return '';
    var parts = [systemName(m), String(m.architecture)];
    if (typeof m.memory_bytes === 'number') parts.push(gib(m.memory_bytes));
    return parts.join(' \u00b7 ');
  }
  function transitionArgs(moduleId, state) { return { moduleId: String(moduleId), state: String(state) }; }
  // The page asks for READY (start, resume or retry) or REINSTALL (a module held for its manifest or build).
  function transitionTarget(row) {
    if (!row || row.state === 'HOLD') return null;
    if (row.manifest_status === 'HOLD' || row.epoch_status === 'QUARANTINED_BUILD') return 'REINSTALL';
    if (row.health === 'RUNNING') return null;
    return 'READY';
  }

  var api = {
    PHASES: PHASES, phaseIndex: phaseIndex, nextRequest: nextRequest, planRequest: planRequest, reviewRequest: reviewRequest,
    viewOf: viewOf, refusalSentence: refusalSentence, STATE_FILE: STATE_FILE, deviceOk: deviceOk, machineLines: machineLines, machineSummary: machineSummary, systemName: systemName,
    coreRequest: coreRequest,
    transitionArgs: transitionArgs, transitionTarget: transitionTarget
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviCoreSetup = api;

  var host = document.getElementById('norvi-core-root');
  if (!host) return;

  var kit = root.NorviPageKit;
  // The surface scrolls within its box: while more follows below what it shows, a line under it says so.
  kit.moreBelow(host);
  var el = kit.el;
  var button = kit.button;

  // The card: a head row (title and the card's own buttons), the phase bar with the state line, a refusal line, and the
  // panel of the current phase. The surface takes the height the window gives it, so every phase's buttons stay
  // in view; phases already done shrink to a line.
  var card = el('div', 'core-card');
  var head = el('div', 'core-head');
  var h = el('h2', null, 'Set up this computer');
  var line = el('p', 'core-line');
  line.setAttribute('role', 'status');
  var steps = el('ol', 'core-steps');
  steps.setAttribute('aria-label', 'Setup steps');
  var refusal = el('p', 'core-refusal');
  refusal.setAttribute('role', 'alert');
  refusal.hidden = true;
  var panel = el('div', 'core-panel');
  var modules = el('ul', 'core-modules');
  var actions = el('div', 'core-actions');
  var faceButton = button('Show the home face', null, function () {
    if (card.querySelector('iframe')) return;
    var frame = document.createElement('iframe');
    frame.className = 'core-face-frame';
    frame.src = 'norvi-core-face.html';
    frame.title = 'Home face';
    card.appendChild(frame);
  });
  var close = button('Close', null, function () { host.hidden = true; });
  actions.appendChild(faceButton);
  actions.appendChild(close);
  var progress = el('div', 'core-progress');
  [h, actions].forEach(function (n) { head.appendChild(n); });
  [steps, line].forEach(function (n) { progress.appendChild(n); });
  [head, progress, refusal, panel, modules].forEach(function (n) { card.appendChild(n); });
  host.appendChild(card);

  var adapter = root.NorviAdapter;
  // Without the bridge no state can be known: the stage shows the page as it is, where every surface says so.
  if (!adapter || !adapter.available()) {
    line.textContent = 'Native bridge unavailable.';
    document.documentElement.setAttribute('data-norvi-core', 'unknown');
    return;
  }

  var view = null;
  var draft = null;       // the device plan being edited: {mode, devices}
  var editingPlan = false; // the plan editor is open after the plan was saved once
  var additions = [];     // modules added or changed since the review, from the last preview
  // The boxes the owner ticked, kept while the panel is drawn again (another button's answer); a new step or a new
  // list of changes starts unticked.
  var ticked = { disclosures: false, additions: false };
  var permissionChanges = [];
  var busy = false;

  // Shows a refusal: this surface's sentence for its own codes, the page's sentence for anything else; the code
  // is kept in data-code; a refusal about a file or folder of the state adds it and what mends it, as the reply
  // tells it (`told`, NorviPageKit.toldOf). Null clears it. A refusal about a box to tick or the device names goes as
  // soon as the owner mends it.
  function setRefusal(err, told) {
    if (err == null) { kit.clearMark(refusal); refusal.hidden = true; return; }
    kit.clearMark(refusal);
    var text = el('span', 'core-refusal-text');
    refusal.appendChild(text);
    var own = typeof err === 'string' ? refusalSentence(err) : null;
    var p = own ? { text: kit.coreStateSentence(err, told, own, STATE_FILE), code: err } : adapter.problemOf(err);
    text.textContent = p.text;
    if (p.code) refusal.setAttribute('data-code', p.code);
    // Followed, what the refusal tells is asked again: core setup's state as it is now.
    kit.tellRefused(refusal, p.code, told || p.told || null, function () { refresh(); });
    refusal.hidden = false;
    var fault = own ? FIELD_FAULTS[err] : null;
    if (fault) kit.lineAbout(refusal, fault.fields(), fault.holds, function () { setRefusal(null); });
  }
  // The refusals about a field or a choice of the panel: the controls they are about, and whether the fault holds.
  var FIELD_FAULTS = {
    CORE_DISCLOSURES_REQUIRED: {
      fields: function () { return Array.prototype.slice.call(panel.querySelectorAll('.core-ack input')); },
      holds: function () { return Array.prototype.some.call(panel.querySelectorAll('.core-ack input'), function (b) { return !b.checked; }); }
    },
    CORE_ARRAY_INVALID: {
      fields: function () { return Array.prototype.slice.call(panel.querySelectorAll('.core-device-row input')); },
      holds: function () {
        return draft.devices.some(function (d) { return !deviceOk(d); });
      }
    }
  };

  // Sends one request; a refusal shows its sentence and leaves the surface as it was. A new request clears the
  // last refusal first.
  function send(request, focusSelector) {
    if (busy) return Promise.resolve(null);
    busy = true;
    setRefusal(null);
    card.setAttribute('aria-busy', 'true');
    var action = request && request.request ? request.request.action : null;
    return adapter.invoke('norvi_core_request', request).then(function (reply) {
      var v = viewOf(reply);
      if (!v) { setRefusal(reply && reply.error != null ? reply.error : 'CORE_REQUEST_INVALID', kit.toldOf(reply)); return null; }
      if (action === 'configure_array') editingPlan = false;
      show(v, focusSelector);
      return v;
    }, function (e) {
      setRefusal(e);
      return null;
    }).then(function (v) {
      busy = false;
      card.removeAttribute('aria-busy');
      return v;
    });
  }

  function renderSteps() {
    steps.textContent = '';
    var phase = view ? view.phase : 'WELCOME';
    PHASES.forEach(function (p, i) {
      var li = el('li', null, LABELS[p]);
      if (i < phaseIndex(phase)) li.className = 'is-done';
      if (i === phaseIndex(phase)) { li.className = 'is-current'; li.setAttribute('aria-current', 'step'); }
      steps.appendChild(li);
    });
  }

  function section(title) {
    var s = el('section', 'core-section');
    s.appendChild(el('h3', null, title));
    panel.appendChild(s);
    return s;
  }

  function renderMachine(s, machine, canRefresh) {
    var dl = el('dl', 'core-machine');
    machineLines(machine).forEach(function (pair) {
      var dt = el('dt');
      dt.appendChild(el('span', null, pair[0]));
      if (pair[2] != null) dt.appendChild(document.createTextNode(' ' + pair[2]));
      dl.appendChild(dt);
      var dd = el('dd');
      pair[1].forEach(function (group, g) {
        if (g) dd.appendChild(document.createTextNode(' \u00b7 '));
        group.forEach(function (piece, i) {
          if (i) dd.appendChild(document.createTextNode(' '));
          // A name is shown as it is and keeps its own direction inside a right-to-left page ("31 GiB", "x86_64").
          var span = piece[1] ? kit.outside('span', null, piece[0]) : el('span', null, piece[0]);
          dd.appendChild(span);
        });
      });
      dl.appendChild(dd);
    });
    s.appendChild(dl);
    if (machine && machine.gpu_observation_status === 'LEGACY_UNVERIFIED_REFRESH_REQUIRED') {
      s.appendChild(el('p', 'core-note', 'An older version recorded this inventory. Check again to refresh it.'));
    }
    if (canRefresh) s.appendChild(button('Check again', 'core-refresh', function () { send(coreRequest('refresh_machine'), '.core-refresh'); }));
  }
  // A phase already done: its title and one line, with a button that opens it again where that is allowed.
  function summaryLine(s, text, isName) {
    s.appendChild(isName ? kit.outside('p', 'core-summary', text) : el('p', 'core-summary', text));
  }

  function renderPlan(s, editable) {
    if (!editable) {
      var plan = view.array || { mode: 'LOCAL_ONLY', devices: [] };
      s.appendChild(el('p', null, plan.mode === 'PLAN_REMOTE' ? 'Other devices are planned.' : 'Norvi uses only this computer.'));
      var ul = el('ul', 'core-devices');
      (plan.devices || []).forEach(function (d) {
        var li = el('li');
        li.appendChild(el('span', null, kindLabel(d.kind)));
        li.appendChild(document.createTextNode(': '));
        li.appendChild(kit.outside('span', null, d.label + (d.address ? ' \u00b7 ' + d.address : '')));
        ul.appendChild(li);
      });
      if (ul.childNodes.length) s.appendChild(ul);
      if (view.phase === 'ARRAY_REVIEWED') {
        s.appendChild(button('Change the device plan', 'core-edit-plan', function () {
          editingPlan = true;
          renderPanel('.core-plan input:checked');
          kit.noteInView(panel.querySelector('.core-plan .stored-text-note'));
        }));
      }
      return;
    }
    var fieldset = el('fieldset', 'core-plan');
    fieldset.appendChild(el('legend', null, 'Which devices may Norvi use?'));
    [['LOCAL_ONLY', 'Only this computer'], ['PLAN_REMOTE', 'This computer and other devices I name']].forEach(function (opt) {
      var label = el('label', 'core-mode');
      var radio = document.createElement('input');
      radio.type = 'radio';
      radio.name = 'core-plan-mode';
      radio.value = opt[0];
      radio.checked = draft.mode === opt[0];
      radio.addEventListener('change', function () { if (radio.checked) { draft.mode = opt[0]; renderPanel('input[value="' + opt[0] + '"]'); } });
      label.appendChild(radio);
      label.appendChild(document.createTextNode(' ' + opt[1]));
      fieldset.appendChild(label);
    });
    if (draft.mode === 'PLAN_REMOTE') {
      // The plan's names as saved, shown without what could hide or reorder them, and saved as they were unless
      // the owner changes them (NorviPageKit.fillStored); one note above the rows says so.
      var note = kit.storedNote();
      fieldset.appendChild(note);
      var list = el('div', 'core-device-rows');
      draft.devices.forEach(function (d, i) {
        var row = el('div', 'core-device-row');
        var kind = document.createElement('select');
        kind.setAttribute('aria-label', 'Kind of device');
        KINDS.forEach(function (k) {
          var o = el('option', null, k[1]);
          o.value = k[0];
          o.selected = d.kind === k[0];
          kind.appendChild(o);
        });
        kind.addEventListener('change', function () { d.kind = kind.value; });
        var name = document.createElement('input');
        name.type = 'text';
        name.className = 'core-device-label';
        name.placeholder = 'Name';
        name.setAttribute('aria-label', 'Device name');
        kit.fillStored(name, d.label, false, note);
        name.addEventListener('input', function () { d.label = kit.storedValue(name); });
        var address = document.createElement('input');
        address.type = 'text';
        address.placeholder = 'Address (optional)';
        address.setAttribute('aria-label', 'Device address');
        kit.fillStored(address, d.address, false, note);
        address.addEventListener('input', function () { d.address = kit.storedValue(address); });
        var remove = button('Remove', 'core-remove', function () { draft.devices.splice(i, 1); renderPanel('.core-add'); });
        [kind, name, address, remove].forEach(function (n) { row.appendChild(n); });
        list.appendChild(row);
      });
      fieldset.appendChild(list);
      fieldset.appendChild(button('Add a device', 'core-add', function () {
        draft.devices.push({ kind: 'machine', label: '', address: '' });
        renderPanel('.core-device-row:last-child .core-device-label');
      }));
    }
    s.appendChild(fieldset);
    s.appendChild(button('Save the device plan', 'primary core-save-plan', function () {
      send(planRequest(draft.mode, draft.devices), view.phase === 'DEVICE_CHECKED' ? '.core-review' : '.core-save-plan');
    }));
  }

  function renderReview(s, entries) {
    var ul = el('ul', 'core-review-list');
    entries.forEach(function (e) {
      var li = el('li', 'core-review-entry');
      var who = kit.own('span', null);
      // A module's name as its review gives it, else (none, or one that draws nothing) its id.
      var named = typeof e.display_name === 'string' && !kit.drawsNothing(e.display_name);
      who.appendChild(kit.outside('strong', null, String(named ? e.display_name : e.module_id)));
      who.appendChild(document.createTextNode(' ' + kit.shownText(String(e.module_version || ''))));
      li.appendChild(who);
      // Names and numbers stay as they are; the words between them are the page's.
      var meta = el('span', 'core-review-meta');
      var name = function (t) { return kit.outside('span', null, t); };
      var perms = Array.isArray(e.permissions) && e.permissions.length;
      meta.appendChild(document.createTextNode(' \u00b7 '));
      meta.appendChild(perms ? name(e.permissions.join(', ')) : el('span', null, 'no permissions'));
      meta.appendChild(document.createTextNode(' \u00b7 '));
      meta.appendChild(el('span', null, 'Files:'));
      meta.appendChild(document.createTextNode(' '));
      meta.appendChild(name(String(e.asset_count)));
      meta.appendChild(document.createTextNode(' \u00b7 '));
      meta.appendChild(name(String(e.module_sha256 || '').slice(0, 12)));
      li.appendChild(meta);
      if (permissionChanges.indexOf(e.module_id) >= 0) li.appendChild(el('span', 'core-badge', 'new permissions'));
      ul.appendChild(li);
    });
    s.appendChild(ul);
  }

  function ackBox(text, cls, key) {
    var label = el('label', 'core-ack ' + cls);
    var box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = ticked[key] === true;
    box.addEventListener('change', function () { ticked[key] = box.checked; });
    label.appendChild(box);
    label.appendChild(document.createTextNode(' ' + text));
    return { label: label, box: box };
  }

  function renderPanel(focusSelector) {
    panel.textContent = '';
    var phase = view ? view.phase : 'WELCOME';
    var bundled = view && Array.isArray(view.bundled) ? view.bundled : [];
    panel.setAttribute('data-phase', phase);

    if (phase === 'WELCOME') {
      var w = section('Welcome');
      w.appendChild(el('p', null, 'Norvi first looks at this computer, then asks which devices it may use, shows what it keeps and shares, and lists its built-in modules for your review.'));
      w.appendChild(button('Check this computer', 'primary core-check', function () { send(coreRequest('check_machine'), '.core-save-plan'); }));
    } else if (phase === 'DEVICE_CHECKED') {
      renderMachine(section('This computer'), view.machine, true);
      renderPlan(section('Devices'), true);
    } else if (phase === 'ARRAY_REVIEWED' && editingPlan) {
      // Changing the plan is a step of its own: the machine and the plan, nothing else.
      renderMachine(section('This computer'), view.machine, false);
      var edit = section('Devices');
      renderPlan(edit, true);
      edit.appendChild(button('Cancel', 'core-cancel-plan', function () { editingPlan = false; renderPanel('.core-edit-plan'); }));
    } else {
      // The computer and the device plan are settled: one row.
      var done = section('This computer');
      done.classList.add('core-section-done');
      summaryLine(done, machineSummary(view.machine), true);
      renderPlan(done, false);
    }

    if (phase === 'ARRAY_REVIEWED' && !editingPlan) {
      var d = section('Disclosures');
      var facts = el('ul', 'core-disclosures');
      ['Norvi keeps its setup in a private folder on this computer that only you can open.',
        'The inventory of this computer stays on this computer.',
        'Built-in modules run only after you have reviewed them here, and only with the permissions they declare.'
      ].forEach(function (t) { facts.appendChild(el('li', null, t)); });
      d.appendChild(facts);
      var m = section('Built-in modules');
      if (bundled.length) renderReview(m, bundled);
      else m.appendChild(el('p', null, 'The built-in modules have not been reviewed yet.'));
      m.appendChild(button(bundled.length ? 'List the modules again' : 'Review the built-in modules', 'core-review', function () {
        send(coreRequest('prepare_bundled'), '.core-accept input');
      }));
      var ack = ackBox('I have read what Norvi keeps on this computer and what it shares with the Tarve.', 'core-accept', 'disclosures');
      m.appendChild(ack.label);
      m.appendChild(button('Accept and continue', 'primary core-accept-button', function () {
        send(coreRequest('accept_disclosures', { acknowledged: ack.box.checked }), '.core-finish');
      }));
    }
    if (phase === 'DISCLOSURES_ACCEPTED') {
      var f = section('Built-in modules');
      renderReview(f, bundled);
      f.appendChild(button('Finish setup', 'primary core-finish', function () { send(coreRequest('complete'), '.core-close'); }));
    }
    if (phase === 'COMPLETE') {
      var c = section('Built-in modules');
      renderReview(c, bundled);
      c.appendChild(button('Check for module changes', 'core-preview', function () { send(coreRequest('preview_additions'), '.core-preview'); }));
      if (additions.length) {
        var a = section('Modules waiting for your review');
        renderReview(a, additions);
        var ackA = ackBox('I reviewed these modules and the permissions they declare.', 'core-accept-additions', 'additions');
        a.appendChild(ackA.label);
        a.appendChild(button('Accept the changes', 'primary core-accept-changes', function () {
          send(reviewRequest(additions, ackA.box.checked), '.core-preview');
        }));
      }
      var end = section('Done');
      end.appendChild(el('p', 'core-done', 'Setup is complete. You can close this panel.'));
      end.appendChild(button('Close setup', 'core-close', function () { host.hidden = true; }));
    }
    if (focusSelector && !host.hidden) {
      var target = panel.querySelector(focusSelector) || panel.querySelector('button.primary');
      if (target && typeof target.focus === 'function') target.focus();
    }
  }

  function show(v, focusSelector) {
    var phaseChanged = !view || view.phase !== v.phase;
    var completed = v.complete === true && !(view && view.complete === true);
    view = v;
    if (phaseChanged) { editingPlan = false; ticked.disclosures = false; }
    if (Array.isArray(v.additions)) {
      if (JSON.stringify(v.additions) !== JSON.stringify(additions)) ticked.additions = false;
      additions = v.additions;
      permissionChanges = Array.isArray(v.permission_changes) ? v.permission_changes : [];
    }
    if (!draft || phaseChanged || v.phase === 'DEVICE_CHECKED' || v.phase === 'ARRAY_REVIEWED') {
      var plan = v.array || { mode: 'LOCAL_ONLY', devices: [] };
      draft = { mode: plan.mode === 'PLAN_REMOTE' ? 'PLAN_REMOTE' : 'LOCAL_ONLY',
        devices: (plan.devices || []).map(function (d) {
          return { kind: d.kind, label: d.label == null ? '' : String(d.label), address: d.address == null ? '' : String(d.address) };
        }) };
    }
    renderSteps();
    line.textContent = v.complete === true ? 'Setup is complete.' : 'Setup is not finished yet.';
    host.setAttribute('data-core-phase', v.phase);
    if (v.complete !== true) host.hidden = false;
    document.documentElement.setAttribute('data-norvi-core', v.complete === true ? 'complete' : 'open');
    renderPanel(focusSelector);
    if (completed) {
      try { root.dispatchEvent(new CustomEvent('norvi-core-complete')); } catch (e) { /* no listeners */ }
    }
  }

  function refresh() {
    return send(coreRequest('status'));
  }
  function loadModules() {
    adapter.invoke('norvi_modules_list', {}).then(function (r) {
      var list = r && Array.isArray(r.modules) ? r.modules : [];
      modules.textContent = '';
      list.forEach(function (m) {
        var li = document.createElement('li');
        var named = m.manifest && typeof m.manifest.name === 'string' && !kit.drawsNothing(m.manifest.name);
        li.appendChild(kit.outside('span', null, named ? m.manifest.name : String(m.module_id)));
        var target = transitionTarget(m);
        if (target) {
          var b = document.createElement('button');
          b.type = 'button';
          b.textContent = target === 'REINSTALL' ? 'Reinstall' : 'Start';
          b.addEventListener('click', function () {
            adapter.invoke('norvi_module_transition', transitionArgs(m.module_id, target)).then(loadModules, function (e) { setRefusal(e); });
          });
          li.appendChild(b);
        }
        modules.appendChild(li);
      });
    }, function () { /* the module list reports its own error */ });
  }
  // The module review notices additions after setup; show them here for the owner to accept.
  root.addEventListener('norvi-module-review', function (e) {
    var detail = e && e.detail ? e.detail : {};
    if (!view || view.phase !== 'COMPLETE') return;
    var next = Array.isArray(detail.additions) ? detail.additions : [];
    if (JSON.stringify(next) === JSON.stringify(additions)) return;
    additions = next;
    ticked.additions = false;
    permissionChanges = Array.isArray(detail.permission_changes) ? detail.permission_changes : [];
    renderPanel('.core-accept-additions input');
  });
  // The first answer decides what the window paints first (see the stage's rule in the style sheet). A state that
  // cannot be read is not known to be complete: setup comes first, with the refusal saying why.
  refresh().then(function (v) {
    if (v) { if (v.complete === true) loadModules(); return; }
    if (adapter.preview) return;
    host.hidden = false;
    document.documentElement.setAttribute('data-norvi-core', 'open');
  });
  // Opens the surface (from the menu, or when pairing finds setup unfinished) with its first button in focus.
  api.open = function () {
    host.hidden = false;
    return refresh().then(function (v) {
      var target = panel.querySelector('button.primary') || panel.querySelector('button');
      if (target && typeof target.focus === 'function') target.focus();
      return v;
    });
  };
  // True once setup is complete, false while it is not, null before the first answer.
  api.isComplete = function () { return view ? view.complete === true : null; };
})(typeof window !== 'undefined' ? window : this);
