/* Onboarding preferences: the owner walks the screens one by one; each step saves its screen and the preferences
   it changed with the generation last received, and Finish at the review completes onboarding and says so. */
(function (root) {
  'use strict';

  var kit = typeof module === 'object' && module.exports ? require('./norvi-page-kit.js') : root.NorviPageKit;
  var ACKNOWLEDGEMENT = 'LOCAL_PREFERENCES_ONLY';
  var HELD = 'Native routing state is held. Your draft stays here.';

  // Every screen the record knows, in its table order; the page walks those with controls below.
  var SCREEN_TABLE = [
    ['machine', 'identity'], ['norvi', 'meet'], ['norvi', 'identity'], ['norvi', 'protection'],
    ['you', 'main'], ['you', 'about'], ['you', 'welcome'], ['you', 'profile'], ['mail', 'main'], ['people', 'main'],
    ['trust', 'main'], ['trust', 'vault'],
    ['intelligence', 'I-00'], ['intelligence', 'I-01'], ['intelligence', 'I-02'], ['intelligence', 'I-03'],
    ['intelligence', 'I-04'], ['intelligence', 'I-05'], ['intelligence', 'I-06'], ['intelligence', 'I-07A'],
    ['intelligence', 'I-07B'], ['intelligence', 'I-08'], ['intelligence', 'I-09'], ['intelligence', 'I-10'],
    ['intelligence', 'I-11'], ['welcome', 'review']
  ];

  // The page's walk: each screen with its title, a line of help and the preferences it edits.
  var SCREENS = [
    { phase: 'machine', sub: 'identity', title: 'This computer', help: 'Your preferences stay on this computer. Nothing here is sent to your Tarve.', keys: [] },
    { phase: 'norvi', sub: 'meet', title: 'Meet Norvi', help: 'What should the assistant be called?', keys: ['norvi_name'] },
    { phase: 'norvi', sub: 'identity', title: 'How to speak of Norvi', help: 'Which pronouns should Norvi use for itself?', keys: ['pronouns'] },
    { phase: 'norvi', sub: 'protection', title: 'Protection', help: 'Protection is not verified yet, so Norvi holds anything that would leave this computer.', keys: [] },
    { phase: 'you', sub: 'main', title: 'About you', help: 'How Norvi addresses you and where you are.', keys: ['user_name', 'location'] },
    { phase: 'you', sub: 'about', title: 'Introduce yourself', help: 'Only if you want Norvi to know more about you.', keys: ['human_intro', 'user_identity', 'user_age', 'tech_comfort'] },
    { phase: 'you', sub: 'welcome', title: 'Your interests', help: 'Up to eight things you care about.', keys: ['interests'] },
    { phase: 'you', sub: 'profile', title: 'Your local profile', help: 'May Norvi read the files you pick to learn about you?', keys: ['profile_permission'] },
    { phase: 'mail', sub: 'main', title: 'Your mail addresses', help: 'The addresses Norvi should know as yours.', keys: ['mail'] },
    { phase: 'people', sub: 'main', title: 'Your family', help: 'The people close to you.', keys: ['family'] },
    { phase: 'trust', sub: 'main', title: 'Decisions', help: 'What Norvi does when something needs your decision.', keys: ['trust'] },
    { phase: 'trust', sub: 'vault', title: 'Learning hints', help: 'Norvi can suggest things it could learn.', keys: ['plearn_teasers'] },
    { phase: 'intelligence', sub: 'I-00', title: 'Thinking', help: 'Where Norvi may think.', keys: ['thinking'] },
    { phase: 'intelligence', sub: 'I-01', title: 'Model sources', help: 'The model providers Norvi may use.', keys: ['sources'] },
    { phase: 'intelligence', sub: 'I-02', title: 'Active sources', help: 'Choose up to two sources to use now.', keys: ['active_source_ids'] },
    { phase: 'intelligence', sub: 'I-03', title: 'Source order', help: 'Which source Norvi tries first.', keys: ['route'] },
    { phase: 'intelligence', sub: 'I-04', title: 'Plan', help: 'The kind of work Norvi is set up for.', keys: ['plan'] },
    { phase: 'intelligence', sub: 'I-05', title: 'Workers', help: 'Helpers that work for Norvi, each on one of your sources.', keys: ['workers'] },
    { phase: 'intelligence', sub: 'I-06', title: 'Daily budget', help: 'The most Norvi may spend in a day; leave it empty for no budget.', keys: ['limits.daily_budget'] },
    { phase: 'intelligence', sub: 'I-07A', title: 'Workers at once', help: 'How many workers may run at the same time.', keys: ['limits.workers'] },
    { phase: 'intelligence', sub: 'I-07B', title: 'Time limit', help: 'How long a worker may take, in seconds.', keys: ['limits.timeout_seconds'] },
    { phase: 'welcome', sub: 'review', title: 'Review', help: 'Check your choices, then finish.', keys: [] }
  ];

  var CHOICES = {
    pronouns: [['HE', 'He'], ['SHE', 'She'], ['THEY', 'They']],
    thinking: [['', 'Not chosen yet'], ['LOCAL', 'On this computer'], ['ONLINE', 'Online'], ['BOTH', 'Both']],
    route: [['LOCAL_FIRST', 'Local first'], ['ONLINE_FIRST', 'Online first'], ['NORVI_CHOOSES', 'Norvi chooses'], ['ASK_BEFORE_SWITCHING', 'Ask before switching']],
    plan: [['BASIC', 'Basic'], ['CODER', 'Coder']],
    trust: [['ASK', 'Ask me'], ['PREAPPROVED', 'Go ahead with what I approved before'], ['HAND_OFF', 'Hand it to my approval app']],
    profile_permission: [['UNSET', 'Not decided'], ['ALLOW', 'Allow'], ['DENY', 'Deny']],
    human_intro: [['UNSET', 'Not decided'], ['YES', 'Yes'], ['NOT_NOW', 'Not now']],
    tech_comfort: [['', 'Not said'], ['JUST_WORK', 'It should just work'], ['KNOW_MY_WAY', 'I know my way around'], ['ADVANCED', 'Advanced'], ['BUILDER', 'I build things']],
    provider: [['OpenAI', 'OpenAI'], ['Anthropic', 'Anthropic'], ['Google', 'Google'], ['Mistral', 'Mistral'], ['DeepSeek', 'DeepSeek'],
      ['OpenRouter', 'OpenRouter'], ['Cohere', 'Cohere'], ['Local', 'Local model'], ['Custom', 'Other provider']],
    kind: [['WORK', 'Work'], ['PERSONAL', 'Personal'], ['PRIVATE', 'Private'], ['OTHER', 'Other']]
  };
  var LABELS = {
    norvi_name: 'Name', pronouns: 'Pronouns', user_name: 'Your name', location: 'Where you live', thinking: 'Thinking',
    route: 'Source order', plan: 'Plan', trust: 'Decisions', plearn_teasers: 'Show learning hints', profile_permission: 'Local profile',
    human_intro: 'Introduce yourself to Norvi?', user_identity: 'What you do', user_age: 'Age', tech_comfort: 'Comfort with technology',
    'limits.daily_budget': 'Daily budget', 'limits.workers': 'Workers at once', 'limits.timeout_seconds': 'Seconds per task'
  };

  // What the owner reads for each refusal; the code stays beside it for support.
  var SENTENCES = {
    OWNER_WINDOW_REQUIRED: 'Preferences are available only in the main Norvi window.',
    REQUEST_FAILED: 'Preferences could not be saved. Try again.',
    STALE_GENERATION: 'Your preferences changed elsewhere. They were read again; check them and continue.',
    FILE_CHANGED: 'Your preferences changed elsewhere. They were read again; check them and continue.',
    STORE_BUSY: 'Preferences are busy with another request. Try again in a moment.',
    UNSAFE_ROOT: 'The preferences folder on this computer is not private to you, so Norvi will not use it.',
    UNSAFE_FILE: 'A file Norvi keeps your preferences in is not as Norvi keeps it, so Norvi will not use it.',
    ROOT_CHANGED: 'The preferences folder was moved or replaced while in use.',
    LOCK_CHANGED: 'The preferences folder was moved or replaced while in use.',
    STORE_BINDING_INVALID: 'The saved preferences belong to another computer or were changed outside Norvi.',
    STORE_CORRUPT: 'The saved preferences cannot be read.',
    STATE_INVALID: 'The saved preferences cannot be read.',
    COMPLETION_INVALID: 'The saved preferences cannot be read.',
    STORE_LIMIT: 'Your preferences are too large to keep.',
    REQUEST_LIMIT: 'This change is too large to save.',
    COMMIT_UNCERTAIN: 'Your change was saved but may not survive a power cut. Save again to be sure.',
    CLOCK_UNAVAILABLE: 'The clock of this computer is not set.',
    GENERATION_LIMIT: 'These preferences cannot take more changes.',
    ACKNOWLEDGEMENT_REQUIRED: 'Finish from the review screen.',
    REVIEW_REQUIRED: 'Finish from the review screen.',
    INVALID_TEXT: 'A text is too long, or holds a line break or another control character.',
    CREDENTIAL_NOT_ALLOWED: 'This looks like a password or an access key. Norvi does not keep those here.',
    INVALID_ID: 'An identifier may hold only letters, digits, "-", "." and "_".',
    INVALID_EMAIL: 'This is not a valid e-mail address.',
    INVALID_INTEGER: 'Enter a whole number in the allowed range.',
    INVALID_BUDGET: 'The daily budget must be between 0 and 100,000.',
    COLLECTION_LIMIT: 'This list has too many entries.',
    INTEREST_REQUIRED: 'An interest cannot be empty.',
    DUPLICATE_SOURCE: 'Two sources have the same identifier.',
    ACTIVE_SOURCE_BINDING: 'Choose at most two of the listed sources, each once.',
    WORKER_SOURCE_BINDING: 'Each worker needs a role and one of the listed sources.',
    DUPLICATE_MAIL: 'Two mail addresses have the same identifier.',
    FAMILY_NAME_REQUIRED: 'Each family member needs a name.',
    HUMAN_INTRODUCTION_PERMISSION_REQUIRED: 'Say yes to introducing yourself before adding these details.'
  };
  var STORAGE = 'Your preferences could not be read or saved on this computer.';
  var NOT_UNDERSTOOD = 'Norvi did not understand this change.';
  var STORAGE_CODES = ['PATH_REQUIRED', 'PATH_INVALID', 'ROOT_UNAVAILABLE', 'ROOT_CREATE_FAILED', 'ROOT_SYNC_FAILED', 'NOT_FOUND',
    'ALREADY_EXISTS', 'FILE_UNAVAILABLE', 'LOCK_UNAVAILABLE', 'READ_FAILED', 'ENCODE_FAILED', 'WRITE_FAILED', 'FILE_SYNC_FAILED',
    'REPLACE_FAILED', 'IDENTITY_INVALID'];

  // The sentence and the code of a rejection: the back end rejects with "ONBOARDING_" and a code, or a sentence.
  var refusal = kit.refusalReader('ONBOARDING_', SENTENCES, STORAGE_CODES, STORAGE, NOT_UNDERSTOOD);

  // The page's position of a stored screen: itself, else the next walked screen after it in table order.
  function screenIndex(phase, sub) {
    for (var i = 0; i < SCREENS.length; i++) if (SCREENS[i].phase === phase && SCREENS[i].sub === sub) return i;
    var at = -1;
    for (var k = 0; k < SCREEN_TABLE.length; k++) if (SCREEN_TABLE[k][0] === phase && SCREEN_TABLE[k][1] === sub) at = k;
    if (at < 0) return 0;
    for (var n = at + 1; n < SCREEN_TABLE.length; n++) {
      for (var j = 0; j < SCREENS.length; j++) if (SCREENS[j].phase === SCREEN_TABLE[n][0] && SCREENS[j].sub === SCREEN_TABLE[n][1]) return j;
    }
    return SCREENS.length - 1;
  }

  function getRequest() { return { request: { op: 'get' } }; }
  function saveRequest(generation, screen, preferences) {
    return { request: { op: 'save', expected_generation: generation, phase: screen.phase, sub: screen.sub, preferences: preferences } };
  }
  function completeRequest(generation) {
    return { request: { op: 'complete', expected_generation: generation, acknowledgement: ACKNOWLEDGEMENT } };
  }
  // The record inside a successful reply, or null.
  function recordOf(reply) {
    return reply && reply.ok === true && reply.data && typeof reply.data === 'object' && reply.data.preferences ? reply.data : null;
  }

  function same(a, b) { return JSON.stringify(a) === JSON.stringify(b); }
  // The preferences of a screen that differ from the stored ones: each changed key with its whole value (the
  // limits travel whole when any of them changed).
  function changedPreferences(stored, draft, keys) {
    var out = {};
    (keys || []).forEach(function (key) {
      var top = key.split('.')[0];
      if (!same(stored[top], draft[top])) out[top] = draft[top];
    });
    return out;
  }
  // An identifier not yet used in the list: prefix-1, prefix-2, …
  function freshId(prefix, list) {
    var used = {};
    (list || []).forEach(function (e) { if (e && typeof e.id === 'string') used[e.id] = true; });
    for (var n = 1; ; n++) if (!used[prefix + '-' + n]) return prefix + '-' + n;
  }
  // A number field: empty is null, a number as typed, anything else the text itself (the back end refuses it).
  function filled(text) { return !!String(text == null ? '' : text).trim(); }
  // An address as preferences keep one: ASCII; one "@"; a local part of 1 to 64 letters, digits and
  // .!#$%&'*+-/=?^_{|}~` that neither starts nor ends with "." nor holds ".."; a domain of at least two labels of 1
  // to 63 letters, digits and "-" (not at either end), the last of two or more; 254 characters at most.
  function addressOk(text) {
    var a = String(text == null ? '' : text);
    var m = /^([A-Za-z0-9.!#$%&'*+\-/=?^_{|}~`]{1,64})@([A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)$/.exec(a);
    if (!m || a.length > 254 || /^\.|\.$|\.\./.test(m[1])) return false;
    var labels = m[2].split('.');
    return labels[labels.length - 1].length >= 2 && labels.every(function (l) { return l.length <= 63 && !/^-|-$/.test(l); });
  }
  function numberValue(text, emptyIsNull) {
    var t = String(text == null ? '' : text).trim();
    if (t === '') return emptyIsNull ? null : t;
    var n = Number(t);
    return isFinite(n) && /^-?\d+(\.\d+)?$/.test(t) ? n : t;
  }
  function choiceLabel(field, value) {
    var list = CHOICES[field] || [];
    for (var i = 0; i < list.length; i++) if (list[i][0] === (value == null ? '' : value)) return list[i][1];
    return String(value);
  }

  var api = {
    SCREENS: SCREENS, SCREEN_TABLE: SCREEN_TABLE, ACKNOWLEDGEMENT: ACKNOWLEDGEMENT, SENTENCES: SENTENCES, CHOICES: CHOICES, LABELS: LABELS,
    STORAGE: STORAGE, NOT_UNDERSTOOD: NOT_UNDERSTOOD, HELD: HELD,
    refusal: refusal, screenIndex: screenIndex, getRequest: getRequest, saveRequest: saveRequest, completeRequest: completeRequest,
    recordOf: recordOf, changedPreferences: changedPreferences, freshId: freshId, numberValue: numberValue, choiceLabel: choiceLabel,
    addressOk: addressOk
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviOnboarding = api;

  var host = document.getElementById('norvi-onboarding-root');
  var opener = document.getElementById('norvi-onboarding-open');
  if (!host) return;
  // The surface scrolls within its box: while more follows below what it shows, a line under it says so.
  root.NorviPageKit.moreBelow(host);
  var adapter = root.NorviAdapter;

  var el = kit.el;
  var button = kit.button;

  var card = el('div', 'onboarding-card');
  var heading = el('h2', null, 'Preferences');
  var steps = el('ol', 'onboarding-steps');
  var title = el('h3', 'onboarding-title');
  var help = el('p', 'onboarding-help');
  var line = el('p', 'onboarding-line');
  line.setAttribute('role', 'status');
  var refusalBox = el('p', 'onboarding-refusal');
  refusalBox.setAttribute('role', 'alert');
  refusalBox.hidden = true;
  var panel = el('form', 'onboarding-form');
  var actions = el('div', 'onboarding-actions');
  [heading, steps, title, help, line, refusalBox, panel, actions].forEach(function (n) { card.appendChild(n); });
  host.appendChild(card);

  var state = { record: null, draft: null, index: 0, busy: false };

  // A refusal: this surface's sentence for its own codes, the page's sentence for anything else; the code is kept
  // for support (data-code). A refusal about the fields of the screen goes as soon as the owner mends them.
  function showRefusal(err) {
    kit.clearMark(refusalBox);
    var text = el('span', 'onboarding-refusal-text');
    refusalBox.appendChild(text);
    var said = kit.rejectionText(err);
    var own = typeof err === 'string' || kit.toldOf(err) ? refusal(said) : null;
    var p = own && own.code ? { text: own.sentence, code: own.code } : adapter ? adapter.problemOf(err) : { text: String(err), code: null };
    text.textContent = p.text;
    if (p.code) refusalBox.setAttribute('data-code', p.code);
    // A refusal about a file or folder of the preferences' store names it with what mends it; followed, the
    // preferences are read again (what is typed on the screen stays).
    kit.tellRefused(refusalBox, p.code, kit.toldOf(err), function () { load(); });
    refusalBox.hidden = false;
    var fault = p.code ? FIELD_FAULTS[p.code.replace(/^ONBOARDING_/, '')] : null;
    var fields = fault ? Array.prototype.slice.call(panel.querySelectorAll(fault[0])) : [];
    if (fields.length) {
      kit.lineAbout(refusalBox, fields, function () { return fields.some(function (f) { return !fault[1](f.value); }); }, clearRefusal);
    }
  }
  function clearRefusal() { kit.clearMark(refusalBox); refusalBox.hidden = true; }
  // The refusals about fields of a screen: the fields, and what each must hold.
  var FIELD_FAULTS = {
    INVALID_EMAIL: ['.onboarding-address', addressOk],
    INTEREST_REQUIRED: ['.onboarding-interest', filled],
    FAMILY_NAME_REQUIRED: ['.onboarding-family-name', filled],
    INVALID_BUDGET: ['[data-pref="limits.daily_budget"]', function (v) {
      var n = numberValue(v, true);
      return n === null || (typeof n === 'number' && n >= 0 && n <= 100000);
    }]
  };
  function setBusy(busy) {
    state.busy = busy;
    card.setAttribute('aria-busy', busy ? 'true' : 'false');
    Array.prototype.forEach.call(actions.querySelectorAll('button'), function (b) { if (!b.classList.contains('onboarding-close')) b.disabled = busy; });
  }

  function adopt(record) {
    state.record = record;
    state.draft = JSON.parse(JSON.stringify(record.preferences));
    host.setAttribute('data-onboarding-generation', String(record.generation));
    host.setAttribute('data-onboarding-screen', record.phase + '/' + record.sub);
    document.documentElement.setAttribute('data-norvi-onboarding', record.completed === true ? 'complete' : 'open');
  }

  // ---- Controls ----
  function field(labelText, control) {
    return kit.field('onboarding-field', labelText, control, 'onboarding-label');
  }
  // A text field of a saved preference (holder[member]): it shows the text without the characters that could hide or
  // reorder it, marked, with the screen's note above its fields saying so; the draft keeps the saved text until the
  // owner changes the field, and then holds what the field shows (NorviPageKit.fillStored).
  var screenNote = null;
  function storedText(input, holder, member) {
    kit.fillStored(input, holder[member] == null ? '' : holder[member], false, screenNote);
    input.addEventListener('input', function () { holder[member] = kit.storedValue(input); });
  }
  function textInput(key, cls) {
    var input = el('input', cls || null);
    input.type = 'text';
    input.name = key;
    input.setAttribute('data-pref', key);
    storedText(input, state.draft, key);
    return field(LABELS[key], input);
  }
  function choice(key, values, onChange) {
    var select = el('select');
    select.name = key;
    select.setAttribute('data-pref', key);
    values.forEach(function (v) {
      var o = el('option', null, v[1]);
      o.value = v[0];
      select.appendChild(o);
    });
    select.value = state.draft[key] == null ? '' : String(state.draft[key]);
    select.addEventListener('change', function () {
      state.draft[key] = select.value === '' ? null : select.value;
      if (onChange) onChange();
    });
    return field(LABELS[key], select);
  }
  function numberInput(key, read, write, emptyIsNull) {
    var input = el('input');
    input.type = 'text';
    input.inputMode = 'decimal';
    input.name = key;
    input.setAttribute('data-pref', key);
    var v = read();
    input.value = v == null ? '' : String(v);
    input.addEventListener('input', function () { write(numberValue(input.value, emptyIsNull)); });
    return field(LABELS[key], input);
  }
  function limitInput(part, emptyIsNull) {
    var key = 'limits.' + part;
    return numberInput(key, function () { return state.draft.limits ? state.draft.limits[part] : null; },
      function (v) { state.draft.limits = Object.assign({}, state.draft.limits || {}); state.draft.limits[part] = v; }, emptyIsNull);
  }

  // A list the owner adds to and removes from; each row edits one entry in place.
  function listEditor(key, addText, makeEntry, renderRow) {
    var box = el('div', 'onboarding-list');
    box.setAttribute('data-list', key);
    var rows = el('ul', 'onboarding-rows');
    function redraw() {
      rows.textContent = '';
      (state.draft[key] || []).forEach(function (entry, i) {
        var row = el('li', 'onboarding-row');
        renderRow(row, entry, i);
        row.appendChild(button('Remove', 'onboarding-remove', function () {
          state.draft[key] = state.draft[key].filter(function (_, k) { return k !== i; });
          redraw();
        }));
        rows.appendChild(row);
      });
      if (screenNote) kit.storedNoteAgain(screenNote);
    }
    var add = button(addText, 'onboarding-add', function () {
      state.draft[key] = (state.draft[key] || []).concat([makeEntry()]);
      redraw();
      var inputs = rows.querySelectorAll('li:last-child input');
      if (inputs.length) inputs[0].focus();
    });
    redraw();
    box.appendChild(rows);
    box.appendChild(add);
    return box;
  }
  function rowText(row, entry, member, placeholder, cls) {
    var input = el('input', cls);
    input.type = 'text';
    input.placeholder = placeholder;
    input.setAttribute('aria-label', placeholder);
    storedText(input, entry, member);
    row.appendChild(input);
    return input;
  }
  function rowChoice(row, entry, member, values, label, cls) {
    var select = el('select', cls);
    select.setAttribute('aria-label', label);
    values.forEach(function (v) {
      var o = el('option', null, v[1]);
      o.value = v[0];
      select.appendChild(o);
    });
    select.value = entry[member] == null ? '' : String(entry[member]);
    select.addEventListener('change', function () { entry[member] = select.value; });
    row.appendChild(select);
    return select;
  }
  function sourceChoices() {
    return (state.draft.sources || []).map(function (s) { return [String(s.id), s.label ? String(s.label) : String(s.id)]; });
  }

  var EDITORS = {
    norvi_name: function () { return textInput('norvi_name'); },
    pronouns: function () { return choice('pronouns', CHOICES.pronouns); },
    user_name: function () { return textInput('user_name'); },
    location: function () { return textInput('location'); },
    human_intro: function () { return choice('human_intro', CHOICES.human_intro, renderScreen); },
    user_identity: function () { return state.draft.human_intro === 'YES' ? textInput('user_identity') : null; },
    user_age: function () {
      return state.draft.human_intro === 'YES' ? numberInput('user_age', function () { return state.draft.user_age; },
        function (v) { state.draft.user_age = v; }, true) : null;
    },
    tech_comfort: function () { return state.draft.human_intro === 'YES' ? choice('tech_comfort', CHOICES.tech_comfort) : null; },
    interests: function () {
      return listEditor('interests', 'Add an interest', function () { return ''; }, function (row, entry, i) {
        var input = el('input', 'onboarding-interest');
        input.type = 'text';
        input.placeholder = 'Interest';
        input.setAttribute('aria-label', 'Interest');
        storedText(input, state.draft.interests, i);
        row.appendChild(input);
      });
    },
    profile_permission: function () { return choice('profile_permission', CHOICES.profile_permission); },
    mail: function () {
      return listEditor('mail', 'Add an address', function () { return { id: freshId('mail', state.draft.mail), address: '', kind: 'PERSONAL' }; },
        function (row, entry) {
          rowText(row, entry, 'address', 'E-mail address', 'onboarding-address');
          rowChoice(row, entry, 'kind', CHOICES.kind, 'Kind of address', 'onboarding-kind');
        });
    },
    family: function () {
      return listEditor('family', 'Add a family member', function () { return { name: '', relation: '' }; }, function (row, entry) {
        rowText(row, entry, 'name', 'Name', 'onboarding-family-name');
        rowText(row, entry, 'relation', 'Relation', 'onboarding-relation');
      });
    },
    trust: function () { return choice('trust', CHOICES.trust); },
    plearn_teasers: function () {
      var box = el('input');
      box.type = 'checkbox';
      box.name = 'plearn_teasers';
      box.setAttribute('data-pref', 'plearn_teasers');
      box.checked = state.draft.plearn_teasers === true;
      box.addEventListener('change', function () { state.draft.plearn_teasers = box.checked; });
      var label = el('label', 'onboarding-check');
      label.appendChild(box);
      label.appendChild(el('span', null, LABELS.plearn_teasers));
      return label;
    },
    thinking: function () { return choice('thinking', CHOICES.thinking); },
    sources: function () {
      return listEditor('sources', 'Add a source', function () { return { id: freshId('source', state.draft.sources), provider: 'Local', label: '' }; },
        function (row, entry) {
          rowChoice(row, entry, 'provider', CHOICES.provider, 'Provider', 'onboarding-provider');
          rowText(row, entry, 'label', 'Label', 'onboarding-source-label');
        });
    },
    active_source_ids: function () {
      var box = el('div', 'onboarding-list');
      var sources = sourceChoices();
      if (!sources.length) box.appendChild(el('p', 'onboarding-note', 'Add a source first.'));
      sources.forEach(function (s) {
        var check = el('input');
        check.type = 'checkbox';
        check.value = s[0];
        check.checked = (state.draft.active_source_ids || []).indexOf(s[0]) >= 0;
        check.addEventListener('change', function () {
          var now = (state.draft.active_source_ids || []).filter(function (id) { return id !== s[0]; });
          if (check.checked) now.push(s[0]);
          state.draft.active_source_ids = now;
        });
        var label = el('label', 'onboarding-check');
        label.appendChild(check);
        label.appendChild(kit.outside('span', null, s[1]));
        box.appendChild(label);
      });
      return box;
    },
    route: function () { return choice('route', CHOICES.route); },
    plan: function () { return choice('plan', CHOICES.plan); },
    workers: function () {
      var first = sourceChoices()[0];
      return listEditor('workers', 'Add a worker', function () { return { role: '', source_id: first ? first[0] : '' }; }, function (row, entry) {
        rowText(row, entry, 'role', 'Role', 'onboarding-role');
        rowChoice(row, entry, 'source_id', sourceChoices(), 'Source', 'onboarding-worker-source');
      });
    },
    'limits.daily_budget': function () { return limitInput('daily_budget', true); },
    'limits.workers': function () { return limitInput('workers', false); },
    'limits.timeout_seconds': function () { return limitInput('timeout_seconds', false); }
  };

  // The review: every choice as the record holds it.
  function reviewList() {
    var p = state.record.preferences;
    var rows = [
      [LABELS.norvi_name, p.norvi_name], [LABELS.pronouns, choiceLabel('pronouns', p.pronouns)], [LABELS.user_name, p.user_name],
      [LABELS.location, p.location], ['Mail addresses', (p.mail || []).map(function (m) { return m.address; }).join(', ')],
      ['Family', (p.family || []).map(function (f) { return f.relation ? f.name + ' (' + f.relation + ')' : f.name; }).join(', ')],
      ['Interests', (p.interests || []).join(', ')], [LABELS.trust, choiceLabel('trust', p.trust)],
      [LABELS.thinking, choiceLabel('thinking', p.thinking)], ['Sources', (p.sources || []).map(function (s) { return s.label || s.provider; }).join(', ')],
      [LABELS.route, choiceLabel('route', p.route)], [LABELS.plan, choiceLabel('plan', p.plan)]
    ];
    var dl = el('dl', 'onboarding-review');
    rows.forEach(function (r) {
      dl.appendChild(el('dt', null, r[0]));
      // What the owner typed is shown as typed, nothing in it hidden; the page's own words for a choice are worded.
      var typed = r[0] !== LABELS.pronouns && r[0] !== LABELS.trust && r[0] !== LABELS.thinking && r[0] !== LABELS.route && r[0] !== LABELS.plan;
      var value = r[1] === '' || r[1] == null ? '—' : String(r[1]);
      dl.appendChild(typed ? kit.outside('dd', null, value) : el('dd', null, value));
    });
    return dl;
  }

  function renderSteps() {
    steps.textContent = '';
    var phases = [];
    SCREENS.forEach(function (s) { if (phases.indexOf(s.phase) < 0) phases.push(s.phase); });
    var names = { machine: 'This computer', norvi: 'Norvi', you: 'You', mail: 'Mail', people: 'People', trust: 'Trust', intelligence: 'Intelligence', welcome: 'Review' };
    var current = SCREENS[state.index].phase;
    var seen = false;
    phases.forEach(function (ph) {
      var li = el('li', null, names[ph]);
      if (ph === current) { li.className = 'is-current'; seen = true; } else if (!seen) li.className = 'is-done';
      steps.appendChild(li);
    });
  }

  function renderScreen() {
    if (!state.record) return;
    var screen = SCREENS[state.index];
    renderSteps();
    title.textContent = screen.title;
    help.textContent = screen.help;
    panel.textContent = '';
    screenNote = kit.storedNote();
    panel.appendChild(screenNote);
    screen.keys.forEach(function (key) {
      var made = EDITORS[key] ? EDITORS[key]() : null;
      if (made) panel.appendChild(made);
    });
    var review = screen.phase === 'welcome';
    if (review) panel.appendChild(reviewList());
    line.textContent = state.record.completed === true ? 'Onboarding is finished. Changing a preference opens it again.' : '';
    actions.textContent = '';
    if (state.index > 0) actions.appendChild(button('Back', 'onboarding-back', function () { step(-1); }));
    if (review) actions.appendChild(button('Finish', 'primary onboarding-finish', finish));
    else actions.appendChild(button('Next', 'primary onboarding-next', function () { step(1); }));
    actions.appendChild(button('Close', 'onboarding-close', function () { host.hidden = true; }));
    setBusy(state.busy);
    // After the surface is taken to its top (load, step): the note is then in view, above the row of buttons.
    kit.noteInView(screenNote);
  }

  // What the owner typed on the screen shown (`edits`, the draft it was typed in) stays in its fields over a
  // record read again.
  function keepEdits(edits) {
    SCREENS[state.index].keys.forEach(function (k) { var top = k.split('.')[0]; state.draft[top] = edits[top]; });
  }

  function load() {
    clearRefusal();
    if (!adapter || !adapter.available()) { showRefusal('Native bridge unavailable.'); return Promise.resolve(); }
    // The surface was put away (its Close, or a header tab that took the window) with a screen being typed on: the
    // same screen opened again shows what was typed.
    var left = state.record ? { index: state.index, draft: state.draft } : null;
    setBusy(true);
    return adapter.invoke('norvi_onboarding', getRequest()).then(function (reply) {
      var record = recordOf(reply);
      if (!record) { showRefusal(NOT_UNDERSTOOD); return; }
      adopt(record);
      state.index = screenIndex(record.phase, record.sub);
      if (left && left.index === state.index) keepEdits(left.draft);
      renderScreen();
      // A surface opened again starts at its top: its title, its steps and the screen's first lines.
      host.scrollTop = 0;
    }, function (err) { showRefusal(err); }).then(function () { setBusy(false); });
  }

  // Saves the current screen's changes and moves to the screen `delta` away.
  function step(delta) {
    if (state.busy || !state.record) return;
    var target = Math.max(0, Math.min(SCREENS.length - 1, state.index + delta));
    var changes = changedPreferences(state.record.preferences, state.draft, SCREENS[state.index].keys);
    clearRefusal();
    setBusy(true);
    adapter.invoke('norvi_onboarding', saveRequest(state.record.generation, SCREENS[target], changes)).then(function (reply) {
      var record = recordOf(reply);
      if (!record) { showRefusal(NOT_UNDERSTOOD); return; }
      adopt(record);
      state.index = target;
      renderScreen();
      host.scrollTop = 0;
      var first = panel.querySelector('input, select');
      if (first) first.focus();
      else {
        var primary = actions.querySelector('.primary');
        if (primary) primary.focus();
      }
    }, function (err) {
      // A record changed elsewhere is read again; the owner's unsaved edits on this screen stay in the fields.
      if (err === 'ONBOARDING_STALE_GENERATION' || err === 'ONBOARDING_FILE_CHANGED') {
        return adapter.invoke('norvi_onboarding', getRequest()).then(function (reply) {
          var record = recordOf(reply);
          if (record) {
            var edits = state.draft;
            adopt(record);
            keepEdits(edits);
            renderScreen();
          }
          showRefusal(err);
        }, function () { showRefusal(err); });
      }
      showRefusal(err);
    }).then(function () { setBusy(false); });
  }

  function finish() {
    if (state.busy || !state.record) return;
    clearRefusal();
    setBusy(true);
    adapter.invoke('norvi_onboarding', completeRequest(state.record.generation)).then(function (reply) {
      var record = recordOf(reply);
      if (!record) { showRefusal(NOT_UNDERSTOOD); return; }
      adopt(record);
      renderScreen();
      // The answer stays in view: the line says the preferences are kept, and Close is the next step.
      line.textContent = 'Your preferences are saved on this computer.';
      kit.bringIntoView(line, actions.querySelector('.onboarding-close'));
    }, function (err) { showRefusal(err); }).then(function () { setBusy(false); });
  }

  panel.addEventListener('submit', function (e) {
    e.preventDefault();
    if (SCREENS[state.index].phase === 'welcome') finish();
    else step(1);
  });
  // The surface reads the record each time it opens, whichever control opened it.
  if (typeof MutationObserver === 'function') {
    new MutationObserver(function () { if (!host.hidden) load(); }).observe(host, { attributes: true, attributeFilter: ['hidden'] });
  }
  if (opener) opener.addEventListener('click', function () { host.hidden = !host.hidden; });
  api.load = load;
})(typeof window !== 'undefined' ? window : this);
