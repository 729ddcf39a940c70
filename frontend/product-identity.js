/* Product identity: the channel word set by the window shell and the channel badge in the header. */
(function (root) {
  'use strict';

  // The channel word counts only when the shell defined it read-only and non-configurable as "free" or "lite".
  function channelFrom(win) {
    var d;
    try { d = Object.getOwnPropertyDescriptor(win, '__norviNativeChannel'); } catch (e) { return 'unknown'; }
    if (!d || !('value' in d) || d.writable || d.configurable) return 'unknown';
    return d.value === 'free' || d.value === 'lite' ? d.value : 'unknown';
  }

  var api = { channelFrom: channelFrom };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }

  var channel = channelFrom(root);
  api.channel = function () { return channel; };
  root.NorviProductIdentity = api;
  document.documentElement.setAttribute('data-norvi-channel', channel);
  var badge = document.getElementById('norvi-channel-badge');
  var names = root.NorviProductNames;
  if (badge && channel !== 'unknown') {
    badge.textContent = names ? names.channelLabel(channel) : channel;
    badge.hidden = false;
  }
})(typeof window !== 'undefined' ? window : this);
