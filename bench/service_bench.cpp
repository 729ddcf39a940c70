// Supervised module services, in one run (as an ordinary user: services never run as root):
//   1. BOUND → READY of the echo service until it echoes one line on its pipes, beside a bare fork + exec of the
//      same program to its first echo (target: at most 5x);
//   2. the process's CPU time while 1 and then 8 idle services are watched every 2 ms, over 10 s each, per
//      service.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.hpp"
#include "platform/crypto.hpp"
#include "tests/brackenfold/service_helpers.hpp"

namespace nb = norvi_brackenfold;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench::median;

constexpr int kRounds = 30;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "service_bench: %s\n", what.c_str());
  std::exit(1);
}

// A bare start of the program: pipes, fork, exec, one line echoed.
double bare_echo(const std::string& program) {
  const auto t0 = Clock::now();
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* envp[] = {nullptr};
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string reply = nb::test::exchange_line(in[1], out[0], "ping");
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (reply != "ping") fail("bare echo answered " + reply);
  ::close(in[1]);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return seconds;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  if (::geteuid() == 0) fail("run as an ordinary user (services never run as root), e.g. runuser -u nvtest --");
  ::signal(SIGPIPE, SIG_IGN);
  if (!norvi::crypto::init()) return 1;
  nb::test::TempDir dir;
  const std::string catalogue = dir.path() + "/catalogue";
  const std::string state = dir.path() + "/state";
  std::vector<nb::test::ModuleSpec> modules = {{"bench.echo", "echo"}};
  for (int i = 0; i < 8; ++i) modules.push_back({"bench.idle" + std::to_string(i), "sleeper"});
  nb::test::seal_catalogue(dir.path(), catalogue, modules);
  auto registry = nb::Registry::open(catalogue, state);
  if (!registry) fail(registry.status().code());

  // Numbered below: the measurements the opening comment of this file lists.
  // 1. The supervised start beside the bare one, alternating.
  const std::string program = catalogue + "/bench.echo/service/echo";
  std::vector<double> ours, bare;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0 && !registry->remove("bench.echo")) fail("remove");
    if (!registry->install("bench.echo") || !registry->bind_permissions("bench.echo", {"test.local_store"})) {
      fail("install");
    }
    const auto t0 = Clock::now();
    auto ready = registry->transition("bench.echo", "READY");
    if (!ready) fail("READY: " + ready.status().code());
    auto& entry = registry->services.at("bench.echo");
    const std::string reply = nb::test::exchange_line(entry.request_pipe.get(), entry.reply_pipe.get(), "ping");
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (reply != "ping") fail("service answered " + reply);
    bare.push_back(bare_echo(program));
  }
  const double a = median(ours), b = median(bare);
  std::printf("BOUND->READY to first echo: median %.2f ms over %d rounds\n", a * 1e3, kRounds);
  std::printf("bare fork+exec to first echo: median %.2f ms (floor)\n", b * 1e3);
  std::printf("ratio %.2fx (target at most 5x): %s\n", a / b, a / b <= 5.0 ? "met" : "MISSED");
  if (!registry->remove("bench.echo")) fail("remove");

  // 2. Idle CPU of the watch.
  int next = 0;
  for (int count : {1, 8}) {
    for (; next < count; ++next) {
      const std::string id = "bench.idle" + std::to_string(next);
      if (!registry->install(id) || !registry->bind_permissions(id, {"test.local_store"}) ||
          !registry->transition(id, "READY")) {
        fail("starting " + id);
      }
    }
    std::this_thread::sleep_for(200ms);
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(10s);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    std::printf("watch of %d idle service%s over %.1f s: %.3f s CPU, %.2f%% of one core per service\n", count,
                count == 1 ? "" : "s", wall, cpu, 100.0 * cpu / wall / count);
  }
  return 0;
}
