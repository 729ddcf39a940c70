// The recorded stamps of committed data files brought up to date when only the files' status moved.
#include "mail/recovered/recovered_mail_import.hpp"

namespace recovered_mail {

namespace fs = norvi::fs;
namespace journal = gmail_outgoing::journal;
using mail_transfer::prefixed;
using mail_transfer::transfer_error;

namespace {

// The new stamp of a committed data file whose status differs from the recorded one but whose bytes are still the
// recorded payload, in custody; nullopt when the file is absent, unmoved, or no longer what was recorded (the
// read that follows refuses it with its own code).
Result<std::optional<SourceStamp>> moved_stamp(const JournalLock& lock, const Intent& intent) {
  // A file whose status is still exactly the recorded one, seen through the locked folder's own handle, has
  // nothing to follow; anything else (moved, absent, not a plain file) takes the full custody path below.
  if (auto seen = fs::identity_at(lock.root().fd(), intent.target);
      seen.ok() && seen->has_value() && !(*seen)->is_symlink() && journal::stamp_eq(**seen, intent.stamp)) {
    return std::optional<SourceStamp>();
  }
  auto before = prefixed(journal::stat_transfer_file_locked(lock, intent.target));
  if (!before) return before.status();
  if (!before->has_value() || journal::stamp_eq(**before, intent.stamp)) return std::optional<SourceStamp>();
  const SourceStamp now = **before;
  if (!now.is_regular() || now.owner_uid != fs::effective_uid() || now.permissions() != 0600 || now.links != 1 ||
      now.bytes != intent.stamp.bytes) {
    return std::optional<SourceStamp>();
  }
  auto file = prefixed(journal::read_journal_file(lock, intent.target));
  if (!file) return file.status();
  if (!file->has_value() || (*file)->bytes.size() != now.bytes || (*file)->digest != intent.payload_sha256) {
    return std::optional<SourceStamp>();
  }
  // The status must not have moved while the bytes were read.
  auto after = prefixed(journal::stat_transfer_file_locked(lock, intent.target));
  if (!after) return after.status();
  if (!after->has_value() || !journal::stamp_eq(**after, now)) return std::optional<SourceStamp>();
  return std::optional<SourceStamp>(now);
}

}  // namespace

Status follow_unchanged_files(const RecoveryRoot& root) {
  if (root.destination_owner == nullptr) return transfer_error("RECOVERY_OWNER");
  if (Status s = check_recovery_root(root); !s.ok()) return s;
  {
    auto lock = prefixed(journal::lock_journal(root.folder));
    if (!lock) return lock.status();
    auto file = prefixed(journal::read_journal_file(*lock, kLedgerName));
    if (!file) return file.status();
    if (!file->has_value()) return transfer_error("RECOVERY_LEDGER");
    auto ledger = check_ledger((*file)->bytes, root);
    if (!ledger) return ledger.status();
    bool moved = false;
    for (auto& [id, intent] : ledger->entries) {
      if (intent.state != kCommitted) continue;
      auto stamp = moved_stamp(*lock, intent);
      if (!stamp) return stamp.status();
      if (!stamp->has_value()) continue;
      intent.stamp = **stamp;
      moved = true;
    }
    if (moved) {
      auto bytes = encode_ledger(*ledger);
      if (!bytes) return bytes.status();
      if (Status s = prefixed(journal::update_recovery_ledger(*lock, (*file)->digest, *bytes,
                                                               root_commit_guard(*root.destination_owner)));
          !s.ok()) {
        return s;
      }
    }
    if (Status s = prefixed(journal::check_journal_lock(*lock)); !s.ok()) return s;
  }
  return check_recovery_root(root);
}

}  // namespace recovered_mail
