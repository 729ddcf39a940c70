// What alone keeps a first move away: an entry where this channel keeps a folder of its own, in its data folder or
// its state folder, that is not what this channel makes there (a link, a pipe, a socket, a file, another user's
// entry, a folder holding what Norvi never put there). While none of this channel's stores stands, nothing of Norvi's
// can be in such a place, so whatever it holds came from elsewhere: a start that passed over it in silence would keep
// the Free edition's data waiting for good. It is told instead, as a stop naming it with a command that sets it aside
// as it is (what that command leaves is Norvi's, never taken for the owner's data), and the next start moves.
//
// The same holds at the names of this channel's stores (family.json, drafts.json, onboarding-v1, local-profile-v1):
// only what a store keeps there (a file of the owner's; a folder of the owner's holding its record) is a Norvi in use,
// and a store folder holding only its lock file and what told commands set aside beside it is passed over. Anything
// else there is told as a place taken. Where nothing of Norvi's in use stands, a state folder holding what Norvi never
// put there is told as a place taken itself, set aside whole; in the data folder, which holds Norvi's identity on this
// computer, such an entry keeps the move away, and is named for the owner to move out, whatever its name. A plain
// file that no move touches and that holds nothing of a Norvi in use (a hidden file of the owner's, such as a file
// manager's ".directory", or a copy of the Free edition's file of its name) keeps nothing away: the move goes on
// beside it, and it stays as it is.
//
// Norvi's own core store is never taken for such an entry: a "core" folder that holds its record (whatever its mode
// or owner) is a Norvi in use, and a first move never goes into it; one that holds only its lock file (as a status
// ask leaves it) is Norvi's own, and the move goes into it. Where that cannot be told (the folder, or one of
// Norvi's folders the look at its data goes through, is another user's or shut to its owner by its mode, or "core"
// is a link to a folder holding its record, or to nothing), the folder is told as Norvi's own with the mend that
// lets it be looked into (its mode, root's giving it back, what the link leads to put back), and the move waits.
#pragma once

#include <optional>
#include <string>

#include "platform/status.hpp"
#include "twin_local/twin_local.hpp"

namespace twin_local {

inline constexpr const char* kMigrationDestinationTaken = "TWIN_MIGRATION_DESTINATION_TAKEN";
// A folder of Norvi's own that cannot be looked into, so that whether Norvi is in use cannot be told.
inline constexpr const char* kMigrationDestinationUnreadable = "TWIN_MIGRATION_DESTINATION_UNREADABLE";
// Something of the owner's at the top of Norvi's data folder under a name Norvi never uses, which alone keeps a
// first move away.
inline constexpr const char* kMigrationDestinationStray = "TWIN_MIGRATION_DESTINATION_STRAY";

// Whether a first move may go into the lite channel: it holds no data of its own and none of its stores. When what
// alone keeps it away is such an entry, a stop naming the first of them (kMigrationDestinationTaken, about the
// entry as a folder of Norvi's own whose place is taken); where a folder of Norvi's own cannot be looked into, a
// stop naming it (kMigrationDestinationUnreadable, about the folder as one of Norvi's own); where only what the
// owner put in Norvi's data folder under names Norvi never uses keeps it away, a stop naming the first of them
// (kMigrationDestinationStray), for the owner to move out.
norvi::Result<bool> first_move_allowed(const std::string& data_root, const TwinLayout& layout);

// Whether a record of a move under way was set aside by a told command (it stood there as something other than a
// file), with no record of a finished move beside it: the move goes on late, keeping what the owner made here.
bool receipt_set_aside(const std::string& data_root);

}  // namespace twin_local
