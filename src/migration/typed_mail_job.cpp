#include "migration/typed_mail_job.hpp"

#include <algorithm>
#include <iterator>

#include "mail/recovered/recovered_mail_root.hpp"
#include "mail/toolkit/journal_commit.hpp"
#include "mail/toolkit/syntax.hpp"
#include "mail/transfer/mail_transfer.hpp"
#include "migration/migration_run.hpp"
#include "platform/file_paths.hpp"
#include "platform/registry_io.hpp"
#include "twin_local/twin_local.hpp"
#include "migration/typed_records_job.hpp"
#include "twin_local/twin_local_copy.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_owner_guard.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;
using norvi::Json;
using norvi::Status;

Status mail_job_code(const char* c) { return Status::Error(c); }

std::string job_state(const Json& receipt) {
  auto job = receipt.find("typed_mail");
  if (job == receipt.end() || !job->is_object()) return "PENDING_COMPONENT";
  auto state = job->find("state");
  if (state == job->end() || !state->is_string()) return "PENDING_COMPONENT";
  return state->get<std::string>();
}

// A spool that an export cut short left behind moves aside, under the lease, to "mail.stale-<secs>-<n>" in the
// same folder, so that the export can run again; nothing is deleted.
Status move_stale_spool(const MigrationLease& lease, const std::string& upgrade_dir) {
  if (Status s = verify_migration_lease(lease); !s.ok()) return s;
  auto dir = fs::open_dir_chain(upgrade_dir, fs::DotPolicy::kRefuse);
  if (!dir) return Status::Ok();  // no work folder yet: nothing was left
  // What fails here fails on Norvi's own spool.
  const Status unsafe =
      mail_job_code(kMigrationUnsafe).about(join_path(upgrade_dir, kMailSpoolName), norvi::RefusedPath::Form::kFolder);
  auto there = fs::identity_at(dir->fd.get(), kMailSpoolName);
  if (!there) return unsafe;
  if (!there->has_value()) return Status::Ok();
  // A name a start before this one took within the same second is passed over for the next.
  fs::FsStatus moved = fs::FsFailure{fs::FsError::kExists, 0, -1};
  for (int tries = 0; tries < 4096 && !moved.ok() && moved.kind() == fs::FsError::kExists; ++tries) {
    const std::string stale = std::string(kMailSpoolName) + ".stale-" + std::to_string(unix_seconds_now()) + "-" +
                              std::to_string(next_migration_counter());
    moved = fs::rename_at(dir->fd.get(), kMailSpoolName, dir->fd.get(), stale, fs::Replace::kIfAbsent);
  }
  if (!moved.ok()) return unsafe;
  if (!fs::sync_fd(dir->fd.get()).ok()) return unsafe;
  return verify_migration_lease(lease);
}

// A refusal of the lite channel's own files (the recovered mail, the spool it reads back) names no entry of the
// free folders, which is all a refusal's entry stands for in the move: whatever of its own it carries is dropped.
Status own_side(const Status& refused) {
  if (refused.ok() || !refused.entry()) return refused;
  Status out = Status::Error(refused.code(), refused.message()).about(refused.about());
  return refused.no_room() ? out.with_no_room(*refused.no_room()) : out;
}

// Whether `failed` is the spool at `spool_dir` not reading back as it was written: one of its files (or its
// folder's listing) failing to read, or missing or differing from what the manifest and the job recorded.
bool spool_unreadable(const Status& failed, const std::string& spool_dir) {
  static constexpr const char* kUnreadable[] = {
      "SOURCE_READ_FAILED", "SOURCE_READ_CHANGED", "SOURCE_LIST_FAILED", "JOURNAL_READ_FAILED",
      "JOURNAL_LIST_FAILED", "MANIFEST_MISSING", "MANIFEST_CHANGED", "ITEM_MISSING", "ITEM_CHANGED"};
  if (failed.ok() || !failed.about() || !fs::inside_components(failed.about()->path, spool_dir)) return false;
  const std::string& code = failed.code();
  const std::string prefix = mail_transfer::kCodePrefix;
  if (code.rfind(prefix, 0) != 0) return false;
  const std::string word = code.substr(prefix.size());
  return std::any_of(std::begin(kUnreadable), std::end(kUnreadable), [&](const char* w) { return word == w; });
}

// "mail.stale-" + seconds + "-" + counter: a spool move_stale_spool set aside.
bool stale_spool_name(std::string_view name) {
  const std::string prefix = std::string(kMailSpoolName) + ".stale-";
  if (name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  const std::size_t dash = name.find('-');
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// What a spool holds, and only that: its item files and manifest ("<32 hex>.json"), its lock and the temporaries
// of its commits, each a private file of the owner's with one link.
bool spool_file(const std::string& name, const fs::FileIdentity& id) {
  const bool named = name == mail_transfer::kSpoolLockName || gmail_outgoing::journal::is_commit_temporary(name) ||
                     (name.size() == 37 && name.substr(32) == ".json" &&
                      gmail_outgoing::types::is_lower_hex(std::string_view(name).substr(0, 32), 32));
  return named && fs::check_private_record(id, fs::RecordRule::kExact0600).ok();
}

// One spool set aside in the open work folder `upgrade`, removed file by file and then itself, while it holds
// nothing but a spool's own files; anything else in it keeps the whole folder as it is. true when it went.
bool remove_stale_spool(int upgrade, const std::string& name) {
  auto there = fs::identity_at(upgrade, name);
  if (!there || !there->has_value() ||
      !fs::check_private_directory(**there, fs::DirRule::kExact0700).ok()) {
    return false;
  }
  auto spool = fs::open_dir_at(upgrade, name);
  if (!spool) return false;
  auto opened = fs::identity_of(spool->get());
  if (!opened || !opened->same_file(**there)) return false;
  auto names = fs::list_names(spool->get(), static_cast<std::size_t>(-1));
  if (!names) return false;
  std::vector<std::pair<std::string, fs::DevIno>> files;
  for (const std::string& entry : *names) {
    auto id = fs::identity_at(spool->get(), entry);
    if (!id || !id->has_value() || !spool_file(entry, **id)) return false;
    files.emplace_back(entry, fs::DevIno{(*id)->device, (*id)->inode});
  }
  for (const auto& [entry, expected] : files) fs::unlink_if_same(spool->get(), entry, expected);
  (void)fs::sync_fd(spool->get());
  return fs::remove_empty_dir_at(upgrade, name).ok();
}

}  // namespace

void remove_work_leftovers(const MigrationLease& lease, const std::string& data_root,
                           bool (*is_leftover)(std::string_view), bool (*remove)(int upgrade, const std::string& name)) {
  if (!verify_migration_lease(lease).ok()) return;
  auto dir = fs::open_dir_chain(join_path(data_root, kUpgradeDirName), fs::DotPolicy::kRefuse);
  if (!dir) return;
  auto names = fs::list_names(dir->fd.get(), gmail_outgoing::journal::kListingLimit);
  if (!names) return;
  bool removed = false;
  for (const std::string& name : *names) {
    if (is_leftover(name) && remove(dir->fd.get(), name)) removed = true;
  }
  if (removed) (void)fs::sync_fd(dir->fd.get());
}

void remove_stale_spools(const MigrationLease& lease, const std::string& data_root) {
  remove_work_leftovers(lease, data_root, stale_spool_name, remove_stale_spool);
}

void remove_mail_leftovers(const std::string& data_root) {
  (void)gmail_outgoing::journal::remove_commit_leftovers_at(join_path(data_root, recovered_mail::kRootName));
  const std::string upgrade_dir = join_path(data_root, kUpgradeDirName);
  auto dir = fs::open_dir_chain(upgrade_dir, fs::DotPolicy::kRefuse);
  if (!dir) return;
  auto names = fs::list_names(dir->fd.get(), gmail_outgoing::journal::kListingLimit);
  if (!names) return;
  const std::string stale = std::string(kMailSpoolName) + ".stale-";
  for (const std::string& name : *names) {
    if (name == kMailSpoolName || name.rfind(stale, 0) == 0) {
      (void)gmail_outgoing::journal::remove_commit_leftovers_at(join_path(upgrade_dir, name));
    }
  }
}

norvi::Result<bool> run_typed_mail_job(const std::string& receipt_path, Json& receipt, const MigrationLease& lease,
                                       const std::string& source_root, const std::string& destination_root,
                                       const std::optional<SavedOwner>& source_owner,
                                       const SavedOwner& destination_owner, RecoveredMailHold* hold) {
  std::string state = job_state(receipt);
  if (state == "IMPORTED" || state == "ABSENT") {
    const Json& job = receipt["typed_mail"];
    const Json terminal = job.value("terminal_receipt", Json());
    if (Status s = hold != nullptr ? hold->verify(destination_root, destination_owner, terminal)
                                   : verify_recovered_mail(destination_root, destination_owner, terminal);
        !s.ok()) {
      return own_side(s);
    }
    if (Status s = verify_migration_lease(lease); !s.ok()) return s;
    return true;
  }
  if (!source_owner) return mail_job_code(kTypedMailSourceOwnerRequired);
  if (Status s = verify_saved_owner(*source_owner); !s.ok()) return s;
  if (Status s = verify_saved_owner(destination_owner); !s.ok()) {
    return Status::Error(destination_owner_error(s.code()));
  }
  if (Status s = verify_migration_lease(lease); !s.ok()) return s;
  auto binding_text = norvi::dump_compact_checked(receipt.value("typed_binding", Json()));
  if (!binding_text) return mail_job_code(kTypedJobInvalid);
  const std::string job_id = mail_transfer::typed_mail_job_id(receipt.value("typed_binding", Json()));
  auto roots = mail_transfer::resolve_roots(source_root, destination_root, job_id, *source_owner, destination_owner);
  if (!roots) return roots.status();
  const std::string upgrade_dir = join_path(destination_root, kUpgradeDirName);
  const std::string spool_dir = join_path(upgrade_dir, kMailSpoolName);
  const mail_transfer::TransferGuards guards{lease, *source_owner, destination_owner};

  // A spool that cannot be read back is written once more from the free stores, which the export never changes.
  bool written_again = false;
  auto write_again = [&](const Status& failed) {
    if (written_again || !spool_unreadable(failed, spool_dir)) return false;
    written_again = true;
    state = "EXPORTING";
    return true;
  };
  for (;;) {
    if (state == "PENDING_COMPONENT" || state == "NOT_STARTED" || state == "EXPORTING") {
      report_progress("mail");
      receipt["typed_mail"] = Json{{"state", "EXPORTING"}, {"job_id", job_id}};
      if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
      if (Status s = ensure_private_directory(upgrade_dir); !s.ok()) return s;
      if (Status s = move_stale_spool(lease, upgrade_dir); !s.ok()) return s;
      if (Status s = verify_migration_lease(lease); !s.ok()) return s;
      auto written =
          mail_transfer::write_spool(source_root, *source_owner, *roots, spool_dir, guards, report_mail_export_progress);
      if (!written) {
        if (write_again(written.status())) continue;
        return written.status();
      }
      receipt["typed_mail"] = Json{{"state", "EXPORTED"},
                                   {"job_id", job_id},
                                   {"manifest_sha256", written->manifest_sha256},
                                   {"snapshot_sha256", written->source_cut_sha256},
                                   {"items", written->items}};
      if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
    } else if (state != "EXPORTED" && state != "IMPORTING") {
      return mail_job_code(kTypedMailJobRecoveryRequired);
    }
    auto imported = import_mail_spool(receipt_path, receipt, lease, job_id, spool_dir, *roots, *source_owner,
                                      destination_owner, hold);
    if (imported) return imported;
    if (write_again(imported.status())) continue;
    return own_side(imported.status());
  }
}

}  // namespace twin_local
