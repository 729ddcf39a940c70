/* Life profile: the facts Norvi learns about the owner from files and folders the owner picks on this computer,
   read only with the owner's consent. The owner allows or denies reading (or forgets everything), adds a file or
   folder by its full path, removes one, and reads them again; the facts are shown by field, each with the file and
   line it came from. Every request names the generation last received. */
(function (root) {
  'use strict';

  var kit = typeof module === 'object' && module.exports ? require('./norvi-page-kit.js') : root.NorviPageKit;
  var ACKNOWLEDGEMENT = 'READ_SELECTED_LOCAL_PROFILE_SOURCES';
  var HELD = 'Native routing state is held. Your draft stays here.';
  var REVOCATIONS = ['deny', 'forget', 'remove_source'];

  var FIELDS = [
    ['name', 'Name'], ['place', 'Place'], ['family', 'Family'], ['interests', 'Interests'], ['payments', 'Payments'],
    ['events', 'Events'], ['projects', 'Projects'], ['timezones', 'Time zones']
  ];
  var LIMITS = {
    ENTRY_LIMIT: 'Stopped after 4,096 files and folders.',
    DEPTH_LIMIT: 'Folders more than eight levels deep were not read.',
    FILE_LIMIT: 'Stopped after 256 files.',
    BYTE_LIMIT: 'Stopped after 16 MB of files.',
    TIME_LIMIT: 'Stopped after 10 seconds.',
    FACT_LIMIT: 'Stopped after 2,000 facts.'
  };
  var WORDS = {
    line: 'line', row: 'row', event: 'event', item: 'item',
    PAID: 'Paid', CANCELLED: 'Cancelled', IDEA: 'Idea', ACTIVE: 'Active', DONE: 'Done',
    directory: 'Folder', file: 'File'
  };
  var TEXT = {
    consentAsk: 'Norvi can learn about you from files and folders you pick on this computer: your name, where you live, family, interests, payments, events, projects and time zones. It only reads them, and nothing is sent anywhere.',
    consentAllowed: 'Norvi reads the files and folders you picked, only on this computer.',
    consentDenied: 'Norvi does not read your files. What it had learned was removed.',
    allow: 'Allow reading my files',
    deny: 'Stop reading',
    forget: 'Forget everything',
    sources: 'Files and folders',
    noSources: 'No files or folders yet.',
    pathLabel: 'Full path of a file or folder',
    add: 'Add',
    remove: 'Remove',
    refresh: 'Read again',
    paused: 'Not read while reading is stopped',
    lastRead: 'Last read',
    neverRead: 'Not read yet.',
    ready: 'Read completely',
    partial: 'Read in part',
    filesRead: 'Files read',
    factsFound: 'Facts found',
    skipped: 'Files passed over',
    noFacts: 'No facts yet. Add a file or folder, then read it.',
    notRead: 'No facts yet. Choose Read again to read the files and folders you added.',
    noneFound: 'Norvi found no facts in the files it read. Add a file that holds them, then choose Read again.',
    pending: 'Not stored yet: Norvi was still reading your files. The reading stops; press Try again to store your choice.',
    retry: 'Try again',
    stopped: 'Stopped before reading everything.',
    noText: '(no text)'
  };

  // What the owner reads for each refusal; the code stays beside it for support.
  var SENTENCES = {
    OWNER_WINDOW_REQUIRED: 'Your profile is available only in the main Norvi window.',
    REQUEST_FAILED: 'Your profile could not be read or changed. Try again.',
    STALE_GENERATION: 'Your profile changed elsewhere. It was read again; try once more.',
    FILE_CHANGED: 'Your profile changed elsewhere. It was read again; try once more.',
    STORE_BUSY: 'Your profile is busy with another request. Try again in a moment.',
    PERMISSION_REQUIRED: 'Allow Norvi to read your files first.',
    PERMISSION_REVOKED: 'Reading stopped because you withdrew your permission. Nothing was kept.',
    ACKNOWLEDGEMENT_REQUIRED: 'Confirm that Norvi may read the files you pick.',
    PATH_INVALID: 'Enter the full path of a file or folder, starting with "/".',
    PRIVATE_SOURCE_REFUSED: 'This place looks private (a hidden folder, keys, passwords or a database), so Norvi will not read it.',
    UNSAFE_SOURCE: 'Norvi reads only your own folders and plain files of up to 2 MB, never links or shared files.',
    SOURCE_UNAVAILABLE: 'This file or folder cannot be reached.',
    FORMAT_UNSUPPORTED: 'Norvi reads .md, .txt, .csv, .ics and .json files.',
    SOURCE_CHANGED: 'A file or folder changed while Norvi read it, or is no longer the one you chose. Nothing was kept. Read again; if it fails again, remove this source and choose it again.',
    SOURCE_REQUIRED: 'This file or folder is no longer in your list.',
    UNSAFE_ROOT: 'The profile folder on this computer is not private to you, so Norvi will not use it.',
    UNSAFE_FILE: 'A file Norvi keeps your profile in is not as Norvi keeps it, so Norvi will not use it.',
    ROOT_CHANGED: 'The profile folder was moved or replaced while in use.',
    LOCK_CHANGED: 'The profile folder was moved or replaced while in use.',
    STORE_BINDING_INVALID: 'The saved profile belongs to another computer or was changed outside Norvi.',
    STORE_CORRUPT: 'The saved profile cannot be read.',
    STATE_INVALID: 'The saved profile cannot be read.',
    REVOKED_FACTS: 'The saved profile cannot be read.',
    STORE_LIMIT: 'Your profile is too large to keep.',
    REQUEST_LIMIT: 'This request is too large.',
    COMMIT_UNCERTAIN: 'Your change was saved but may not survive a power cut. Do it again to be sure.',
    GENERATION_LIMIT: 'Your profile cannot take more changes.',
    IDENTITY_INVALID: 'This computer\'s identity cannot be read, so your profile stays closed.'
  };
  var STORAGE = 'Your profile could not be read or saved on this computer.';
  var NOT_UNDERSTOOD = 'Norvi did not understand this request.';
  var STORAGE_CODES = ['PATH_REQUIRED', 'ROOT_UNAVAILABLE', 'ROOT_CREATE_FAILED', 'ROOT_SYNC_FAILED', 'NOT_FOUND',
    'FILE_UNAVAILABLE', 'LOCK_UNAVAILABLE', 'READ_FAILED', 'ENCODE_FAILED', 'WRITE_FAILED', 'FILE_SYNC_FAILED',
    'REPLACE_FAILED', 'LOCK', 'EPOCH_LIMIT'];

  // The sentence and the code of a rejection: "LOCAL_PROFILE_" and a code, or a sentence.
  var refusal = kit.refusalReader('LOCAL_PROFILE_', SENTENCES, STORAGE_CODES, STORAGE, NOT_UNDERSTOOD);

  function request(op, generation, extra) {
    var r = { op: op };
    if (op !== 'get') r.expected_generation = generation;
    Object.keys(extra || {}).forEach(function (k) { r[k] = extra[k]; });
    return { request: r };
  }
  function getRequest() { return request('get'); }
  function allowRequest(g) { return request('allow', g, { acknowledgement: ACKNOWLEDGEMENT }); }
  function hasOwn(o, k) { return Object.prototype.hasOwnProperty.call(o, k); }
  // A path of the form a source takes: absolute, at most 4,096 bytes, no ".." and no NUL in it, and a last name
  // without a control character.
  function fullPath(path) {
    var p = String(path == null ? '' : path);
    var names = p.split('/').filter(Boolean);
    var last = names.length ? names[names.length - 1] : '';
    return p.charAt(0) === '/' && new TextEncoder().encode(p).length <= 4096 && p.indexOf('\u0000') < 0 &&
      names.indexOf('..') < 0 && !!last && last !== '.' && !/[\u0000-\u001f\u007f-\u009f]/.test(last);
  }
  function selectRequest(g, path) { return request('select_source', g, { path: path }); }
  function removeRequest(g, id) { return request('remove_source', g, { id: id }); }

  // The profile inside a successful reply, or null.
  function profileOf(reply) {
    var d = reply && reply.ok === true ? reply.data : null;
    return d && typeof d === 'object' && typeof d.generation === 'number' && d.profile && typeof d.profile === 'object' ? d : null;
  }

  // Where a fact came from: the file's reference inside its source, and the line, row, event or item in it.
  function refParts(recordRef) {
    var s = String(recordRef || '');
    var hash = s.lastIndexOf('#');
    if (hash < 0) return { file: s, word: null, number: null };
    var file = s.slice(0, hash);
    var rest = s.slice(hash + 1);
    var m = /^(line|row|event)\/(\d+)$/.exec(rest);
    if (m) return { file: file, word: m[1], number: m[2] };
    var item = /^\/(?:[a-z]+\/)?(\d+)$/.exec(rest);
    if (item) return { file: file, word: 'item', number: String(Number(item[1]) + 1) };
    return { file: file, word: null, number: null };
  }

  function joined(parts, glue) { return parts.filter(function (p) { return p != null && p !== ''; }).join(glue); }
  // The text of one fact value, and the word of its state where it has one.
  function factText(field, v) {
    if (field === 'name') return { text: String(v), word: null };
    v = v || {};
    switch (field) {
      case 'place': return { text: joined([v.label, v.postal, v.country], ', '), word: null };
      case 'family': return { text: v.relation ? v.name + ' (' + v.relation + ')' : String(v.name), word: null };
      case 'interests': return { text: v.label && v.label !== v.topic ? v.topic + ' · ' + v.label : String(v.topic), word: null };
      case 'payments':
        return { text: joined([v.title, v.due_date, v.amount != null ? joined([v.amount, v.currency], ' ') : null], ' · '),
          word: v.status === 'RECORDED' ? null : v.status };
      case 'events':
        return { text: joined([v.title, v.end ? v.start + ' – ' + v.end : v.start, v.timezone], ' · '), word: null };
      case 'projects': return { text: joined([v.title, v.next_step], ' · '), word: v.status };
      case 'timezones': return { text: joined([v.zone, v.label, v.country], ' · '), word: null };
    }
    return { text: JSON.stringify(v), word: null };
  }

  // The facts of a profile in field order: {field, heading, facts: [{text, word, ref}]}.
  function factGroups(profile) {
    var facts = profile && profile.profile ? profile.profile : {};
    var groups = [];
    FIELDS.forEach(function (f) {
      var raw = facts[f[0]];
      var list = raw == null ? [] : Array.isArray(raw) ? raw : [raw];
      if (!list.length) return;
      groups.push({
        field: f[0], heading: f[1],
        facts: list.map(function (fact) {
          var t = factText(f[0], fact.value);
          var p = Array.isArray(fact.provenance) && fact.provenance[0] ? fact.provenance[0] : {};
          return { id: fact.id, text: t.text, word: t.word, ref: refParts(p.record_ref) };
        })
      });
    });
    return groups;
  }

  var api = {
    ACKNOWLEDGEMENT: ACKNOWLEDGEMENT, HELD: HELD, FIELDS: FIELDS, LIMITS: LIMITS, WORDS: WORDS, TEXT: TEXT, SENTENCES: SENTENCES,
    STORAGE: STORAGE, NOT_UNDERSTOOD: NOT_UNDERSTOOD, REVOCATIONS: REVOCATIONS,
    refusal: refusal, request: request, getRequest: getRequest, allowRequest: allowRequest, selectRequest: selectRequest,
    removeRequest: removeRequest, fullPath: fullPath, profileOf: profileOf, refParts: refParts, factText: factText, factGroups: factGroups
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviLifeProfile = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-profile', 'life') : null;
  if (!host) return;
  var adapter = root.NorviAdapter;

  var el = kit.el;
  // Text that came from the owner's files or from the computer: shown as it is, never translated.
  var own = kit.own;
  var button = kit.button;

  var card = el('div', 'life-profile');
  var consent = el('p', 'life-profile-consent');
  var actions = el('div', 'life-profile-actions');
  var refusalBox = el('p', 'life-profile-refusal');
  refusalBox.setAttribute('role', 'alert');
  refusalBox.hidden = true;
  var pendingBox = el('div', 'life-profile-pending');
  pendingBox.setAttribute('role', 'status');
  pendingBox.hidden = true;
  var sourcesBox = el('div', 'life-profile-sources');
  var lastBox = el('div', 'life-profile-last');
  var factsBox = el('div', 'life-profile-facts');
  [consent, actions, refusalBox, pendingBox, sourcesBox, lastBox, factsBox].forEach(function (n) { card.appendChild(n); });
  host.appendChild(card);

  var state = { profile: null, busy: false, pending: null, path: '', refusalAtPath: false };

  // A refusal: its sentence, the code kept for support (data-code). The refusal of a file or folder being added is
  // about the path typed: it stands under the path's field, where the owner looks, and comes into view with the
  // focus on the field; any other stands above the list. A path refused for its form goes as soon as the field holds
  // a full path.
  function showRefusal(err, atPath) {
    kit.clearMark(refusalBox);
    var mine = typeof err === 'string' || kit.toldOf(err) ? refusal(kit.rejectionText(err)) : null;
    var p = mine && mine.code ? { text: mine.sentence, code: mine.code } : adapter ? adapter.problemOf(err) : { text: String(err), code: null };
    refusalBox.appendChild(el('span', 'life-profile-refusal-text', p.text));
    if (p.code) refusalBox.setAttribute('data-code', p.code);
    // A refusal about a file or folder of the profile's store names it with what mends it; followed, the profile is
    // read again.
    kit.tellRefused(refusalBox, p.code, kit.toldOf(err), function () { load(); });
    state.refusalAtPath = !!atPath;
    placeRefusal();
    refusalBox.hidden = false;
    var path = sourcesBox.querySelector('.life-profile-path');
    if (p.code === 'LOCAL_PROFILE_PATH_INVALID' && path) {
      kit.lineAbout(refusalBox, path, function () { return !fullPath(path.value); }, clearRefusal);
    }
    if (atPath) kit.bringIntoView(refusalBox, path || undefined);
  }
  // Where the refusal stands: under the path's field (drawn again with the list), else above the list.
  function placeRefusal() {
    var form = state.refusalAtPath ? sourcesBox.querySelector('.life-profile-add') : null;
    if (form) {
      if (refusalBox.previousSibling !== form) form.parentNode.insertBefore(refusalBox, form.nextSibling);
    } else if (refusalBox.parentNode !== card || refusalBox.previousSibling !== actions) {
      card.insertBefore(refusalBox, pendingBox);
    }
  }
  function clearRefusal() { kit.clearMark(refusalBox); refusalBox.hidden = true; state.refusalAtPath = false; placeRefusal(); }
  function setBusy(busy) {
    state.busy = busy;
    card.setAttribute('aria-busy', busy ? 'true' : 'false');
    Array.prototype.forEach.call(card.querySelectorAll('button'), function (b) { b.disabled = busy; });
  }

  // A revocation the store could not take yet (a refresh held it): shown as not stored, with a way to repeat it.
  function renderPending() {
    pendingBox.textContent = '';
    card.setAttribute('data-profile-pending', state.pending ? state.pending.op : '');
    if (!state.pending) { pendingBox.hidden = true; return; }
    pendingBox.appendChild(el('span', 'life-profile-pending-text', TEXT.pending));
    pendingBox.appendChild(button(TEXT.retry, 'primary life-profile-retry', retryPending));
    pendingBox.hidden = false;
  }

  function renderConsent(p) {
    consent.textContent = p.permission === 'ALLOW' ? TEXT.consentAllowed : p.permission === 'DENY' ? TEXT.consentDenied : TEXT.consentAsk;
    actions.textContent = '';
    if (p.permission !== 'ALLOW') actions.appendChild(button(TEXT.allow, 'primary life-profile-allow', function () { send(allowRequest(p.generation)); }));
    if (p.permission === 'ALLOW') {
      // What the reading found comes into view with the focus.
      actions.appendChild(button(TEXT.refresh, 'primary life-profile-refresh', function () {
        send(request('refresh', p.generation), function () { kit.bringIntoView(lastBox); });
      }));
      actions.appendChild(button(TEXT.deny, 'life-profile-deny', function () { send(request('deny', p.generation)); }));
    }
    if (p.permission !== 'UNSET' || p.sources.length) {
      actions.appendChild(button(TEXT.forget, 'life-profile-forget', function () { send(request('forget', p.generation)); }));
    }
  }

  function renderSources(p) {
    sourcesBox.textContent = '';
    if (p.permission === 'UNSET' && !p.sources.length) return;
    sourcesBox.appendChild(el('h4', 'life-profile-heading', TEXT.sources));
    var list = el('ul', 'life-profile-source-list');
    if (!p.sources.length) list.appendChild(el('li', 'surface-note', TEXT.noSources));
    // The labels and paths are shown together: two that read alike are shown apart.
    var together = kit.namesTogether(p.sources.map(function (s) { return s.label; }).concat(p.sources.map(function (s) { return s.path; })), true);
    p.sources.forEach(function (s) {
      var li = el('li', 'life-profile-source');
      li.setAttribute('data-source-id', String(s.id));
      li.appendChild(kit.nameNode('span', 'life-profile-source-label', s.label, true, null, together));
      li.appendChild(el('span', 'life-profile-source-kind', WORDS[s.kind] || ''));
      li.appendChild(kit.nameNode('span', 'life-profile-source-path', s.path, true, 'ltr', together));
      if (s.enabled !== true) li.appendChild(el('span', 'life-profile-source-paused', TEXT.paused));
      li.appendChild(button(TEXT.remove, 'life-profile-remove', function () { send(removeRequest(p.generation, s.id)); }));
      list.appendChild(li);
    });
    sourcesBox.appendChild(list);
    if (p.permission !== 'ALLOW') return;
    var form = el('form', 'life-profile-add');
    var label = el('label', 'life-profile-field');
    label.appendChild(el('span', 'life-profile-label', TEXT.pathLabel));
    var input = el('input', 'life-profile-path');
    input.type = 'text';
    input.spellcheck = false;
    input.setAttribute('autocomplete', 'off');
    input.value = state.path;
    input.addEventListener('input', function () { state.path = input.value; });
    label.appendChild(input);
    form.appendChild(label);
    var add = el('button', 'life-profile-add-button', TEXT.add);
    add.type = 'submit';
    form.appendChild(add);
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      if (state.busy) return;
      send(selectRequest(p.generation, state.path), function () { state.path = ''; });
    });
    sourcesBox.appendChild(form);
    if (state.refusalAtPath) placeRefusal();
  }

  function renderLast(p) {
    lastBox.textContent = '';
    if (p.permission !== 'ALLOW') return;
    var r = p.last_refresh;
    if (!r) { lastBox.appendChild(el('p', 'surface-note life-profile-never', TEXT.neverRead)); return; }
    var head = el('p', 'life-profile-status');
    head.setAttribute('data-status', r.status);
    head.appendChild(el('span', null, TEXT.lastRead));
    var when = new Date(Number(r.observed_at) * 1000);
    head.appendChild(own('span', 'life-profile-when', isNaN(when.getTime()) ? '' : (root.NorviI18n ? root.NorviI18n.dateTime(when, { dateStyle: 'medium', timeStyle: 'short' }) : when.toISOString())));
    head.appendChild(el('span', 'life-profile-state', r.status === 'READY' ? TEXT.ready : TEXT.partial));
    lastBox.appendChild(head);
    var dl = el('dl', 'life-profile-counts');
    [[TEXT.filesRead, r.files_read], [TEXT.factsFound, r.records_read], [TEXT.skipped, r.skipped]].forEach(function (row) {
      dl.appendChild(el('dt', null, row[0]));
      dl.appendChild(own('dd', null, String(row[1])));
    });
    lastBox.appendChild(dl);
    (Array.isArray(r.limits) ? r.limits : []).forEach(function (code) {
      var line = el('p', 'life-profile-limit', hasOwn(LIMITS, code) ? LIMITS[code] : TEXT.stopped);
      line.setAttribute('data-code', String(code));
      lastBox.appendChild(line);
    });
  }

  function renderFacts(p) {
    factsBox.textContent = '';
    if (p.permission !== 'ALLOW') return;
    var groups = factGroups(p);
    if (!groups.length) { factsBox.appendChild(el('p', 'surface-note life-profile-no-facts', noFactsLine(p))); return; }
    // The files the facts come from are shown together: two that read alike are shown apart.
    var files = kit.namesTogether([].concat.apply([], groups.map(function (g) { return g.facts.map(function (f) { return f.ref.file; }); })), true);
    groups.forEach(function (g) {
      var section = el('section', 'life-profile-field-group');
      section.setAttribute('data-field', g.field);
      section.appendChild(el('h4', 'life-profile-heading', g.heading));
      var ul = el('ul', 'life-profile-fact-list');
      g.facts.forEach(function (f) {
        var li = el('li', 'life-profile-fact');
        li.appendChild(kit.outsideOr('span', 'life-profile-fact-text', f.text, TEXT.noText));
        // A status this page does not know reads as such, never as its code (kept in data-state).
        if (f.word) {
          var word = el('span', 'life-profile-fact-word', Object.prototype.hasOwnProperty.call(WORDS, f.word) ? WORDS[f.word] : 'Unknown');
          word.setAttribute('data-state', String(f.word));
          li.appendChild(word);
        }
        var ref = el('span', 'life-profile-ref');
        ref.appendChild(kit.nameNode('span', 'life-profile-ref-file', f.ref.file, true, null, files));
        if (f.ref.word) {
          ref.appendChild(el('span', 'life-profile-ref-word', WORDS[f.ref.word]));
          ref.appendChild(own('span', 'life-profile-ref-number', f.ref.number));
        }
        li.appendChild(ref);
        ul.appendChild(li);
      });
      section.appendChild(ul);
      factsBox.appendChild(section);
    });
  }

  // Why there are no facts, with the step that finds them: a file to add, a reading to make, or a better file.
  function noFactsLine(p) {
    if (!p.sources.length) return TEXT.noFacts;
    return p.last_refresh ? TEXT.noneFound : TEXT.notRead;
  }

  function render() {
    var p = state.profile;
    if (!p) return;
    card.setAttribute('data-profile-permission', p.permission);
    card.setAttribute('data-profile-generation', String(p.generation));
    renderConsent(p);
    renderSources(p);
    renderLast(p);
    renderFacts(p);
    renderPending();
    setBusy(state.busy);
  }

  function adopt(reply) {
    var p = profileOf(reply);
    if (!p) { showRefusal(NOT_UNDERSTOOD); return false; }
    state.profile = p;
    render();
    return true;
  }

  function load() {
    clearRefusal();
    if (!adapter || !adapter.available()) { showRefusal('Native bridge unavailable.'); return Promise.resolve(); }
    setBusy(true);
    return adapter.invoke('norvi_local_profile', getRequest()).then(adopt, showRefusal).then(function () { setBusy(false); });
  }

  // Sends one request; a reply replaces the profile. A revocation answered busy is kept as pending (it was not
  // stored); a profile changed elsewhere is read again.
  function send(args, onDone) {
    if (state.busy) return Promise.resolve();
    clearRefusal();
    setBusy(true);
    var op = args.request.op;
    return adapter.invoke('norvi_local_profile', args).then(function (reply) {
      if (!adopt(reply)) return;
      if (REVOCATIONS.indexOf(op) >= 0 || (state.pending && op === state.pending.op)) state.pending = null;
      renderPending();
      if (onDone) onDone();
      render();
    }, function (err) {
      if (err === 'LOCAL_PROFILE_STORE_BUSY' && REVOCATIONS.indexOf(op) >= 0) {
        state.pending = { op: op, id: args.request.id };
        renderPending();
        return;
      }
      if (state.pending && state.pending.op === op) { state.pending = null; renderPending(); }
      showRefusal(err, op === 'select_source');
      if (err === 'LOCAL_PROFILE_STALE_GENERATION' || err === 'LOCAL_PROFILE_FILE_CHANGED') {
        return adapter.invoke('norvi_local_profile', getRequest()).then(function (reply) {
          var p = profileOf(reply);
          if (p) { state.profile = p; render(); }
        }, function () {});
      }
    }).then(function () { setBusy(false); });
  }

  // Repeats the pending revocation against the profile as it is stored now.
  function retryPending() {
    var pending = state.pending;
    if (!pending || state.busy) return;
    setBusy(true);
    adapter.invoke('norvi_local_profile', getRequest()).then(function (reply) {
      var p = profileOf(reply);
      if (p) { state.profile = p; render(); }
      setBusy(false);
      var g = state.profile ? state.profile.generation : 0;
      return send(pending.op === 'remove_source' ? removeRequest(g, pending.id) : request(pending.op, g));
    }, function (err) { setBusy(false); showRefusal(err); });
  }

  // The date of the last reading is written in the page's language: a change of language writes it again.
  root.addEventListener('norvi-language', function () { if (state.profile) renderLast(state.profile); });

  api.load = load;
  load();
})(typeof window !== 'undefined' ? window : this);
