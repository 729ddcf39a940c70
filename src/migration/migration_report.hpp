// What one start's migration run means for the owner, as the window's app state tells it ("migration"): a move
// this start finished (how many mail items, saved conversations and settings it carried, and for a late move what
// it left where it lies because the owner has their own: "not_moved" relative to the free data folder,
// "not_moved_state" relative to the free state folder), a stop (its reason, the free folder's entry to blame,
// whether the owner can mend it, and what has moved before it), or a run left to finish at the next start.
// Null when there is nothing to tell: no free installation, no move. A finished move is described at every start,
// until the window has answered it (move_told.hpp).
#pragma once

#include <string>

#include "platform/json.hpp"

namespace twin_local {

// "status" of the receipt as the run found it ("" for none, kReceiptUnread when the run ended before it knew),
// and the receipt as the run left it (null for none).
inline constexpr const char* kReceiptUnread = "?";
norvi::Json describe_run(const std::string& prior_status, const norvi::Json& receipt);

}  // namespace twin_local
