/* Transmit contract: the page-side deadlines and texts of the mail commands. */
(function (root) {
  'use strict';

  var SYNC_MS = 65000;
  var MAIL_MS = 25000;
  var ACCOUNT_MS = 25000;
  var MAIL_TIMEOUT = 'mail timed out';
  var ACCOUNT_TIMEOUT = 'Account request timed out. Refresh account status before trying again.';

  function transmitDeadline(request) { return request && request.action === 'sync' ? SYNC_MS : MAIL_MS; }

  // Stops waiting after `ms`; the command itself runs on in the back end.
  function withDeadline(promise, ms, message, timers) {
    // The browser's timer functions must be called unbound (as methods of another object they throw).
    var t = timers || { set: function (fn, after) { return setTimeout(fn, after); }, clear: function (id) { clearTimeout(id); } };
    return new Promise(function (resolve, reject) {
      var id = t.set(function () { reject(message); }, ms);
      promise.then(function (v) { t.clear(id); resolve(v); }, function (e) { t.clear(id); reject(e); });
    });
  }

  var api = {
    SYNC_MS: SYNC_MS, MAIL_MS: MAIL_MS, ACCOUNT_MS: ACCOUNT_MS, MAIL_TIMEOUT: MAIL_TIMEOUT,
    ACCOUNT_TIMEOUT: ACCOUNT_TIMEOUT, transmitDeadline: transmitDeadline, withDeadline: withDeadline
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviTransmitContract = api;
})(typeof window !== 'undefined' ? window : this);
