/*
 * Asks fstatvfs for free space, repeating interrupted calls; fragment size times available
 * fragments gives bytes, so 4096 and 1000 mean 4,096,000.
 */
#include "platform/file_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace norvi::fs {

FsResult<FileSystemSpace> file_system_space(int fd) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::fstatvfs(fd, &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return from_errno(errno);
  return FileSystemSpace{static_cast<std::uint64_t>(st.f_frsize), static_cast<std::uint64_t>(st.f_bavail)};
}

}  // namespace norvi::fs
