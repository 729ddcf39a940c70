/* Owner stop control: hold to stop the local Norvi. */
(function (root) {
  'use strict';

  var HOLD_MS = 1000;
  var TEXT = {
    notInstalled: 'STOP SWITCH NOT INSTALLED',
    hold: 'HOLD TO STOP NORVI',
    stopping: 'STOPPING\u2026',
    statusStopping: 'Stopping local Norvi\u2026',
    done: 'Last stop completed. Hold again whenever needed. Restore requires the owner\u2019s signed token.',
    notConfirmed: 'Stop not confirmed. Use desktop STOP NORVI or the physical switch. ',
    preview: 'Preview: no stop command was sent.',
    noRoute: 'Native stop route is unavailable.'
  };

  function errorText(err) {
    if (err == null) return 'no reply';
    if (typeof err === 'string') return err;
    if (typeof err === 'object') {
      if (typeof err.message === 'string') return err.message;
      if (typeof err.error === 'string') return err.error;
      try { return JSON.stringify(err); } catch (e) { return String(err); }
    }
    return String(err);
  }

  // Text after a stop attempt: only an exact `confirmed: true` counts.
  function outcomeText(reply, failed) {
    if (!failed && reply && typeof reply === 'object' && reply.confirmed === true) return TEXT.done;
    var detail = failed ? errorText(reply) : errorText(reply && typeof reply === 'object' ? (reply.error || reply.message || 'not confirmed') : reply);
    return TEXT.notConfirmed + detail;
  }

  function isPreview(search) {
    try { return new URLSearchParams(search || '').has('preview'); } catch (e) { return false; }
  }

  var api = { TEXT: TEXT, HOLD_MS: HOLD_MS, outcomeText: outcomeText, isPreview: isPreview, errorText: errorText };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviKillButton = api;

  function invoke(cmd, args) {
    var w = root.__WEVRA__;
    if (!w || !w.core || typeof w.core.invoke !== 'function') return Promise.reject(TEXT.noRoute);
    try { return Promise.resolve(w.core.invoke(cmd, args || {})); } catch (e) { return Promise.reject(e); }
  }

  var button = document.getElementById('norvi-kill');
  var status = document.getElementById('norvi-kill-status');
  if (!button) return;
  var preview = isPreview(root.location && root.location.search);
  var ready = false;
  var timer = null;
  var busy = false;

  function setStatus(text) { if (status) status.textContent = text; }
  function showIdle() {
    button.textContent = ready ? TEXT.hold : TEXT.notInstalled;
    button.disabled = !ready;
    button.classList.toggle('is-ready', ready);
  }
  function disarm() {
    if (timer) { clearTimeout(timer); timer = null; }
    button.classList.remove('is-armed');
  }
  function arm() {
    if (!ready || busy || timer) return;
    button.classList.add('is-armed');
    timer = setTimeout(function () { timer = null; fire(); }, HOLD_MS);
  }
  function fire() {
    button.classList.remove('is-armed');
    if (preview) { setStatus(TEXT.preview); return; }
    busy = true;
    button.textContent = TEXT.stopping;
    button.disabled = true;
    setStatus(TEXT.statusStopping);
    invoke('velko_kill', {}).then(function (reply) {
      setStatus(outcomeText(reply, false));
    }, function (err) {
      setStatus(outcomeText(err, true));
    }).then(function () { busy = false; showIdle(); });
  }

  showIdle();
  if (preview) {
    ready = true;
    showIdle();
  } else {
    invoke('velko_kill_ready', {}).then(function (answer) {
      ready = answer === true;
      showIdle();
    }, function (err) {
      ready = false;
      showIdle();
      if (err === TEXT.noRoute) setStatus(TEXT.noRoute);
    });
  }

  button.addEventListener('pointerdown', function (e) { if (e.button === 0) arm(); });
  ['pointerup', 'pointerleave', 'pointercancel', 'blur'].forEach(function (name) {
    button.addEventListener(name, disarm);
  });
  button.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') { disarm(); return; }
    if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) { e.preventDefault(); arm(); }
  });
  button.addEventListener('keyup', function (e) {
    if (e.key === ' ' || e.key === 'Enter') disarm();
  });
  document.addEventListener('visibilitychange', function () { if (document.hidden) disarm(); });
})(typeof window !== 'undefined' ? window : this);
