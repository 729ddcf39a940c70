// Registry files: path and custody checks, the registry lock, private state files, catalogue-side files, the
// atomic state-file writer, and the owner leases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "brackenfold/src/canonical_json.hpp"
#include "platform/private_files.hpp"

namespace norvi_brackenfold {

namespace fs = norvi::fs;

inline constexpr std::size_t kRecordLimit = 1048576;     // catalogue, manifest, identity and head files
inline constexpr std::size_t kJournalLimit = 67108864;   // "receipts.jsonl"

// The open folder at an absolute path, walked from "/" without following a link; the folders above it need only
// be searchable.
fs::FsResult<fs::DirChain> open_folder(const std::string& path);

// Every component of the absolute path exists and none is a symbolic link (MODULE_PATH_UNAVAILABLE,
// MODULE_SYMLINK_REFUSED).
Error check_root_path(const std::string& path);

// Makes sure a private folder (0700, the effective user's) exists at the path, creating it and its missing
// parents with mode 0700, and returns its open descriptor chain. STATE_PATH_INVALID, MODULE_PATH_UNAVAILABLE,
// MODULE_SYMLINK_REFUSED. An existing folder's mode is never changed.
Result<fs::DirChain> check_state_root(const std::string& path);

// Opens or creates (0600) a state file read and write, never through a link; it must be a regular file of the
// effective user with mode exactly 0600. JOURNAL_INVALID otherwise.
Result<fs::UniqueFd> open_state_file(int state_fd, const std::string& name);

// "registry.lock" in the state root `state_root` (open as `state_fd`), locked; retried every 5 ms for 5 s, then
// JOURNAL_BUSY. The lock ends when the returned value is dropped. Made anew where it is missing; a refusal of what
// stands there instead (a link, a folder, a FIFO, a file of another user's or mode) is about it.
Result<fs::HeldLock> lock_registry(int state_fd, const std::string& state_root);
// A refusal of the state folder at `path` (the state root, its "modules" or "leases"), about that folder where
// something stands there that is not a private folder of the owner's.
Error about_state_folder(const Error& refused, const std::string& path);

// A private state file of at most 1 MiB (regular, 0600, the effective user's). nullopt when absent; any other
// failure JOURNAL_INVALID.
Result<std::optional<std::string>> read_private_state_file(int state_fd, const std::string& name);

// Replaces a state file with the value's canonical JSON: temporary file, sync, rename, folder sync.
// JOURNAL_INVALID (an existing target fails the private-file checks), CLOCK_INVALID, JOURNAL_WRITE_FAILED,
// JSON_INVALID.
Error write_state_file(int state_fd, const std::string& name, const Json& value);
// Removes the temporary files that state file writes cut short with their process left in the state folder
// ("." + name + "." + 32 hex digits + ".next"); only under the registry's lock, which every such write holds.
void remove_state_leftovers(int state_fd);

// A catalogue-side file opened read-only along a path without links: a regular file not writable by group or
// others. MODULE_PATH_UNAVAILABLE, MODULE_SYMLINK_REFUSED, MODULE_FILE_NOT_REGULAR, MODULE_FILE_WRITABLE.
Result<fs::UniqueFd> open_module_file(const std::string& path);
// The bytes of a catalogue-side file of at most 1 MiB (MODULE_FILE_TOO_LARGE beyond).
Result<std::string> read_bounded_file(const std::string& path);

// Refuses owner leases left at their old place: a non-folder entry named "<id>.owner" in the state "modules"
// folder, an unreadable listing, or more than 4096 entries (MODULE_LEASE_MIGRATION_REQUIRED).
Error check_lease_migration(const std::string& modules_path);

// A held lock on "leases/<module id>.owner". Releasing it removes the lock only while the file at the path is
// still the open file; the descriptor is closed in every case.
class OwnerLease {
 public:
  OwnerLease() = default;
  OwnerLease(std::string path, fs::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  OwnerLease(OwnerLease&&) noexcept = default;
  OwnerLease& operator=(OwnerLease&& other) noexcept;
  ~OwnerLease() { release(); }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  void release();

 private:
  std::string path_;
  fs::UniqueFd fd_;
};

std::string lease_path(const std::string& state_root, const std::string& module_id);
// Both the open file and the file now at the path are regular, the same device and inode, mode 0600, and the
// effective user's.
bool check_lease_file(const std::string& path, int fd);
// MODULE_OWNERSHIP_INVALID unless the lease is the module's lease file and passes `check_lease_file`.
Error verify_lease(const std::string& state_root, const std::string& module_id, const OwnerLease& lease);
// Opens the module's lease file and takes its lock in one attempt: MODULE_OWNED_ELSEWHERE when another holder
// has it, MODULE_OWNERSHIP_INVALID when the file is not the expected private file.
Result<OwnerLease> open_and_lock_lease(const std::string& state_root, const std::string& module_id);

}  // namespace norvi_brackenfold
