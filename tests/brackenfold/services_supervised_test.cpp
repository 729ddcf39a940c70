// Supervised module services, run as an ordinary user: what a started service sees and cannot do, the refusals
// that keep a program from running, the watch, the lifecycle around a real service, and the descriptors a
// service must never hold.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>
#include <set>

#include "brackenfold/src/registry.hpp"
#include "platform/proc_identity.hpp"
#include "tests/brackenfold/supervision_fixture.hpp"
#include "tests/support/rig.hpp"

namespace norvi_brackenfold {
namespace {

using namespace std::chrono_literals;
using test::ModuleSpec;
using test::read_file;

class SupervisedTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    NORVI_NEEDS_ORDINARY_USER("services never run as root; run as an ordinary user");
    test::ServiceTest::SetUp();
  }

  // BOUND → READY; gives the service's pid.
  pid_t make_ready(Registry& registry, const std::string& id) {
    bind(registry, id);
    auto ready = registry.transition(id, "READY");
    EXPECT_TRUE(ready.ok()) << ready.status().code();
    if (!ready || !(*ready)["service_pid"].is_number()) return -1;
    return (*ready)["service_pid"].get<pid_t>();
  }
  std::string echo(Registry& registry, const std::string& id, const std::string& line) {
    auto& entry = registry.services.at(id);
    return test::exchange_line(entry.request_pipe.get(), entry.reply_pipe.get(), line);
  }
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

TEST_F(SupervisedTest, ReadyStartsTheServiceAsItMustRun) {
  seal({{"test.prober", "prober"}});
  auto registry = open_ok();
  const pid_t pid = make_ready(registry, "test.prober");
  ASSERT_GT(pid, 0);
  const std::string data = state + "/modules/test.prober";
  test::wait_until([&] { return std::filesystem::exists(data + "/probe.txt"); });
  const std::string proc = "/proc/" + std::to_string(pid);

  // Exactly three variables, seen from outside.
  std::vector<std::string> env = split(read_file(proc + "/environ"), '\0');
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"NORVI_MODULE_AUTHORITY=NONE", "NORVI_MODULE_ID=test.prober",
                                           "XDG_DATA_HOME=" + data}));
  EXPECT_EQ(link_of(proc + "/cwd"), catalogue + "/test.prober");
  auto id = norvi::read_proc_identity(pid);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->pgrp, pid);
  EXPECT_EQ(id->ppid, ::getpid());
  EXPECT_EQ(id->uid_effective, ::geteuid());
  const std::string limits = read_file(proc + "/limits");
  EXPECT_NE(limits.find("Max processes             0                    0 "), std::string::npos) << limits;
  EXPECT_NE(limits.find("Max core file size        0                    0 "), std::string::npos) << limits;

  // The tracer is the supervisor thread of this process.
  ASSERT_GT(id->tracer_pid, 0);
  EXPECT_EQ(read_file("/proc/self/task/" + std::to_string(id->tracer_pid) + "/comm"), "norvi-darwin-wo\n");

  // The data folder is private; standard error goes nowhere; no other descriptor came along.
  EXPECT_EQ(test::mode_of(data), 0700u);
  EXPECT_EQ(link_of(proc + "/fd/2"), "/dev/null");
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) fds.insert(e.path().filename().string());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  // What the program saw from inside.
  const std::string probe = read_file(data + "/probe.txt");
  EXPECT_NE(probe.find("fork -1 EAGAIN\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nproc 0 0\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("core 0 0\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("cwd " + catalogue + "/test.prober\n"), std::string::npos) << probe;
  EXPECT_EQ(std::count(probe.begin(), probe.end(), '\n'), 3 + 4) << probe;
  EXPECT_EQ(echo(registry, "test.prober", "{\"ping\":1}"), "{\"ping\":1}");

  Json view = registry.list()["modules"][0];
  EXPECT_EQ(view["health"], "RUNNING");
  EXPECT_EQ(view["service_pid"], pid);
}

TEST_F(SupervisedTest, BuiltInWeatherServiceRunsAndAnswers) {
  test::copy_tree(test::built_catalogue(), catalogue);
  auto registry = open_ok();
  bind(registry, "norvi.weather", {"weather.local_profile", "weather.provider_after_owner_enable"});
  auto ready = registry.transition("norvi.weather", "READY");
  ASSERT_TRUE(ready.ok()) << ready.status().code();
  EXPECT_EQ((*ready)["health"], "RUNNING");
  EXPECT_TRUE((*ready)["service_pid"].is_number());
  EXPECT_EQ(echo(registry, "norvi.weather", "{}"), "{\"error\":\"Weather request not understood.\"}");
  EXPECT_EQ(echo(registry, "norvi.weather", "{\"action\":\"state\"}"), "{\"enabled\":false,\"status\":\"off\"}");
}

TEST_F(SupervisedTest, NothingRunsWhenRefused) {
  seal({{"test.echo", "echo"}, {"test.marker", "marker"}});
  auto registry = open_ok();
  const std::string lease = state + "/leases/test.echo.owner";

  // The executable changed after sealing: refused before anything starts, and the lease is free again.
  bind(registry, "test.echo");
  const std::string program = catalogue + "/test.echo/service/echo";
  const std::string sealed = read_file(program);
  test::write_file(program, read_file(test::test_service("sleeper")), 0755);
  EXPECT_EQ(code_of(registry.transition("test.echo", "READY")), "MODULE_FILE_HASH_MISMATCH");
  EXPECT_TRUE(registry.services.empty());
  EXPECT_EQ(registry.leases.count("test.echo"), 0u);
  EXPECT_TRUE(test::lockable_elsewhere(lease));
  test::write_file(program, sealed, 0755);

  // The file changes between the registry's digest check and the supervisor's: the supervisor's own check
  // refuses it while it is held at exec, so the program that would write the marker never runs.
  bind(registry, "test.marker");
  const std::string marker_program = catalogue + "/test.marker/service/marker";
  registry.service_options.before_start = [&](int) {
    std::ofstream out(marker_program, std::ios::binary | std::ios::trunc);  // the same file, new bytes
    out << read_file(test::test_service("prober"));
  };
  EXPECT_EQ(code_of(registry.transition("test.marker", "READY")), "MODULE_SERVICE_SPAWN_FAILED");
  registry.service_options.before_start = nullptr;
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(state + "/modules/test.marker/marker"));
  EXPECT_FALSE(std::filesystem::exists(state + "/modules/test.marker/probe.txt"));
  EXPECT_TRUE(registry.services.empty());
  EXPECT_EQ(receipts().back()["event"], "BIND");
  EXPECT_TRUE(test::lockable_elsewhere(state + "/leases/test.marker.owner"));
}

TEST_F(SupervisedTest, StoppedFromOutsideIsKilledAndRecovered) {
  seal({{"test.echo", "echo"}});
  auto registry = open_ok();
  const pid_t pid = make_ready(registry, "test.echo");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(echo(registry, "test.echo", "one"), "one");

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto& control = *registry.services.at("test.echo").supervisor;
  const auto took = test::wait_until([&] { auto s = control.try_wait(); return s && s->has_value(); });
  auto status = control.try_wait();
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_TRUE(WIFSIGNALED(**status) && WTERMSIG(**status) == SIGKILL) << **status;
  EXPECT_LT(took, 2s) << "killed after " << took.count() << " us";  // watched every 2 ms
  std::printf("stopped service killed and published after %lld us\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_EQ(registry.list()["modules"][0]["health"], "HOLD");

  // The next step finds it lost, records the hold and asks for recovery.
  EXPECT_EQ(code_of(registry.transition("test.echo", "ACTIVE")), "MODULE_SERVICE_CRASHED");
  Json last = receipts().back();
  EXPECT_EQ(last["event"], "HEALTH_HOLD");
  EXPECT_EQ(last["state"], "READY");
  EXPECT_EQ(last["health"], "HOLD");
  EXPECT_EQ(code_of(registry.transition("test.echo", "ACTIVE")), "MODULE_RECOVERY_REQUIRED");
  auto recovered = registry.recover("test.echo");
  ASSERT_TRUE(recovered.ok()) << recovered.status().code();
  EXPECT_EQ((*recovered)["event"], "RECOVER");
  EXPECT_EQ((*recovered)["state"], "READY");
  EXPECT_EQ((*recovered)["health"], "RUNNING");
  ASSERT_TRUE((*recovered)["service_pid"].is_number());
  EXPECT_NE((*recovered)["service_pid"].get<pid_t>(), pid);
  EXPECT_EQ(echo(registry, "test.echo", "two"), "two");
  EXPECT_TRUE(registry.transition("test.echo", "ACTIVE").ok());
}

TEST_F(SupervisedTest, ServicesThatEndOrStopThemselves) {
  seal({{"test.exiter", "exiter"}, {"test.selfstop", "selfstop"}});
  auto registry = open_ok();
  for (const char* id : {"test.exiter", "test.selfstop"}) {
    const pid_t pid = make_ready(registry, id);
    ASSERT_GT(pid, 0) << id;
    const auto& control = *registry.services.at(id).supervisor;
    test::wait_until([&] { auto s = control.try_wait(); return s && s->has_value(); });
    auto status = control.try_wait();
    ASSERT_TRUE(status.ok() && status->has_value()) << id;
    if (std::string(id) == "test.exiter") {
      EXPECT_TRUE(WIFEXITED(**status) && WEXITSTATUS(**status) == 3) << **status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(**status) && WTERMSIG(**status) == SIGKILL) << **status;
    }
    EXPECT_TRUE(test::process_gone(pid)) << id;
    EXPECT_EQ(code_of(registry.transition(id, "ACTIVE")), "MODULE_SERVICE_CRASHED") << id;
  }
}

linux_supervision::Started start_directly(const std::string& program, const std::string& folder) {
  auto fd = open_module_file(program);
  if (!fd) throw std::runtime_error(fd.status().code());
  const std::string digest = *file_digest(fd->get());
  linux_supervision::Command command{program, {"XDG_DATA_HOME=" + folder}, folder};
  auto started = linux_supervision::start(command, std::move(*fd), digest);
  if (!started) throw std::runtime_error(started.status().text());
  return std::move(*started);
}

TEST_F(SupervisedTest, ReleasedControlAndOutsideKill) {
  // A Control let go without a stop ends its child within a few milliseconds.
  auto started = start_directly(test::test_service("sleeper"), dir.path());
  const pid_t pid = started.child.pid();
  ASSERT_FALSE(test::process_gone(pid));
  started.control.release();
  const auto took = test::wait_until([&] { return started.child.try_wait().has_value(); });
  ASSERT_TRUE(started.child.try_wait().has_value());
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_LT(took, 2s);
  std::printf("released control: child ended after %lld us\n", static_cast<long long>(took.count()));

  // A SIGKILL from outside is reaped and its status published.
  auto other = start_directly(test::test_service("echo"), dir.path());
  ASSERT_EQ(::kill(other.child.pid(), SIGKILL), 0);
  test::wait_until([&] { auto s = other.control.try_wait(); return s && s->has_value(); });
  auto status = other.control.try_wait();
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_TRUE(WIFSIGNALED(**status) && WTERMSIG(**status) == SIGKILL);
  EXPECT_TRUE(test::read_file("/proc/" + std::to_string(other.child.pid()) + "/stat").empty()) << "not reaped";
  other.control.stop();  // returns at once: the status is already published
}

// A service inherits no descriptor of ours: while it runs, another process takes "registry.lock" as soon as an
// operation ends, and the module's lease as soon as the module is released.
TEST_F(SupervisedTest, ServicesHoldNoneOfOurDescriptors) {
  seal({{"test.echo", "echo"}});
  auto registry = open_ok();
  const int stray = ::open(state.c_str(), O_RDONLY | O_DIRECTORY);  // opened without close-on-exec
  ASSERT_GE(stray, 0);
  const pid_t pid = make_ready(registry, "test.echo");
  ASSERT_GT(pid, 0);
  // Once it answers, the service runs its own code: its loader's files (opened just after the exec) are closed.
  ASSERT_EQ(echo(registry, "test.echo", "one"), "one");
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(e.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  ::close(stray);
  EXPECT_TRUE(test::lockable_elsewhere(state + "/registry.lock"));
  EXPECT_FALSE(test::lockable_elsewhere(state + "/leases/test.echo.owner"));
  ASSERT_TRUE(registry.transition("test.echo", "ACTIVE").ok());
  EXPECT_TRUE(test::lockable_elsewhere(state + "/registry.lock"));
  ASSERT_TRUE(registry.transition("test.echo", "QUIET").ok());
  ASSERT_TRUE(registry.transition("test.echo", "DISCONNECTED").ok());
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_TRUE(test::lockable_elsewhere(state + "/leases/test.echo.owner"));
  EXPECT_TRUE(test::lockable_elsewhere(state + "/registry.lock"));
}

TEST_F(SupervisedTest, ARestartedApplicationRecovers) {
  seal({{"test.echo", "echo"}});
  pid_t first = -1;
  {
    auto registry = open_ok();
    first = make_ready(registry, "test.echo");
    ASSERT_GT(first, 0);
    // Starting again stops the earlier service first: one entry, for the new child.
    ASSERT_TRUE(registry.recover("test.echo").ok());
    EXPECT_TRUE(test::process_gone(first));
    EXPECT_EQ(registry.services.size(), 1u);
    first = registry.services.at("test.echo").pid();
  }
  EXPECT_TRUE(test::process_gone(first));  // releasing the registry stopped it
  auto registry = open_ok();
  EXPECT_EQ(registry.list()["modules"][0]["health"], "RECOVERY_REQUIRED");
  EXPECT_EQ(code_of(registry.transition("test.echo", "ACTIVE")), "MODULE_RECOVERY_REQUIRED");
  auto recovered = registry.recover("test.echo");
  ASSERT_TRUE(recovered.ok()) << recovered.status().code();
  EXPECT_EQ(echo(registry, "test.echo", "back"), "back");
}

// A second process on the same state root cannot take over a module whose service the first one runs.
TEST_F(SupervisedTest, ASecondProcessFindsTheServiceOwned) {
  seal({{"test.echo", "echo"}});
  auto registry = open_ok();
  const pid_t pid = make_ready(registry, "test.echo");
  ASSERT_GT(pid, 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    auto second = Registry::open(catalogue, state);
    std::string codes;
    if (!second) {
      codes = second.status().code();
    } else {
      codes = code_of(second->recover("test.echo")) + " " + code_of(second->remove("test.echo"));
    }
    (void)!::write(report[1], codes.data(), codes.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string codes;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) codes.append(buffer, n);
  ::close(report[0]);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(codes, "MODULE_OWNED_ELSEWHERE MODULE_OWNED_ELSEWHERE");
  EXPECT_FALSE(test::process_gone(pid));
  EXPECT_EQ(echo(registry, "test.echo", "still"), "still");
}

// When the application dies, its services go with it, and the next start reads the journal.
TEST_F(SupervisedTest, KillingTheApplicationEndsItsServices) {
  seal({{"test.echo", "echo"}, {"test.sleeper", "sleeper"}});
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t app = ::fork();
  if (app == 0) {
    auto registry = Registry::open(catalogue, state);
    pid_t pids[2] = {0, 0};
    int i = 0;
    for (const char* id : {"test.echo", "test.sleeper"}) {
      if (!registry || !registry->install(id) || !registry->bind_permissions(id, {"test.local_store"})) ::_exit(1);
      auto ready = registry->transition(id, "READY");
      if (!ready || !(*ready)["service_pid"].is_number()) ::_exit(1);
      pids[i++] = (*ready)["service_pid"].get<pid_t>();
    }
    (void)!::write(report[1], pids, sizeof pids);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t pids[2] = {0, 0};
  ASSERT_EQ(::read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  ::close(report[0]);
  ASSERT_FALSE(test::process_gone(pids[0]));
  ASSERT_FALSE(test::process_gone(pids[1]));
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  const auto took = test::wait_until([&] { return test::process_gone(pids[0]) && test::process_gone(pids[1]); });
  EXPECT_TRUE(test::process_gone(pids[0]));
  EXPECT_TRUE(test::process_gone(pids[1]));
  std::printf("services gone %lld us after the application was killed\n", static_cast<long long>(took.count()));
  auto registry = open_ok();
  const Json doc = registry.list();
  ASSERT_FALSE(doc.contains("error")) << doc.dump();
  for (const auto& row : doc["modules"]) EXPECT_EQ(row["health"], "RECOVERY_REQUIRED");
}

// A supervisor whose start message never comes ends the process with status 78 after 5 seconds, writing
// nothing.
TEST_F(SupervisedTest, WithheldStartMessageEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  seal({{"test.echo", "echo"}});
  // The death test's child runs this program again from its start, this fixture's folder included, and ends without
  // removing anything: its folder is made inside this test's own, removed with it.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> kept = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        auto registry = Registry::open(catalogue, state);
        if (!registry || !registry->install("test.echo") ||
            !registry->bind_permissions("test.echo", {"test.local_store"})) {
          std::_Exit(1);
        }
        registry->service_options.faults.withhold_start_message = true;
        registry->transition("test.echo", "READY");
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(78), "^$");
  const auto took = std::chrono::steady_clock::now() - begin;
  if (kept) {
    ::setenv("TMPDIR", kept->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 10s);  // the start of the test program and the registry's writes included
}

// Eight services starting at once on a loaded machine all start, answer and stop within the bounds (a missed
// bound would end this process with status 78).
TEST_F(SupervisedTest, EightServicesAtOnceUnderLoad) {
  std::vector<ModuleSpec> modules;
  for (int i = 0; i < 8; ++i) modules.push_back({"test.echo" + std::to_string(i), "echo"});
  seal(modules);
  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < 2 * std::max(2u, std::thread::hardware_concurrency()); ++i) {
    load.emplace_back([&] {
      volatile std::uint64_t x = 0;
      while (busy.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  std::vector<std::thread> starters;
  std::vector<std::string> answers(8);
  std::vector<long long> micros(8);
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&, i] {
      const std::string folder = dir.path() + "/home" + std::to_string(i);
      std::filesystem::create_directory(folder);
      const auto t0 = std::chrono::steady_clock::now();
      auto started = start_directly(catalogue + "/test.echo" + std::to_string(i) + "/service/echo", folder);
      micros[i] = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      auto in = started.child.take_stdin();
      auto out = started.child.take_stdout();
      answers[i] = test::exchange_line(in.get(), out.get(), "n" + std::to_string(i), 5000ms);
      started.control.stop();
    });
  }
  for (auto& t : starters) t.join();
  busy = false;
  for (auto& t : load) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(answers[i], "n" + std::to_string(i));
    std::printf("start %d under load: %lld us\n", i, micros[i]);
  }
}

}  // namespace
}  // namespace norvi_brackenfold
