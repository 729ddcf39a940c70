/*
 * Turns paths into canonical names, file identities, listings or bytes, and compares paths as
 * text. Functions that take a string_view for a system call first copy it into a terminated string
 * and refuse empty paths and embedded NULs. The comparisons never touch the file system: they
 * split both paths into components and compare those, so their answer describes locations only
 * when the paths are already canonical.
 */
#include "platform/file_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace norvi::fs {

namespace {

// For refusals decided here rather than by a failed system call; those go through from_errno.
FsFailure path_refusal(FsError kind) { return FsFailure{kind, 0, -1}; }

}  // namespace

FsResult<std::string> canonical_path(std::string_view path) {
  const std::string p(path);
  // The system call would stop at an embedded NUL and so act on a shorter path than the caller
  // named.
  if (p.empty() || p.find('\0') != std::string::npos) return path_refusal(FsError::kInvalidPath);
  // With a null buffer realpath allocates the result, which has to be released with free.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return from_errno(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

FsResult<bool> path_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return from_errno(errno);
}

FsResult<FileIdentity> identity_following(std::string_view path) {
  const std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return path_refusal(FsError::kInvalidPath);
  // O_PATH needs no read permission on the file itself and does not open a FIFO or device for use;
  // the descriptor serves only for the status query.
  const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return from_errno(errno);
  UniqueFd owned(fd);
  return identity_of(fd);
}

FsResult<std::optional<FileIdentity>> identity_no_follow(std::string_view path) {
  const std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return path_refusal(FsError::kInvalidPath);
  return identity_at(AT_FDCWD, p);
}

FsResult<std::vector<std::string>> directory_names(std::string_view path) {
  const std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return path_refusal(FsError::kInvalidPath);
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return from_errno(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno. A failed fdopendir leaves the descriptor with
    // this function; after success it belongs to the stream and closedir closes it.
    const int e = errno;
    ::close(fd);
    return from_errno(e);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Copied at once, since the entry's storage may be reused by the next readdir.
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// The views point into the argument, so its text must outlive the result. A leading "/" leaves no
// trace: "/a" and "a" both give one component, which is why the comparisons below check the first
// character separately.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

bool same_components(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if ((a.front() == '/') != (b.front() == '/')) return false;
  return path_components(a) == path_components(b);
}

bool inside_components(std::string_view path, std::string_view base) {
  if (path.empty() || base.empty() || (path.front() == '/') != (base.front() == '/')) return false;
  const auto p = path_components(path);
  // A base of "/" has no components, so every absolute path counts as inside it.
  const auto b = path_components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

std::string join_path(std::string_view base, std::string_view relative) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  out += '/';
  out += relative;
  return out;
}

FsResult<FollowedFile> read_following(std::string_view path, std::size_t limit) {
  const std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return path_refusal(FsError::kInvalidPath);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return from_errno(errno);
  UniqueFd owned(fd);
  // The status comes from the open descriptor, so the type check and the read concern the same
  // file even if the path is renamed meanwhile.
  auto identity = identity_of(fd);
  if (!identity) return identity.failure();
  if (!identity->is_regular()) return path_refusal(FsError::kNotRegular);
  auto bytes = read_to_end(fd, limit);
  if (!bytes) return bytes.failure();
  return FollowedFile{std::move(*bytes), *identity};
}

}  // namespace norvi::fs
