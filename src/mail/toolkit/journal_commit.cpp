/*
 * Commits file content through a single path, write_member, for which the public writers only
 * choose the expectation, the guard and whether the name is checked. It makes the first checks,
 * creates the temporary file and passes a Write record to commit_cas, which fills and syncs it,
 * calls precommit_check, renames it and reads the target back. One ReadBuffer serves the
 * comparisons and read-backs of a write. The caller's JournalLock must be held from start to end,
 * and the cleanup functions rely on that same lock to tell abandoned temporaries from live ones.
 */
#include "mail/toolkit/journal_commit.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "mail/toolkit/same_bytes.hpp"
#include "mail/toolkit/syntax.hpp"
#include "platform/file_paths.hpp"
#include "platform/registry_io.hpp"

namespace gmail_outgoing::journal {

namespace fs = norvi::fs;

namespace {

Status commit_code(const char* c) { return Status::Error(c); }

const ExpectedDigest kAbsent;

enum class GuardCall { kFirst, kInCommit, kBeforeRename };

// An empty callback counts as holding, which is how no_guard passes. kFirst and kBeforeRename both
// select the outer check; only kInCommit selects the inner one.
Status run_guard(const CommitGuard& guard, GuardCall call) {
  const GuardCheck& check = call == GuardCall::kInCommit ? guard.inner : guard.outer;
  if (!check) return {};
  if (check().ok()) return {};
  return Status::Error(guard.code);
}

// What the target must hold: absent, a digest, or (a caller that holds them) the very bytes of that digest.
struct Expected {
  ExpectedDigest digest;                 // unset with `held`
  std::optional<std::string_view> held;  // the bytes the caller holds as the target's current content
  // Decides the rename mode in commit_cas: with neither member set the target must be absent and
  // may not be overwritten.
  bool present() const { return digest.has_value() || held.has_value(); }
};

// The target must still be what the caller read: absent, or present with exactly the expected digest. The target
// is hashed while it is read, through the write's one buffer; when the caller holds the bytes of the expected
// digest, the fresh read is compared with them instead, which is the same answer without the hash.
Status compare_target(const JournalLock& lock, const std::string& name, const Expected& expected,
                      ReadBuffer& buffer) {
  if (expected.held) {
    SameBytes content(*expected.held);
    // Passed by reference so that the scan feeds this very object, whose verdict is read below.
    auto present = scan_journal_file(lock, name, buffer, std::ref(content));
    if (!present) return present.status();
    // A missing file is a conflict here even when the held bytes are empty, since held bytes
    // always mean that a file is expected.
    return *present && content.same() ? Status() : commit_code("JOURNAL_CAS_CONFLICT");
  }
  const ExpectedDigest& digest = expected.digest;
  auto current = journal_file_digest(lock, name, buffer);
  if (!current) return current.status();
  // Both absent matches and equal digests match. A file where none was expected, no file where one
  // was, or another digest is a conflict.
  const bool matches = digest ? (current->has_value() && **current == *digest) : !current->has_value();
  return matches ? Status() : commit_code("JOURNAL_CAS_CONFLICT");
}

// Mostly references to locals and arguments of write_member, so it must not outlive that call. The
// descriptor is borrowed too; write_member keeps ownership and uses it again for the cleanup.
struct Write {
  const JournalLock& lock;
  const std::string& name;
  const std::string& temp;
  const Expected& expected;
  std::string_view bytes;
  const CommitGuard& guard;
  const std::optional<FileKey>& key_before;
  int temp_fd;
  ReadBuffer& buffer;
  std::string* written_digest;  // when wanted: the digest of the bytes written, hashed at the read back
};

// The last proofs before the rename, about the target first and then about the temporary file. The
// lock is checked at both ends because the reads between them take time.
Status precommit_check(const Write& w) {
  const int dir = w.lock.root().fd();
  if (Status s = run_guard(w.guard, GuardCall::kBeforeRename); !s.ok()) return s;
  if (Status s = check_journal_lock(w.lock); !s.ok()) return s;
  if (Status s = compare_target(w.lock, w.name, w.expected, w.buffer); !s.ok()) return s;
  auto cname = c_name(w.name);
  if (!cname) return cname.status();
  // A target replaced by another file, even one of identical content, is a conflict.
  auto key_now = file_key_at(dir, *cname);
  if (!key_now) return key_now.status();
  // Presence is compared first so that neither key is read when unset. Absent before and absent
  // now passes; present on one side only, or two different keys, is a conflict.
  if (key_now->has_value() != w.key_before.has_value() ||
      (key_now->has_value() && !(**key_now == *w.key_before))) {
    return commit_code("JOURNAL_CAS_CONFLICT");
  }
  auto ours = name_matches_file(dir, w.temp, w.temp_fd);
  if (!ours) return ours.status();
  if (!*ours) return commit_code("JOURNAL_TEMP_CUSTODY");
  // The first descriptor was opened for writing only, so reading the content back takes a second
  // one.
  auto second = fs::open_file_at(dir, w.temp, fs::OpenAccess::kRead);
  if (!second) return commit_code("JOURNAL_TEMP_CUSTODY");
  if (Status s = check_file_custody(second->get()); !s.ok()) return s;
  auto held = fs::identity_of(w.temp_fd);
  auto other = fs::identity_of(second->get());
  // The name could have come to mean another file between the check above and this open; comparing
  // identities proves that both descriptors hold the same file.
  if (!held || !other || !held->same_file(*other)) return commit_code("JOURNAL_TEMP_CUSTODY");
  SameBytes content(w.bytes);
  std::size_t size = 0;
  char* data = w.buffer.reserve(w.bytes.size() + 1, size);
  const fs::FsStatus read = fs::read_through(second->get(), w.bytes.size(), data, size, std::ref(content));
  if (!read.ok()) {
    // Too large means the temporary holds more than the bytes handed in, so it is no longer the
    // file as written and counts as a custody failure, not a read error.
    if (read.kind() != fs::FsError::kTooLarge) return commit_code("JOURNAL_READ_FAILED");
    return commit_code("JOURNAL_TEMP_CUSTODY");
  }
  if (!content.same()) return commit_code("JOURNAL_TEMP_CUSTODY");
  // Asked again after the read, because the rename goes by name: the name must still lead to the
  // file whose content was just compared.
  auto still = name_matches_file(dir, w.temp, second->get());
  if (!still) return still.status();
  if (!*still) return commit_code("JOURNAL_TEMP_CUSTODY");
  second->reset();
  return check_journal_lock(w.lock);
}

// The order matters: content is synced before the rename so that the new name cannot lead to
// unsynced data, and the guard and target are checked after the slow writes. Failures up to the
// rename leave the target untouched; a failure after it is reported although the new content may
// already be in place, so the caller must read the target again before relying on either state.
Status commit_cas(const Write& w) {
  const int dir = w.lock.root().fd();
  if (Status s = check_file_custody(w.temp_fd); !s.ok()) return s;
  if (!fs::write_all(w.temp_fd, w.bytes).ok()) return commit_code("JOURNAL_WRITE_FAILED");
  // Synced, then synced once more: the first error of either is final.
  if (!fs::sync_fd(w.temp_fd).ok()) return commit_code("JOURNAL_SYNC_FAILED");
  if (!fs::sync_fd(w.temp_fd).ok()) return commit_code("JOURNAL_SYNC_FAILED");
  if (Status s = check_journal_lock(w.lock); !s.ok()) return s;
  if (Status s = run_guard(w.guard, GuardCall::kInCommit); !s.ok()) return s;
  if (Status s = compare_target(w.lock, w.name, w.expected, w.buffer); !s.ok()) return s;
  if (Status s = precommit_check(w); !s.ok()) return s;
  // Expecting absence, never replace: a writer that bypassed the lock since the last check keeps its file.
  const fs::Replace replace = w.expected.present() ? fs::Replace::kOverwrite : fs::Replace::kIfAbsent;
  if (fs::FsStatus s = fs::rename_at(dir, w.temp, dir, w.name, replace); !s.ok()) {
    // An existing target is a conflict only when absence was expected; with overwriting allowed
    // the same error is a plain rename failure.
    const bool taken = s.kind() == fs::FsError::kExists && !w.expected.present();
    return commit_code(taken ? "JOURNAL_CAS_CONFLICT" : "JOURNAL_RENAME_FAILED");
  }
  // The rename is an entry in the folder, so it is the folder that must be synced for the new name
  // to survive a crash.
  if (!fs::sync_fd(dir).ok()) return commit_code("JOURNAL_DIRECTORY_SYNC_FAILED");
  if (Status s = check_journal_lock(w.lock); !s.ok()) return s;
  // The hash is computed only when a caller asked for the digest; the byte comparison is made
  // either way.
  SameBytes written_bytes(w.bytes, w.written_digest != nullptr);
  auto written = scan_journal_file(w.lock, w.name, w.buffer, std::ref(written_bytes));
  if (!written) return written.status();
  if (!*written || !written_bytes.same()) return commit_code("JOURNAL_POSTVERIFY_FAILED");
  // A rename keeps the file's identity, so the descriptor that wrote the temporary must now match
  // the target's name. Equal content in another file fails here.
  auto same = name_matches_file(dir, w.name, w.temp_fd);
  if (!same) return same.status();
  if (!*same) return commit_code("JOURNAL_POSTVERIFY_FAILED");
  if (w.written_digest) *w.written_digest = written_bytes.sha256_hex();
  return {};
}

// With check_name false the name rule is skipped; the recovery functions do so with their two
// fixed names. The limit is inclusive: exactly kFileLimit bytes are accepted, one more is refused.
Status write_member(const JournalLock& lock, std::string_view target, bool check_name,
                    const Expected& expected, std::string_view bytes, const CommitGuard& guard,
                    std::string* written_digest = nullptr) {
  if (check_name) {
    if (Status s = check_journal_name(target); !s.ok()) return s;
  }
  if (bytes.size() > kFileLimit) return commit_code("JOURNAL_SIZE_LIMIT");
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  if (Status s = run_guard(guard, GuardCall::kFirst); !s.ok()) return s;
  const std::string name(target);
  ReadBuffer buffer;
  // Compared before a temporary exists, so a caller with an outdated expectation is turned away
  // without anything being written.
  if (Status s = compare_target(lock, name, expected, buffer); !s.ok()) return s;
  auto digits = fs::random_hex32();
  if (!digits) return commit_code("RANDOM_UNAVAILABLE");
  auto temp = c_name(".tmp-" + *digits);
  if (!temp) return temp.status();
  auto cname = c_name(name);
  if (!cname) return cname.status();
  const int dir = lock.root().fd();
  // Taken before the new bytes are written, so precommit_check can notice a target replaced during
  // the write even if its content is the same.
  auto key_before = file_key_at(dir, *cname);
  if (!key_before) return key_before.status();
  auto fd = fs::create_exclusive_at(dir, *temp, 0600, fs::OpenAccess::kWrite);
  if (!fd) return commit_code("JOURNAL_TEMP_FAILED");
  // The initialisers follow the member order of Write. The key is the optional inside the result,
  // unset when the target does not exist.
  const Write w{lock, *cname, *temp, expected, bytes, guard, *key_before, fd->get(), buffer, written_digest};
  Status result = commit_cas(w);
  // Whatever happened: the temporary name goes only while it still names the file written here.
  if (auto id = fs::identity_of(fd->get())) fs::unlink_if_same(dir, *temp, fs::DevIno{id->device, id->inode});
  return result;
}

}  // namespace

bool is_commit_temporary(std::string_view name) {
  // 37 is the 5 characters of the prefix plus 32 digits. A longer name or one with upper-case
  // digits is not matched, and so is never removed as a leftover.
  return name.size() == 37 && name.substr(0, 5) == ".tmp-" && types::is_lower_hex(name.substr(5), 32);
}

namespace {

bool is_commit_temporary_name(const std::string& name) { return is_commit_temporary(name); }

}  // namespace

Result<std::size_t> remove_commit_leftovers(const JournalLock& lock) {
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  const int dir = lock.root().fd();
  auto removed = fs::remove_leftover_temporaries(dir, is_commit_temporary, std::nullopt, fs::RecordRule::kExact0600);
  if (!removed) return commit_code("JOURNAL_LIST_FAILED");
  // With nothing removed the folder has not changed and needs no sync. If the sync fails the files
  // are already gone, but the caller gets the error instead of the count.
  if (*removed > 0 && !fs::sync_fd(dir).ok()) return commit_code("JOURNAL_DIRECTORY_SYNC_FAILED");
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  return *removed;
}

// Best effort: each failure is answered as 0, the same as nothing to do. If three files were
// removed and the folder sync then failed, the answer is still 0.
std::size_t remove_commit_leftovers_at(const std::string& path) {
  auto exists = fs::identity_no_follow(path);
  if (!exists || !exists->has_value() || !(*exists)->is_directory()) return 0;
  auto root = open_private_root(path);
  if (!root) return 0;
  auto names = fs::list_names(root->fd(), kListingLimit);
  // This listing is made without the lock and only decides whether to take it; a temporary seen
  // here may belong to a commit still running, so removal waits for the lock.
  if (!names || std::none_of(names->begin(), names->end(), is_commit_temporary_name)) return 0;
  auto lock = lock_journal(*root);
  if (!lock) return 0;
  auto removed = remove_commit_leftovers(*lock);
  return removed ? *removed : 0;
}

CommitGuard no_guard() { return CommitGuard{}; }

// Argument order is outer check, then inner, here and in the three makers below. Swapping them
// would still compile, since both have the same type, but would run each check at the other's
// stage.
CommitGuard live_authority_guard(GuardCheck check_live_source, GuardCheck live_authority_reason) {
  return CommitGuard{std::move(check_live_source), std::move(live_authority_reason), "LIVE_AUTHORITY_WITHDRAWN"};
}

CommitGuard owner_authority_guard(GuardCheck check_owner_authority, GuardCheck owner_authority_reason) {
  return CommitGuard{std::move(check_owner_authority), std::move(owner_authority_reason),
                     "OWNER_AUTHORITY_WITHDRAWN"};
}

CommitGuard source_owner_guard(GuardCheck verify_source_owner, GuardCheck recovered_source_owner_guard) {
  return CommitGuard{std::move(verify_source_owner), std::move(recovered_source_owner_guard),
                     "SOURCE_OWNER_CHANGED"};
}

CommitGuard destination_owner_guard(GuardCheck verify_destination_owner,
                                    GuardCheck recovered_destination_owner_guard) {
  return CommitGuard{std::move(verify_destination_owner), std::move(recovered_destination_owner_guard),
                     "DESTINATION_OWNER_CHANGED"};
}

Status write_cas(const JournalLock& lock, std::string_view name, const ExpectedDigest& expected,
                 std::string_view bytes, const CommitGuard& guard) {
  return write_member(lock, name, true, Expected{expected, std::nullopt}, bytes, guard);
}

Result<std::string> write_cas_digest(const JournalLock& lock, std::string_view name, const ExpectedDigest& expected,
                                     std::string_view bytes, const CommitGuard& guard) {
  std::string digest;
  // The digest is filled in only after the last check of the commit, so a failed write returns its
  // status and never a partial digest.
  if (Status s = write_member(lock, name, true, Expected{expected, std::nullopt}, bytes, guard, &digest); !s.ok()) {
    return s;
  }
  return digest;
}

Status import_cas(const JournalLock& lock, std::string_view name, std::string_view bytes, const CommitGuard& guard) {
  return write_member(lock, name, true, Expected{kAbsent, std::nullopt}, bytes, guard);
}

// Expecting absence makes this a one-time creation: if the ledger exists the first comparison
// already ends in a conflict.
Status create_recovery_ledger(const JournalLock& lock, std::string_view bytes, const CommitGuard& guard) {
  return write_member(lock, kRecoveryLedgerName, false, Expected{kAbsent, std::nullopt}, bytes, guard);
}

Status create_recovery_header(const JournalLock& lock, std::string_view bytes, const CommitGuard& guard) {
  return write_member(lock, kRecoveryHeaderName, false, Expected{kAbsent, std::nullopt}, bytes, guard);
}

// An unset expectation creates the ledger and a digest replaces it, so a caller that found no
// ledger passes on exactly what it read.
Status update_recovery_ledger(const JournalLock& lock, const ExpectedDigest& expected, std::string_view bytes,
                              const CommitGuard& guard) {
  return write_member(lock, kRecoveryLedgerName, false, Expected{expected, std::nullopt}, bytes, guard);
}

// The held view must stay valid and unchanged for the whole call, as it is compared again at each
// stage. It cannot create the ledger: a missing file is a conflict even against empty held bytes.
Status update_recovery_ledger_held(const JournalLock& lock, std::string_view held, std::string_view bytes,
                                   const CommitGuard& guard) {
  return write_member(lock, kRecoveryLedgerName, false, Expected{std::nullopt, held}, bytes, guard);
}

// The digest is a plain string, not an optional, so absence cannot be expected and a missing
// header is a conflict.
Status replace_recovery_header(const JournalLock& lock, const std::string& digest, std::string_view bytes,
                               const CommitGuard& guard) {
  return write_member(lock, kRecoveryHeaderName, false, Expected{digest, std::nullopt}, bytes, guard);
}

}  // namespace gmail_outgoing::journal
