// Directory chains: the walks from "/" that every owner-private store starts with, and their re-checks.
//
// The walk the header describes opens "/" and every component in turn, which costs three system calls a
// component. Most walks retrace a path that has not changed, so a walk that only needs the final directory and the
// (device, inode) chain (`open_dir_chain`, `DirChain::verify`) first takes a quick look: one resolution of the
// whole path that refuses every link (openat2, RESOLVE_NO_SYMLINKS) opens the final directory as the walk would,
// and the chain is read back from the directory actually opened, through "..", one status per component. The
// quick look answers only when it gives what the walk would give: every component it passed is a directory that
// the walk's own open would have opened for reading (see `opens_for_reading`), the chain ends at the current "/"
// exactly as many steps up as the path has components, and nothing failed. Otherwise the component walk runs and
// gives its answer, failures and their index included, so refusals and codes never depend on the quick look.
//
// A held chain is re-proved in place (`DirChain::held_in_place`) by looking each name up in its held parent. A
// directory can lie on several mounts at once (a folder bound onto itself stacks a mount of the same device and
// inode over it), and a name looked up in a held descriptor resolves only through the mounts on that descriptor's
// own mount. So the chain keeps, beside each directory's device and inode, the mount it was opened on, and a
// lookup proves the fresh walk's step only where it lands on that same mount.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/private_files.hpp"
#include "platform/private_files_detail.hpp"

namespace norvi::fs {

using detail::devino;
using detail::identity_from_stat;
using detail::last_error;

namespace {

FsFailure at_index(FsFailure f, std::size_t index) {
  f.index = static_cast<int>(index);
  return f;
}

// A status and the id of the mount it was found on, from one statx: of `name` in `dir_fd` without following a
// final link, or of `dir_fd` itself for an empty name. nullopt when the query fails or the kernel leaves out a
// field (the mount id needs Linux 5.8).
struct Placed {
  FileIdentity id;
  std::uint64_t mount = 0;
};

constexpr unsigned kPlacedFields = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_MTIME |
                                   STATX_CTIME | STATX_INO | STATX_SIZE | STATX_MNT_ID;

std::optional<Placed> placed_at(int dir_fd, const char* name) {
  struct statx sx;
  const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, name, flags, kPlacedFields, &sx) != 0 || (sx.stx_mask & kPlacedFields) != kPlacedFields) {
    return std::nullopt;
  }
  Placed out;
  out.id.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  out.id.inode = sx.stx_ino;
  out.id.owner_uid = sx.stx_uid;
  out.id.mode = sx.stx_mode;
  out.id.links = sx.stx_nlink;
  out.id.bytes = sx.stx_size;
  out.id.modified = sx.stx_mtime.tv_sec;
  out.id.modified_ns = sx.stx_mtime.tv_nsec;
  out.id.changed = sx.stx_ctime.tv_sec;
  out.id.changed_ns = sx.stx_ctime.tv_nsec;
  out.id.group_gid = sx.stx_gid;
  out.mount = sx.stx_mnt_id;
  return out;
}

// The status of a descriptor the walk has just opened, with its mount noted in `mounts` while every mount so far
// is known; a status the kernel gives without its mount leaves `mounts` empty for good, and the chain's in-place
// re-proof then always leaves the answer to a fresh walk.
FsResult<FileIdentity> opened_status(int fd, std::vector<std::uint64_t>& mounts, bool& mounts_known) {
  if (mounts_known) {
    if (auto placed = placed_at(fd, "")) {
      mounts.push_back(placed->mount);
      return placed->id;
    }
    mounts_known = false;
    mounts.clear();
  }
  return identity_of(fd);
}

// Directories of other users that this process has opened for reading, by the status that permission rests on:
// owner, group, mode and change time (every chmod, chown or ACL change moves the change time). The program never
// changes its credentials, so such a directory, still in that status, opens for reading again. Bounded: when full
// it starts over, and the component walk proves the entries again.
class ReadableDirectories {
 public:
  bool has(const FileIdentity& id) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const FileIdentity& known : known_) {
      if (same_permission_status(known, id)) return true;
    }
    return false;
  }
  void add(const FileIdentity& id) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const FileIdentity& known : known_) {
      if (same_permission_status(known, id)) return;
    }
    if (known_.size() >= kMax) known_.clear();
    known_.push_back(id);
  }

 private:
  static constexpr std::size_t kMax = 64;
  static bool same_permission_status(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.owner_uid == b.owner_uid && a.group_gid == b.group_gid &&
           a.mode == b.mode && a.changed == b.changed && a.changed_ns == b.changed_ns;
  }
  std::mutex mutex_;
  std::vector<FileIdentity> known_;
};

ReadableDirectories& readable_directories() {
  static ReadableDirectories* dirs = new ReadableDirectories();  // never destroyed: walks may run at exit
  return *dirs;
}

// Whether the walk's O_RDONLY open of this directory certainly succeeds: the owner's access is the owner bits alone
// (an ACL cannot narrow it), and another user's directory only in a status this process has opened for reading.
bool opens_for_reading(const FileIdentity& id) {
  if (!id.is_directory()) return false;
  if (id.owner_uid == effective_uid()) return (id.mode & S_IRUSR) != 0;
  return readable_directories().has(id);
}

// A directory the component walk has just opened for reading, by the status taken of its descriptor.
void opened_for_reading(const FileIdentity& id) {
  if (id.is_directory() && id.owner_uid != effective_uid()) readable_directories().add(id);
}

std::atomic<bool> openat2_missing{false};

struct QuickWalk {
  UniqueFd fd;
  FileIdentity final_identity;
  DevIno root;
  PathChain chain;
};

// The quick look of the opening comment. `final_flags` are the flags the walk opens the final directory with;
// `read_intermediates`: the walk opens the components above it for reading (it always opens "/" so).
std::optional<QuickWalk> quick_walk(const std::vector<std::string>& names, int final_flags, bool read_intermediates) {
  const std::size_t count = names.size();
  if (count == 0 || openat2_missing.load(std::memory_order_relaxed)) return std::nullopt;
  std::string path;
  for (const std::string& name : names) path += "/" + name;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(final_flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (opened < 0) {
    if (errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  QuickWalk out;
  out.fd = UniqueFd(static_cast<int>(opened));
  struct stat st;
  if (::fstat(out.fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  out.final_identity = identity_from_stat(st);
  out.chain.resize(count);
  out.chain[count - 1] = devino(out.final_identity);
  // Component i (1 = first below "/") lies count - i steps up from the final directory; "/" lies count steps up.
  std::string up;
  for (std::size_t steps = 1; steps <= count; ++steps) {
    up += steps == 1 ? ".." : "/..";
    if (::fstatat(out.fd.get(), up.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    const FileIdentity id = identity_from_stat(st);
    const bool is_root = steps == count;
    if (!id.is_directory() || ((is_root || read_intermediates) && !opens_for_reading(id))) return std::nullopt;
    if (is_root) {
      out.root = devino(id);
    } else {
      out.chain[count - 1 - steps] = devino(id);
    }
  }
  // The chain must end at the current "/" exactly there: a directory moved meanwhile, or "/" reached sooner (".."
  // of "/" is "/" again), leaves the component walk to answer.
  if (::stat("/", &st) != 0 || !(DevIno{static_cast<std::uint64_t>(st.st_dev),
                                        static_cast<std::uint64_t>(st.st_ino)} == out.root)) {
    return std::nullopt;
  }
  for (const DevIno& component : out.chain) {
    if (component == out.root) return std::nullopt;
  }
  return out;
}

FsResult<UniqueFd> open_root(bool nonblock) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (nonblock ? O_NONBLOCK : 0));
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

int component_flags(bool search_only, bool nonblock) {
  return (search_only ? O_PATH : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC |
         (nonblock && !search_only ? O_NONBLOCK : 0);
}

FsResult<UniqueFd> open_component(int parent, const std::string& name, bool search_only, bool nonblock) {
  int fd = ::openat(parent, name.c_str(), component_flags(search_only, nonblock));
  if (fd < 0) {
    int e = errno;
    // O_PATH|O_NOFOLLOW on a link opens the link itself only without O_DIRECTORY; with it Linux gives ENOTDIR
    // for a link. Tell the two apart so callers see a link as a link.
    if (e == ENOTDIR) {
      struct stat st;
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return FsFailure{FsError::kSymlink, ELOOP, -1};
      }
    }
    return from_errno(e);
  }
  return UniqueFd(fd);
}

}  // namespace

FsStatus check_path_has_no_links(std::string_view absolute_path) {
  auto names = split_absolute(absolute_path, DotPolicy::kRefuse);
  if (!names) return names.failure();
  // One resolution that refuses every link answers most looks at once: the whole path exists without a link, or
  // its first missing component comes before any link (nothing after it can exist). Only a refused or failed
  // resolution takes the component-by-component look, which tells which prefix failed and how.
  {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path(absolute_path);
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return {};
    }
    if (errno == ENOENT) return {};
  }
  std::string prefix;
  for (std::size_t i = 0; i <= names->size(); ++i) {
    if (i > 0) prefix += "/" + (*names)[i - 1];
    auto id = identity_at(AT_FDCWD, i == 0 ? std::string("/") : prefix);
    if (!id) {
      FsFailure f = id.failure();
      f.index = static_cast<int>(i);
      return f;
    }
    if (id->has_value() && (*id)->is_symlink()) return FsFailure{FsError::kSymlink, 0, static_cast<int>(i)};
  }
  return {};
}

FsResult<UniqueFd> open_dir_at(int dir_fd, const std::string& name, bool nonblock) {
  int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (nonblock ? O_NONBLOCK : 0);
  int fd = ::openat(dir_fd, name.c_str(), flags);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

FsStatus make_private_dir_at(int dir_fd, const std::string& name) {
  if (::mkdirat(dir_fd, name.c_str(), 0700) != 0) return last_error();
  return {};
}

FsResult<DirChain> DirChain::open(std::string_view absolute_path, const WalkOptions& options) {
  auto names = split_absolute(absolute_path, options.dots);
  if (!names) return names.failure();
  DirChain chain;
  chain.path_ = std::string(absolute_path);
  chain.search_only_ = options.search_only;
  chain.readable_final_ = options.readable_final;
  auto root = open_root(options.nonblock);
  if (!root) return root.failure();
  chain.root_ = std::move(*root);
  bool mounts_known = true;
  auto root_id = opened_status(chain.root_.get(), chain.mounts_, mounts_known);
  if (!root_id) return root_id.failure();
  chain.root_id_ = devino(*root_id);
  opened_for_reading(*root_id);
  const std::size_t count = names->size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = (*names)[i];
    const int parent = i == 0 ? chain.root_.get() : chain.fds_.back().get();
    const bool search_only = options.search_only && !(options.readable_final && i + 1 == count);
    auto fd = open_component(parent, name, search_only, options.nonblock);
    if (!fd && fd.kind() == FsError::kNotFound && options.create_missing) {
      FsStatus made = make_private_dir_at(parent, name);
      if (made.ok()) {
        chain.created_.push_back(name);
        // The new entry must reach stable storage with its parent. A path-only parent cannot be synced; the
        // parent then gets a real descriptor for the sync.
        if (options.search_only && i > 0) {
          int real = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (real >= 0) {
            UniqueFd holder(real);
            if (FsStatus s = sync_fd(real); !s.ok()) return at_index(s.failure(), i);
          }
        } else if (FsStatus s = sync_fd(parent); !s.ok()) {
          return at_index(s.failure(), i);
        }
      } else if (made.kind() != FsError::kExists) {
        return at_index(made.failure(), i + 1);
      }
      fd = open_component(parent, name, search_only, options.nonblock);
    }
    if (!fd) return at_index(fd.failure(), i + 1);
    auto id = opened_status(fd->get(), chain.mounts_, mounts_known);
    if (!id) return id.failure();
    if (!search_only) opened_for_reading(*id);
    chain.fds_.push_back(std::move(*fd));
    chain.ids_.push_back(devino(*id));
    chain.names_.push_back(name);
  }
  return chain;
}

int DirChain::fd() const { return fds_.empty() ? root_.get() : fds_.back().get(); }

FsResult<FileIdentity> DirChain::verify() const {
  {
    const bool final_search_only = search_only_ && !readable_final_;
    auto quick = quick_walk(names_, component_flags(final_search_only, true), !search_only_);
    if (quick && quick->root == root_id_ && quick->chain == ids_) return quick->final_identity;
  }
  auto root = open_root(true);
  if (!root) return root.failure();
  auto root_id = identity_of(root->get());
  if (!root_id) return root_id.failure();
  if (!(devino(*root_id) == root_id_)) return FsFailure{FsError::kChanged, 0, 0};
  opened_for_reading(*root_id);
  UniqueFd current = std::move(*root);
  FileIdentity last = *root_id;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const bool search_only = search_only_ && !(readable_final_ && i + 1 == names_.size());
    auto fd = open_component(current.get(), names_[i], search_only, true);
    if (!fd) {
      FsFailure f = fd.failure();
      f.index = static_cast<int>(i + 1);
      return f;
    }
    auto fresh = identity_of(fd->get());
    if (!fresh) return fresh.failure();
    if (!search_only) opened_for_reading(*fresh);
    // The handles held since the walk keep their device and inode for as long as they are open: only the fresh
    // walk can differ.
    if (!(devino(*fresh) == ids_[i])) {
      return FsFailure{FsError::kChanged, 0, static_cast<int>(i + 1)};
    }
    current = std::move(*fd);
    last = *fresh;
  }
  return last;
}

std::optional<FileIdentity> DirChain::held_in_place() const {
  if (mounts_.size() != names_.size() + 1) return std::nullopt;  // the mounts are not known
  auto placed = placed_at(AT_FDCWD, "/");
  if (!placed || !(devino(placed->id) == root_id_) || placed->mount != mounts_[0] || !opens_for_reading(placed->id)) {
    return std::nullopt;
  }
  // Each lookup runs in the held parent, which the step before proved to be the directory, on the mount, that a
  // fresh walk reaches: the name resolves there exactly as it would in the fresh walk's descriptor of it. Landing
  // on the held directory's own mount proves the same of the next step.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const int parent = i == 0 ? root_.get() : fds_[i - 1].get();
    placed = placed_at(parent, names_[i].c_str());
    if (!placed || !(devino(placed->id) == ids_[i]) || placed->mount != mounts_[i + 1] ||
        !opens_for_reading(placed->id)) {
      return std::nullopt;
    }
  }
  return placed->id;
}

FsResult<OpenedDir> open_dir_chain(std::string_view absolute_path, DotPolicy dots) {
  auto names = split_absolute(absolute_path, dots);
  if (!names) return names.failure();
  if (auto quick = quick_walk(*names, component_flags(false, false), true)) {
    return OpenedDir{std::move(quick->fd), std::move(quick->chain)};
  }
  auto root = open_root(false);
  if (!root) return at_index(root.failure(), 0);
  if (auto root_id = identity_of(root->get())) opened_for_reading(*root_id);
  OpenedDir out;
  out.fd = std::move(*root);
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    auto fd = open_component(out.fd.get(), name, false, false);
    if (!fd) return at_index(fd.failure(), i + 1);
    out.fd = std::move(*fd);  // closes the parent
    auto id = identity_of(out.fd.get());
    if (!id) return id.failure();
    opened_for_reading(*id);
    out.chain.push_back(devino(*id));
  }
  return out;
}

}  // namespace norvi::fs
