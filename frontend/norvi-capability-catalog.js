/* Capability catalogue: which products and plug-ins the family ledger may record, and which web hosts each may
   link to. The same document ships as norvi-capability-catalog.json and is built into the back end, which refuses
   every product and plug-in that is not an entry here. */
(function (root) {
  'use strict';

  var CATALOG = {
    "schema": "NORVI_CAPABILITY_CATALOG_V1",
    "core_rights": [
      "read_everything_kept",
      "correct_any_entry",
      "remove_any_entry",
      "export_by_hand",
      "review_before_any_action",
      "withdraw_any_permission",
      "keep_data_on_this_computer"
    ],
    "entries": []
  };

  function byId(id) {
    for (var i = 0; i < CATALOG.entries.length; i++) if (CATALOG.entries[i].id === id) return CATALOG.entries[i];
    return null;
  }
  function allowedHosts(id) {
    var entry = byId(id);
    return entry && Array.isArray(entry.allowed_hosts) ? entry.allowed_hosts.slice() : [];
  }

  var api = { CATALOG: CATALOG, byId: byId, allowedHosts: allowedHosts };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviCapabilityCatalog = api;
})(typeof window !== 'undefined' ? window : this);
