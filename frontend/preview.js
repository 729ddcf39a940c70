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
    return {
      app_state: {
        approval_code: null, client: { channel: 'lite' }, conn: 'Connected', core_build: false,
        device_id: 'dev-preview0000000000', tarve_fingerprint: null, tarve_id: 'tarve-preview', tarve_url: 'http://127.0.0.1:7433',
        drafts: [{ id: 'draft-preview-1', text: 'Ask about the garden lights', at: iso(90) }]
      },
      workspace_snapshot: {
        owner: 'Preview owner', open_proposals: 1, threads: [{ id: 'thread-preview', title: 'Morning plan', updated_at: iso(5) }],
        needs_you: [{ id: 'need-1', text: 'Confirm the Thursday dentist time' }]
      },
      thread_page: {
        thread_id: 'thread-preview', has_more: false,
        messages: [
          { id: 'm1', role: 'owner', text: 'What is on today?', at: iso(12) },
          { id: 'm2', role: 'norvi', text: 'Two calls this morning and the dentist at 16:00. The garden lights are scheduled for 19:30.', at: iso(11) },
          { id: 'm3', role: 'owner', text: 'Move the lights to 20:00, please.', at: iso(6) },
          { id: 'm4', role: 'norvi', text: 'That needs your decision on the right.', at: iso(5) }
        ]
      },
      approval_state: {
        proposals: [{ id: 'prop-preview-1', title: 'Change the garden lights schedule', summary: 'Move the evening scene from 19:30 to 20:00.', payload_sha256: '0'.repeat(64) }]
      },
      poll: { head: 4, events: [] }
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
