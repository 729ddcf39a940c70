#include "twin_local/twin_local_lease.hpp"

#include <chrono>

namespace twin_local {

namespace {

namespace fs = norvi::fs;

norvi::Status lease_code(const char* c) { return norvi::Status::Error(c); }
// A refusal of the data root or of its lease file names it, for a stop at start-up to tell the owner.
norvi::Status root_refused(const char* c, std::string_view root) {
  return lease_code(c).about(std::string(root), norvi::RefusedPath::Form::kFolder);
}
// The lock file is a record that must hold nothing.
norvi::Status lock_refused(const char* c, const std::string& root) {
  return lease_code(c).about(root + "/" + kMigrationLeaseName, norvi::RefusedPath::Form::kEmptyRecord);
}

// An empty private lock file: regular, 0600, one link, the effective user's, 0 bytes.
bool pristine_lock(const fs::FileIdentity& id) {
  return fs::check_private_record(id, fs::RecordRule::kExact0600).ok() && id.bytes == 0;
}

}  // namespace

norvi::Result<OpenedPath> open_path_chain(std::string_view path) {
  // The layer's walk refuses relative paths, "." and ".." pieces and NUL bytes, skips empty pieces, and opens
  // every component O_RDONLY|O_DIRECTORY|O_NOFOLLOW relative to the one above, closing each parent as it goes.
  auto walked = fs::open_dir_chain(path, fs::DotPolicy::kRefuse);
  if (!walked) return root_refused(kMigrationLeaseUnsafe, path);
  auto id = fs::identity_of(walked->fd.get());
  if (!id || !fs::check_private_directory(*id, fs::DirRule::kExact0700).ok()) {
    return root_refused(kMigrationLeaseUnsafe, path);
  }
  return OpenedPath{std::move(walked->fd), std::move(walked->chain)};
}

norvi::Result<MigrationLease> take_migration_lease(const std::string& data_root) {
  auto root = open_path_chain(data_root);
  if (!root) return root.status();
  const int dir = root->fd.get();

  fs::UniqueFd lock;
  auto created = fs::create_exclusive_at(dir, kMigrationLeaseName, 0600, fs::OpenAccess::kReadWrite);
  if (created) {
    lock = std::move(*created);
  } else if (created.kind() == fs::FsError::kExists) {
    // A lock file from an earlier run; a link in its place fails here (O_NOFOLLOW).
    auto opened = fs::open_file_at(dir, kMigrationLeaseName, fs::OpenAccess::kReadWrite);
    if (!opened) return lock_refused(kMigrationLeaseUnsafe, data_root);
    lock = std::move(*opened);
  } else {
    return lock_refused(kMigrationLeaseUnsafe, data_root);
  }

  auto id = fs::identity_of(lock.get());
  if (!id || !pristine_lock(*id)) return lock_refused(kMigrationLeaseUnsafe, data_root);

  // One attempt, never a wait: a second start learns at once that a migration is running.
  fs::LockWait once;
  once.timeout = std::chrono::milliseconds(0);
  fs::FsStatus locked = fs::lock_with_deadline(lock.get(), once);
  if (!locked.ok()) {
    if (locked.kind() == fs::FsError::kBusy) return lease_code(kMigrationBusy);
    return lock_refused(kMigrationLeaseUnsafe, data_root);
  }

  // A sync the disk refused: nothing is wrong with the file itself, and the data root is named.
  if (!fs::sync_fd(lock.get()).ok() || !fs::sync_fd(dir).ok()) return root_refused(kMigrationLeaseUnsafe, data_root);

  MigrationLease lease{data_root, std::move(root->chain), std::move(root->fd), std::move(lock)};
  lease.held_chain = HeldChain::hold(data_root, lease.chain);
  if (norvi::Status s = verify_migration_lease(lease); !s.ok()) return s;
  return lease;
}

norvi::Status verify_migration_lease(const MigrationLease& lease) {
  if (!lease.held_chain || !lease.held_chain->proves_same_chain()) {
    auto fresh = open_path_chain(lease.data_root);
    if (!fresh) return fresh.status();
    if (fresh->chain != lease.chain) return lease_code(kMigrationLeaseChanged);
  }
  // The held root, not the fresh one: the lock file the held directory names now must be the held one.
  auto named = fs::open_file_at(lease.root_descriptor.get(), kMigrationLeaseName, fs::OpenAccess::kRead);
  if (!named) {
    // Refused, not changed, when the name still shows the held file, empty and the owner's alone: no descriptor or
    // memory left, or a failing disk.
    const bool system_refused = named.kind() == fs::FsError::kIo || named.kind() == fs::FsError::kDenied;
    auto there = fs::identity_at(lease.root_descriptor.get(), kMigrationLeaseName);
    auto held = fs::identity_of(lease.lock_descriptor.get());
    if (system_refused && there && there->has_value() && held && (*there)->same_file(*held) && pristine_lock(**there)) {
      return lease_code(kMigrationLeaseUnreadable);
    }
    return lease_code(kMigrationLeaseChanged);
  }
  auto now = fs::identity_of(named->get());
  auto held = fs::identity_of(lease.lock_descriptor.get());
  if (!now || !held) return lease_code(kMigrationLeaseChanged);
  if (!now->same_file(*held) || !pristine_lock(*now)) return lease_code(kMigrationLeaseChanged);
  return norvi::Status::Ok();
}

}  // namespace twin_local
