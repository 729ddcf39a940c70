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
    PREVIEW_VALUE: PREVIEW_VALUE, TEXT: TEXT, UNAVAILABLE: UNAVAILABLE,
    previewRequested: previewRequested, syntheticData: syntheticData, previewAnswer: previewAnswer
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
    errorText: function (err) {
      if (typeof err === 'string') return err;
      if (err && typeof err.message === 'string') return err.message;
      if (err && typeof err.error === 'string') return err.error;
      try { return JSON.stringify(err); } catch (e) { return String(err); }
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
