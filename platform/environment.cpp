/*
 * Fetches settings as raw bytes, either copied from the process environment or loaded from a small
 * regular file, with nullopt as the one answer to absence and failure.
 */
#include "platform/environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace norvi {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_small_file(const char* path, std::size_t cap) {
  // Without O_NONBLOCK, a FIFO at this path would block the open before fstat could refuse it.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buf[4096];
    bool failed = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // Exactly cap bytes pass; with cap 10, an eleventh byte discards the whole text.
      if (text.size() > cap) {
        failed = true;
        break;
      }
    }
    if (!failed) out = std::move(text);
  }
  ::close(fd);
  return out;
}

}  // namespace norvi
