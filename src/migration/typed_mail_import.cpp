/*
 * Imports a mail spool into the recovered mail store under the lite data root, and proves a stored
 * terminal receipt against that store. The import marks the job in the receipt, fills the store,
 * proves the result and only then writes the job's final form. A later check opens the store and
 * proves the receipt again. A hold can keep the opened root, its lock and the proven result
 * between such checks, so that a repeated one need not run the full proof while nothing it depends
 * on has changed.
 */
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

// Run before the import starts and again before its result is recorded, so neither step rests on
// an owner or lease that no longer holds.
Status verify_all(const MigrationLease& lease, const SavedOwner& source_owner, const SavedOwner& destination_owner) {
  if (Status s = verify_saved_owner(source_owner); !s.ok()) return s;
  if (Status s = verify_destination_owner(destination_owner); !s.ok()) return s;
  return verify_migration_lease(lease);
}

// The stored receipt against the result proven under the hold, as the terminal receipt's proof compares them.
Status same_receipt(const recovered_mail::PassiveImportResult& proven, const Json& stored) {
  auto value = recovered_mail::import_result_json(proven);
  if (!value) return mail_transfer::transfer_error("RECEIPT");
  if (!norvi::strict_equal(*value, stored)) return mail_transfer::transfer_error("TERMINAL_RECEIPT_MISMATCH");
  return Status::Ok();
}

}  // namespace

// The root's held_lock points at the lock member of this same object, so a Held must not be moved
// once prove has run. It therefore lives on the heap behind a pointer.
struct RecoveredMailHold::Held {
  std::string destination_root;
  recovered_mail::RecoveryRoot root;
  // Declared after the root, so released before it.
  std::optional<recovered_mail::SourceLock> lock{};
  recovered_mail::PassiveImportResult proven{};
  // The checked ledger the proof ran under, and the binding of the owner it ran for.
  std::shared_ptr<const recovered_mail::CheckedLedger> ledger{};
  // Filled only after a successful proof, and compared by value later, because the owner object
  // itself is not kept.
  Json owner_binding{};

  // The root's lock taken and the receipt proven under it, every data file read; the owner snapshot is the
  // caller's and is only borrowed for the proof.
  Status prove(const SavedOwner& owner, const Json& terminal) {
    // The borrowed pointer is cleared whether the proof succeeds or not; otherwise the root would
    // keep pointing at an owner that may be gone by the next call.
    root.destination_owner = &owner;
    Status s = take_and_prove(terminal);
    root.destination_owner = nullptr;
    if (s.ok()) owner_binding = destination_owner_binding(owner);
    return s;
  }

  // nullopt when the hold cannot answer for this owner and receipt; else the proof's answer.
  std::optional<Status> reprove(const SavedOwner& owner, const Json& terminal) {
    // Without a ledger no proof was completed, and a different owner cannot use this one's result.
    if (!ledger || !norvi::strict_equal(destination_owner_binding(owner), owner_binding)) return std::nullopt;
    root.destination_owner = &owner;
    // The root, the held lock, the ledger as it reads now and the listing, all afresh.
    const Status checked = recovered_mail::verify_recovery_root(root);
    root.destination_owner = nullptr;
    // This compares pointers, not contents: the root must still have the very ledger object the
    // proof ran under. If another object has taken its place, the kept result is not used.
    if (!checked.ok() || root.last_ledger != ledger) return std::nullopt;
    return same_receipt(proven, terminal);
  }

 private:
  Status take_and_prove(const Json& terminal) {
    // The lock is taken and made known to the root before the receipt is verified, so the result
    // and the ledger kept afterwards both belong to the locked state.
    auto taken = recovered_mail::hold_recovery_root(root);
    if (!taken) return taken.status();
    lock.emplace(std::move(*taken));
    root.held_lock = &*lock;
    auto proved = recovered_mail::verify_terminal_receipt(root, terminal);
    if (!proved) return proved.status();
    proven = std::move(*proved);
    ledger = root.last_ledger;
    return Status::Ok();
  }
};

// Constructor and destructor are defined here because Held is complete only in this file, and
// destroying the owning pointer needs the complete type.
RecoveredMailHold::RecoveredMailHold() = default;
RecoveredMailHold::~RecoveredMailHold() = default;

Status RecoveredMailHold::verify(const std::string& destination_root, const SavedOwner& destination_owner,
                                 const Json& terminal_receipt) {
  // Only a positive answer is taken from the hold. A mismatch or a hold that cannot answer leads
  // to a full proof below, so a refusal always comes from a fresh look at the store.
  if (held_ && held_->destination_root == destination_root) {
    if (auto answer = held_->reprove(destination_owner, terminal_receipt); answer && answer->ok()) return *answer;
  }
  // The old hold and its lock are let go before the store is opened again.
  held_.reset();
  auto root = open_recovered_mail(destination_root, destination_owner, terminal_receipt);
  if (!root) return root.status();
  return verify_opened(std::move(*root), destination_root, terminal_receipt);
}

Status RecoveredMailHold::verify_opened(recovered_mail::RecoveryRoot&& root, const std::string& destination_root,
                                        const Json& terminal_receipt) {
  held_.reset();
  // The owner pointer is copied out before the root is moved away. The owner it names must live
  // until this call returns.
  const SavedOwner* owner = root.destination_owner;
  if (owner == nullptr) return mail_transfer::transfer_error("RECOVERY_OWNER");
  auto held = std::make_unique<Held>(Held{destination_root, std::move(root)});
  if (Status s = held->prove(*owner, terminal_receipt); !s.ok()) return s;
  // Stored only after the proof succeeded; on failure the local object is destroyed with its lock,
  // and nothing is held.
  held_ = std::move(held);
  return Status::Ok();
}

norvi::Result<bool> import_mail_spool(const std::string& receipt_path, Json& receipt, const MigrationLease& lease,
                                      const std::string& job_id, const std::string& spool_dir,
                                      const mail_transfer::TransferRoots& roots, const SavedOwner& source_owner,
                                      const SavedOwner& destination_owner, RecoveredMailHold* hold) {
  Json& job = receipt["typed_mail"];
  const Json stored_id = job.value("job_id", Json());
  // A job under another id is refused before anything in the receipt changes.
  if (!stored_id.is_string() || stored_id.get<std::string>() != job_id) return Status::Error(kTypedMailJobChanged);
  const Json manifest = job.value("manifest_sha256", Json());
  const Json snapshot = job.value("snapshot_sha256", Json());
  const Json items_value = job.value("items", Json());
  // The type is tested first, so an item count that is no integer becomes nullopt and refuses the
  // job.
  const auto items = items_value.is_number_integer() ? norvi::json_unsigned(items_value) : std::nullopt;
  if (!manifest.is_string() || !snapshot.is_string() || !items) return Status::Error(kTypedJobInvalid);
  if (Status s = verify_all(lease, source_owner, destination_owner); !s.ok()) return s;
  auto spool = mail_transfer::read_spool(spool_dir, manifest.get<std::string>(), roots);
  if (!spool) return spool.status();
  // Saved after the spool was read and before the destination is prepared: an unreadable spool
  // leaves the state as it was, and a run that stops during the import leaves IMPORTING on disk.
  job["state"] = "IMPORTING";
  if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  auto root = recovered_mail::prepare_destination_root(roots.lite_root, destination_owner, roots, *spool);
  if (!root) return root.status();
  const mail_transfer::TransferGuards guards{lease, source_owner, destination_owner};
  auto run = recovered_mail::import_spool(*root, *spool, roots, guards, report_mail_import_progress);
  if (!run) return run.status();
  // Items committed earlier count too, so 3 imported and 4 already committed satisfy a job of 7.
  // The comparison with the imported count catches a sum that wrapped round.
  const std::uint64_t counted = run->imported + run->already_committed;
  if (run->source_cut_sha256 != snapshot.get<std::string>() || counted < run->imported || counted != *items) {
    return Status::Error(kTypedMailMetadataInvalid);
  }
  auto terminal = recovered_mail::import_result_json(run->result);
  if (!terminal) return Status::Error(kTypedMailMetadataInvalid);
  // With a hold, the opened root moves into it and stays locked for later checks, so it must not
  // be used here afterwards. Without one, the proof serves this call only.
  if (hold != nullptr) {
    if (Status s = hold->verify_opened(std::move(*root), roots.lite_root, *terminal); !s.ok()) return s;
  } else if (auto proved = recovered_mail::verify_terminal_receipt(*root, *terminal); !proved) {
    return proved.status();
  }
  if (Status s = verify_all(lease, source_owner, destination_owner); !s.ok()) return s;
  // The whole job is replaced, dropping its id, digests and item count, which leaves the two keys
  // that mail_job_final expects.
  receipt["typed_mail"] = Json{{"state", terminal->value("outcome", Json())}, {"terminal_receipt", *terminal}};
  if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  return true;
}

// The root is handed out only if following its unchanged files also succeeded. It borrows the
// owner passed in, which must outlive its use.
norvi::Result<recovered_mail::RecoveryRoot> open_recovered_mail(const std::string& destination_root,
                                                                const SavedOwner& destination_owner,
                                                                const Json& terminal_receipt) {
  auto root = recovered_mail::open_followed_root(destination_root, destination_owner, terminal_receipt);
  if (!root) return root.status();
  if (Status s = recovered_mail::follow_unchanged_files(*root); !s.ok()) return s;
  return root;
}

// Nothing is kept after the call: the root is local, so each call opens the store and proves the
// receipt in full.
Status verify_recovered_mail(const std::string& destination_root, const SavedOwner& destination_owner,
                             const Json& terminal_receipt) {
  auto root = open_recovered_mail(destination_root, destination_owner, terminal_receipt);
  if (!root) return root.status();
  auto proved = recovered_mail::verify_terminal_receipt(*root, terminal_receipt);
  return proved ? Status::Ok() : proved.status();
}

}  // namespace twin_local
