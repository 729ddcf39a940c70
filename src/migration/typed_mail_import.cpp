#include "mail/recovered/recovered_mail_import.hpp"
#include "mail/recovered/recovered_mail_root.hpp"
#include "migration/migration_run.hpp"
#include "migration/typed_mail_job.hpp"
#include "migration/typed_records_job.hpp"
#include "twin_local/twin_local_owner_guard.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace twin_local {

namespace {

using norvi::Json;
using norvi::Status;

Status verify_all(const MigrationLease& lease, const SavedOwner& source_owner, const SavedOwner& destination_owner) {
  if (Status s = verify_saved_owner(source_owner); !s.ok()) return s;
  if (Status s = verify_destination_owner(destination_owner); !s.ok()) return s;
  return verify_migration_lease(lease);
}

}  // namespace

norvi::Result<bool> import_mail_spool(const std::string& receipt_path, Json& receipt, const MigrationLease& lease,
                                      const std::string& job_id, const std::string& spool_dir,
                                      const mail_transfer::TransferRoots& roots, const SavedOwner& source_owner,
                                      const SavedOwner& destination_owner) {
  Json& job = receipt["typed_mail"];
  const Json stored_id = job.value("job_id", Json());
  if (!stored_id.is_string() || stored_id.get<std::string>() != job_id) return Status::Error(kTypedMailJobChanged);
  const Json manifest = job.value("manifest_sha256", Json());
  const Json snapshot = job.value("snapshot_sha256", Json());
  const Json items_value = job.value("items", Json());
  const auto items = items_value.is_number_integer() ? norvi::json_unsigned(items_value) : std::nullopt;
  if (!manifest.is_string() || !snapshot.is_string() || !items) return Status::Error(kTypedJobInvalid);
  if (Status s = verify_all(lease, source_owner, destination_owner); !s.ok()) return s;
  auto spool = mail_transfer::read_spool(spool_dir, manifest.get<std::string>(), roots);
  if (!spool) return spool.status();
  job["state"] = "IMPORTING";
  if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  auto root = recovered_mail::prepare_destination_root(roots.lite_root, destination_owner, roots, *spool);
  if (!root) return root.status();
  const mail_transfer::TransferGuards guards{lease, source_owner, destination_owner};
  auto run = recovered_mail::import_spool(*root, *spool, roots, guards, report_mail_import_progress);
  if (!run) return run.status();
  const std::uint64_t counted = run->imported + run->already_committed;
  if (run->source_cut_sha256 != snapshot.get<std::string>() || counted < run->imported || counted != *items) {
    return Status::Error(kTypedMailMetadataInvalid);
  }
  auto terminal = recovered_mail::import_result_json(run->result);
  if (!terminal) return Status::Error(kTypedMailMetadataInvalid);
  if (auto proved = recovered_mail::verify_terminal_receipt(*root, *terminal); !proved) return proved.status();
  if (Status s = verify_all(lease, source_owner, destination_owner); !s.ok()) return s;
  receipt["typed_mail"] = Json{{"state", terminal->value("outcome", Json())}, {"terminal_receipt", *terminal}};
  if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  return true;
}

Status verify_recovered_mail(const std::string& destination_root, const SavedOwner& destination_owner,
                             const Json& terminal_receipt) {
  auto root = recovered_mail::open_recovery_root(destination_root, destination_owner);
  if (!root) return root.status();
  if (Status s = recovered_mail::follow_unchanged_files(*root); !s.ok()) return s;
  auto proved = recovered_mail::verify_terminal_receipt(*root, terminal_receipt);
  return proved ? Status::Ok() : proved.status();
}

}  // namespace twin_local
