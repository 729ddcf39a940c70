// The migration lease and the link-free walk that every migration check stands on.
//
// `open_path_chain` walks an absolute directory path from "/" without following links and records the (device,
// inode) of every directory it reaches; the lease, the owner snapshots and the hub client lock snapshot re-walk
// and compare chains before each use. The lease is the exclusive claim of one migration run on the lite data
// root: the empty private lock file ".channel-migration-v1.lock", flock'ed once without waiting, with the root's
// chain and descriptors held. Every migration step re-verifies it; destroying the lease releases the claim and
// leaves the empty file for the next run. Refusals are bare "TWIN_" codes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/private_files.hpp"
#include "twin_local/twin_local_chain.hpp"
#include "platform/status.hpp"

namespace twin_local {

inline constexpr const char* kMigrationLeaseUnsafe = "TWIN_MIGRATION_LEASE_UNSAFE";
inline constexpr const char* kMigrationBusy = "TWIN_MIGRATION_BUSY";
inline constexpr const char* kMigrationLeaseChanged = "TWIN_MIGRATION_LEASE_CHANGED";
// The held lock file, still in its place and as it must be, which the system refused to open for a reason of its own
// (no descriptor or memory left, a failing disk, a refusal of a file that is the owner's alone): nothing changed, and
// a later start may open it.
inline constexpr const char* kMigrationLeaseUnreadable = "TWIN_MIGRATION_LEASE_UNREADABLE";

inline constexpr const char* kMigrationLeaseName = ".channel-migration-v1.lock";

// One (device, inode) pair per named component, outermost first; the last is the directory itself. Device
// numbers are kept as Linux gives them.
using PathChain = norvi::fs::PathChain;

// A walked directory: its open read-only descriptor and its chain.
struct OpenedPath {
  norvi::fs::UniqueFd fd;
  PathChain chain;
};

// Walks `path` from "/" one component at a time (O_RDONLY|O_NOFOLLOW|O_DIRECTORY), so a link or a non-directory
// anywhere fails. Empty pieces ("//", a trailing "/") are skipped; a "." or ".." piece, a relative path, or a
// final directory that is not exactly 0700 and the effective user's gives TWIN_MIGRATION_LEASE_UNSAFE. The
// directories above are not tested for owner or mode. No descriptor but the result's stays open.
norvi::Result<OpenedPath> open_path_chain(std::string_view path);

// The exclusive claim of one migration run. Move-only; destroying it closes both descriptors, which releases
// the flock. The lock file stays, empty.
struct MigrationLease {
  std::string data_root;
  PathChain chain;
  norvi::fs::UniqueFd root_descriptor;  // the data root from the walk
  norvi::fs::UniqueFd lock_descriptor;  // the lock file, read-write, holding the exclusive flock
  // The root's chain held open for the re-walks (twin_local_chain.hpp); null when it could not be held.
  std::shared_ptr<const HeldChain> held_chain{};
};

// Takes the lease on the lite data root: walks it, creates or opens the lock file (an empty 0600 single-link
// regular file of the effective user), flocks it once without waiting, syncs file and root, and verifies the
// new lease at once. Codes: TWIN_MIGRATION_BUSY (held elsewhere, answered at once), TWIN_MIGRATION_LEASE_UNSAFE,
// or a code of the first verification. A failed take holds no lock; a lock file it created stays, empty.
norvi::Result<MigrationLease> take_migration_lease(const std::string& data_root);

// The root is still reached through the same chain (proven through the held chain where it can be, else walked
// from "/"), and the held root still names the held lock file, still an empty 0600 single-link file of the
// effective user. TWIN_MIGRATION_LEASE_UNSAFE (the walk), TWIN_MIGRATION_LEASE_UNREADABLE (an open of the lock file
// the system refused while its name still shows the held file as it must be) or TWIN_MIGRATION_LEASE_CHANGED. Reads
// only.
norvi::Status verify_migration_lease(const MigrationLease& lease);

}  // namespace twin_local
