/* The adapter through which the workspace reaches the back end, with the synthetic preview mode. */
(function (root) {
  'use strict';

  var PREVIEW_VALUE = 'synthetic';
  var UNAVAILABLE = 'Native bridge unavailable.';
  var TEXT = {
    readOnly: 'Synthetic preview is read-only.',
    noDecision: 'Synthetic preview cannot open a decision surface.',
    other: 'Unavailable in synthetic preview.'
  };

  // The back end's answer for a command whose body this build does not carry yet.
  var NOT_BUILT = 'This feature is not available in this build.';
  // What the owner reads for a code the hub, pairing and core setup commands answer. A code without a sentence of
  // its own reads as the general sentence; the code itself is kept for support (NorviPageKit.markProblem).
  var SENTENCES = {
    CORE_SETUP_INCOMPLETE: 'Finish setting up this computer first.',
    CORE_OWNER_WINDOW_REQUIRED: 'Core setup is available only in the main Norvi window.',
    CORE_BUSY: 'Setup is busy with another request. Try again in a moment.',
    CORE_STATE_CUSTODY: 'The setup folder on this computer is not private to you, so Norvi will not use it.',
    CORE_STATE_STORAGE: 'Setup could not read or save its state on this computer.',
    CORE_STATE_CORRUPT: 'The saved setup state cannot be read.',
    TWIN_LOCAL_TARVE_REQUIRED: 'Norvi pairs only with the Tarve on this computer. Use the address http://127.0.0.1:7433.',
    TWIN_TARVE_FINGERPRINT_MISMATCH: 'The Tarve answered with another key than the one shown. Ask the Tarve again and compare the fingerprint.',
    TWIN_TARVE_IDENTITY_REQUIRED: 'The Tarve did not name itself properly, so Norvi did not pair with it.',
    TWIN_SHARED_AUTHORITY_MISMATCH: 'This computer is already linked with another Tarve.',
    LOCAL_STATE_POISONED: 'Native routing state is held. Your draft stays here.',
    // The kinds of hub failure, which arrive as "KIND: detail".
    TARVE_OFFLINE: 'Your Tarve did not answer. Check that it is running, then try again.',
    FAKE_TARVE: 'The Tarve at this address could not prove who it is. Nothing was sent.',
    REVOKED: 'The Tarve revoked this computer. Pair it again to continue.',
    REPAIR_REQUIRED: 'The connection to your Tarve needs repair.',
    REFUSED: 'Your Tarve refused this request.',
    PROTOCOL: 'Your Tarve answered in a way Norvi does not understand.',
    LOCAL: 'Norvi could not read or save its files on this computer.',
    RECORDS_RESOURCE_PATH_INVALID: 'The records reader\u2019s files did not pass their check.'
  };
  var PREFIX_SENTENCES = [
    ['TWIN_AUTHORITY_', 'Norvi could not keep the record of which Tarve this computer trusts.'],
    ['TWIN_TYPED_', 'The records reader\u2019s files did not pass their check.'],
    ['TWIN_', 'Norvi could not prepare its folders on this computer.'],
    ['CORE_', 'Setup could not finish this request.']
  ];
  var GENERAL = 'Norvi could not finish this request.';
  // CORE_STATE_CUSTODY where the setup folder is private and a file in it is what is wrong.
  var CORE_STATE_FILE = 'A file Norvi keeps its setup in is not as Norvi keeps it, so Norvi will not use it.';
  // A hub failure whose kind alone would not tell it truly, told by its detail: a computer not paired yet is no
  // failure of its files, and a request Norvi held back itself, or an answer it did not take, was not refused by the
  // Tarve. Each row: the kind, the details it is about, the sentence, and whether it is a state to note (a computer
  // not paired yet) rather than a fault. Any other detail reads as its kind.
  var HUB_DETAILS = [
    ['LOCAL', /^device not paired$/, 'This computer is not paired with your Tarve yet.', 'unpaired'],
    ['LOCAL', /^(no Tarve address|no pinned Tarve|bad pin)$/, 'This computer\u2019s pairing with your Tarve is not complete. Pair it again.'],
    ['LOCAL', /^not pairing$/, 'No pairing is under way. Start pairing again.'],
    ['LOCAL', /identity|device key|^Desktop directory changed/,
      'This computer\u2019s pairing record changed or cannot be read, so nothing was sent. Restart Norvi to read it again.'],
    ['LOCAL', /^drafts\.json would pass its/, 'Your saved drafts are too large to keep another one, so this draft was not saved.'],
    ['LOCAL', /^(invalid drafts\.json|legacy draft)/, 'Your saved drafts cannot be read.'],
    ['REFUSED', /^(MAIL|TARVE_STATUS)_AUTHORITY_CHANGED$/, 'Something changed while this waited, so Norvi did not send it to your Tarve. Try again.'],
    ['REFUSED', /^MAIL_(UNAVAILABLE|AVAILABILITY_INVALID)$/, 'Your Tarve cannot work with mail right now.'],
    ['REFUSED', /^MAIL_REQUEST_TOO_LARGE$/, 'This is too large to send to your Tarve, so nothing was sent.'],
    ['REFUSED', /^MAIL_(REQUEST|OPERATION|REQUEST_FIELD)_INVALID$/, 'Norvi could not make this request of your Tarve, so nothing was sent.'],
    ['REFUSED', /^MAIL_[A-Z0-9_]+_(INVALID|REQUIRED|CHANGED|NOT_PRODUCTION|NOT_COMMITTED|NOT_REVIEWABLE)$/,
      'Your Tarve\u2019s answer did not pass Norvi\u2019s checks, so Norvi did not act on it.'],
    ['REFUSED', /^ROUTE_CLOSED_/, SENTENCES.TWIN_LOCAL_TARVE_REQUIRED],
    ['REFUSED', /^Your Tarve needs the right-pane update before it can record decision context\. Nothing ran\.$/,
      'Your Tarve needs the right-pane update before it can record decision context. Nothing ran.']
  ];
  function hubDetail(kind, detail) {
    for (var i = 0; i < HUB_DETAILS.length; i++) {
      if (HUB_DETAILS[i][0] === kind && HUB_DETAILS[i][1].test(detail)) return HUB_DETAILS[i];
    }
    return null;
  }

  function sentenceForCode(code) {
    if (Object.prototype.hasOwnProperty.call(SENTENCES, code)) return SENTENCES[code];
    for (var i = 0; i < PREFIX_SENTENCES.length; i++) if (code.indexOf(PREFIX_SENTENCES[i][0]) === 0) return PREFIX_SENTENCES[i][1];
    return GENERAL;
  }
  function rawText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    if (err && typeof err.error === 'string') return err.error;
    if (err == null) return '';
    try { return JSON.stringify(err); } catch (e) { return String(err); }
  }
  // A refusal or failure as the owner reads it: {text, code, unbuilt}. `code` (or null) is what support needs;
  // `unbuilt` marks a feature whose command this build does not carry, which is a note rather than an error; so is
  // a computer not paired yet (`note` and `unpaired`).
  function problemOf(err) {
    var p = readProblem(err);
    // A refusal about a file or folder of Norvi's own names it with what mends it (NorviPageKit.toldOf).
    var kit = root.NorviPageKit;
    var told = kit && kit.toldOf ? kit.toldOf(err) : null;
    if (told) p.told = told;
    // Core setup's state refused for a file in its folder, not for the folder (told here, or later by core setup).
    if (p.code === 'CORE_STATE_CUSTODY') p.fileText = CORE_STATE_FILE;
    if (told && kit.coreStateSentence) p.text = kit.coreStateSentence(p.code, told, p.text, CORE_STATE_FILE);
    return p;
  }
  function readProblem(err) {
    var raw = rawText(err);
    var code = err && typeof err === 'object' && typeof err.code === 'string' ? err.code : null;
    if (raw === NOT_BUILT) return { text: NOT_BUILT, code: null, unbuilt: true };
    if (/^[A-Z][A-Z0-9_]*$/.test(raw)) return { text: sentenceForCode(raw), code: raw, unbuilt: false };
    var kind = /^([A-Z][A-Z0-9_]*): ?([\s\S]*)$/.exec(raw);
    var told = kind && hubDetail(kind[1], kind[2]);
    if (told && told[3] === 'unpaired') return { text: told[2], code: raw, unbuilt: false, note: true, unpaired: true };
    if (told) return { text: told[2], code: raw, unbuilt: false };
    if (kind) return { text: sentenceForCode(kind[1]), code: raw, unbuilt: false };
    if (!raw) return { text: GENERAL, code: code, unbuilt: false };
    return { text: raw, code: code, unbuilt: false };
  }

  function previewRequested(search) {
    try { return new URLSearchParams(search || '').get('preview') === PREVIEW_VALUE; } catch (e) { return false; }
  }

  // Built-in synthetic data: a paired desktop with a short conversation and one open decision.
  function syntheticData(now) {
    var t = now || Date.UTC(2026, 9, 14, 9, 30);
    var iso = function (minutesAgo) { return new Date(t - minutesAgo * 60000).toISOString(); };
    var at = function (minutesAgo) { return (t - minutesAgo * 60000) / 1000; };
    return {
      app_state: {
        approval_code: null, client: { channel: 'lite' }, conn: 'Connected', core_build: false,
        device_id: 'dev-preview0000000000', tarve_fingerprint: null, tarve_id: 'tarve-preview', tarve_url: 'http://127.0.0.1:7433',
        drafts: [{ client_msg_id: 'draft-preview-1', text: 'Ask about the garden lights', saved_at: iso(90), state: 'LOCAL_DRAFT_NOT_SENT' }]
      },
      workspace_snapshot: {
        ok: true,
        workspace: {
          schema: 'velko.norvi.desktop.workspace.v1', generation: 'journal-4', availability: 'READY',
          subscription_id: 'norvi-desktop-local-v1', stream_seq: 4, journal_seq: 4, policy_version: 'norvi-tarve/v1',
          authorization_set_digest: '0000-0000-0000-0000', counts: { needs_you: 1 },
          thread_heads: [{ id: 'thread-preview', context: 'norvi', title: 'Norvi', updated_at: (t - 5 * 60000) / 1000, last_sequence: 4, message_count: 4 }],
          life: { home: { reminders: [], todos: [], alerts: [], projects: [] }, work: { reminders: [], todos: [], alerts: [], projects: [] } }
        }
      },
      thread_page: {
        ok: true,
        page: {
          schema: 'velko.norvi.desktop.thread-page.v1', thread_id: 'thread-preview', has_more: false,
          events: [
            { seq: 1, stream_seq: 1, thread_id: 'thread-preview', type: 'user.message.committed', at: at(12), text: 'What is on today?' },
            { seq: 2, stream_seq: 2, thread_id: 'thread-preview', type: 'norvi.response.committed', at: at(11), text: 'Two calls this morning and the dentist at 16:00. The garden lights are scheduled for 19:30.' },
            { seq: 3, stream_seq: 3, thread_id: 'thread-preview', type: 'user.message.committed', at: at(6), text: 'Move the lights to 20:00, please.' },
            { seq: 4, stream_seq: 4, thread_id: 'thread-preview', type: 'norvi.response.committed', at: at(5), text: 'That needs your decision on the right.' }
          ]
        }
      },
      approval_state: {
        ok: true,
        events: [],
        queue: {
          schema: 'velko.norvi.desktop.open-proposals.v1',
          proposals: [{ proposal_id: 'prop-preview-1', payload_sha256: '0'.repeat(64), payload: { title: 'Change the garden lights schedule', detail: 'Move the evening scene from 19:30 to 20:00.' } }]
        }
      },
      poll: { ok: true, conn: 'Connected', status: {}, subscription_id: 'norvi-desktop-local-v1', head: 4, events: [] }
    };
  }

  // Answer of the synthetic preview for one command: {ok, value}.
  function previewAnswer(cmd, data) {
    if (Object.prototype.hasOwnProperty.call(data, cmd)) return { ok: true, value: JSON.parse(JSON.stringify(data[cmd])) };
    if (cmd === 'save_draft') return { ok: false, value: TEXT.readOnly };
    if (cmd === 'open_marlit_approval') return { ok: false, value: TEXT.noDecision };
    return { ok: false, value: TEXT.other };
  }

  function bridge() {
    var w = root.__WEVRA__;
    return w && w.core && typeof w.core.invoke === 'function' ? w : null;
  }

  var api = {
    PREVIEW_VALUE: PREVIEW_VALUE, CORE_STATE_FILE: CORE_STATE_FILE, TEXT: TEXT, UNAVAILABLE: UNAVAILABLE, NOT_BUILT: NOT_BUILT, SENTENCES: SENTENCES, HUB_DETAILS: HUB_DETAILS,
    previewRequested: previewRequested, syntheticData: syntheticData, previewAnswer: previewAnswer, problemOf: problemOf
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }

  var preview = previewRequested(root.location && root.location.search);
  var data = preview ? syntheticData(Date.now()) : null;

  var adapter = {
    preview: preview,
    available: function () { return preview || !!bridge(); },
    invoke: function (cmd, args) {
      if (preview) {
        var a = previewAnswer(cmd, data);
        return a.ok ? Promise.resolve(a.value) : Promise.reject(a.value);
      }
      var b = bridge();
      if (!b) return Promise.reject(UNAVAILABLE);
      try { return Promise.resolve(b.core.invoke(cmd, args || {})); } catch (e) { return Promise.reject(e); }
    },
    listen: function (name, handler) {
      if (preview) return Promise.resolve(function () {});
      var b = bridge();
      if (!b || !b.event || typeof b.event.listen !== 'function') return Promise.reject(UNAVAILABLE);
      try { return Promise.resolve(b.event.listen(name, handler)); } catch (e) { return Promise.reject(e); }
    },
    // The sentence the owner reads for a failure (never a bare code).
    errorText: function (err) { return problemOf(err).text; },
    problemOf: problemOf,
    // Shows a failure in an element (NorviPageKit.markProblem): its sentence, the code in data-code, the mark.
    // `again`: how the view asks again where the failure tells a mend (NorviPageKit.tellRefused).
    showProblem: function (el, err, again) {
      var p = problemOf(err);
      if (typeof again === 'function') p.again = again;
      return el ? root.NorviPageKit.markProblem(el, p) : p;
    },
    // Clears what showProblem put there (a new attempt starts clean).
    clearProblem: function (el) {
      if (el) root.NorviPageKit.clearMark(el);
    }
  };
  root.NorviPreview = api;
  root.NorviAdapter = adapter;

  if (preview) {
    var banner = document.getElementById('preview-banner');
    if (banner) banner.hidden = false;
    document.documentElement.setAttribute('data-norvi-preview', '1');
  }
})(typeof window !== 'undefined' ? window : this);
