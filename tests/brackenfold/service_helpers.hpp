// Helpers of the service tests and benchmarks: a line exchanged with a service, polling for a condition,
// whether a process is gone, and a lock tried from another process.
#pragma once

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/brackenfold/test_catalogue.hpp"

namespace norvi_brackenfold::test {

inline bool process_gone(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() &&
         (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// Polls `ready` every millisecond until it holds or `limit` passes (a bound against a hang only: what is awaited
// comes within milliseconds); gives the time it took.
template <typename F>
std::chrono::microseconds wait_until(F ready, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto start = std::chrono::steady_clock::now();
  while (!ready() && std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// Writes one line to a service's request pipe and reads its reply line, within `limit`.
inline std::string exchange_line(int request_fd, int reply_fd, const std::string& line,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  std::string out = line + "\n";
  if (::write(request_fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "<write failed>";
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (reply.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "<timeout>";
    pollfd p{reply_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(reply_fd, buffer, sizeof buffer);
    if (n == 0) return "<closed>";
    if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply.substr(0, reply.find('\n'));
}

// Runs a program and gives its exit status (or -1).
inline int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether another process can take an exclusive lock on the file at once.
inline bool lockable_elsewhere(const std::string& path) {
  return run_program({"/usr/bin/flock", "-n", "-E", "9", path, "/bin/true"}) == 0;
}

}  // namespace norvi_brackenfold::test
