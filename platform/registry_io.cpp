/*
 * Turns plain descriptor calls into the layer's results, keeping no state between calls and
 * leaving the caller's descriptor open.
 */
#include "platform/registry_io.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace norvi::fs {

FsResult<std::size_t> read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    // A short count is passed on as it is, so a caller needing all `size` bytes must check it.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return from_errno(errno);
  }
}

FsStatus append_all(int fd, std::string_view bytes) {
  if (::lseek(fd, 0, SEEK_END) < 0) return from_errno(errno);
  return write_all(fd, bytes);
}

FsStatus truncate_to(int fd, std::uint64_t size) {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return FsStatus::Ok();
    if (errno != EINTR) return from_errno(errno);
  }
}

FsResult<std::vector<std::string>> list_names(int dir_fd, std::size_t max_entries) {
  // closedir also closes the descriptor under the stream, so the stream gets its own.
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return from_errno(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(copy);
    return from_errno(e);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int e = errno;
      ::closedir(dir);
      if (e != 0) return from_errno(e);
      return names;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // With a limit of 2, two names pass and a third fails the whole listing.
    if (names.size() >= max_entries) {
      ::closedir(dir);
      return FsFailure{FsError::kTooLarge, 0, -1};
    }
    names.push_back(name);
  }
}

}  // namespace norvi::fs
