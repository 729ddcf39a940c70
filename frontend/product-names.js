/* Product words of the page, one place for how each is written. */
(function (root) {
  'use strict';

  var NAMES = {
    product: 'VELKO.NORVI',
    assistant: 'Norvi',
    hub: 'Tarve',
    family: 'Velko',
    decisions: 'Marlit',
    approvals: 'Ulvan',
    mail: 'Transmit',
    modules: 'Brackenfold'
  };
  var CHANNELS = { free: 'Free', lite: 'Lite' };

  function name(key) { return Object.prototype.hasOwnProperty.call(NAMES, key) ? NAMES[key] : ''; }
  function channelLabel(word) { return Object.prototype.hasOwnProperty.call(CHANNELS, word) ? CHANNELS[word] : ''; }

  var api = { NAMES: NAMES, name: name, channelLabel: channelLabel };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviProductNames = api;
})(typeof window !== 'undefined' ? window : this);
