#include "migration/channel_migration.hpp"

#include "mail/transfer/mail_transfer_spool.hpp"
#include "migration/first_move_strays.hpp"
#include "migration/late_move.hpp"
#include "migration/lease_refused.hpp"
#include "migration/lite_own_names.hpp"
#include "migration/migration_report.hpp"
#include "migration/migration_run.hpp"
#include "migration/migration_temporaries.hpp"
#include "migration/move_room.hpp"
#include "migration/move_told.hpp"
#include "migration/named_list.hpp"
#include "migration/restored_binding.hpp"
#include "migration/source_stops.hpp"
#include "migration/store_rebinding.hpp"
#include "migration/typed_completion.hpp"
#include "migration/typed_mail_job.hpp"
#include "migration/typed_records_job.hpp"
#include "migration/typed_upgrade_binding.hpp"
#include "platform/file_paths.hpp"
#include "twin_local/canonical_records_roots.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_locks.hpp"
#include "twin_local/twin_local_owner_guard.hpp"
#include "twin_local/twin_local_receipt.hpp"
#include "twin_local/twin_local_scan.hpp"
#include "workspace/typed_upgrade.hpp"

namespace twin_local {

namespace {

using norvi::Json;
using norvi::Status;
using velko_norvi::channel_ids::kFreeAppId;
using velko_norvi::channel_ids::kLiteAppId;

Status code(const char* c) { return Status::Error(c); }

Json stop_receipt() {
  return Json{{"schema", kReceiptSchema}, {"from", kFreeAppId}, {"to", kLiteAppId},
              {"files", 0},               {"phases", Json::array()}, {"rebind", Json::object()}};
}

// Sets the status and reason of a stop (starting from the stop receipt when none exists yet) and saves.
Status record_stop(const std::string& receipt_path, Json& receipt, const std::string& reason) {
  if (receipt.is_null()) receipt = stop_receipt();
  receipt["status"] = "RECOVERY_REQUIRED";
  set_recovery_reason(receipt, SourceStop{reason});
  return save_receipt(receipt_path, receipt);
}

// The reason the typed mail job failed with `failed`, told by the file of Norvi's own data folder `data_root` it is
// about, else by the free side's entry to blame when there is one: an entry of the mail stores that cannot be read
// safely, else the entry the refusal came from (a stray with its folder's other strays). false, with nothing told,
// for a failure for want of room that no entry is to blame for: the run tells it with the room the rest of the move
// needs.
bool set_mail_reason(Json& receipt, const norvi::Status& failed, const std::string& free_root,
                     const std::string& data_root) {
  // A file of Norvi's own that could not be used (the spool it reads back) is named there: nothing on the free side
  // is at fault.
  if (!failed.no_room()) {
    if (std::optional<SourceStop> own = own_file_stop(failed, data_root)) {
      set_recovery_reason(receipt, *own);
      return true;
    }
    // A folder of its own the mail move writes in that is not as Norvi keeps it, whichever step met it.
    if (std::optional<SourceStop> own = own_folder_stop(data_root, failed.code())) {
      set_recovery_reason(receipt, *own);
      return true;
    }
  }
  // A stray of a store's folder is told with the folder's other strays, unless only the administrator can give it
  // back.
  auto told = [&](SourceStop stop) {
    if (stop.command.empty()) name_strays_together(stop, free_root);
    set_recovery_reason(receipt, stop);
  };
  if (std::optional<SourceStop> stop = diagnose_mail_sources(free_root)) {
    name_other_owner(*stop, free_root, std::string());
    told(*stop);
  } else if (const std::optional<norvi::EntryAtFault>& entry = failed.entry()) {
    told(SourceStop{failed.code(), entry->path, entry->kind});
  } else if (failed.no_room()) {
    return false;
  } else {
    set_recovery_reason(receipt, SourceStop{failed.code()});
  }
  return true;
}

// A stop the free side caused. A first run's stop is recorded as a stop receipt, which the next start sets
// aside to move late (late_move.hpp); a run already under way stays in progress. Either way start-up goes on.
Status record_source_stop(const std::string& receipt_path, Json& receipt, SourceStop stop,
                          const std::string& free_root, const std::string& free_state) {
  name_other_owner(stop, free_root, free_state);
  name_link_target(stop, free_root, free_state);
  if (receipt.is_null()) {
    receipt = stop_receipt();
    receipt["status"] = "RECOVERY_REQUIRED";
  } else {
    receipt["status"] = "IN_PROGRESS";
  }
  set_recovery_reason(receipt, stop);
  return save_receipt(receipt_path, receipt);
}

bool status_is(const Json& receipt, const char* status) {
  auto it = receipt.find("status");
  return it != receipt.end() && it->is_string() && *it == status;
}

bool completion_pending(const Json& receipt) {
  auto it = receipt.find("completion_pending");
  return it != receipt.end() && it->is_boolean() && it->get<bool>();
}

bool exists_no_follow(const std::string& path) {
  auto id = norvi::fs::identity_no_follow(path);
  return id.ok() && id->has_value();
}

std::string job_state(const Json& receipt, const char* key) {
  auto job = receipt.find(key);
  if (job == receipt.end() || !job->is_object()) return std::string();
  auto state = job->find("state");
  return state != job->end() && state->is_string() ? state->get<std::string>() : std::string();
}

// A completion proof that failed only on the recovered mail holds that mail and lets the start go on.
Status tolerate_mail_proof(const CompletionCheck& check, MigrationOutcome* outcome) {
  if (check.status.ok()) return Status::Ok();
  if (check.failure != CompletionFailure::kRecoveredMail) return check.status;
  if (outcome != nullptr && !outcome->recovered_mail_held) outcome->recovered_mail_held = check.status;
  return Status::Ok();
}

// Whether the journal file that `refused` refused is as it must be and only could not be read (the disk failed the
// read, or it is larger than the journal reads, as no write of this program makes it): its copy may stand in for it.
bool copy_may_stand_in(const Status& refused) {
  return refused.code() == kMigrationJournalUnreadable || refused.code() == kMigrationJournalTooLarge;
}

// The receipt and the done marker, each read as bytes, absent, or unreadable (copy_may_stand_in): after a
// finished move the marker holds the receipt's document, so where one of the two cannot be read the run goes on from
// the other. A receipt that cannot be read is taken from a done marker that reads as a finished move (the file is
// replaced only where the run saves the receipt anyway); a marker that cannot be read is as none beside a receipt
// that reads as one (a finished move writes it again), since only a receipt that cannot be used needs the marker.
// Otherwise the file that cannot be read ends the run.
std::optional<Status> go_on_from_a_copy(norvi::Result<std::optional<std::string>>& receipt,
                                        norvi::Result<std::optional<std::string>>& marker) {
  if (!receipt.ok()) {
    const bool finished = marker.ok() && marker->has_value() && keep_complete_receipt(parse_receipt(**marker));
    if (!finished) return receipt.status();
    receipt = *marker;
  }
  if (!marker.ok()) {
    const bool current = receipt->has_value() && keep_current_receipt(parse_receipt(**receipt));
    if (receipt->has_value() && !current) return marker.status();
    marker = std::optional<std::string>();
  }
  return std::nullopt;
}

// Step 8 of the migration at start-up: a receipt that says the migration finished, confirmed or completed again.
// What a restore from a backup moved is re-bound first, where the content still proves (restored_binding.hpp).
Status confirm_finished(const MigrationLease& lease, const std::string& data_root, const TwinLayout& layout,
                        const std::string& device_id, Json& receipt, const std::optional<std::string>& marker_bytes,
                        const NativeLockSnapshot& lite_locks, MigrationOutcome* outcome) {
  const std::string receipt_path = join_path(data_root, kReceiptName);
  const std::string marker_path = join_path(data_root, kMarkerName);
  std::optional<Json> marker;
  if (marker_bytes) marker = parse_receipt(*marker_bytes);
  if (Status s = rebind_restored_pins(lease, data_root, device_id, receipt, marker); !s.ok()) return s;
  // The receipt's proof of the recovered mail and the marker's share one hold of the store.
  RecoveredMailHold hold;
  const CompletionCheck proved = check_typed_completion_detail(lease, data_root, device_id, receipt, &hold);
  if (Status s = tolerate_mail_proof(proved, outcome); !s.ok()) return s;
  bool mail_held = !proved.status.ok();
  clear_temporaries(receipt, data_root, std::string(), layout);
  // The finished move confirmed: what an export cut short set aside serves nothing any more, unless the recovered
  // mail is held, when the mail's spools stay as they are (the records component's leftovers hold nothing of the
  // mail); whatever becomes of the receipt's write (a save that fails is told, and tried again, by the run).
  auto finished = [&](Status s) {
    if (!mail_held) remove_stale_spools(lease, data_root);
    remove_records_leftovers(lease, data_root);
    return s;
  };
  if (!marker_bytes) {
    if (Status s = verify_native_locks(lite_locks); !s.ok()) return s;
    return finished(write_migration_receipt(receipt_path, marker_path, receipt));
  }
  if (marker && (has_typed_state(receipt) || has_typed_state(*marker))) {
    const CompletionCheck marker_proved = check_typed_completion_detail(lease, data_root, device_id, *marker, &hold);
    if (Status s = tolerate_mail_proof(marker_proved, outcome); !s.ok()) return s;
    mail_held = mail_held || !marker_proved.status.ok();
    if (!status_is(*marker, "COMPLETE") || !has_typed_state(receipt) || !has_typed_state(*marker) ||
        !same_migration(receipt, *marker)) {
      return code(kTypedCompletionReceiptConflict);
    }
  }
  if (Status s = verify_native_locks(lite_locks); !s.ok()) return s;
  if (marker && is_complete_receipt(*marker) && status_is(receipt, "COMPLETE")) return finished(Status::Ok());
  return finished(write_migration_receipt(receipt_path, marker_path, receipt));
}

// Leaves the owner's account of the run in the outcome whichever way the run returns: nothing for a finished
// move whose account the told record already holds. `met` is what the run before it met (kRecoveryMet), by which
// a failure that came back is told as a stop.
struct ReportOnReturn {
  MigrationOutcome* outcome;
  const Json& receipt;
  std::optional<std::string> told;
  RunBefore before{};
  // The told record is there but cannot be read (not a file of the owner's alone, or a failing disk).
  bool told_unreadable = false;
  ~ReportOnReturn() {
    if (outcome == nullptr) return;
    outcome->report = describe_run(before, receipt);
    if (move_already_told(outcome->report, told)) outcome->report = Json();
    // A move finished before this start was told when it finished; where the told record cannot be read (nor,
    // often, written), the account is not told again at every start: the note is shown once.
    if (told_unreadable && before.status == "COMPLETE" && is_move_report(outcome->report)) {
      outcome->report = Json();
    }
    if (mail_job_final(norvi::member(receipt, "typed_mail"))) {
      outcome->recovered_terminal = receipt.at("typed_mail").at("terminal_receipt");
    }
  }
};

std::string status_of(const Json& receipt) {
  auto it = receipt.is_object() ? receipt.find("status") : receipt.end();
  return it != receipt.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Status verify_owners(const std::optional<SavedOwner>& source, const SavedOwner& destination) {
  if (source) {
    if (Status s = verify_saved_owner(*source); !s.ok()) return s;
  }
  return verify_destination_owner(destination);
}

// Steps 5-6 of the migration at start-up, for a receipt file that is there: a current receipt is kept; one that cannot
// be used is copied aside and replaced by the completion marker, a receipt that asks for recovery, or a new receipt.
// `receipt` is what the run goes on with, unless a Status is returned, which ends the run.
std::optional<Status> settle_receipt_file(const MigrationLease& lease, const std::string& data_root,
                                          const TwinLayout& layout, const std::string& device_id,
                                          const std::string& receipt_text,
                                          const std::optional<std::string>& marker_bytes,
                                          const std::string& receipt_path, Json& receipt) {
  auto parsed = parse_receipt(receipt_text);
  if (parsed && has_foreign_typed_state(*parsed)) return code(kTypedJobInvalid);
  auto current = keep_current_receipt(std::move(parsed));
  if (current) {
    receipt = std::move(*current);
  } else {
    std::optional<Json> marker;
    if (marker_bytes.has_value()) marker = keep_complete_receipt(parse_receipt(*marker_bytes));
    if (marker) {
      Json unreadable;  // the receipt itself is not looked at
      if (Status s = rebind_restored_pins(lease, data_root, device_id, unreadable, marker); !s.ok()) return s;
      if (Status s = check_typed_completion(lease, data_root, device_id, *marker); !s.ok()) return s;
    }
    const int root = lease.root_descriptor.get();
    const auto read = norvi::fs::identity_at(root, kReceiptName);
    const std::string copy = join_path(data_root, corrupt_copy_name());
    if (Status s = create_journal_file(lease, copy, receipt_text); !s.ok()) return s;
    if (marker) {
      receipt = std::move(*marker);
      receipt["recovered_corrupt"] = true;
      return save_receipt(receipt_path, receipt);
    }
    // With no Free edition beside this channel there is nothing to move: the receipt, kept as its corrupt copy, is
    // taken from its name, as where no move ever ran, rather than made anew for a run that could only stop for good.
    if (auto split = split_path(data_root); split && !exists_no_follow(join_path(split->parent, kFreeAppId))) {
      if (read.ok() && read->has_value()) {
        norvi::fs::unlink_if_same(root, kReceiptName, norvi::fs::DevIno{(*read)->device, (*read)->inode});
        (void)norvi::fs::sync_fd(root);
      }
      receipt = Json();
      return verify_migration_lease(lease);
    }
    auto holds = destination_holds_data(data_root, layout, copy);
    if (!holds || *holds) {
      receipt = Json{{"schema", kReceiptSchema}, {"status", "RECOVERY_REQUIRED"}, {"from", kFreeAppId},
                     {"to", kLiteAppId}, {"files", 0}, {"recovered_corrupt", true},
                     {"recovery_reason", "JOURNAL_AND_RECEIPT_UNAVAILABLE"}};
      return save_receipt(receipt_path, receipt);
    }
    receipt = new_receipt();
    receipt["recovered_corrupt"] = true;
    if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  }
  return std::nullopt;
}

// A move whose typed binding no longer names the same identity stops, told with what differs (`change`, a word of
// binding_change) and the record it is about. Each later start looks again, and once what the move began with is back
// the move goes on (has_binding_stop).
Status record_binding_stop(const std::string& receipt_path, Json& receipt, const std::string& change) {
  SourceStop stop{kTypedBindingChanged};
  stop.change = change;
  if (change == kChangeOwnDevice || change == kChangeOwnRecord) {
    stop.entry = kOwnerFileName;
    stop.folder = kLiteDataFolder;
  } else if (change != kChangeFolders && change != kChangeRecords) {
    stop.entry = kOwnerFileName;
  }
  receipt["status"] = "RECOVERY_REQUIRED";
  set_recovery_reason(receipt, stop);
  return save_receipt(receipt_path, receipt);
}

// The binding taken again where it names the same identity as the stored one. The stored binding stays as it is:
// the mail job's id, the spool's manifest and the recovered mail's header all derive from it, and the owner records
// it names name the same identities. A move an earlier version began, kept without identity digests, is given them
// here (`keys`): its records were proven the same by their very bytes. What the completion check holds to the folders
// as they are now is recorded anew where they moved (Norvi's data folder put back from another disk), as after a
// restore: the lite data folder's device and inode, and those in a finished mail job's terminal receipt where the
// recovered mail still proves it.
Status retake_binding(const MigrationLease& lease, const std::string& data_root, const SavedOwner& owner,
                      const std::string& receipt_path, Json& receipt, const Json& now, const Json& keys) {
  const Json pair{{"destination_device", norvi::member(now, "destination_device")},
                  {"destination_inode", norvi::member(now, "destination_inode")}};
  const Json& stored = receipt["typed_binding"];
  const bool moved = !norvi::strict_equal(norvi::member(stored, "destination_device"), pair["destination_device"]) ||
                     !norvi::strict_equal(norvi::member(stored, "destination_inode"), pair["destination_inode"]);
  bool changed = false;
  if (!receipt.contains(kTypedBindingKeys)) {
    receipt[kTypedBindingKeys] = keys;
    changed = true;
  }
  if (moved && !norvi::strict_equal(norvi::member(receipt, kRestoredBindingKey), pair)) {
    receipt[kRestoredBindingKey] = pair;
    changed = true;
  } else if (!moved && receipt.contains(kRestoredBindingKey)) {
    receipt.erase(kRestoredBindingKey);
    changed = true;
  }
  if (rebind_terminal_pins(lease, data_root, owner, receipt)) changed = true;
  return changed ? save_receipt(receipt_path, receipt) : Status::Ok();
}

// Steps 16-18 of the migration at start-up: the records root bound (`records`), then the typed binding, recorded in the
// receipt on the first run and unchanged on every later one. A returned Status ends the run.
std::optional<Status> bind_typed_channel(const MigrationLease& lease, const std::string& free_root,
                                         const std::string& data_root,
                                         const TwinLayout& layout, const std::string& device_id,
                                         const std::optional<SavedOwner>& source_owner,
                                         const std::optional<SavedOwner>& destination_owner_slot,
                                         const std::string& receipt_path, Json& receipt,
                                         std::optional<canonical_records_roots::RecordsRootBinding>& records) {
  const SavedOwner& destination_owner = *destination_owner_slot;
  const Json* recorded_domain = nullptr;
  if (receipt.contains("typed_binding") && receipt["typed_binding"].is_object() &&
      receipt["typed_binding"].contains("records_domain")) {
    recorded_domain = &receipt["typed_binding"]["records_domain"];
  }
  {
    auto records_parent = split_path(layout.records_root);
    if ((!records_parent || !same_path(records_parent->parent, data_root)) && receipt.contains("typed_binding") &&
        recorded_domain == nullptr) {
      return record_binding_stop(receipt_path, receipt, kChangeRecords);
    }
  }
  auto bound = canonical_records_roots::bind_records_root(free_root, data_root, layout.records_root, recorded_domain);
  if (!bound) return bound.status();
  records = std::move(*bound);

  // 17-18. The typed binding.
  if (Status s = verify_owners(source_owner, destination_owner); !s.ok()) return s;
  auto binding = bind_typed_upgrade(free_root, data_root, device_id, source_owner, destination_owner_slot);
  if (!binding) return binding.status();
  if (records->domain_split) (*binding)["records_domain"] = records->binding_object;
  const Json keys = binding_identity_keys(source_owner, destination_owner);
  if (!receipt.contains("typed_binding")) {
    receipt["typed_binding"] = *binding;
    receipt[kTypedBindingKeys] = keys;
    receipt["typed_records"] = Json{{"state", "NOT_STARTED"}};
    receipt["typed_mail"] = Json{{"state", "PENDING_COMPONENT"}};
    if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  } else if (auto change = binding_change(receipt["typed_binding"], *binding, norvi::member(receipt, kTypedBindingKeys),
                                          keys)) {
    return record_binding_stop(receipt_path, receipt, *change);
  } else if (Status s = retake_binding(lease, data_root, destination_owner, receipt_path, receipt, *binding, keys);
             !s.ok()) {
    return s;
  }
  if (Status s = canonical_records_roots::verify_records_root_binding(*records); !s.ok()) return s;
  return std::nullopt;
}

// Step 20 of the migration at start-up: the records component's preflight, unless there are no records to carry; a
// failed one leaves the run in progress with its reason. A returned Status ends the run.
std::optional<Status> preflight_records(const std::string& resource_dir,
                                        const canonical_records_roots::RecordsRootBinding& records,
                                        const std::string& receipt_path, Json& receipt) {
  if (records.domain_split && !records.source_present) return std::nullopt;
  Status preflight = typed_upgrade::preflight(resource_dir, records.source_path, records.destination_path);
  if (Status s = canonical_records_roots::verify_records_root_binding(records); !s.ok()) return s;
  if (!preflight.ok()) {
    receipt["status"] = "IN_PROGRESS";
    set_recovery_reason(receipt, SourceStop{preflight.code()});
    return save_receipt(receipt_path, receipt);
  }
  return std::nullopt;
}

// A run that a write ended for want of room lets start-up go on: it is told as a stop for space on the disk that
// refused it (`refusal`) with the room the rest of the move needs there (unless the run told that already),
// recorded in the receipt of a run under way when the receipt can still be saved, else told from memory only, the
// receipt file as the last save left it. The next start tries again.
Status tell_run_short_of_room(const MoveScope& scope, const std::string& receipt_path, Json& receipt,
                              const norvi::NoRoom& refusal) {
  if (receipt.is_object() && tells_room(receipt)) return Status::Ok();
  const bool under_way = receipt.is_object() && status_is(receipt, "IN_PROGRESS") && !completion_pending(receipt);
  if (!under_way) {
    if (!receipt.is_object()) receipt = new_receipt();
    receipt["status"] = "IN_PROGRESS";
    receipt.erase("completion_pending");
  }
  tell_short_of_room(scope, receipt, kMigrationInsufficientSpace, refusal);
  if (under_way) (void)save_receipt(receipt_path, receipt);
  return Status::Ok();
}

// A write into this channel that failed (the receipt's save among them) where the receipt can still be saved leaves
// the run to the next start and lets start-up go on: a run under way records the failure as its reason, so that the
// owner is told the move goes on next time, or, where the start before met the same failure, that it is a stop; a
// receipt that says more (finished, or a stop of its own) is saved as it is and told as such. The entry the write
// was carrying, where the failure names one, is named with it. Without a receipt to save, or when the save fails
// again, the run ends with the failure, which stops start-up.
Status tell_run_write_failed(const std::string& receipt_path, Json& receipt, const Status& failed) {
  if (!receipt.is_object()) return failed;
  if (status_is(receipt, "IN_PROGRESS") && !completion_pending(receipt)) {
    const std::optional<norvi::EntryAtFault>& entry = failed.entry();
    set_recovery_reason(receipt,
                        entry ? SourceStop{failed.code(), entry->path, entry->kind} : SourceStop{failed.code()});
  }
  if (!save_receipt(receipt_path, receipt).ok()) return failed;
  return Status::Ok();
}

// A failure of the system, not of a file: a write the disk refused, or a file as it must be that the system refused to
// open or read for now (no descriptor or memory left, a failing disk). A run under way goes on from it next time. A
// folder of this channel's own that the system refused to walk or make is one of these: start-up made or walked each
// of them before the move began. So is a read the system failed where nothing the owner can mend is to blame (what
// they can mend was named as a stop of the free side's before the failure got here).
bool goes_on_next_time(const std::string& code) {
  return code == kMigrationSaveFailed || code == kMigrationLeaseUnreadable || code == kNativeLockUnreadable ||
         code == kSourceOwnerUnreadable || code == kDestinationOwnerUnreadable || code == kDirectoryCreateFailed ||
         code == kMigrationReadFailed;
}

// The run under the lease the caller holds, from the lite locks' snapshot and the journal reads on (step 8 is
// confirm_finished). The receipt as the run leaves it stays with the caller.
Status migrate_under_lease(const MigrationLease* lease, const std::string& data_root, const TwinLayout& layout,
                           const std::string& device_id, const std::string& resource_dir, MigrationOutcome* outcome,
                           Json& receipt, ReportOnReturn& report) {
  auto lite_locks = snapshot_native_locks(data_root);
  if (!lite_locks) return lite_locks.status();
  auto receipt_bytes = read_journal_file(*lease, kReceiptName);
  if (!receipt_bytes && !copy_may_stand_in(receipt_bytes.status())) return receipt_bytes.status();
  auto marker_bytes = read_journal_file(*lease, kMarkerName);
  if (!marker_bytes && !copy_may_stand_in(marker_bytes.status())) return marker_bytes.status();
  if (auto end = go_on_from_a_copy(receipt_bytes, marker_bytes)) return *end;
  // What a start cut short in the middle of a write into the recovered mail or a spool left there goes first.
  remove_mail_leftovers(data_root);
  const std::string receipt_path = join_path(data_root, kReceiptName);
  const std::string marker_path = join_path(data_root, kMarkerName);

  // 5-6. The receipt as read: current, corrupt, or none.
  // The told record only silences an account; one that cannot be read is as none.
  if (outcome != nullptr) {
    if (auto told = read_journal_file(*lease, kToldName); told.ok()) {
      report.told = *told;
    } else {
      // A file of the owner's that is only not as it must be (its mode, its bytes) is written anew once the account
      // is shown again; anything else (a folder, another user's, a failing read) could be told at every start.
      auto id = norvi::fs::identity_at(lease->root_descriptor.get(), kToldName);
      const bool rewritable = told.status().code() != kMigrationJournalUnreadable && id.ok() && id->has_value() &&
                              (*id)->is_regular() && (*id)->owner_uid == norvi::fs::effective_uid();
      report.told_unreadable = !rewritable;
    }
  }
  if (receipt_bytes->has_value()) {
    if (auto end = settle_receipt_file(*lease, data_root, layout, device_id, **receipt_bytes, *marker_bytes,
                                       receipt_path, receipt)) {
      return *end;
    }
  }

  report.before.status = status_of(receipt);
  // What the start before this one met stays for the account only: this run lists what it meets itself.
  report.before.met = take_failures_met(receipt);
  // 7. A receipt in recovery is never touched; a finished one is confirmed.
  if (Status s = verify_migration_lease(*lease); !s.ok()) return s;
  // Only a move that the free side stopped is tried again: a first move late, since by now the owner may have data
  // here, and a run already under way (one that recorded its typed binding) from where it was.
  bool after_stop = false;
  if (!receipt.is_null() && status_is(receipt, "RECOVERY_REQUIRED")) {
    const bool import_stop = has_import_stop(receipt);
    // A stop for the owner record an earlier version kept for good goes on from where it was: it came once the
    // receipt was there, and anything the move carried before it is recorded there.
    const bool owner_stop = has_owner_record_stop(receipt);
    // So does a stop for the typed binding: once what the move began with is back (or was the same all along, as
    // where an earlier version took a record written back unchanged for another), the binding is taken again.
    const bool binding_stop = has_binding_stop(receipt);
    // So does a move that found the Free edition's data folder gone, once it is there again: the data home was named
    // otherwise for a while (an XDG_DATA_HOME set, then unset), or the folder was moved away and put back. Nothing of
    // it was carried meanwhile; while it is still gone, the move records the same stop again.
    const auto lite_parent = split_path(data_root);
    const bool gone_stop = has_unavailable_stop(receipt) && lite_parent &&
                           exists_no_follow(join_path(lite_parent->parent, kFreeAppId));
    if (!has_source_stop(receipt) && !import_stop && !owner_stop && !binding_stop && !gone_stop) return Status::Ok();
    if (owner_stop || binding_stop || ((import_stop || gone_stop) && receipt.contains("typed_binding"))) {
      receipt["status"] = "IN_PROGRESS";
    } else {
      receipt = Json();
      after_stop = true;
    }
  }
  if (Status s = verify_migration_lease(*lease); !s.ok()) return s;
  if (!receipt.is_null() && (status_is(receipt, "COMPLETE") || completion_pending(receipt))) {
    return confirm_finished(*lease, data_root, layout, device_id, receipt, *marker_bytes, *lite_locks, outcome);
  }
  // A run an earlier start left unfinished goes on as a late move, whichever way that start ended: one that let
  // start-up go on (a refusal, a failed save, a lease it could not take, a stop on the free side) let the owner
  // use this channel, and what they made here since is theirs, kept and named, never set aside.
  if (receipt.is_object() && !is_late_move(receipt)) start_late_move(receipt);

  // 9. The source.
  auto lite_split = split_path(data_root);
  if (!lite_split) return code(kMigrationPath);
  const std::string free_root = join_path(lite_split->parent, kFreeAppId);
  const bool free_root_exists = exists_no_follow(free_root);
  const std::string free_state = free_state_folder(layout.state_dir).value_or(std::string());
  // Whether a move is due at all, before the free side is looked at: a run under way, a move after a stop, or a
  // first move into a lite channel without data of its own (step 11). An owner who set Norvi up before the free
  // edition appeared is never moved into, whatever the free folders hold, neither now nor once they are mended.
  if (receipt.is_null() && !after_stop && free_root_exists) {
    auto allowed = first_move_allowed(data_root, layout);
    if (!allowed) return allowed.status();
    // A record of a move under way that a told command set aside: that move goes on, late.
    if (!*allowed && !receipt_set_aside(data_root)) return Status::Ok();
    after_stop = !*allowed;
  }
  auto stop_by_source = [&](const SourceStop& stop) {
    return record_source_stop(receipt_path, receipt, stop, free_root, free_state);
  };
  std::optional<NativeLockSnapshot> free_locks;
  if (free_root_exists) {
    auto snapshot = snapshot_native_locks(free_root);
    // A lock file the system refused to open for now is no fault of the free side's.
    if (!snapshot && snapshot.status().code() == kNativeLockUnreadable) return snapshot.status();
    if (!snapshot) return stop_by_source(diagnose_source(free_root));
    free_locks = std::move(*snapshot);
  } else if (receipt.is_null()) {
    return Status::Ok();
  }

  // The free state folder itself, which the scan below can only fail on: named, with what is wrong with it.
  if (!free_state.empty()) {
    if (auto stop = diagnose_free_folder(free_state, kFreeStateFolder)) return stop_by_source(*stop);
  }

  // 10. Data that only a typed import could carry, named by its entry like the free side's other stops: once it is
  //     gone the move goes on.
  ScanCause cause;
  const ReservedNames reserved = lite_reserved_names(layout);
  auto needs_import = source_needs_typed_import(free_root, free_root_exists, layout.state_dir, &cause, reserved);
  if (!needs_import) {
    const std::string& failed = needs_import.status().code();
    if (failed == kMigrationUnsafe || failed == kMigrationReadFailed) {
      if (!cause.entry.empty()) return stop_by_source(scan_stop(cause, false));
      // One of the two free folders itself, which the system failed to read: named by its path, the system's.
      if (cause.kind == kEntryFailing) {
        const bool state = cause.state_folder;
        return stop_by_source(SourceStop{state ? kSourceEntryUnreadable : kSourceChannelUnreadable,
                                         state ? free_state : free_root, kEntryFailing,
                                         state ? kFreeStateFolder : kFreeDataFolder});
      }
      if (free_root_exists) {
        const SourceStop stop = diagnose_source(free_root);
        if (!stop.entry.empty() || stop.reason != kSourceChannelUnreadable) return stop_by_source(stop);
      }
    }
    return needs_import.status();
  }
  if (receipt.is_object()) {
    // The free side can be walked again: the run goes on, and tells only the reasons it meets itself.
    clear_recovery_reason(receipt);
  }
  if (*needs_import) return stop_by_source(scan_stop(cause, true));

  // 11. A first run (into a lite channel without data of its own, as asked above), or one after a stop, which
  //     moves late and keeps whatever the owner has here.
  if (Status s = verify_migration_lease(*lease); !s.ok()) return s;
  if (receipt.is_null()) {
    if (!exists_no_follow(free_root)) return Status::Ok();
    if (Status s = ensure_private_directory(data_root); !s.ok()) return s;
    receipt = new_receipt();
    if (after_stop) start_late_move(receipt);
    (void)note_writer(receipt);
    if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  }
  clear_temporaries(receipt, data_root, free_root, layout);

  // 12-15. The file count, the source, the owners.
  std::uint64_t files = norvi::json_unsigned(receipt.value("files", Json())).value_or(0);
  if (!receipt.value("files", Json()).is_number_integer()) files = 0;
  if (!free_root_exists || !exists_no_follow(free_root)) {
    return record_stop(receipt_path, receipt, kSourceChannelUnavailable);
  }
  // Nothing is carried before the owner is proven, so no fault of the owner record's is final: whatever stands in
  // its place is named as the entry it is, with what brings the record back, and once it is back the move goes on.
  auto captured = canonical_records_roots::capture_source_owner(free_root);
  if (!captured) {
    // One the system refused to open or read for now is no fault of the record's.
    if (captured.status().code() == kSourceOwnerUnreadable) return captured.status();
    if (auto stop = diagnose_owner_record(free_root)) return stop_by_source(*stop);
    // The record, or the folder it lies in, changed while it was read: read again at the next start.
    return stop_by_source(SourceStop{captured.status().code()});
  }
  std::optional<SavedOwner> source_owner = std::move(*captured);
  // Without an owner record, or with one its stores were not written for, nothing bound to the owner can be proven
  // theirs: while such data is left to move, the move waits for the record the stores were written for.
  if (!source_owner && owner_bound_rest(free_root, receipt)) {
    return stop_by_source(SourceStop{kTypedMailSourceOwnerRequired, kOwnerFileName, kEntryMissing});
  }
  if (source_owner && stores_disown_owner(free_root, source_owner->device_id)) {
    return stop_by_source(SourceStop{kSourceOwnerInvalid, kOwnerFileName, kEntryOtherRecord});
  }
  auto required = require_destination_owner(data_root, device_id);
  if (!required) return required.status();
  std::optional<SavedOwner> destination_owner = std::move(*required);

  // 16-18. The records root and the typed binding.
  std::optional<canonical_records_roots::RecordsRootBinding> records;
  if (auto end = bind_typed_channel(*lease, free_root, data_root, layout, device_id, source_owner, destination_owner,
                                    receipt_path, receipt, records)) {
    return *end;
  }

  // 20. The records component's preflight.
  if (auto end = preflight_records(resource_dir, *records, receipt_path, receipt)) return *end;

  // 21. The typed records.
  if (Status s = verify_migration_lease(*lease); !s.ok()) return s;
  const std::string records_state = job_state(receipt, "typed_records");
  if (records->source_present && records_state != "IMPORTED" && records_state != "ABSENT") {
    report_progress("records");
  }
  auto settled = run_typed_records_job(receipt_path, receipt, resource_dir, *records);
  if (!settled) return settled.status();
  if (Status s = canonical_records_roots::verify_records_root_binding(*records); !s.ok()) return s;
  if (Status s = verify_owners(source_owner, *destination_owner); !s.ok()) return s;

  // 22. The re-bound stores and the carry-over phases.
  if (Status s = ensure_private_directory(data_root); !s.ok()) return s;
  if (Status s = ensure_private_directory(layout.state_dir); !s.ok()) return s;
  if (!(records->domain_split && !records->source_present)) {
    if (Status s = ensure_private_directory(layout.records_root); !s.ok()) return s;
  }
  if (!receipt.contains("rebind") || !receipt["rebind"].is_object()) receipt["rebind"] = Json::object();
  if (!receipt.contains("phases") || !receipt["phases"].is_array()) receipt["phases"] = Json::array();
  if (Status s = verify_migration_lease(*lease); !s.ok()) return s;
  MigrationRun carry{*lease,          receipt_path,      receipt,       free_root,          data_root,
                     layout.state_dir, device_id,        free_root_exists, source_owner, *destination_owner};
  carry.files = files;
  carry.keep_owner_files = is_late_move(receipt);
  carry.reserved = reserved;
  // A write of the carry-over still to come is made by a writer the receipt names before the write is made, so
  // that what a cut leaves of it is known at the next start as this program's.
  const bool carry_writes = !phase_done(receipt, "bound") || !phase_done(receipt, "records") ||
                            !phase_done(receipt, "state");
  if (carry_writes && note_writer(receipt)) {
    if (Status s = save_receipt(receipt_path, receipt); !s.ok()) return s;
  }
  if (Status s = run_carry_over(carry, *settled); !s.ok()) return s;

  // 23-25. The run so far, then the typed mail.
  receipt["files"] = carry.files;
  receipt["at"] = unix_seconds_now();
  if (!carry.quarantine.empty()) {
    // As many labels as the receipt keeps, in the order moved, and how many more there were.
    const NamedList moved_aside = first_names(carry.quarantine);
    receipt["quarantined"] = moved_aside.names;
    if (moved_aside.more > 0) receipt["quarantined_more"] = moved_aside.more;
  }
  if (Status s = verify_owners(source_owner, *destination_owner); !s.ok()) return s;
  // The job's proof of the recovered mail stays held for the completion check at the end of the run.
  RecoveredMailHold mail_hold;
  auto mail = run_typed_mail_job(receipt_path, receipt, *lease, free_root, data_root, source_owner,
                                 *destination_owner, &mail_hold);
  // A copy, a store or the mail that found too little room is told by the room the rest of the move needs on the
  // disk that refused it (the first refusal's), unless the mail stopped for a reason of its own, which is told first.
  std::optional<norvi::NoRoom> refusal = carry.no_room;
  const char* room_reason = kMigrationInsufficientSpace;
  if (!mail) {
    // An entry of the free mail stores that cannot be read safely, or that a refusal came from, is told as the free
    // side's stop, by its name; anything else (a store the free edition holds, say) by the mail job's own code.
    if (set_mail_reason(receipt, mail.status(), free_root, data_root)) {
      refusal.reset();
    } else {
      const norvi::NoRoom& mail_room = *mail.status().no_room();
      if (!refusal) {
        refusal = mail_room;
        if (mail.status().code() == kMailInsufficientSpace) room_reason = kMailInsufficientSpace;
      } else if (mail_room.measured && on_one_disk(refusal->folder.empty() ? data_root : refusal->folder, data_root)) {
        // The mail's own check measured its part on the same disk.
        refusal->measured = true;
        refusal->needed = mail_room.needed;
        refusal->available = mail_room.available;
      }
    }
    carry.unfinished = true;
  } else if (!*mail) {
    carry.unfinished = true;
  }
  if (refusal) {
    tell_short_of_room(MoveScope{*lease, data_root, layout.state_dir, device_id}, receipt, room_reason, *refusal);
  }

  // 26-28. The locks, then the end of the run.
  if (Status s = verify_migration_lease(*lease); !s.ok()) return s;
  if (Status s = verify_native_locks(*lite_locks); !s.ok()) return s;
  if (free_locks) {
    if (Status s = verify_native_locks(*free_locks); !s.ok()) {
      return s.code() == kNativeLockUnreadable ? s : record_stop(receipt_path, receipt, s.code());
    }
  }
  if (carry.unfinished) return save_receipt(receipt_path, receipt);
  if (Status s = check_typed_completion(*lease, data_root, device_id, receipt, &mail_hold); !s.ok()) return s;
  receipt.erase(kRecoveryMet);
  // The move is complete and proven: what exports cut short set aside serves nothing now, whatever becomes of the
  // receipt's write (a save that fails is told, and tried again, by the run).
  const Status written = write_migration_receipt(receipt_path, marker_path, receipt);
  remove_stale_spools(*lease, data_root);
  remove_records_leftovers(*lease, data_root);
  return written;
}

}  // namespace

Status migrate_channel(bool run, const std::string& data_root, const TwinLayout& layout, const std::string& device_id,
                       const std::string& resource_dir, MigrationOutcome* outcome) {
  // Numbered below: the steps of the migration at start-up, which opens with the lease, the locks and the two
  // journal reads (migrate_under_lease).
  if (!run) return Status::Ok();
  RunBefore before;
  if (auto split = split_path(data_root)) before.free_data = join_path(split->parent, kFreeAppId);
  before.free_state = free_state_folder(layout.state_dir).value_or(std::string());
  before.lite_data = data_root;
  auto lease = take_migration_lease(data_root);
  if (!lease) return tell_lease_refused(data_root, lease.status(), before, outcome);
  forget_lease_refused(*lease);
  Json receipt;  // null: no receipt yet
  ReportOnReturn report{outcome, receipt, std::nullopt, before};
  Status ran = migrate_under_lease(&*lease, data_root, layout, device_id, resource_dir, outcome, receipt, report);
  if (ran.ok()) return ran;
  if (!ran.no_room()) {
    if (!goes_on_next_time(ran.code())) return ran;
    // A move after a stop sets that stop's receipt aside in memory only, until it records its own: one the system
    // failed before then goes on next time as the late move it is.
    if (receipt.is_null() && report.before.status == "RECOVERY_REQUIRED") {
      receipt = new_receipt();
      start_late_move(receipt);
      (void)note_writer(receipt);
    }
    return tell_run_write_failed(join_path(data_root, kReceiptName), receipt, ran);
  }
  return tell_run_short_of_room(MoveScope{*lease, data_root, layout.state_dir, device_id},
                                join_path(data_root, kReceiptName), receipt, *ran.no_room());
}

}  // namespace twin_local
