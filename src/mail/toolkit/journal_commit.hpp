// The compare-and-swap commit: the only way a file of the outgoing journal folder, or of the mail transfer's spool
// and recovery folders, is created or replaced.
//
// The new bytes go into a fresh ".tmp-<32 hex>" file (0600, exclusive) in the target's own folder, synced twice;
// three times the write proves that the target still holds exactly what the caller read (the same SHA-256 digest,
// or still absent, and before the rename the same inode) and that the caller's guard still holds; then the
// temporary file is renamed over the target, the folder is synced and the result is read back. A reader therefore
// sees the complete old or the complete new content, never a mixture. A write that expects the target absent
// never replaces one: a writer that ignored the advisory lock and created the target meanwhile is a conflict, and
// its file stays. The caller holds the folder's `JournalLock` throughout; every stage re-checks it.
//
// Guards are the caller's callbacks; the toolkit never looks at why one failed, it answers the guard's fixed code.
// The nine members of the commit differ only in their guard, a fixed target name and an expectation fixed to
// absent or to a digest:
//
//   member  function                   target            expected          guard
//   1       write_cas + no_guard       journal name      absent or digest  none
//   2       write_cas                  journal name      absent or digest  live_authority_guard
//   3       write_cas                  journal name      absent or digest  owner_authority_guard
//   4       write_cas                  journal name      absent or digest  source_owner_guard
//   5       import_cas                 journal name      absent            destination_owner_guard
//   6       create_recovery_ledger     "1111…1111.json"  absent            destination_owner_guard
//   7       create_recovery_header     "0000…0000.json"  absent            destination_owner_guard
//   8       update_recovery_ledger     "1111…1111.json"  absent or digest  destination_owner_guard
//   9       replace_recovery_header    "0000…0000.json"  digest            destination_owner_guard
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mail/toolkit/journal_locks.hpp"

namespace gmail_outgoing::journal {

// One check of the caller's standing: nothing, or a failure whose text the toolkit drops.
using GuardCheck = std::function<Status()>;

// Run three times per write: `outer` before the first read of the target and again just before the rename,
// `inner` inside the commit. Any failure is answered as `code`.
struct CommitGuard {
  GuardCheck outer;
  GuardCheck inner;
  std::string code;
};

// Member 1: no guard.
CommitGuard no_guard();
// Member 2: `gmail_delivery::check_live_source` outside, `gmail_delivery::live_authority_reason` inside;
// "LIVE_AUTHORITY_WITHDRAWN".
CommitGuard live_authority_guard(GuardCheck check_live_source, GuardCheck live_authority_reason);
// Member 3: `gmail_delivery::check_owner_authority` outside, `gmail_delivery::owner_authority_reason` inside;
// "OWNER_AUTHORITY_WITHDRAWN".
CommitGuard owner_authority_guard(GuardCheck check_owner_authority, GuardCheck owner_authority_reason);
// Member 4: `twin_local::verify_saved_owner` of the source channel outside, `recovered_mail::source_owner_guard`
// inside; "SOURCE_OWNER_CHANGED".
CommitGuard source_owner_guard(GuardCheck verify_source_owner, GuardCheck recovered_source_owner_guard);
// Members 5 to 8: `twin_local::verify_saved_owner` of this channel outside, `recovered_mail::destination_owner_guard`
// inside; "DESTINATION_OWNER_CHANGED".
CommitGuard destination_owner_guard(GuardCheck verify_destination_owner,
                                    GuardCheck recovered_destination_owner_guard);

// What the caller last read of the target: nullopt for absent, else the digest `read_journal_file` gave.
using ExpectedDigest = std::optional<std::string>;

inline constexpr const char* kRecoveryLedgerName = "11111111111111111111111111111111.json";
inline constexpr const char* kRecoveryHeaderName = "00000000000000000000000000000000.json";

// Members 1 to 4.
Status write_cas(const JournalLock& lock, std::string_view name, const ExpectedDigest& expected,
                 std::string_view bytes, const CommitGuard& guard);
// Members 1 to 4, answering the lower-case hex SHA-256 of the bytes written (the digest `read_journal_file` gives
// of them), hashed while the committed file is read back.
Result<std::string> write_cas_digest(const JournalLock& lock, std::string_view name, const ExpectedDigest& expected,
                                     std::string_view bytes, const CommitGuard& guard);
// Member 5: a new record of the recovery folder.
Status import_cas(const JournalLock& lock, std::string_view name, std::string_view bytes, const CommitGuard& guard);
// Members 6 and 7: the recovery ledger and header, created once.
Status create_recovery_ledger(const JournalLock& lock, std::string_view bytes, const CommitGuard& guard);
Status create_recovery_header(const JournalLock& lock, std::string_view bytes, const CommitGuard& guard);
// Member 8: the recovery ledger, created or replaced.
Status update_recovery_ledger(const JournalLock& lock, const ExpectedDigest& expected, std::string_view bytes,
                              const CommitGuard& guard);
// Member 8 for a caller that holds the ledger's current bytes, as it read them or last wrote them under the lock
// it still holds (their digest is the one it would expect): every comparison with the target still reads it
// afresh, and compares what it reads with those bytes rather than hashing it (equal bytes, equal digest).
Status update_recovery_ledger_held(const JournalLock& lock, std::string_view held, std::string_view bytes,
                                   const CommitGuard& guard);
// Member 9: the recovery header replaced, only over the very header of that digest (its folder followed to where
// it now lies, the header's one rewrite).
Status replace_recovery_header(const JournalLock& lock, const std::string& digest, std::string_view bytes,
                               const CommitGuard& guard);

// A commit's temporary name: ".tmp-" and 32 lower-case hex digits.
bool is_commit_temporary(std::string_view name);
// Removes the temporaries that commits into the locked folder left when their process ended before the rename:
// every regular file of the effective user under such a name with one link and mode 0600, each only while its name
// still holds the file looked at; the folder is synced when one went. Every commit holds the folder's lock while
// its temporary exists, so under that lock none is live. How many went; a listing that fails removes nothing.
Result<std::size_t> remove_commit_leftovers(const JournalLock& lock);
// The same for the journal-like folder at `path` when it exists and holds such a name: its lock is taken only
// then (a folder without one is left alone, as is one whose lock is busy). How many went.
std::size_t remove_commit_leftovers_at(const std::string& path);

}  // namespace gmail_outgoing::journal
