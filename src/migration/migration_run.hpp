// What one migration run carries between the driver and its middle steps: the lease, the receipt and its path,
// the two channels' roots and owners, and the counters of the run (files written, the quarantine list, whether a
// step did not finish). Destroyed with the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner.hpp"
#include "twin_local/twin_local_scan.hpp"

namespace twin_local {

struct MigrationRun {
  const MigrationLease& lease;
  std::string receipt_path;
  norvi::Json& receipt;
  std::string free_root;
  std::string lite_root;
  std::string lite_state_dir;
  std::string device_id;
  bool free_root_exists = false;
  const std::optional<SavedOwner>& source_owner;
  const SavedOwner& destination_owner;
  std::uint64_t files = 0;
  bool unfinished = false;
  // The first write of the carry-over that failed for want of room, with the folder it went into.
  std::optional<norvi::NoRoom> no_room{};
  std::vector<std::string> quarantine{};
  // A late move (late_move.hpp): a differing store or file of the owner's is kept, never moved aside.
  bool keep_owner_files = false;
  // The names the lite folders keep for themselves, which the copies never write (lite_own_names.hpp).
  ReservedNames reserved{};
};

// Progress of a run that carries data, one line on standard error: "Moving data from the Free edition: " and the
// step. It names steps and counts only, never a path, address, subject or id.
void report_progress(std::string_view step);
// The mail's progress every 64 items and at its end: "mail exported N of M" while the free edition's mail is
// written to the spool, "mail imported N of M" while the spool is taken into this channel.
void report_mail_export_progress(std::size_t done, std::size_t total);
void report_mail_import_progress(std::size_t done, std::size_t total);

}  // namespace twin_local
