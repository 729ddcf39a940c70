// The room the rest of a move needs on the disk a write found too full, for a run that a write ended, or a check
// refused, for want of room there. The owner is told which of Norvi's folders lies on that disk (its data folder,
// or its state folder where that has a disk of its own) and the room the move needs there with the room there is,
// so that once they make the room told the next start finishes the move. On the data disk it is counted once, in
// whole fragments of that disk: what the carry-over still writes (store_rebinding.hpp), the mail (as the mail
// move's own check told it in this run, or as that check would tell it: the spool and the recovered-mail store
// made from it, with the room their checks ask for), and the receipt with its marker; on a state disk of its own,
// what the state phase still copies there. A refusal by the owner's disk quota is told as the quota, without the
// disk's free room, which says nothing of it, and so is a free room that the refused write shows to be no room
// (a disk out of file entries). Figures that cannot be counted are left out, never the folder.
// Everything is only looked at: nothing is written, and the free mail stores are read under their own locks as
// the mail move's first pass reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "migration/source_stops.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_lease.hpp"

namespace twin_local {

// The reason of a stop for want of room outside the mail move; the mail move's is its check's own code.
inline constexpr const char* kMigrationInsufficientSpace = "TWIN_MIGRATION_INSUFFICIENT_SPACE";
inline constexpr const char* kMailInsufficientSpace = "MAIL_TRANSFER_INSUFFICIENT_SPACE";

// Whether `reason` is one of the two stops for want of room.
bool is_space_reason(std::string_view reason);

// The move as a run knows it: the lease it holds, the lite data root, the lite state folder and the lite device id.
struct MoveScope {
  const MigrationLease& lease;
  std::string data_root;
  std::string state_dir;
  std::string device_id;
};

// The room the rest of the move recorded in `receipt` needs on the lite data disk, the room there is, and the lite
// data root. With `mail`, the mail move's measured refusal in this run stands for the mail's part and the room
// there is.
norvi::Result<SpaceShortfall> room_for_rest(const MoveScope& scope, const norvi::Json& receipt,
                                            const std::optional<norvi::NoRoom>& mail);

// Records a stop for want of room as the receipt's reason `reason`: the folder of Norvi's on the disk that refused
// `refusal` (its folder, else the data folder's), with the figures where they can be counted (not when the free
// mail stores are busy, say).
void tell_short_of_room(const MoveScope& scope, norvi::Json& receipt, const std::string& reason,
                        const norvi::NoRoom& refusal);

// Whether the receipt's reason is a stop for want of room that tells its folder.
bool tells_room(const norvi::Json& receipt);

}  // namespace twin_local
