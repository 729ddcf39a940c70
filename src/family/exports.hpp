// The two ways the family ledger leaves the application: its events as an iCalendar text ("norvi-calendar.ics")
// and the care hand-off, a JSON document of interests, projects, events, memories and mobile notes for handing over
// by hand ("norvi-care-handoff.json", with the SHA-256 of its content). Both are built in memory from the loaded
// ledger and returned in the reply; nothing is saved and no file is written.
//
// Calendar lines end with CR LF and are folded at 75 octets without splitting a character. Summaries and
// descriptions are escaped; the UID and the two times are stripped of control characters, so a hand-edited ledger
// can never add a line of its own.
#pragma once

#include <string>
#include <string_view>

#include "family/store.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace family {

Result<Json> calendar_export(Transaction& tx);
Result<Json> mobile_export(Transaction& tx);

// The iCalendar text of the ledger's events.
std::string calendar_ics(const Json& ledger);
// Backslash, semicolon and comma escaped, line feed as "\n", carriage return dropped.
std::string ics_escape(std::string_view text);
// One content line folded to physical lines of at most 75 octets, each ended by CR LF.
std::string ics_fold_line(std::string_view line);

}  // namespace family
