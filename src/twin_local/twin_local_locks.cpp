#include "twin_local/twin_local_locks.hpp"

#include "twin_local/twin_local_journal.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;

norvi::Status lock_code(const char* c) { return norvi::Status::Error(c); }

// A refusal of the lock file `name` of the data root names it, for a stop to tell the owner what is wrong with it
// and what mends it: a file the hub client keeps empty.
norvi::Status lock_refused(const norvi::Status& refused, const std::string& data_root, const std::string& name) {
  return refused.about(join_path(data_root, name), norvi::RefusedPath::Form::kEmptyRecord);
}

// An empty 0600 single-link regular file of the effective user.
bool empty_private_lock(const fs::FileIdentity& id) {
  return fs::check_private_record(id, fs::RecordRule::kExact0600).ok() && id.bytes == 0;
}

}  // namespace

norvi::Result<std::optional<ProbedLock>> probe_native_lock(int root_fd, const std::string& name) {
  if (name.find('\0') != std::string::npos) return lock_code(kNativeLockUnsafe);
  auto opened = fs::open_file_at(root_fd, name, fs::OpenAccess::kRead);
  if (!opened) {
    if (opened.kind() == fs::FsError::kNotFound) return std::optional<ProbedLock>();
    // No descriptor or memory left, or a failing disk: the file is not to blame. Nor is it for a refusal of a lock
    // file that is as it must be, the owner's alone, or of one that is not there.
    if (opened.kind() == fs::FsError::kIo) {
      // A socket refuses every open: what stands there is no lock file, whatever the system answers.
      auto there = fs::identity_at(root_fd, name);
      if (there && there->has_value() && !(*there)->is_regular()) return lock_code(kNativeLockUnsafe);
      return lock_code(kNativeLockUnreadable);
    }
    if (opened.kind() == fs::FsError::kDenied) {
      auto there = fs::identity_at(root_fd, name);
      if (there && (!there->has_value() || empty_private_lock(**there))) return lock_code(kNativeLockUnreadable);
    }
    return lock_code(kNativeLockUnsafe);
  }
  auto id = fs::identity_of(opened->get());
  if (!id || !empty_private_lock(*id)) {
    return lock_code(kNativeLockUnsafe);
  }
  return std::optional<ProbedLock>(ProbedLock{std::move(*opened), *id});
}

norvi::Result<NativeLockSnapshot> snapshot_native_locks(const std::string& data_root) {
  auto root = open_path_chain(data_root);
  if (!root) return root.status();
  NativeLockSnapshot snapshot;
  snapshot.data_root = data_root;
  for (const char* name : {kDeviceLockName, kDraftsLockName}) {
    auto probed = probe_native_lock(root->fd.get(), name);
    if (!probed) return lock_refused(probed.status(), data_root, name);
    snapshot.entries.push_back(NativeLockEntry{name, std::move(*probed)});
  }
  snapshot.chain = std::move(root->chain);
  snapshot.root_descriptor = std::move(root->fd);
  snapshot.held_chain = HeldChain::hold(data_root, snapshot.chain);
  if (norvi::Status s = verify_native_locks(snapshot); !s.ok()) return s;
  return snapshot;
}

norvi::Status verify_native_locks(const NativeLockSnapshot& snapshot) {
  if (!snapshot.held_chain || !snapshot.held_chain->proves_same_chain()) {
    auto fresh = open_path_chain(snapshot.data_root);
    if (!fresh) return fresh.status();
    if (fresh->chain != snapshot.chain) return lock_code(kNativeLockChanged);
  }
  for (const NativeLockEntry& entry : snapshot.entries) {
    auto now = probe_native_lock(snapshot.root_descriptor.get(), entry.name);
    if (!now) return lock_refused(now.status(), snapshot.data_root, entry.name);
    if (!entry.lock) {
      if (now->has_value()) return lock_code(kNativeLockChanged);
      continue;
    }
    if (!now->has_value() || !((*now)->identity == entry.lock->identity)) return lock_code(kNativeLockChanged);
    auto held = fs::identity_of(entry.lock->descriptor.get());
    if (!held || !(*held == entry.lock->identity)) return lock_code(kNativeLockChanged);
  }
  return norvi::Status::Ok();
}

}  // namespace twin_local
