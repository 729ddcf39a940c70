#include "migration/typed_records_job.hpp"

#include "migration/source_stops.hpp"
#include "twin_local/twin_local_copy.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace twin_local {

namespace {

using norvi::Json;
using norvi::Status;

std::string records_job_state(const Json& receipt) {
  auto job = receipt.find("typed_records");
  if (job == receipt.end() || !job->is_object()) return "NOT_STARTED";
  auto state = job->find("state");
  if (state == job->end() || !state->is_string()) return "NOT_STARTED";
  return state->get<std::string>();
}

// Records the reason, saves, and answers "not finished" (or the save's code).
norvi::Result<bool> stop(const std::string& receipt_path, Json& receipt, const std::string& reason) {
  set_recovery_reason(receipt, SourceStop{reason});
  if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  return false;
}

norvi::Result<bool> import(const std::string& receipt_path, Json& receipt, const std::string& resource_dir,
                           const canonical_records_roots::RecordsRootBinding& binding,
                           const typed_upgrade::ComponentOptions& options) {
  Json& job = receipt["typed_records"];
  const Json manifest = job.value("manifest_sha256", Json());
  const Json snapshot = job.value("snapshot_sha256", Json());
  const auto records = norvi::json_unsigned(job.value("records", Json()));
  if (!manifest.is_string() || !snapshot.is_string() || !records || !job["records"].is_number_integer()) {
    return Status::Error(kTypedJobInvalid);
  }
  job["state"] = "IMPORTING";
  if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  if (Status s = canonical_records_roots::verify_records_root_binding(binding); !s.ok()) return s;
  auto imported = typed_upgrade::import_records(resource_dir, binding.source_path, binding.destination_path,
                                                manifest.get<std::string>(), options);
  if (Status s = canonical_records_roots::verify_records_root_binding(binding); !s.ok()) return s;
  if (!imported) return stop(receipt_path, receipt, imported.status().code());
  const std::uint64_t sum = imported->imported + imported->existing;
  if (imported->snapshot_sha256 != snapshot.get<std::string>() || sum < imported->imported || sum != *records) {
    return stop(receipt_path, receipt, typed_upgrade::kMetadataInvalid);
  }
  Json& done = receipt["typed_records"];
  done["state"] = "IMPORTED";
  done["imported"] = imported->imported;
  done["existing"] = imported->existing;
  if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  return true;
}

}  // namespace

norvi::Result<bool> run_typed_records_job(const std::string& receipt_path, Json& receipt,
                                          const std::string& resource_dir,
                                          const canonical_records_roots::RecordsRootBinding& binding,
                                          const typed_upgrade::ComponentOptions& options) {
  if (Status s = canonical_records_roots::verify_records_root_binding(binding); !s.ok()) return s;
  const std::string state = records_job_state(receipt);
  if (state == "IMPORTED" || state == "ABSENT") return true;
  if (state == "EXPORTED" || state == "IMPORTING") {
    return import(receipt_path, receipt, resource_dir, binding, options);
  }
  if (state != "NOT_STARTED" && state != "EXPORTING") {
    return stop(receipt_path, receipt, kTypedRecordsRecoveryRequired);
  }
  if (state == "NOT_STARTED") {
    auto entries =
        directory_has_entries(join_path(binding.source_path, canonical_records_roots::kRecordsRootName));
    if (!entries) return entries.status();
    if (!*entries) {
      receipt["typed_records"] = Json{{"state", "ABSENT"}};
      if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
      return true;
    }
  }
  receipt["typed_records"] = Json{{"state", "EXPORTING"}};
  if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  if (Status s = canonical_records_roots::verify_records_root_binding(binding); !s.ok()) return s;
  auto exported =
      typed_upgrade::export_records(resource_dir, binding.source_path, binding.destination_path, options);
  if (Status s = canonical_records_roots::verify_records_root_binding(binding); !s.ok()) return s;
  if (!exported) return stop(receipt_path, receipt, exported.status().code());
  receipt["typed_records"] = Json{{"state", "EXPORTED"},
                                  {"manifest_sha256", exported->manifest_sha256},
                                  {"snapshot_sha256", exported->snapshot_sha256},
                                  {"records", exported->records},
                                  {"payload_bytes", exported->payload_bytes}};
  if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  return import(receipt_path, receipt, resource_dir, binding, options);
}

}  // namespace twin_local
