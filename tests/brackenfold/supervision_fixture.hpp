// Fixtures of the supervised service tests: a sealed test catalogue beside a fresh state root, the lifecycle
// steps to a running service, and small readers of what /proc shows about a process.
#pragma once

#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "test_catalogue.hpp"

namespace norvi_brackenfold::test {

inline bool process_gone(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() &&
         (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// Polls `ready` every millisecond until it holds or `limit` passes; gives the time it took.
template <typename F>
std::chrono::microseconds wait_until(F ready, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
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

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue = dir.path() + "/catalogue";
    state = dir.path() + "/state";
  }

  void seal(const std::vector<ModuleSpec>& modules) { seal_catalogue(dir.path(), catalogue, modules); }

  Registry open_ok() {
    auto r = Registry::open(catalogue, state);
    EXPECT_TRUE(r.ok()) << r.status().text();
    if (!r) throw std::runtime_error(r.status().code());
    return std::move(*r);
  }

  // Install, bind the declared permissions, and leave the module BOUND.
  void bind(Registry& registry, const std::string& id, const std::vector<std::string>& permissions = {"test.local_store"}) {
    auto installed = registry.install(id);
    ASSERT_TRUE(installed.ok()) << installed.status().code();
    auto bound = registry.bind_permissions(id, permissions);
    ASSERT_TRUE(bound.ok()) << bound.status().code();
  }

  std::string code_of(const Result<Json>& r) { return r ? "OK" : r.status().code(); }

  // The journal's receipts, one JSON object a line.
  std::vector<Json> receipts() {
    std::vector<Json> out;
    std::istringstream lines(read_file(state + "/receipts.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(*parse_strict_json(line));
    return out;
  }

  TempDir dir;
  std::string catalogue, state;
};

}  // namespace norvi_brackenfold::test
