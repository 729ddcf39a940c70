/*
 * Answers listings, status and draft exports from the journal without writing a record. Each
 * journal read checks the owner authority, takes the journal lock, reads records through
 * read_record, and checks the authority again before anything is handed back. The second check
 * matters because waiting for the lock and reading take time in which the authority can be
 * withdrawn. Draft reads also prove at the end that the lock is still held.
 */
#include "mail/journal/journal_reads.hpp"

namespace gmail_outgoing::core {

namespace {

Status refuse_read(const char* code) { return Status::Error(code); }

// Folds every authority failure into one code; finish_draft_read uses owner_authority_reason
// instead, so that the draft reads can report the reason.
Status owner_check(const RequestAuthority& authority) {
  return gmail_delivery::check_owner_authority(authority).ok() ? Status()
                                                               : refuse_read(gmail_delivery::kOwnerAuthorityWithdrawn);
}

// Owner authority, the lock and session, the operation id and the record, in that order.
Result<StoredRecord> read_one(const OutgoingJournal& journal, const std::string& operation_id,
                              const RequestAuthority& authority, std::optional<JournalLock>& lock) {
  if (Status s = owner_check(authority); !s.ok()) return s;
  auto locked = lock_operations(journal);
  if (!locked) return locked.status();
  // The lock moves into the caller's optional so that it outlives this function: the caller's
  // closing checks then run under the same lock as the read, and it is released when the caller
  // returns.
  lock.emplace(std::move(*locked));
  // Must come before record_file_name, so that only 32 lower-case hex digits ever become part of a
  // file name; an id such as "../x" stops here. As the lock is taken first, a malformed id sent
  // while the journal is busy gets the lock's code instead.
  if (!types::is_lower_hex(operation_id, 32)) return refuse_read("INVALID_OPERATION_ID");
  return read_record(journal, *lock, record_file_name(operation_id));
}

// Every record of the journal, in name order; the first failure ends the listing.
template <typename Each>
Status each_record(const OutgoingJournal& journal, const JournalLock& lock, Each&& each) {
  auto names = journal::list_journal_entries(lock);
  if (!names) return names.status();
  for (const std::string& name : *names) {
    auto stored = read_record(journal, lock, name);
    // The callback has already run for the records before the failing one, so callers must drop
    // what they collected, as both listings do by returning the status.
    if (!stored) return stored.status();
    each(stored->record);
  }
  return {};
}

// The last checks of a draft read: the owner authority (as a reason) and the lock's custody.
Status finish_draft_read(const RequestAuthority& authority, const JournalLock& lock) {
  if (Status s = gmail_delivery::owner_authority_reason(authority); !s.ok()) return s;
  return journal::check_journal_lock(lock);
}

}  // namespace

// The limit itself is allowed: a text of exactly kTextExportLimit bytes passes and one byte more
// is refused.
Status check_export_size(std::size_t bytes, bool eml) {
  return bytes > (eml ? kEmlExportLimit : kTextExportLimit) ? refuse_read("EXPORT_TOO_LARGE") : Status();
}

Result<std::vector<OperationSummary>> list_operations(const OutgoingJournal& journal,
                                                      const std::optional<types::AccountData>& account,
                                                      const RequestAuthority& authority) {
  if (Status s = owner_check(authority); !s.ok()) return s;
  // Checked before the lock is taken, so a malformed filter fails without waiting for a running
  // operation.
  if (account && !types::is_valid_account(*account)) return refuse_read(types::kInvalidNativeAccount);
  auto lock = lock_operations(journal);
  if (!lock) return lock.status();
  std::vector<OperationSummary> out;
  Status listed = each_record(journal, *lock, [&](const Record& r) {
    const types::AccountData& a = r.frozen.account;
    // The generation is not compared, so records that differ from the filter only there are still
    // listed. A different connected_at excludes a record even when id and address match.
    if (account && (a.id != account->id || a.address != account->address || a.connected_at != account->connected_at)) {
      return;
    }
    // Going through operation_summary lets an outcome that a send could not make durable take the
    // place of the state on disk.
    out.push_back(operation_summary(journal, r));
  });
  if (!listed.ok()) return listed;
  if (Status s = owner_check(authority); !s.ok()) return s;
  return out;
}

Result<OperationSummary> operation_status(const OutgoingJournal& journal, const std::string& operation_id,
                                          const RequestAuthority& authority) {
  std::optional<JournalLock> lock;
  auto stored = read_one(journal, operation_id, authority, lock);
  if (!stored) return stored.status();
  if (Status s = owner_check(authority); !s.ok()) return s;
  return operation_summary(journal, stored->record);
}

// Takes the lock only to prove that this run still owns the journal, and releases it on return, so
// the answer holds for that moment and not for later calls.
Status recheck_custody(const OutgoingJournal& journal, const RequestAuthority& authority) {
  if (Status s = owner_check(authority); !s.ok()) return s;
  auto lock = lock_operations(journal);
  if (!lock) return lock.status();
  if (Status s = owner_check(authority); !s.ok()) return s;
  return journal::check_journal_lock(*lock);
}

Result<std::vector<PreparedOperation>> list_drafts(const OutgoingJournal& journal,
                                                   const std::optional<std::string>& account_id,
                                                   const RequestAuthority& authority) {
  if (Status s = owner_check(authority); !s.ok()) return s;
  auto lock = lock_operations(journal);
  if (!lock) return lock.status();
  std::vector<PreparedOperation> out;
  Status listed = each_record(journal, *lock, [&](const Record& r) {
    // The state is looked at only after read_record has verified the record, so an invalid record
    // of any state fails the whole draft listing.
    if (r.state != DeliveryState::PREPARED) return;
    // Matches on the id alone, so drafts from an earlier connection of the same account id are
    // included, unlike in list_operations.
    if (account_id && r.frozen.account.id != *account_id) return;
    out.push_back(prepared_operation_of(r));
  });
  if (!listed.ok()) return listed;
  if (Status s = owner_check(authority); !s.ok()) return s;
  if (Status s = journal::check_journal_lock(*lock); !s.ok()) return s;
  return out;
}

Result<PreparedOperation> read_draft(const OutgoingJournal& journal, const std::string& operation_id,
                                     const RequestAuthority& authority) {
  std::optional<JournalLock> lock;
  auto stored = read_one(journal, operation_id, authority, lock);
  if (!stored) return stored.status();
  if (stored->record.state != DeliveryState::PREPARED) return refuse_read("OPERATION_NOT_PREPARED");
  if (Status s = finish_draft_read(authority, *lock); !s.ok()) return s;
  return prepared_operation_of(stored->record);
}

Result<std::string> export_draft(const OutgoingJournal& journal, const std::string& operation_id, bool eml,
                                 const RequestAuthority& authority) {
  std::optional<JournalLock> lock;
  auto stored = read_one(journal, operation_id, authority, lock);
  if (!stored) return stored.status();
  if (stored->record.state != DeliveryState::PREPARED) return refuse_read("OPERATION_NOT_PREPARED");
  // A reference into the local record, so a large message is not copied; size() counts bytes, not
  // characters.
  std::string& text = eml ? stored->record.frozen.mime : stored->record.frozen.draft.body;
  if (Status s = check_export_size(text.size(), eml); !s.ok()) return s;
  if (Status s = finish_draft_read(authority, *lock); !s.ok()) return s;
  // The explicit move is needed because text is a reference, and returning it plainly would copy
  // the string. The record is not used afterwards.
  return std::move(text);
}

}  // namespace gmail_outgoing::core
