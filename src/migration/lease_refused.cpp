#include "migration/lease_refused.hpp"

#include "migration/source_stops.hpp"
#include "migration/typed_completion.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace twin_local {

namespace {

using norvi::Json;
using norvi::member;

// A move stopped for good: a stop no run goes on from, neither the free side's nor a typed import's.
bool stopped_for_good(const Json& receipt) {
  return member(receipt, "status") == "RECOVERY_REQUIRED" && !has_source_stop(receipt) && !has_import_stop(receipt);
}

// A receipt a run goes on from: one under way, or one the free side (or a typed import) stopped.
bool run_goes_on(const Json& receipt) {
  if (member(receipt, "status") == "IN_PROGRESS") return member(receipt, "completion_pending") != true;
  return member(receipt, "status") == "RECOVERY_REQUIRED" && !stopped_for_good(receipt);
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
    // Kept by a start before this one: the failure came back. One that cannot be read is written again.
    auto kept = read_journal_unleased(data_root, kLeaseFailedName);
    const bool met_before = kept.ok() && kept->has_value();
    before.met = met_before ? member(told, kRecoveryMet) : Json::array();
    const bool now_kept =
        met_before ||
        replace_file(join_path(data_root, kLeaseFailedName), norvi::dump_compact(Json{{"reason", refused.code()}}))
            .ok();
    outcome->report = describe_run(before, told);
    // Not kept: the next start could not tell that it came back, so this one tells a stop.
    if (!now_kept) outcome->report["outcome"] = "STOPPED";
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
