/*
 * Moves the records store from the source root to the destination root in two stages, an export
 * into a spool and an import from it, with progress kept under the receipt's "typed_records". The
 * state runs NOT_STARTED, EXPORTING, EXPORTED, IMPORTING, IMPORTED, or goes straight to ABSENT
 * when the source has no records. Each state is saved before the step it announces, so a run cut
 * short resumes from the last one written. The root binding is verified before and after both
 * component calls. A separate pass, run under the migration lease, clears folders that exports
 * left in the work folder.
 */
#include "migration/typed_records_job.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "migration/source_stops.hpp"
#include "migration/typed_mail_job.hpp"
#include "platform/private_files.hpp"
#include "platform/registry_io.hpp"
#include "twin_local/twin_local_copy.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;
using norvi::Json;
using norvi::Status;

// The records component's export: its spool's files, and the prefixes of the folders it writes a spool under and
// sets the one it replaces aside under, each followed by 32 lower-case hex digits.
constexpr const char* kSpoolFiles[] = {"conversations.jsonl", "manifest.json"};
constexpr const char* kExportPrefixes[] = {".records-tmp-", ".records-old-"};

// The whole name must match: a 13-character prefix plus 32 digits makes 45 characters, so a longer
// name or one with upper-case hex is not taken.
bool export_leftover_name(std::string_view name) {
  for (std::string_view prefix : kExportPrefixes) {
    if (name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view rest = name.substr(prefix.size());
    return rest.size() == 32 &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  return false;
}

// One folder an export left in the open work folder `upgrade`, removed file by file and then itself, while it holds
// nothing but a spool's own files. true when it went.
bool remove_export_leftover(int upgrade, const std::string& name) {
  // The identity seen by name is compared with that of the opened folder, so a folder swapped in
  // between the two steps is refused.
  auto there = fs::identity_at(upgrade, name);
  if (!there || !there->has_value() || !fs::check_private_directory(**there, fs::DirRule::kExact0700).ok()) {
    return false;
  }
  auto folder = fs::open_dir_at(upgrade, name);
  if (!folder) return false;
  auto opened = fs::identity_of(folder->get());
  if (!opened || !opened->same_file(**there)) return false;
  // The listing is bounded by the two names a spool can have.
  auto names = fs::list_names(folder->get(), std::size(kSpoolFiles));
  if (!names) return false;
  // Identities are gathered for the whole folder before anything is unlinked, so one foreign entry
  // leaves every file in place.
  std::vector<std::pair<std::string, fs::DevIno>> files;
  for (const std::string& entry : *names) {
    const bool own = std::any_of(std::begin(kSpoolFiles), std::end(kSpoolFiles),
                                 [&](const char* file) { return entry == file; });
    if (!own) return false;
    auto id = fs::identity_at(folder->get(), entry);
    if (!id || !id->has_value() || !fs::check_private_record(**id, fs::RecordRule::kExact0600).ok()) return false;
    files.emplace_back(entry, fs::DevIno{(*id)->device, (*id)->inode});
  }
  // Each unlink is tied to the device and inode checked above. Its result is not looked at here: a
  // file that stays keeps the folder from being removed as empty, and the answer is then false.
  for (const auto& [entry, expected] : files) fs::unlink_if_same(folder->get(), entry, expected);
  (void)fs::sync_fd(folder->get());
  return fs::remove_empty_dir_at(upgrade, name).ok();
}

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

// Expects the hashes and record count that the export saved in the receipt. True means imported,
// false means stopped with the reason saved, and an error status means a check or a save failed.
norvi::Result<bool> import(const std::string& receipt_path, Json& receipt, const std::string& resource_dir,
                           const canonical_records_roots::RecordsRootBinding& binding,
                           const typed_upgrade::ComponentOptions& options) {
  Json& job = receipt["typed_records"];
  const Json manifest = job.value("manifest_sha256", Json());
  const Json snapshot = job.value("snapshot_sha256", Json());
  const auto records = norvi::json_unsigned(job.value("records", Json()));
  // A malformed job is refused before the state changes or anything is saved.
  if (!manifest.is_string() || !snapshot.is_string() || !records || !job["records"].is_number_integer()) {
    return Status::Error(kTypedJobInvalid);
  }
  // Saved ahead of the import, so that a run cut short during it comes back to the import and does
  // not export again.
  job["state"] = "IMPORTING";
  if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  if (Status s = canonical_records_roots::verify_records_root_binding(binding); !s.ok()) return s;
  auto imported = typed_upgrade::import_records(resource_dir, binding.source_path, binding.destination_path,
                                                manifest.get<std::string>(), options);
  // Checked before the import's own outcome is read: if the roots changed meanwhile, that error is
  // returned and IMPORTED is not recorded, even if the import succeeded.
  if (Status s = canonical_records_roots::verify_records_root_binding(binding); !s.ok()) return s;
  if (!imported) return stop(receipt_path, receipt, imported.status().code());
  const std::uint64_t sum = imported->imported + imported->existing;
  // Records already present count towards the total: with 10 exported, 7 imported and 3 existing
  // pass, while 7 and 2 stop the job. The middle test catches unsigned wrap-around, where 2^64-1
  // plus 2 would give 1.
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
  // A finished job is taken at its recorded word; the records themselves are not proven again
  // here.
  if (state == "IMPORTED" || state == "ABSENT") return true;
  if (state == "EXPORTED" || state == "IMPORTING") {
    return import(receipt_path, receipt, resource_dir, binding, options);
  }
  if (state != "NOT_STARTED" && state != "EXPORTING") {
    return stop(receipt_path, receipt, kTypedRecordsRecoveryRequired);
  }
  // The emptiness check belongs to a fresh job. One already at EXPORTING skips it and exports
  // again, so a begun export does not turn into ABSENT.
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
  // The whole object is replaced, so no field of an earlier attempt survives into this one.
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
  // The import reads its hashes and count back from the receipt, and a later run starting at
  // EXPORTED relies on the same saved values.
  if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  return import(receipt_path, receipt, resource_dir, binding, options);
}

void remove_records_leftovers(const MigrationLease& lease, const std::string& data_root) {
  remove_work_leftovers(lease, data_root, export_leftover_name, remove_export_leftover);
}

}  // namespace twin_local
