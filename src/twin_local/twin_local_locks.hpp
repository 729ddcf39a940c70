// The hub client lock snapshot: the state of ".device.lock" and ".drafts.lock" in a channel data root, recorded
// before the migration works there and verified before it records the migration as complete.
//
// Each lock file is either absent or an empty private (exactly 0600) single-link regular file of the effective
// user, held open read-only with its status. A hub client that only takes and releases its flock changes no
// status field; creating, replacing, removing, writing or re-moding a lock file does, and verification then
// fails. The snapshot only observes: it never locks, creates or removes a lock file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/private_files.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace twin_local {

inline constexpr const char* kNativeLockUnsafe = "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE";
inline constexpr const char* kNativeLockChanged = "TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED";
// The system refused to open a lock file for a reason of its own (no descriptor or memory left, a failing disk):
// nothing is wrong with the file, and a later start may open it.
inline constexpr const char* kNativeLockUnreadable = "TWIN_NATIVE_INITIALIZATION_LOCK_UNREADABLE";

inline constexpr const char* kDeviceLockName = ".device.lock";
inline constexpr const char* kDraftsLockName = ".drafts.lock";

// A lock file found present: its read-only descriptor and status.
struct ProbedLock {
  norvi::fs::UniqueFd descriptor;
  FileIdentity identity;
};

struct NativeLockEntry {
  std::string name;
  std::optional<ProbedLock> lock;  // none when the file was absent
};

// Owned by the migration run; move-only; destroying it closes its descriptors.
struct NativeLockSnapshot {
  std::string data_root;
  PathChain chain;
  std::vector<NativeLockEntry> entries;  // ".device.lock", ".drafts.lock"
  norvi::fs::UniqueFd root_descriptor;
  std::shared_ptr<const HeldChain> held_chain{};  // for the re-walks; null when it could not be held
};

// Opens `name` relative to a data root (O_RDONLY|O_NONBLOCK|O_NOFOLLOW). nullopt when absent; an empty 0600
// single-link regular file of the effective user gives its descriptor and status; an open the system refused for a
// reason of its own (or refused of such a file) TWIN_NATIVE_INITIALIZATION_LOCK_UNREADABLE; anything else (a link, an open refused for the
// file's sake, content, another mode or owner, a second link, a NUL in the name) TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE.
norvi::Result<std::optional<ProbedLock>> probe_native_lock(int root_fd, const std::string& name);

// Walks the data root (its code, TWIN_MIGRATION_LEASE_UNSAFE, unchanged), probes both lock files and verifies
// the snapshot at once.
norvi::Result<NativeLockSnapshot> snapshot_native_locks(const std::string& data_root);

// Same chain, and each lock file as recorded: still absent, or present with all ten status fields equal, both
// as named now and as held. TWIN_MIGRATION_LEASE_UNSAFE, TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE or
// TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED.
norvi::Status verify_native_locks(const NativeLockSnapshot& snapshot);

}  // namespace twin_local
