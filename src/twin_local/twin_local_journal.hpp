// The migration journal: the migration's own files in the lite data root ("migrated-from-free.json", the
// completion marker "migrated-from-free.done", the told record "migrated-from-free.told", corrupt receipt copies)
// and the three file operations that read, create and replace them, plus the process-wide migration counter that
// keeps the migration's generated names apart (".mig-" temporaries, ".premig-" quarantine names, corrupt copies).
//
// Reads and creates run under the migration lease, verified before and after. Every file is reached relative to
// a directory opened without following links; writes go through the private-file layer's exclusive temporary
// file, full sync, rename and directory sync. Refusals are bare "TWIN_" codes; system details are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_files.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_lease.hpp"

namespace twin_local {

inline constexpr const char* kMigrationJournalUnsafe = "TWIN_MIGRATION_JOURNAL_UNSAFE";
// A journal file that is what it must be but cannot be read (its open or a read failed on the disk's side): nothing
// says it is unsafe, and its copy, where there is one, may still be read.
inline constexpr const char* kMigrationJournalUnreadable = "TWIN_MIGRATION_JOURNAL_UNREADABLE";
// A journal file that is what it must be, the owner's alone, but larger than the journal reads (kJournalMaxBytes):
// no write of this program makes one, and its copy, where there is one, may still be read.
inline constexpr const char* kMigrationJournalTooLarge = "TWIN_MIGRATION_JOURNAL_TOO_LARGE";
inline constexpr const char* kMigrationPath = "TWIN_MIGRATION_PATH";
inline constexpr const char* kMigrationSaveFailed = "TWIN_MIGRATION_SAVE_FAILED";

inline constexpr const char* kReceiptName = "migrated-from-free.json";
inline constexpr const char* kMarkerName = "migrated-from-free.done";
// What the window last answered of a finished move, written after the answer (migration/move_told.hpp).
inline constexpr const char* kToldName = "migrated-from-free.told";
// A failure to take the migration lease that a start met, kept until a start takes it (migration/lease_refused.hpp).
inline constexpr const char* kLeaseFailedName = "migrated-from-free.lease-failed";
inline constexpr const char* kCorruptCopyPrefix = "migrated-from-free.json.corrupt-";
inline constexpr const char* kTempPrefix = ".mig-";
inline constexpr std::uint64_t kJournalMaxBytes = 4194304;

// The migration counter: one per process, from 0; each call returns the value before an atomic increment.
std::uint64_t next_migration_counter();

// Unix time in whole seconds, 0 when the clock reads before 1970.
std::uint64_t unix_seconds_now();

// The longest name of an entry of a folder (NAME_MAX): every name the migration makes stays within it.
inline constexpr std::size_t kNameMax = 255;

// ".mig-" + name + "-" + process id + "-" + the next counter value: the name as UTF-8 (a byte sequence that is not
// UTF-8 replaced by U+FFFD), or, where that would make the temporary name longer than kNameMax, the name's SHA-256
// in 64 lower-case hex digits. Both forms are the ones remove_migration_temporaries recognises.
std::string migration_temp_name(std::string_view name);

// A name of the form migration_temp_name makes, taken apart: ".mig-" + a stem of at least one byte + "-" + the
// process id + "-" + the counter, both in decimal (`pid` empty where the digits pass 64 bits). nullopt for any other
// name.
struct MigrationTempName {
  std::string_view stem;
  std::optional<std::uint64_t> pid;
};
std::optional<MigrationTempName> parse_migration_temp_name(std::string_view name);
// The stems migration_temp_name may give a temporary of `name`: the name as UTF-8, and its digest.
std::vector<std::string> migration_temp_stems(std::string_view name);

// "migrated-from-free.json.corrupt-" + Unix seconds + "-" + the next counter value.
std::string corrupt_copy_name();
// Whether `name` has that form.
bool corrupt_copy_shape(std::string_view name);

// Reads one journal file by name relative to the lease's root: nullopt when absent; else the bytes of an exactly
// 0600 single-link regular file of the effective user of at most 4 MiB, unchanged during the read and still the
// file the name refers to afterwards. TWIN_MIGRATION_JOURNAL_UNSAFE (never waits on a FIFO),
// TWIN_MIGRATION_JOURNAL_UNREADABLE (an open or a read the system failed), TWIN_MIGRATION_JOURNAL_TOO_LARGE (such a
// file of more than 4 MiB), or a lease code.
norvi::Result<std::optional<std::string>> read_journal_file(const MigrationLease& lease, const std::string& name);
// The same read without the lease, for a start that could not take it: the data root walked as the lease walks it
// (its code, TWIN_MIGRATION_LEASE_UNSAFE), the file read under the same rules. It writes nothing, and a file that a
// run replaces meanwhile is read whole or refused, as the journal is only ever replaced by rename.
norvi::Result<std::optional<std::string>> read_journal_unleased(const std::string& data_root,
                                                                const std::string& name);

// Creates a new file directly in the lease's data root (exclusive, 0600), writes, syncs file and root. An
// existing name is never opened or changed. TWIN_MIGRATION_JOURNAL_UNSAFE or a lease code.
norvi::Status create_journal_file(const MigrationLease& lease, const std::string& path, std::string_view bytes);

// Writes `bytes` to `path` through ".mig-<name>-<pid>-<counter>" in the same directory (the directory opened
// without following links, the temporary created exclusively 0600, fully synced, renamed over the target, the
// directory synced). TWIN_MIGRATION_PATH (no usable UTF-8 file name, no parent) with nothing created, or
// TWIN_MIGRATION_SAVE_FAILED (see save_failed). A failed replace leaves the old target and no temporary file.
norvi::Status replace_file(const std::string& path, std::string_view bytes);
// The same, but the temporary file only takes a name that nothing holds (renamed without replacing, or linked where
// the file system cannot): false, the temporary file removed and whatever holds the name left as it is, when
// something has it by then; true when written.
norvi::Result<bool> publish_if_absent(const std::string& path, std::string_view bytes);

// Syncs an open directory and closes it. The operating system's failure, if any.
norvi::fs::FsStatus sync_directory(norvi::fs::UniqueFd directory);

// TWIN_MIGRATION_SAVE_FAILED for a write into `folder` that failed with `failure`, about that folder (Status::about,
// for a stop at start-up to name it); one the file system refused for
// want of room (ENOSPC, EDQUOT) is marked so (`Status::no_room`, not measured, with the folder and, for EDQUOT,
// as the writer's quota).
norvi::Status save_failed(const norvi::fs::FsFailure& failure, const std::string& folder);
// The want of room of a write into `folder` that the file system refused with `failure` (ENOSPC or EDQUOT).
norvi::NoRoom refused_room(const norvi::fs::FsFailure& failure, const std::string& folder);

// Path helpers shared by the migration's files. split_path: the parent ("/" for "/name") and the final name of
// a path; nullopt when it has no "/" or no final name ("", ".", ".." or a trailing "/").
struct SplitPath {
  std::string parent;
  std::string name;
};
std::optional<SplitPath> split_path(std::string_view path);
// Component-by-component equality of two paths (empty and "." pieces skipped).
bool same_path(std::string_view a, std::string_view b);
// base + "/" + name, with one separator.
std::string join_path(std::string_view base, std::string_view name);

}  // namespace twin_local
