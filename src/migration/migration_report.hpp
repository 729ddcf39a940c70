// What one start's migration run means for the owner, as the window's app state tells it ("migration"): a move
// this start finished (how many mail items, saved conversations and settings it carried, and for a late move what
// it left where it lies because the owner has their own: "not_moved" relative to the free data folder,
// "not_moved_state" relative to the free state folder, each in bytewise order, as many as the receipt keeps, with
// how many more there are ("not_moved_more", "not_moved_state_more") and that folder's path, "free_folder" and
// "free_state_folder", escaped as names are), a stop (its reason, the free folder's entry to blame,
// whether the owner can mend it, what differs where the move's records no longer name what it began with
// ("binding_change"), and what has moved before it), or a run left to finish at the next start. A run
// that meets again a failure of the start before it is told as a stop, whatever the failure: only a start that may
// finish is told "goes on next time".
// A start that could not take the move's lock names Norvi's lock file instead of a free folder ("lock_file", with
// "lock_command" and "lock_admin" where a command mends it; lease_refused.hpp). A folder of Norvi's own that the
// mail move writes is told with "own_command" and "own_admin" where a command mends it, and a link that leads
// nowhere with "entry_target", where it leads (migration_report.cpp).
// Null when there is nothing to tell: no free installation, no move. A finished move is described at every start,
// until the window has answered it (move_told.hpp).
#pragma once

#include <string>

#include "platform/json.hpp"

namespace twin_local {

inline constexpr const char* kReceiptUnread = "?";

// What a start knew before its run: "status" of the receipt as the run found it ("" for none, kReceiptUnread when
// the run ended before it knew), the failures the start before it met (kRecoveryMet, source_stops.hpp), and the
// paths of the free data folder and of the free state folder ("" where there is none), and of Norvi's own data
// folder.
struct RunBefore {
  std::string status = kReceiptUnread;
  norvi::Json met = norvi::Json::array();
  std::string free_data{};
  std::string free_state{};
  std::string lite_data{};
};

// The account of the receipt as the run left it (null for none). A run that did not finish for a failure the start
// before met as well is told as a stop ("repeated": true where the owner cannot end it by the failure's own words):
// the next start would meet it again. A stop tells the free folder its entry lies in ("free_folder", its path
// escaped as names are; the data folder where no entry is named), unless the entry is that folder itself or the
// stop is for room on Norvi's own disk. A file of Norvi's own ("entry_folder": "lite") is told with Norvi's data
// folder ("lite_folder") instead.
norvi::Json describe_run(const RunBefore& before, const norvi::Json& receipt);
// The same with only the receipt's status known.
norvi::Json describe_run(const std::string& prior_status, const norvi::Json& receipt);

}  // namespace twin_local
