/* Module list: the built-in modules with their state and the step the owner can take (Start or Reinstall),
   refreshed when the registry changes. Every text the back end sends is shown as text only. */
(function (root) {
  'use strict';

  var CODE = /^[A-Z][A-Z0-9_]*$/;
  // Refusal codes of the module commands, as the owner reads them.
  var REFUSALS = {
    CORE_SETUP_INCOMPLETE: 'Finish core setup to start modules.',
    // A core setup state that cannot be read holds every module; what ends it is added below (NorviPageKit).
    CORE_STATE_CUSTODY: 'The setup folder on this computer is not private to you, so Norvi will not use it.',
    CORE_STATE_CORRUPT: 'The saved setup state cannot be read.',
    // The registry's own files cannot be used as they are (its lock file, its records, its folders).
    JOURNAL_INVALID: 'Norvi cannot use the module registry on this computer as it is now, so no module can start.',
    CORE_BUNDLED_REVIEW_CHANGED: 'This module changed since you reviewed it. Review it in core setup.',
    JOURNAL_BUSY: 'The module registry is busy. Try again in a moment.',
    MODULE_OWNED_ELSEWHERE: 'Another Norvi is running this module.',
    MODULE_SERVICE_AS_ROOT: 'Module services never run as the root user, and Norvi is running as root. Start Norvi as your own user to use modules.',
    MODULE_UNKNOWN: 'This module is not part of this Norvi.'
  };

  // What the owner sees for a row of the module list.
  function stateLabel(row) {
    if (!row) return 'Not installed';
    if (row.state === 'HOLD' || row.health === 'HOLD' || row.manifest_status === 'HOLD') return 'On hold';
    if (row.health === 'RECOVERY_REQUIRED') return 'Needs a restart';
    if (row.health === 'RUNNING') return 'Running';
    if (row.health === 'STOPPED' || row.state === 'DISCONNECTED') return 'Stopped';
    if (row.state === 'AVAILABLE') return 'Not installed';
    return 'Installed';
  }
  // A module's name as its manifest gives it, else (none, or one that draws nothing) its id.
  function moduleName(row) {
    var name = row && row.manifest && typeof row.manifest.name === 'string' ? row.manifest.name : '';
    var kit = typeof module === 'object' && module.exports ? require('./norvi-page-kit.js') : root.NorviPageKit;
    return name && !kit.drawsNothing(name) ? name : String(row && row.module_id || '');
  }
  // The step offered for a row: REINSTALL after a disconnection, READY (start, resume or retry) for a module that
  // is not running, nothing while core setup holds the modules, while it runs, or when its files do not verify.
  function actionOf(row) {
    if (!row || row.state === 'HOLD' || row.manifest_status !== 'VERIFIED') return null;
    if (row.state === 'DISCONNECTED') return 'REINSTALL';
    if (row.health === 'RUNNING' && typeof row.dependency_error !== 'string') return null;
    return 'READY';
  }
  function actionLabel(target) { return target === 'REINSTALL' ? 'Reinstall' : 'Start'; }
  // CORE_STATE_CUSTODY where the setup folder is private and a file in it is what is wrong.
  var STATE_FILE = 'A file Norvi keeps its setup in is not as Norvi keeps it, so Norvi will not use it.';
  // A code without a sentence of its own: from a step the owner took, the module could not be changed; from the
  // list, which changes nothing, the registry could not be read.
  var CHANGE_FAILED = 'The module could not be changed.';
  var LIST_FAILED = 'The module registry cannot be read right now, so no module can start.';
  // A refusal as {text, code}: a code gets a sentence and stays for support; a sentence is shown as it is. `listing`:
  // the refusal of reading the list, not of a step.
  function refusalText(value, listing) {
    var t = typeof value === 'string' ? value : String(value == null ? '' : value);
    if (!CODE.test(t)) return { text: t, code: null };
    var r = { text: Object.prototype.hasOwnProperty.call(REFUSALS, t) ? REFUSALS[t] : listing ? LIST_FAILED : CHANGE_FAILED, code: t };
    if (t === 'CORE_STATE_CUSTODY') r.fileText = STATE_FILE;
    return r;
  }

  var api = { stateLabel: stateLabel, moduleName: moduleName, actionOf: actionOf, actionLabel: actionLabel, refusalText: refusalText,
    REFUSALS: REFUSALS, STATE_FILE: STATE_FILE, CHANGE_FAILED: CHANGE_FAILED, LIST_FAILED: LIST_FAILED };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviModuleBrackenfold = api;

  // One module's row: its name, its state in words and the step the owner can take. A step takes away what an
  // earlier one was refused (`refused` with null) and gives its own refusal to `refused` (its text as the module
  // host gave it); `settled` runs once the step has ended either way (a refused step may still have moved the
  // module: installed, then not started).
  function item(m, refused, settled) {
    var li = document.createElement('li');
    li.className = 'brackenfold-item';
    li.setAttribute('data-module-id', String(m.module_id));
    var n = document.createElement('span');
    n.className = 'brackenfold-name';
    n.setAttribute('data-i18n-skip', '');
    n.setAttribute('dir', 'auto');
    // The module's name as its manifest gives it, nothing in it hidden; in full on hover when cut.
    n.textContent = root.NorviPageKit.shownText(moduleName(m));
    n.setAttribute('title', n.textContent);
    var s = document.createElement('span');
    s.className = 'brackenfold-state';
    s.textContent = stateLabel(m);
    if (typeof m.hold_reason === 'string') s.setAttribute('data-code', m.hold_reason);
    li.appendChild(n);
    li.appendChild(s);
    var target = actionOf(m);
    if (target) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'brackenfold-action';
      b.setAttribute('data-target', target);
      b.textContent = actionLabel(target);
      b.addEventListener('click', function () {
        b.disabled = true;
        refused(null);
        var registry = root.NorviModuleRegistry;
        var sent = registry && typeof registry.transition === 'function' ? registry.transition(m.module_id, target)
          : root.NorviAdapter.invoke('norvi_module_transition', { moduleId: String(m.module_id), state: target });
        sent.then(settled, function (e) { b.disabled = false; refused(e); settled(); });
      });
      li.appendChild(b);
    }
    return li;
  }
  api.item = item;

  var host = root.NorviBoards ? root.NorviBoards.board('board-modules', 'norvi') : null;
  if (!host) return;
  var list = document.createElement('ul');
  list.className = 'brackenfold-list';
  var refusal = document.createElement('p');
  refusal.className = 'brackenfold-refusal';
  refusal.hidden = true;
  host.appendChild(list);
  host.appendChild(refusal);
  function say(t) { list.textContent = ''; var li = document.createElement('li'); li.className = 'surface-note'; li.textContent = t; list.appendChild(li); }
  // A refusal: the module host's text (a sentence or a code word), or the object of one about a file or folder of the
  // registry's ({error, entry, mend}, a rejection or the list's error form), which adds the entry and what mends it;
  // anything else as the page reads failures; null takes it away. `listing`: the refusal of reading the list.
  // `coreTold`: what core setup's status tells, for a hold of its state. Followed, a mend is asked again by reading
  // the list again.
  function refuse(err, listing, coreTold) {
    var kit = root.NorviPageKit;
    refusal.hidden = err == null;
    fromList = !!listing;
    if (err == null) { kit.clearMark(refusal); return; }
    var raw = typeof err === 'string' ? err : err && typeof err.error === 'string' ? err.error : null;
    if (raw === null) { adapter.showProblem(refusal, err); return; }
    var r = refusalText(raw, listing);
    var text = r.code ? kit.coreStateSentence(r.code, coreTold, r.text, STATE_FILE) : r.text;
    kit.markProblem(refusal, { text: text, code: r.code, told: kit.toldOf(err) || coreTold || null, again: refresh });
  }
  var fromList = false;
  // Modules held by a core setup state that cannot be read say why once, below the list (with what core setup's
  // status tells of it); the line goes with the hold, as a refusal of reading the list goes once it reads.
  function showHold(mods) {
    var kit = root.NorviPageKit;
    var held = null;
    mods.forEach(function (m) {
      if (!held && m && kit && Object.prototype.hasOwnProperty.call(kit.CORE_STATE, m.hold_reason)) held = m.hold_reason;
    });
    if (held) { kit.coreTold(function (known) { refuse(held, true, known); }); return; }
    if (fromList && !refusal.hidden) refuse(null);
  }
  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return; }

  // The module list as the module host answers it, for a card that tells of one module (the weather card).
  function readList() { return adapter.invoke('norvi_modules_list', {}); }
  api.list = readList;
  function refresh() {
    readList().then(function (r) {
      var mods = r && Array.isArray(r.modules) ? r.modules : [];
      if (!mods.length) {
        if (r && typeof r.error === 'string') { say('The module registry is unavailable.'); refuse(r, true); } else { say('No modules.'); }
        return;
      }
      list.textContent = '';
      mods.forEach(function (m) { list.appendChild(item(m, refuse, refresh)); });
      showHold(mods);
    }, function (e) { say('The module registry is unavailable.'); refuse(e, true); });
  }
  adapter.listen('norvi-modules-changed', refresh).then(null, function () { /* no events */ });
  refresh();
})(typeof window !== 'undefined' ? window : this);
