/*
 * Opens, checks, reads and writes the files of the state root and of modules, and turns failures
 * of the file layer into code words. A path is mostly split into its folder and last name, and the
 * name is then looked up through the open folder's descriptor. State files and leases are held to
 * mode 0600 and state folders to 0700, and a wrong mode is refused, not repaired. For a lease, the
 * path is built from the module id, the file is opened and locked, and only then is the path
 * compared with the held descriptor; release repeats that comparison before unlocking.
 */
#include "brackenfold/src/registry_files.hpp"

#include <algorithm>
#include <chrono>

#include "brackenfold/src/values.hpp"
#include "platform/file_paths.hpp"
#include "platform/registry_io.hpp"

namespace norvi_brackenfold {
namespace {

using fs::FsError;

// Splits an absolute path into its folder and its last name.
bool split_last(const std::string& path, std::string& parent, std::string& name) {
  auto names = fs::split_absolute(path, fs::DotPolicy::kRefuse);
  if (!names || names->empty()) return false;
  name = names->back();
  parent = "/";
  // "/a/b/c" gives the folder "/a/b" and the name "c"; "/a" never enters the loop and keeps the
  // folder "/".
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    parent += (*names)[i];
    if (i + 2 < names->size()) parent += "/";
  }
  return true;
}

constexpr const char* kRegistryLockName = "registry.lock";

std::string registry_file_path(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Only a symlink keeps a code of its own; a missing entry, a denied one and other failures share
// the second code.
Error path_error(FsError kind) {
  return error(kind == FsError::kSymlink ? "MODULE_SYMLINK_REFUSED" : "MODULE_PATH_UNAVAILABLE");
}

bool clock_before_epoch() { return std::chrono::system_clock::now().time_since_epoch().count() < 0; }

}  // namespace

// The last folder is opened readable as well, since check_lease_migration lists its names.
fs::FsResult<fs::DirChain> open_folder(const std::string& path) {
  fs::WalkOptions walk;
  walk.search_only = true;
  walk.readable_final = true;
  return fs::DirChain::open(path, walk);
}

// Looks at the last name itself, so that a symlink there gets its own code. "/" has no last name
// to split off and passes at once. The kind of entry is not judged here.
Error check_root_path(const std::string& path) {
  if (path == "/") return Error::Ok();
  std::string parent, name;
  if (!split_last(path, parent, name)) return error("MODULE_PATH_UNAVAILABLE");
  fs::WalkOptions walk;
  walk.search_only = true;
  auto chain = fs::DirChain::open(parent, walk);
  if (!chain) return path_error(chain.kind());
  auto id = fs::identity_at(chain->fd(), name);
  if (!id || !id->has_value()) return error("MODULE_PATH_UNAVAILABLE");
  if ((*id)->is_symlink()) return error("MODULE_SYMLINK_REFUSED");
  return Error::Ok();
}

Result<fs::DirChain> check_state_root(const std::string& path) {
  fs::WalkOptions walk;
  walk.create_missing = true;
  walk.search_only = true;
  walk.readable_final = true;
  auto chain = fs::DirChain::open(path, walk);
  // A failure that is neither a symlink nor a malformed path, such as a folder that cannot be
  // created, counts as an invalid state root.
  if (!chain) {
    switch (chain.kind()) {
      case FsError::kSymlink: return error("MODULE_SYMLINK_REFUSED");
      case FsError::kInvalidPath: return error("MODULE_PATH_UNAVAILABLE");
      default: return error("STATE_PATH_INVALID");
    }
  }
  auto id = chain->final_identity();
  if (!id || !fs::check_private_directory(*id, fs::DirRule::kExact0700).ok()) return error("STATE_PATH_INVALID");
  return std::move(*chain);
}

Result<fs::UniqueFd> open_state_file(int state_fd, const std::string& name) {
  auto fd = fs::open_file_at(state_fd, name, fs::OpenAccess::kReadWrite);
  if (!fd && fd.kind() == FsError::kNotFound) {
    fd = fs::create_exclusive_at(state_fd, name, 0600, fs::OpenAccess::kReadWrite);
    // Another process may create the file between the failed open and the exclusive create; its
    // file is then opened and must pass the same checks below.
    if (!fd && fd.kind() == FsError::kExists) fd = fs::open_file_at(state_fd, name, fs::OpenAccess::kReadWrite);
  }
  if (!fd) return error("JOURNAL_INVALID");
  // The descriptor is examined, not the name, so the answer concerns the very file that the caller
  // receives.
  auto id = fs::identity_of(fd->get());
  if (!id || !id->is_regular() || id->permissions() != 0600 || id->owner_uid != fs::effective_uid()) {
    return error("JOURNAL_INVALID");
  }
  return std::move(*fd);
}

Result<fs::HeldLock> lock_registry(int state_fd, const std::string& state_root) {
  fs::LockWait wait;
  wait.timeout = std::chrono::milliseconds(5000);
  wait.pause = std::chrono::milliseconds(5);
  auto lock = fs::acquire_lock_file(state_fd, kRegistryLockName, fs::RecordRule::kExact0600, wait);
  if (lock) return std::move(*lock);
  if (lock.kind() == FsError::kBusy) return error("JOURNAL_BUSY");
  // What stands at the lock file's name, looked at as it stands: nothing Norvi keeps there is told by its name; a
  // failure the system made on a lock file as Norvi keeps it names none.
  auto found = fs::identity_at(state_fd, kRegistryLockName);
  // A lock file with mode 0644 or a second hard link is not as kept, so the error names its path;
  // with mode 0600, the right owner and one link, the error stays without a path.
  const bool kept = found && found->has_value() && (*found)->is_regular() && (*found)->permissions() == 0600 &&
                    (*found)->owner_uid == fs::effective_uid() && (*found)->links == 1;
  if (!found || !found->has_value() || kept) return error("JOURNAL_INVALID");
  return error("JOURNAL_INVALID").about(registry_file_path(state_root, kRegistryLockName),
                                        norvi::RefusedPath::Form::kEmptyRecord);
}

// Adds the path only if what stands there breaks the 0700, own-folder rule. A symlink is not
// followed, so it is named too.
Error about_state_folder(const Error& refused, const std::string& path) {
  if (refused.ok() || refused.code() == "MODULE_PATH_UNAVAILABLE") return refused;
  auto seen = fs::identity_no_follow(path);
  const bool kept = seen && seen->has_value() && (*seen)->is_directory() && (*seen)->permissions() == 0700 &&
                    (*seen)->owner_uid == fs::effective_uid();
  if (!seen || !seen->has_value() || kept) return refused;
  return refused.about(path, norvi::RefusedPath::Form::kFolder);
}

// A missing record is a success holding no value; callers must test both layers. A record that
// breaks the mode rule or the size limit is a failure.
Result<std::optional<std::string>> read_private_state_file(int state_fd, const std::string& name) {
  auto record = fs::read_record_at(state_fd, name, fs::RecordRule::kExact0600, kRecordLimit);
  if (!record) return error("JOURNAL_INVALID");
  if (!record->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*record)->bytes));
}

void remove_state_leftovers(int state_fd) {
  auto own = [](std::string_view name) {
    // The temporaries of write_state_file are matched as dot, name, dot, 32 lower-case hex digits,
    // ".next". The length test, 39 at least, also keeps the subtractions below from wrapping. For
    // the name "head" the length is 43, the digits start at 6 and the dot before them is at 5.
    constexpr std::string_view kSuffix = ".next";
    if (name.size() < 1 + 1 + 32 + kSuffix.size() || name.front() != '.' ||
        name.substr(name.size() - kSuffix.size()) != kSuffix) {
      return false;
    }
    const std::string_view digits = name.substr(name.size() - kSuffix.size() - 32, 32);
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return name[name.size() - kSuffix.size() - 33] == '.' && std::all_of(digits.begin(), digits.end(), hex);
  };
  auto removed = fs::remove_leftover_temporaries(state_fd, own, std::nullopt, fs::RecordRule::kExact0600);
  // Cleaning up is best effort: a failure here is not reported and stops no operation.
  if (removed && *removed > 0) (void)fs::sync_fd(state_fd);
}

Error write_state_file(int state_fd, const std::string& name, const Json& value) {
  // All refusals come before publishing, so a wrong existing record, a bad clock or a value
  // without canonical form leaves the old content in place.
  auto existing = fs::validate_record_at(state_fd, name, fs::RecordRule::kExact0600);
  if (!existing) return error("JOURNAL_INVALID");
  if (clock_before_epoch()) return error("CLOCK_INVALID");
  auto bytes = canonical_json(value);
  if (!bytes) return bytes.status();
  fs::PublishOptions publish;
  publish.temp_prefix = "." + name + ".";
  publish.temp_suffix = ".next";
  publish.replace = fs::Replace::kOverwrite;
  // Syncing the folder makes the replacement of the name itself last through a crash, not just the
  // bytes.
  publish.sync_directory = true;
  auto written = fs::publish_at(state_fd, name, *bytes, publish);
  if (!written) return error("JOURNAL_WRITE_FAILED");
  return Error::Ok();
}

Result<fs::UniqueFd> open_module_file(const std::string& path) {
  std::string parent, name;
  if (!split_last(path, parent, name)) return error("MODULE_PATH_UNAVAILABLE");
  fs::WalkOptions walk;
  walk.search_only = true;
  auto chain = fs::DirChain::open(parent, walk);
  if (!chain) return path_error(chain.kind());
  auto fd = fs::open_file_at(chain->fd(), name, fs::OpenAccess::kRead);
  if (!fd) return path_error(fd.kind());
  auto id = fs::identity_of(fd->get());
  if (!id) return error("MODULE_PATH_UNAVAILABLE");
  if (!id->is_regular()) return error("MODULE_FILE_NOT_REGULAR");
  // 022 holds the write bits of group and others: 0644 passes, 0664 leaves 020 and is refused.
  if ((id->mode & 022) != 0) return error("MODULE_FILE_WRITABLE");
  return std::move(*fd);
}

Result<std::string> read_bounded_file(const std::string& path) {
  auto fd = open_module_file(path);
  if (!fd) return fd.status();
  auto id = fs::identity_of(fd->get());
  if (!id) return error("MODULE_PATH_UNAVAILABLE");
  if (id->bytes > kRecordLimit) return error("MODULE_FILE_TOO_LARGE");
  // The limit is applied again while reading, because the file may grow after its size was taken.
  // A file of exactly the limit is accepted.
  auto bytes = fs::read_to_end(fd->get(), kRecordLimit);
  if (!bytes) return error(bytes.kind() == FsError::kTooLarge ? "MODULE_FILE_TOO_LARGE" : "MODULE_PATH_UNAVAILABLE");
  return std::move(*bytes);
}

Error check_lease_migration(const std::string& modules_path) {
  if (Error e = check_root_path(modules_path); !e.ok()) return e;
  auto dir = open_folder(modules_path);
  if (!dir) return error("MODULE_LEASE_MIGRATION_REQUIRED");
  auto names = fs::list_names(dir->fd(), 4096);
  if (!names) return error("MODULE_LEASE_MIGRATION_REQUIRED");
  for (const auto& name : *names) {
    // The length test guards the subtraction. Names with other endings are ignored; one ending in
    // ".owner" must be a folder, so a plain file there asks for migration.
    if (name.size() < 6 || name.compare(name.size() - 6, 6, ".owner") != 0) continue;
    auto id = fs::identity_at(dir->fd(), name);
    if (!id || !id->has_value() || !(*id)->is_directory()) return error("MODULE_LEASE_MIGRATION_REQUIRED");
  }
  return Error::Ok();
}

// ---- Owner leases ----

OwnerLease& OwnerLease::operator=(OwnerLease&& other) noexcept {
  // The lease held so far is released while its path and descriptor are still present, as release
  // needs both. Moving a lease onto itself must not drop it.
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void OwnerLease::release() {
  if (!fd_.valid()) return;
  // Unlocks explicitly only while the path still leads to the held file; otherwise the descriptor
  // is just closed. A second call finds no descriptor and does nothing.
  if (check_lease_file(path_, fd_.get())) fs::unlock(fd_.get());
  fd_.reset();
  path_.clear();
}

std::string lease_path(const std::string& state_root, const std::string& module_id) {
  // Trailing slashes are dropped, so "/s/" and "/s" give the same lease path.
  std::string root = state_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/leases/" + module_id + ".owner";
}

bool check_lease_file(const std::string& path, int fd) {
  std::string parent, name;
  if (!split_last(path, parent, name)) return false;
  auto dir = open_folder(parent);
  if (!dir) return false;
  auto now = fs::identity_at(dir->fd(), name);
  auto held = fs::identity_of(fd);
  if (!now || !now->has_value() || !held) return false;
  const fs::FileIdentity& a = **now;
  const fs::FileIdentity& b = *held;
  const std::uint32_t uid = fs::effective_uid();
  // If the lease file was deleted and made anew, the path leads to a different file than the
  // descriptor, and the old lock no longer proves ownership.
  return a.is_regular() && b.is_regular() && a.same_file(b) && a.permissions() == 0600 && b.permissions() == 0600 &&
         a.owner_uid == uid && b.owner_uid == uid;
}

Error verify_lease(const std::string& state_root, const std::string& module_id, const OwnerLease& lease) {
  // Paths are compared name by name, so a lease taken for another module or state root fails even
  // when its own file is sound.
  auto expected = fs::split_absolute(lease_path(state_root, module_id));
  auto actual = fs::split_absolute(lease.path());
  if (!expected || !actual || *expected != *actual || !check_lease_file(lease.path(), lease.fd())) {
    return error("MODULE_OWNERSHIP_INVALID");
  }
  return Error::Ok();
}

Result<OwnerLease> open_and_lock_lease(const std::string& state_root, const std::string& module_id) {
  const std::string path = lease_path(state_root, module_id);
  std::string parent, name;
  if (!split_last(path, parent, name)) return error("MODULE_OWNERSHIP_INVALID");
  auto dir = open_folder(parent);
  if (!dir) return error("MODULE_OWNERSHIP_INVALID");
  auto fd = open_state_file(dir->fd(), name);
  if (!fd) return error("MODULE_OWNERSHIP_INVALID");
  fs::LockWait once;
  // One attempt without waiting: an owner may keep its lease as long as its registry handle lives,
  // unlike the registry lock, which is held for one operation.
  once.timeout = std::chrono::milliseconds(0);
  if (fs::FsStatus s = fs::lock_with_deadline(fd->get(), once); !s.ok()) {
    return error(s.kind() == FsError::kBusy ? "MODULE_OWNED_ELSEWHERE" : "MODULE_OWNERSHIP_INVALID");
  }
  OwnerLease lease(path, std::move(*fd));
  // Checked after locking, since the file could be replaced between opening and locking, which
  // would leave the lock on a file no longer at the path.
  if (Error e = verify_lease(state_root, module_id, lease); !e.ok()) return e;  // releasing unlocks
  return lease;
}

}  // namespace norvi_brackenfold
