// What a restore or a copy moves while the bytes stay: the recorded stamps of committed data files, and the
// header's record of the folder that holds it, brought up to date.
#include "mail/recovered/recovered_mail_import.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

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

// Both names of an item still PREPARED linked to one file (a start cut short between the link and the unlink of its
// publication) whose status moved while its bytes stayed the recorded payload, the effective user's and 0600: that
// file's new stamp, with the one link the stage was recorded with; nullopt otherwise.
std::optional<SourceStamp> moved_linked_stamp(const JournalLock& lock, const Intent& intent) {
  const int dir = lock.root().fd();
  auto stage = fs::identity_at(dir, intent.stage);
  auto target = fs::identity_at(dir, intent.target);
  if (!stage.ok() || !target.ok() || !stage->has_value() || !target->has_value()) return std::nullopt;
  const SourceStamp now = **target;
  if (!(*stage)->same_file(now) || !now.is_regular() || now.owner_uid != fs::effective_uid() ||
      now.permissions() != 0600 || now.links != 2 || now.bytes != intent.stamp.bytes ||
      journal::same_publication(now, intent.stamp)) {
    return std::nullopt;
  }
  auto fd = fs::open_file_at(dir, intent.target, fs::OpenAccess::kRead);
  if (!fd) return std::nullopt;
  auto opened = fs::identity_of(fd->get());
  if (!opened || !opened->same_file(now)) return std::nullopt;
  auto bytes = fs::read_exact_at(fd->get(), now.bytes);
  if (!bytes || mail_transfer::sha256_hex(*bytes) != intent.payload_sha256) return std::nullopt;
  auto after = fs::identity_of(fd->get());
  if (!after || !journal::stamp_eq(*after, now)) return std::nullopt;
  SourceStamp recorded = *after;
  recorded.links = 1;
  return recorded;
}

// The new stamp of an item still PREPARED whose file moved while its bytes stayed the recorded payload: its stage,
// or its target where a start cut short after the rename, there alone (as moved_stamp takes a data file), or both
// names linked to it (moved_linked_stamp); nullopt when unmoved or no longer what was recorded (the import then
// refuses it with its own code).
Result<std::optional<SourceStamp>> moved_pending_stamp(const JournalLock& lock, const Intent& intent) {
  if (auto linked = moved_linked_stamp(lock, intent)) return std::optional<SourceStamp>(*linked);
  const int dir = lock.root().fd();
  auto stage = fs::identity_at(dir, intent.stage);
  auto target = fs::identity_at(dir, intent.target);
  if (!stage.ok() || !target.ok() || stage->has_value() == target->has_value()) return std::optional<SourceStamp>();
  Intent as_found = intent;
  as_found.target = stage->has_value() ? intent.stage : intent.target;
  return moved_stamp(lock, as_found);
}

// Whether a ledger that passed its check holds every item of the header's manifest, each one committed (a finished
// store).
bool finished_ledger(const Ledger& ledger, const RecoveryRoot& root) {
  if (ledger.entries.size() != root.header.manifest.items.size()) return false;
  for (const Item& item : root.header.manifest.items) {
    auto entry = ledger.entries.find(item.recovery_id);
    if (entry == ledger.entries.end() || entry->second.state != kCommitted) return false;
  }
  return true;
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

Status follow_moved_root(const std::string& lite_root, const SavedOwner& lite_owner, const Json& terminal_receipt) {
  // Only the migration's terminal receipt tells which store is this channel's.
  if (!terminal_receipt.is_object()) return {};
  auto parent = open_owned_lite_root(lite_root, lite_owner);
  if (!parent) return parent.status();
  auto existing = prefixed(journal::open_transfer_directory(*parent, kRootName));
  if (!existing) return existing.status();
  if (!existing->has_value()) return {};
  // The root is built first and the lock taken on its folder, which must stay where it is while locked.
  RecoveryRoot root{std::move(**existing), Header{}, &lite_owner, SourceStamp{}};
  // Readers require the lock file; following a folder never makes one.
  auto lock_file = prefixed(journal::stat_transfer_file(root.folder, kLockName));
  if (!lock_file) return lock_file.status();
  if (!lock_file->has_value()) return {};
  auto lock = prefixed(journal::lock_journal(root.folder));
  if (!lock) return lock.status();
  auto header_file = prefixed(journal::read_journal_file(*lock, kHeaderName));
  if (!header_file) return header_file.status();
  if (!header_file->has_value()) return {};
  // The header proves itself as the open proves it: its manifest, its digest, its schema and this owner's key.
  auto read = read_header_record((*header_file)->bytes);
  if (!read || !header_proves(**read, lite_owner)) return {};
  const Header& header = (*read)->header;
  if (Status s = prefixed(journal::check_private_root(root.folder)); !s.ok()) return s;
  if (root.folder.dev() == header.device && root.folder.ino() == header.inode) return {};
  // Another move's store, however well it proves itself, is not this channel's: refused as start-up refuses it.
  if (Status s = check_receipt_names(header, terminal_receipt); !s.ok()) return s;
  root.header = header;
  root.header.device = root.folder.dev();
  root.header.inode = root.folder.ino();
  auto ledger_file = prefixed(journal::read_journal_file(*lock, kLedgerName));
  if (!ledger_file) return ledger_file.status();
  if (!ledger_file->has_value()) return transfer_error("RECOVERY_LEDGER");
  auto ledger = check_ledger((*ledger_file)->bytes, root);
  if (!ledger) return ledger.status();
  if (!finished_ledger(*ledger, root)) return {};
  auto bytes = encode_header(root.header);
  if (!bytes) return bytes.status();
  if (Status s = prefixed(journal::replace_recovery_header(*lock, (*header_file)->digest, *bytes,
                                                           root_commit_guard(lite_owner)));
      !s.ok()) {
    return s;
  }
  if (Status s = twin_local::verify_destination_owner(lite_owner); !s.ok()) return s;
  return prefixed(journal::check_journal_lock(*lock));
}

namespace {

// follow_moved_store on the root built over the folder: the ledger's stamps first, then the header, so that a start
// cut short between the two follows again. The stamps are followed whether or not the folder's own device and inode
// moved (a folder copied away and back may find its inode number again, while every file's times moved).
Status follow_store(RecoveryRoot& root, const SavedOwner& lite_owner) {
  // Nothing is refused here that the adoption would not refuse itself, with its own code: what cannot be locked or
  // read is left to it. Readers require the lock file; following a folder never makes one.
  auto lock_file = prefixed(journal::stat_transfer_file(root.folder, kLockName));
  if (!lock_file || !lock_file->has_value()) return {};
  auto lock = prefixed(journal::lock_journal(root.folder));
  if (!lock) return {};
  auto header_file = prefixed(journal::read_journal_file(*lock, kHeaderName));
  if (!header_file || !header_file->has_value()) return {};
  auto header = parse_header((*header_file)->bytes);
  if (!header) return {};
  const bool folder_moved = header->device != root.header.device || header->inode != root.header.inode;
  Header followed = *header;
  followed.device = root.header.device;
  followed.inode = root.header.inode;
  // Another job's store, or another owner's, is not followed: the adoption refuses it as before.
  if (!same_header(followed, root.header)) return {};
  if (!prefixed(journal::check_private_root(root.folder)).ok()) return {};
  const auto guard = root_commit_guard(lite_owner);
  auto ledger_file = prefixed(journal::read_journal_file(*lock, kLedgerName));
  if (!ledger_file) return {};
  bool written = false;
  if (ledger_file->has_value()) {
    auto ledger = check_ledger((*ledger_file)->bytes, root);
    if (!ledger) return {};
    bool moved = false;
    for (auto& [id, intent] : ledger->entries) {
      // A file that cannot be followed keeps its stamp: the import refuses it with its own code where it must, as
      // it did before anything was followed.
      auto stamp = intent.state == kCommitted ? moved_stamp(*lock, intent) : moved_pending_stamp(*lock, intent);
      if (!stamp || !stamp->has_value()) continue;
      intent.stamp = **stamp;
      moved = true;
    }
    if (moved) {
      auto bytes = encode_ledger(*ledger);
      if (!bytes) return bytes.status();
      if (Status s = prefixed(journal::update_recovery_ledger(*lock, (*ledger_file)->digest, *bytes, guard));
          !s.ok()) {
        return s;
      }
      written = true;
    }
  }
  if (folder_moved) {
    auto bytes = encode_header(root.header);
    if (!bytes) return bytes.status();
    if (Status s = prefixed(journal::replace_recovery_header(*lock, (*header_file)->digest, *bytes, guard));
        !s.ok()) {
      return s;
    }
    written = true;
  }
  if (!written) return {};
  if (Status s = twin_local::verify_destination_owner(lite_owner); !s.ok()) return s;
  return prefixed(journal::check_journal_lock(*lock));
}

}  // namespace

Status follow_moved_store(PrivateRoot& folder, const Header& expected, const SavedOwner& lite_owner) {
  RecoveryRoot root{std::move(folder), expected, &lite_owner, SourceStamp{}};
  const Status followed = follow_store(root, lite_owner);
  folder = std::move(root.folder);
  return followed;
}

Result<RecoveryRoot> open_followed_root(const std::string& lite_root, const SavedOwner& lite_owner,
                                        const Json& terminal_receipt) {
  auto root = open_recovery_root(lite_root, lite_owner);
  if (root.ok() || root.status().code() != "MAIL_TRANSFER_RECOVERY_ROOT") return root;
  if (Status s = follow_moved_root(lite_root, lite_owner, terminal_receipt); !s.ok()) return s;
  return open_recovery_root(lite_root, lite_owner);
}

}  // namespace recovered_mail
