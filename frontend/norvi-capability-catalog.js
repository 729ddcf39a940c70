/* Capability catalogue: what family accounts, products and plug-ins may be allowed to do.
   The same catalogue ships as norvi-capability-catalog.json. */
(function (root) {
  'use strict';

  var CATALOG = {
    "schema": "velko.norvi.capability-catalog.v1",
    "capabilities": [
      {
        "id": "mail.read",
        "name": "Read mail",
        "kind": "plugin"
      },
      {
        "id": "mail.send",
        "name": "Send mail after confirmation",
        "kind": "plugin"
      },
      {
        "id": "calendar.export",
        "name": "Export the family calendar",
        "kind": "product"
      },
      {
        "id": "care.handoff",
        "name": "Hand off care notes",
        "kind": "product"
      },
      {
        "id": "weather.forecast",
        "name": "Local weather forecast",
        "kind": "module"
      },
      {
        "id": "clocks.world",
        "name": "Country times",
        "kind": "module"
      }
    ]
  };

  function byId(id) {
    for (var i = 0; i < CATALOG.capabilities.length; i++) if (CATALOG.capabilities[i].id === id) return CATALOG.capabilities[i];
    return null;
  }
  function ofKind(kind) { return CATALOG.capabilities.filter(function (c) { return c.kind === kind; }); }

  var api = { CATALOG: CATALOG, byId: byId, ofKind: ofKind };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviCapabilityCatalog = api;
})(typeof window !== 'undefined' ? window : this);
