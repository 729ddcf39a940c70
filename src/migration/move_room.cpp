#include "migration/move_room.hpp"

#include <fcntl.h>

#include <cstdint>
#include <limits>

#include "mail/recovered/recovered_mail_root.hpp"
#include "mail/transfer/mail_transfer_spool.hpp"
#include "migration/store_rebinding.hpp"
#include "migration/typed_mail_job.hpp"
#include "migration/typed_records_job.hpp"
#include "platform/file_space.hpp"
#include "twin_local/canonical_records_roots.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace twin_local {

namespace {

using mail_transfer::saturated_sum;
using mail_transfer::whole_fragments;
using norvi::Json;
using norvi::member;
using norvi::Status;
using velko_norvi::channel_ids::kFreeAppId;
using velko_norvi::channel_ids::kLiteAppId;

// What the rest of a run may add to the receipt: the recovered mail's terminal receipt, the names a late move keeps.
constexpr std::uint64_t kReceiptGrowth = 4096;

std::string mail_state(const Json& receipt) {
  const Json& state = member(member(receipt, "typed_mail"), "state");
  return state.is_string() ? state.get<std::string>() : std::string("PENDING_COMPONENT");
}

// The room the mail move still asks for on the lite data disk, as its own checks tell it: for a spool already
// written, preparing the recovered-mail store from it and importing it; else writing the spool first.
norvi::Result<std::uint64_t> mail_rest(const MoveScope& scope, const std::string& free_root, const Json& receipt) {
  const std::string state = mail_state(receipt);
  if (state == "IMPORTED" || state == "ABSENT") return std::uint64_t{0};
  auto source = canonical_records_roots::capture_source_owner(free_root);
  if (!source) return source.status();
  if (!source->has_value()) return Status::Error(kTypedMailSourceOwnerRequired);
  auto destination = require_destination_owner(scope.data_root, scope.device_id);
  if (!destination) return destination.status();
  const std::string job_id = mail_transfer::typed_mail_job_id(member(receipt, "typed_binding"));
  auto roots = mail_transfer::resolve_roots(free_root, scope.data_root, job_id, **source, *destination);
  if (!roots) return roots.status();
  if (state == "EXPORTED" || state == "IMPORTING") {
    const Json& manifest = member(member(receipt, "typed_mail"), "manifest_sha256");
    if (!manifest.is_string()) return Status::Error(kTypedJobInvalid);
    const std::string spool_dir = join_path(join_path(scope.data_root, kUpgradeDirName), kMailSpoolName);
    auto spool = mail_transfer::read_spool(spool_dir, manifest.get<std::string>(), *roots);
    if (!spool) return spool.status();
    auto lite = mail_transfer::open_fixed_root(scope.data_root, kLiteAppId);
    if (!lite) return lite.status();
    auto room = recovered_mail::room_to_prepare(*lite, *spool);
    if (!room) return room.status();
    return room->told;
  }
  const mail_transfer::TransferGuards guards{scope.lease, **source, *destination};
  return mail_transfer::room_for_spool(free_root, **source, *roots, guards);
}

}  // namespace

norvi::Result<SpaceShortfall> room_for_rest(const MoveScope& scope, const Json& receipt,
                                            const std::optional<norvi::NoRoom>& mail) {
  auto lite = mail_transfer::open_fixed_root(scope.data_root, kLiteAppId);
  if (!lite) return lite.status();
  auto room = mail_transfer::room_of(*lite);
  if (!room) return room.status();
  auto split = split_path(scope.data_root);
  if (!split) return Status::Error(kMigrationPath);
  const std::string free_root = join_path(split->parent, kFreeAppId);
  const std::uint64_t f = room->fragment;

  std::uint64_t needed = carry_over_rest(free_root, scope.data_root, scope.state_dir, receipt, f);
  std::uint64_t available = room->available;
  if (mail && mail->measured) {
    needed = saturated_sum(needed, mail->needed);
    available = mail->available;
  } else {
    auto mail_part = mail_rest(scope, free_root, receipt);
    if (!mail_part) return mail_part.status();
    needed = saturated_sum(needed, *mail_part);
  }
  // The receipt's last replacement is written beside it, and the marker holds the same document.
  auto bytes = norvi::dump_compact_checked(receipt);
  const std::uint64_t journal = whole_fragments(saturated_sum(bytes ? bytes->size() : 0, kReceiptGrowth), f);
  needed = saturated_sum(needed, saturated_sum(journal, journal));
  return SpaceShortfall{needed, available, scope.data_root};
}

namespace {

// The room the rest of the move needs on the disk of the lite state folder, apart from the data disk: what the
// state phase still copies there, and a fragment for each folder on the way to it not made yet.
norvi::Result<SpaceShortfall> room_for_state(const MoveScope& scope, const Json& receipt) {
  const std::string there = existing_folder(scope.state_dir);
  auto dir = norvi::fs::open_dir_at(AT_FDCWD, there);
  if (!dir) return Status::Error(kMigrationReadFailed);
  auto space = norvi::fs::file_system_space(dir->get());
  if (!space || space->fragment_size == 0) return Status::Error(kMigrationReadFailed);
  const std::uint64_t f = space->fragment_size;
  std::uint64_t available = 0;
  if (__builtin_mul_overflow(f, space->available_fragments, &available)) available = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t needed = state_copy_rest(scope.state_dir, receipt, f);
  for (std::string path = scope.state_dir; path != there;) {
    needed = saturated_sum(needed, f);
    auto split = split_path(path);
    if (!split) break;
    path = split->parent;
  }
  return SpaceShortfall{needed, available, scope.state_dir, true};
}

}  // namespace

void tell_short_of_room(const MoveScope& scope, Json& receipt, const std::string& reason,
                        const norvi::NoRoom& refusal) {
  const std::string& folder = refusal.folder.empty() ? scope.data_root : refusal.folder;
  const bool state_disk = !on_one_disk(folder, scope.data_root) && on_one_disk(folder, scope.state_dir);
  auto counted = state_disk ? room_for_state(scope, receipt)
                            : room_for_rest(scope, receipt, refusal.measured ? std::optional(refusal) : std::nullopt);
  SpaceShortfall told;
  if (counted) told = std::move(*counted);
  told.folder = state_disk ? scope.state_dir : scope.data_root;
  told.state_folder = state_disk;
  // The disk's free room is not told where it says nothing of the refusal: under a quota, or where the disk
  // refused a write though it shows the room the move needs (its file entries used up, say).
  const bool room_shown = told.free && told.needed && *told.free >= *told.needed;
  if (refusal.quota || (room_shown && !refusal.measured)) told.free.reset();
  told.quota = refusal.quota;
  set_recovery_reason(receipt, reason, told);
}

bool is_space_reason(std::string_view reason) {
  return reason == kMigrationInsufficientSpace || reason == kMailInsufficientSpace;
}

bool tells_room(const Json& receipt) {
  const Json& reason = member(receipt, "recovery_reason");
  return reason.is_string() && is_space_reason(reason.get_ref<const std::string&>()) &&
         member(member(receipt, kRecoveryDetail), "space_folder").is_string();
}

}  // namespace twin_local
