#include "ulvan_handoff.hpp"

#include <string>

#include "fd_io.hpp"

namespace ulvan_handoff {

bool await_ready(int pipe_fd) {
  static const std::string kReady = "READY\n";
  std::string line;
  bool ok = true;
  // One byte at a time: nothing past the first newline is consumed, and a line longer than the readiness line
  // is decided without reading the rest of it.
  while (line.size() < kReady.size()) {
    char c = 0;
    auto n = norvi::read_some(pipe_fd, &c, 1);
    if (!n.ok()) {
      ok = false;
      break;
    }
    if (*n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  norvi::close_fd(pipe_fd);
  return ok && line == kReady;
}

}  // namespace ulvan_handoff
