// What alone keeps a first move away: an entry where this channel keeps a folder of its own, in its data folder or
// its state folder, that is not what this channel makes there (a link, a pipe, a socket, a file, another user's
// entry, a folder holding what Norvi never put there). While none of this channel's stores stands, nothing of Norvi's
// can be in such a place, so whatever it holds came from elsewhere: a start that passed over it in silence would keep
// the Free edition's data waiting for good. It is told instead, as a stop naming it with a command that sets it aside
// as it is (what that command leaves is Norvi's, never taken for the owner's data), and the next start moves.
#pragma once

#include <optional>
#include <string>

#include "platform/status.hpp"
#include "twin_local/twin_local.hpp"

namespace twin_local {

inline constexpr const char* kMigrationDestinationTaken = "TWIN_MIGRATION_DESTINATION_TAKEN";

// Whether a first move may go into the lite channel: it holds no data of its own and none of its stores. When what
// alone keeps it away is such an entry, a stop naming the first of them (kMigrationDestinationTaken, about the
// entry as a folder of Norvi's own whose place is taken).
norvi::Result<bool> first_move_allowed(const std::string& data_root, const TwinLayout& layout);

// Whether a record of a move under way was set aside by a told command (it stood there as something other than a
// file), with no record of a finished move beside it: the move goes on late, keeping what the owner made here.
bool receipt_set_aside(const std::string& data_root);

}  // namespace twin_local
