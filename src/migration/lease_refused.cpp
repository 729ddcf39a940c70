#include "migration/lease_refused.hpp"

#include "migration/source_stops.hpp"
#include "migration/typed_completion.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace twin_local {

namespace {

using norvi::Json;
using norvi::member;

// A move stopped for good: a stop no run goes on from, neither the free side's, a typed import's nor the owner
// record's.
bool stopped_for_good(const Json& receipt) {
  return member(receipt, "status") == "RECOVERY_REQUIRED" && !has_source_stop(receipt) && !has_import_stop(receipt) &&
         !has_owner_record_stop(receipt);
}

// A receipt a run goes on from: one under way, or one the free side (or a typed import) stopped.
bool run_goes_on(const Json& receipt) {
  if (member(receipt, "status") == "IN_PROGRESS") return member(receipt, "completion_pending") != true;
  return member(receipt, "status") == "RECOVERY_REQUIRED" && !stopped_for_good(receipt);
}

// The account of a lease refused for its lock file names Norvi's own file, never the free folder, which is not to
// blame: "lock_file" (its path, escaped as names are), and where a command mends it, "lock_command" (one line a
// shell reads back), "lock_admin" (true when it is the administrator's) and the stop as one the owner ends.
void name_lock_file(Json& report, const norvi::Status& refused, const norvi::fs::PathMend* mend) {
  report.erase("free_folder");
  if (!refused.about()) return;
  const std::string lock = join_path(refused.about()->path, kMigrationLeaseName);
  const bool is_root = refused.about()->form == norvi::RefusedPath::Form::kFolder;
  report["lock_file"] = norvi::text::escaped_name(mend != nullptr ? mend->path : is_root ? lock : refused.about()->path);
  if (mend == nullptr) return;
  report["lock_command"] = mend->command;
  if (mend->administrator) report["lock_admin"] = true;
  report["outcome"] = "STOPPED";
  report["owner_can_fix"] = true;
  report.erase("repeated");
}

}  // namespace

norvi::Status tell_lease_refused(const std::string& data_root, const norvi::Status& refused, RunBefore before,
                                 MigrationOutcome* outcome) {
  if (refused.code() != kMigrationLeaseUnsafe || outcome == nullptr) return refused;
  auto bytes = read_journal_unleased(data_root, kReceiptName);
  if (!bytes || !bytes->has_value()) return refused;
  std::optional<Json> receipt = parse_receipt(**bytes);
  if (!receipt || !receipt->is_object()) return refused;
  Json told = *receipt;
  before.met = take_failures_met(told);
  if (stopped_for_good(told)) {
    outcome->report = describe_run(before, told);
  } else if (run_goes_on(told)) {
    told["status"] = "IN_PROGRESS";
    set_recovery_reason(told, SourceStop{kMigrationLeaseUnsafe});
    // A lock file the owner can mend is told by its path and the command, as a stop the owner ends.
    const std::optional<norvi::fs::PathMend> mend =
        refused.about() ? norvi::fs::mend_refused_path(*refused.about()) : std::nullopt;
    if (mend && !mend->command.empty()) {
      before.met = Json::array();
      outcome->report = describe_run(before, told);
      name_lock_file(outcome->report, refused, &*mend);
    } else {
      // Kept by a start before this one: the failure came back. One that cannot be read is written again.
      auto kept = read_journal_unleased(data_root, kLeaseFailedName);
      const bool met_before = kept.ok() && kept->has_value();
      before.met = met_before ? member(told, kRecoveryMet) : Json::array();
      const bool now_kept =
          met_before ||
          replace_file(join_path(data_root, kLeaseFailedName), norvi::dump_compact(Json{{"reason", refused.code()}}))
              .ok();
      outcome->report = describe_run(before, told);
      name_lock_file(outcome->report, refused, nullptr);
      // Not kept: the next start could not tell that it came back, so this one tells a stop.
      if (!now_kept) outcome->report["outcome"] = "STOPPED";
    }
  } else {
    return refused;
  }
  if (mail_job_final(member(told, "typed_mail"))) {
    outcome->recovered_terminal = told.at("typed_mail").at("terminal_receipt");
  }
  return norvi::Status::Ok();
}

void forget_lease_refused(const MigrationLease& lease) {
  const int root = lease.root_descriptor.get();
  auto kept = norvi::fs::identity_at(root, kLeaseFailedName);
  if (!kept || !kept->has_value()) return;
  (void)norvi::fs::unlink_at(root, kLeaseFailedName);
}

}  // namespace twin_local
