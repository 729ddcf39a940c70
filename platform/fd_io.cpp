#include "fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace norvi {

Result<std::size_t> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Status::Error("IO_READ", "read failed");
  }
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace norvi
