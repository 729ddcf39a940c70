// The capability catalogue built into the program: which products and plug-ins the family ledger may record and
// which web hosts each may link to: the page's "norvi-capability-catalog.json", built in byte for byte. The page's
// "norvi-capability-catalog.js" is written from the same document by the build.
//
// Only "entries" is consulted; "core_rights" names the owner's rights over the data and is shown, never checked.
// As built, the catalogue has no entries, so every product and "SAVED" plug-in is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace family {

// The catalogue's JSON text.
std::string_view capability_catalog();

// Whether an entry's "id" is exactly `id`. The text is parsed afresh at each lookup; an unreadable text has no
// entries.
bool catalog_has_entry(std::string_view id);
// The "allowed_hosts" texts of the first entry with this id; empty when there is none or it is not a list.
std::vector<std::string> catalog_allowed_hosts(std::string_view id);

}  // namespace family
