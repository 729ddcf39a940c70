/*
 * Drives the child-process layer with real programs such as sh, sleep, head and cat, and checks
 * many results against what the kernel shows in /proc. Some tests take a handle from pr::spawn and
 * signal, wait for or drop the child themselves; others use pr::run_captured, which runs a command
 * to its end and returns exit, output and flags together. The helpers at the top read /proc and
 * poll, because a child changes state at its own pace. Several tests change process-wide state
 * such as the environment, working directory or signal dispositions, so they must not run beside
 * other tests in the same process.
 */
#include "platform/environment.hpp"
#include "platform/fd_io.hpp"
#include "platform/proc_identity.hpp"
#include "platform/process.hpp"
#include "tests/support/fs_fixtures.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pr = norvi::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using test_support::TempDir;
using test_support::names_in;
using test_support::slurp;
using test_support::write_file;

std::string proc_file(pid_t pid, const std::string& name) { return slurp("/proc/" + std::to_string(pid) + "/" + name); }

// The kernel ends each cmdline and environ string with a NUL, so the text "a\0b\0" gives {"a",
// "b"}, with no empty piece after the last NUL.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t end = s.find('\0', start);
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// readlink writes no terminating NUL, so the string is built from the returned length. A failed
// call gives an empty string, which matches none of the link targets expected below.
std::string link_of(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// The value of one "Name:" line of /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string& name) {
  const std::string text = proc_file(pid, "status");
  // The leading newline ties the match to the start of a line, so a longer name ending the same
  // way is not hit. For "SigIgn" the matched text is 1 + 6 + 2 = 9 characters, which is
  // name.size() + 3, so start lands on the value.
  const std::size_t at = text.find("\n" + name + ":\t");
  if (at == std::string::npos) return "?";
  const std::size_t start = at + name.size() + 3;
  return text.substr(start, text.find('\n', start) - start);
}

// Polls every 5 ms until the condition holds or the time is up. The condition should be cheap and
// repeatable, since it may run many times.
bool eventually(const std::function<bool()>& what, std::chrono::milliseconds within = 5s) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (what()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline: the final sleep may have run past it, and a zero wait still
  // gets one check.
  return what();
}

// Sorted as text, so "10" would come before "2". That is enough for comparing with the fixed list
// {"0", "1", "2"}, whatever order the directory is read in.
std::vector<std::string> sorted_fds(pid_t pid) {
  std::vector<std::string> fds = names_in("/proc/" + std::to_string(pid) + "/fd");
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The child is blocked in nanosleep or clock_nanosleep: past its start-up, with nothing more to open. Where the
// kernel does not show the call, the child counts as settled once it holds only its three streams.
bool asleep_in_timer(pid_t pid) {
  const std::string call = proc_file(pid, "syscall");
  if (call.empty()) return sorted_fds(pid).size() == 3;
  // A blocked process shows the call number, then a space and the arguments. One that is on the
  // CPU shows "running" with no space, so the whole text is kept and equals neither number.
  const std::string number = call.substr(0, call.find(' '));
  return number == std::to_string(SYS_clock_nanosleep) || number == std::to_string(SYS_nanosleep);
}

// Gone from /proc, or a zombie whose parent (an orphan's new parent) has not reaped it yet: no longer running.
bool not_running(pid_t pid) {
  auto id = norvi::read_proc_identity(pid);
  // A failed read counts as gone, and the short circuit keeps id from being dereferenced in that
  // case.
  return !id.ok() || id->zombie();
}

// Sets a signal's disposition for one test and puts the previous one back.
class SignalDisposition {
 public:
  SignalDisposition(int sig, void (*handler)(int)) : sig_(sig) { previous_ = ::signal(sig, handler); }
  ~SignalDisposition() { ::signal(sig_, previous_); }

 private:
  int sig_;
  void (*previous_)(int);
};

// One way of naming the program, for the tables below.
struct Launch {
  const char* label;
  // Takes a descriptor so that every row has the same signature; only the descriptor row uses it.
  // The caller keeps it open for as long as it spawns from the result.
  std::function<pr::Program(int fd)> program;
};

const std::vector<Launch>& launches() {
  static const std::vector<Launch> table = {
      {"absolute path", [](int) { return pr::Program::at("/bin/sleep"); }},
      {"name on PATH", [](int) { return pr::Program::on_path("sleep"); }},
      {"verified descriptor", [](int fd) { return pr::Program::from_fd(fd); }},
  };
  return table;
}

// Runs a script in a process group of its own, so that a group kill also reaches what the script
// starts in the background. Tests that need other streams or the caller's group change the
// returned spec.
pr::SpawnSpec shell(const std::string& script) {
  pr::SpawnSpec launch;
  launch.program = pr::Program::at("/bin/sh");
  launch.argv = {"sh", "-c", script};
  launch.own_process_group = true;
  return launch;
}

}  // namespace

TEST(ProcessSpawn, ChildGetsExactlyTheArgvEnvironmentDirectoryAndGroupAsked) {
  TempDir t;
  norvi::fs::UniqueFd sleep_fd(::open("/bin/sleep", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(sleep_fd.valid());
  for (const Launch& l : launches()) {
    SCOPED_TRACE(l.label);
    for (const bool group : {true, false}) {
      pr::SpawnSpec launch;
      launch.program = l.program(sleep_fd.get());
      // argv[0] differs from the program's file name on purpose: the child must see it as given,
      // not a name derived from the path.
      launch.argv = {"not sleep", "30"};
      // The entries are deliberately unsorted, and the environ check below expects this same order
      // and nothing added.
      launch.environment = pr::Environment{"ZETA=last", "A=1", "SPACED=two words"};
      launch.cwd = t.path();
      launch.own_process_group = group;
      auto child = pr::spawn(launch);
      ASSERT_TRUE(child.ok()) << child.status().text();
      const pid_t pid = child->pid();
      const std::vector<std::string> argv{"not sleep", "30"};
      // The argv is checked first, and polled: once cmdline shows it, the new program image is in
      // place, so the environ and cwd reads below look at the child proper.
      EXPECT_TRUE(eventually([&] { return split_nul(proc_file(pid, "cmdline")) == argv; }));
      EXPECT_EQ(split_nul(proc_file(pid, "environ")), (std::vector<std::string>{"ZETA=last", "A=1", "SPACED=two words"}));
      EXPECT_EQ(link_of("/proc/" + std::to_string(pid) + "/cwd"), t.path());
      auto id = norvi::read_proc_identity(pid);
      ASSERT_TRUE(id.ok()) << id.status().text();
      EXPECT_EQ(id->ppid, ::getpid());
      // A child leading its own group has a group id equal to its pid; otherwise it stays in the
      // group of this test process.
      EXPECT_EQ(id->pgrp, group ? pid : ::getpgrp());
      EXPECT_EQ(child->leads_group(), group);
      ASSERT_TRUE(child->kill(SIGKILL).ok());
      auto ended = child->wait();
      ASSERT_TRUE(ended.ok());
      EXPECT_TRUE(ended->signaled);
      EXPECT_EQ(ended->signal, SIGKILL);
    }
  }
}

TEST(ProcessSpawn, InheritedEnvironmentWithChangesAndTheCallersDirectory) {
  ::setenv("NORVI_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("NORVI_PROCESS_TEST_DROP", "dropped", 1);
  // Taken after the two setenv calls, so both variables are in the copy. The edits below must
  // touch the copy alone, which the second run confirms by still seeing "kept" and "dropped".
  pr::Environment env = pr::current_environment();
  pr::env_set(env, "NORVI_PROCESS_TEST_KEEP", "changed");
  pr::env_set(env, "NORVI_PROCESS_TEST_NEW", "1");
  pr::env_unset(env, "NORVI_PROCESS_TEST_DROP");
  // ${NAME-unset} prints "unset" only if the variable is absent. A variable left present but empty
  // would print nothing, so the test tells removal from blanking.
  pr::SpawnSpec launch = shell("printf '%s|%s|%s|%s|' \"$NORVI_PROCESS_TEST_KEEP\" \"$NORVI_PROCESS_TEST_NEW\" "
                             "\"${NORVI_PROCESS_TEST_DROP-unset}\" \"$HOME\"; pwd");
  launch.environment = env;
  auto run = pr::run_captured(launch, {.cap = 4096, .deadline = 5s});
  ASSERT_TRUE(run.ok()) << run.status().text();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string home = norvi::env_value("HOME").value_or("");
  EXPECT_EQ(run->output.bytes, "changed|1|unset|" + home + "|" + cwd + "\n");

  // Nothing given: this process's own environment, unchanged.
  launch.environment.reset();
  auto inherited = pr::run_captured(launch, {.cap = 4096, .deadline = 5s});
  ASSERT_TRUE(inherited.ok());
  // NORVI_PROCESS_TEST_NEW was set only in the copy, so its field is blank here and the line
  // starts with "kept||dropped|".
  EXPECT_EQ(inherited->output.bytes, "kept||dropped|" + home + "|" + cwd + "\n");
  ::unsetenv("NORVI_PROCESS_TEST_KEEP");
  ::unsetenv("NORVI_PROCESS_TEST_DROP");
}

TEST(ProcessSpawn, ChildInheritsNoDescriptorSignalDispositionOrMask) {
  TempDir t;
  write_file(t / "secret", "x");
  // Opened the way a careless library would: without O_CLOEXEC.
  const int leaky = ::open((t / "secret").c_str(), O_RDONLY);
  // Had one of the standard streams been closed, open would have returned its number, and the
  // child's own stream would hide the leak this test looks for.
  ASSERT_GE(leaky, 3);
  norvi::fs::UniqueFd sleep_fd(::open("/bin/sleep", O_RDONLY | O_CLOEXEC));
  // Ignored signals and the blocked mask both survive exec, unlike handlers, which exec resets.
  // The child can therefore show zero masks only if they were reset on the way to starting it.
  SignalDisposition ignore_pipe(SIGPIPE, SIG_IGN), ignore_hup(SIGHUP, SIG_IGN);
  sigset_t usr1, previous;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &previous);

  for (const Launch& l : launches()) {
    SCOPED_TRACE(l.label);
    pr::SpawnSpec launch;
    launch.program = l.program(sleep_fd.get());
    launch.argv = {"sleep", "30"};
    launch.std_in = pr::Stdio::kNull;
    launch.std_out = pr::Stdio::kPipe;
    launch.std_err = pr::Stdio::kInherit;
    auto child = pr::spawn(launch);
    ASSERT_TRUE(child.ok()) << child.status().text();
    const std::string fd_dir = "/proc/" + std::to_string(child->pid()) + "/fd";
    // The leaky file and sleep_fd must both be absent, even in the round that starts the program
    // from sleep_fd.
    const std::vector<std::string> streams_only{"0", "1", "2"};
    // sleep opens files of its own while it starts (locale data): look once it has settled into its wait.
    EXPECT_TRUE(eventually([&] { return asleep_in_timer(child->pid()); }));
    EXPECT_EQ(sorted_fds(child->pid()), streams_only);
    EXPECT_EQ(link_of(fd_dir + "/0"), "/dev/null");
    struct stat out;
    ASSERT_EQ(::fstat(child->stdout_fd(), &out), 0);
    // Both ends of a pipe share one inode, so fstat on this process's end gives the number that
    // the child's descriptor 1 must show.
    EXPECT_EQ(link_of(fd_dir + "/1"), "pipe:[" + std::to_string(out.st_ino) + "]");
    EXPECT_EQ(link_of(fd_dir + "/2"), link_of("/proc/self/fd/2"));
    // The field is a hexadecimal bit mask with one bit for each signal, so all zeros means that
    // nothing is ignored, or in SigBlk that nothing is blocked.
    EXPECT_EQ(status_field(child->pid(), "SigIgn"), "0000000000000000");
    EXPECT_EQ(status_field(child->pid(), "SigBlk"), "0000000000000000");
    // Our own ends are close-on-exec too: a second child could not inherit them.
    auto cloexec = norvi::has_close_on_exec(child->stdout_fd());
    ASSERT_TRUE(cloexec.ok());
    EXPECT_TRUE(*cloexec);
    child->kill(SIGKILL);
    child->wait();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaky);
}

TEST(ProcessSpawn, StartFailuresAreStatusesAndLeakNothing) {
  TempDir t;
  write_file(t / "not-executable", "#!/bin/sh\n", 0644);
  norvi::fs::UniqueFd text_fd(::open((t / "not-executable").c_str(), O_RDONLY | O_CLOEXEC));
  norvi::fs::UniqueFd sleep_fd(::open("/bin/sleep", O_RDONLY | O_CLOEXEC));
  // Counted after the two descriptors above are open and in the same way as at the end, so
  // whatever the listing itself opens is in both counts and cancels out.
  const std::size_t fds_before = names_in("/proc/self/fd").size();
  struct Case {
    const char* label;
    pr::SpawnSpec launch;
    const char* message;
  };
  auto spec_of = [](pr::Program p, std::vector<std::string> argv = {"x"}) {
    pr::SpawnSpec s;
    s.program = std::move(p);
    s.argv = std::move(argv);
    // Pipes on all three streams give a failing start the most to clean up: a single end left open
    // would raise the final descriptor count.
    s.std_in = s.std_out = s.std_err = pr::Stdio::kPipe;
    return s;
  };
  // The messages are the system texts for ENOENT, EACCES and EINVAL, so each case checks which
  // error came back and not merely that the start failed. The codes are all kSpawnFailed.
  std::vector<Case> cases = {
      {"missing path", spec_of(pr::Program::at(t / "missing")), "No such file or directory"},
      {"not on PATH", spec_of(pr::Program::on_path("norvi-no-such-program")), "No such file or directory"},
      {"not executable", spec_of(pr::Program::at(t / "not-executable")), "Permission denied"},
      {"descriptor not executable", spec_of(pr::Program::from_fd(text_fd.get())), "Permission denied"},
      {"relative path", spec_of(pr::Program::at("bin/sleep")), "Invalid argument"},
      {"empty argv", spec_of(pr::Program::at("/bin/sleep"), {}), "Invalid argument"},
  };
  // The program itself is good here, so the failure can only come from the directory. The
  // descriptor variant below checks the same for the other way of naming a program.
  Case missing_dir{"missing directory", spec_of(pr::Program::at("/bin/sleep")), "No such file or directory"};
  missing_dir.launch.cwd = t / "missing";
  cases.push_back(missing_dir);
  Case missing_dir_fd{"missing directory, descriptor", spec_of(pr::Program::from_fd(sleep_fd.get())),
                      "No such file or directory"};
  missing_dir_fd.launch.cwd = t / "missing";
  cases.push_back(missing_dir_fd);
  for (const Case& c : cases) {
    auto child = pr::spawn(c.launch);
    ASSERT_FALSE(child.ok()) << c.label;
    EXPECT_EQ(child.status().code(), pr::kSpawnFailed) << c.label;
    EXPECT_EQ(child.status().message(), c.message) << c.label;
  }
  EXPECT_EQ(names_in("/proc/self/fd").size(), fds_before);
}

TEST(ProcessSpawn, NameSearchSkipsRelativePathEntries) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "bin").c_str(), 0755), 0);
  write_file(t / "bin/norvi-tool", "#!/bin/sh\necho planted\n", 0755);
  char previous_dir[4096];
  ASSERT_NE(::getcwd(previous_dir, sizeof previous_dir), nullptr);
  const std::string previous_path = norvi::env_value("PATH").value_or("");
  // From inside the temporary directory, the "bin" entry set next would lead to norvi-tool if
  // relative entries were followed. The empty entry between the two colons traditionally means the
  // current directory and must be skipped as well.
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  ::setenv("PATH", ("bin::" + previous_path).c_str(), 1);
  pr::SpawnSpec launch;
  launch.program = pr::Program::on_path("norvi-tool");
  launch.argv = {"norvi-tool"};
  auto child = pr::spawn(launch);
  ::setenv("PATH", (t / "bin:" + previous_path).c_str(), 1);
  // The same spec now finds the tool through an absolute entry, so the first refusal was due to
  // the kind of entry and not to the file. It also shows that PATH is searched at each start, not
  // when on_path was called.
  auto absolute = pr::run_captured(launch, {.cap = 100, .deadline = 5s});
  ::setenv("PATH", previous_path.c_str(), 1);
  ASSERT_EQ(::chdir(previous_dir), 0);
  // The results are checked only after PATH and the working directory are back, so a failure here
  // does not carry the changed state into later tests.
  EXPECT_FALSE(child.ok());
  ASSERT_TRUE(absolute.ok()) << absolute.status().text();
  EXPECT_EQ(absolute->output.bytes, "planted\n");
}

TEST(ProcessSpawn, VerifiedDescriptorRunsTheOpenedFileAfterItsPathWasRenamed) {
  TempDir t;
  ASSERT_EQ(std::system(("cp /bin/sh '" + (t / "app") + "'").c_str()), 0);
  // The descriptor stays bound to the file opened here. Renaming it and putting a script at the
  // old path changes what the path leads to, but not what the descriptor refers to.
  norvi::fs::UniqueFd verified(::open((t / "app").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(verified.valid());
  ASSERT_EQ(::rename((t / "app").c_str(), (t / "moved").c_str()), 0);
  write_file(t / "app", "#!/bin/sh\necho swapped\n", 0755);

  pr::SpawnSpec launch;
  launch.argv = {"sh", "-c", "echo verified"};
  launch.program = pr::Program::from_fd(verified.get());
  auto by_fd = pr::run_captured(launch, {.cap = 100, .deadline = 5s});
  ASSERT_TRUE(by_fd.ok()) << by_fd.status().text();
  EXPECT_EQ(by_fd->output.bytes, "verified\n");
  EXPECT_TRUE(by_fd->exit.success());

  // The counterpart: started by path, the replacement script runs. It ignores the arguments and
  // prints its own word, which proves that the swap took effect.
  launch.program = pr::Program::at(t / "app");
  auto by_path = pr::run_captured(launch, {.cap = 100, .deadline = 5s});
  ASSERT_TRUE(by_path.ok());
  EXPECT_EQ(by_path->output.bytes, "swapped\n");
}

TEST(ProcessCapture, KeepsTheCapNoticesTheByteAfterItAndDrainsOrStops) {
  // The child writes while this process ignores SIGPIPE: a stopped reader must still kill it by SIGPIPE.
  SignalDisposition ignore_pipe(SIGPIPE, SIG_IGN);
  struct Case {
    const char* label;
    std::size_t written;
    std::size_t cap;
    pr::AfterCap after;
    bool overflow;
    bool killed_by_sigpipe;
  };
  // The first row uses kStop with exactly 1000 bytes for a cap of 1000: a full buffer alone must
  // not count as overflow or stop the reader. 4 << 20 is 4 MiB, far more than a default pipe
  // holds, so head is still writing when a stopped reader lets go.
  const Case cases[] = {
      {"exactly the cap", 1000, 1000, pr::AfterCap::kStop, false, false},
      {"one byte more", 1001, 1000, pr::AfterCap::kDrain, true, false},
      {"far more, drained", 4 << 20, 1000, pr::AfterCap::kDrain, true, false},
      {"far more, stopped", 4 << 20, 1000, pr::AfterCap::kStop, true, true},
      {"nothing", 0, 1000, pr::AfterCap::kDrain, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pr::SpawnSpec launch;
    launch.program = pr::Program::at("/usr/bin/head");
    launch.argv = {"head", "-c", std::to_string(c.written), "/dev/zero"};
    auto run = pr::run_captured(launch, {.cap = c.cap, .after_cap = c.after, .deadline = 10s});
    ASSERT_TRUE(run.ok()) << run.status().text();
    EXPECT_FALSE(run->timed_out);
    EXPECT_FALSE(run->output_timed_out);
    EXPECT_EQ(run->output.overflow, c.overflow);
    // With 1001 written and a cap of 1000, exactly 1000 zero bytes are kept; the extra byte only
    // raises the overflow flag.
    EXPECT_EQ(run->output.bytes, std::string(std::min(c.written, c.cap), '\0'));
    EXPECT_FALSE(run->output.read_failed);
    if (c.killed_by_sigpipe) {
      EXPECT_TRUE(run->exit.signaled);
      EXPECT_EQ(run->exit.signal, SIGPIPE);
      // A stopped reader leaves before the end of the stream, so eof stays false, and total is not
      // compared because it cannot cover what was never read.
      EXPECT_FALSE(run->output.eof);
    } else {
      EXPECT_TRUE(run->exit.success());
      EXPECT_TRUE(run->output.eof);
      // total counts the drained bytes too: 1001 in the second row, although only 1000 were kept.
      EXPECT_EQ(run->output.total, c.written);
    }
  }
}

TEST(ProcessRun, EveryPartGoesToTheCallerInOrderAndNothingIsKept) {
  // 3 MiB of numbered lines: more than any pipe holds, so the child writes while the parts are handed over.
  auto expected = shell("seq 1 400000");
  // The reference copy: the output is 2,688,895 bytes, well below the 8 MiB cap, so it is captured
  // whole and can be compared byte for byte.
  auto whole = pr::run_captured(expected, {.cap = 8 << 20, .deadline = 20s});
  ASSERT_TRUE(whole.ok());
  std::string joined;
  std::size_t parts = 0;
  auto run = pr::run_captured(shell("seq 1 400000"),
                              {.deadline = 20s, .each_part = [&](std::string_view part) {
                                 // Each part is copied while the callback runs; the view is not
                                 // kept beyond it.
                                 joined.append(part);
                                 ++parts;
                               }});
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->exit.success());
  EXPECT_TRUE(run->output.eof);
  EXPECT_FALSE(run->output.overflow);
  // With a callback and no cap given, nothing is stored and overflow stays false, while total
  // still counts all that passed through.
  EXPECT_EQ(run->output.bytes, "");
  EXPECT_EQ(run->output.total, joined.size());
  EXPECT_GT(parts, 1u);
  EXPECT_EQ(joined, whole->output.bytes);
}

TEST(ProcessRun, ExitCodeAndOutputAreReportedAsTheyAre) {
  // The output has no final newline, and none may be added. The exit code 3 is a result of the
  // run, not an error of run_captured, so run.ok() still holds.
  auto run = pr::run_captured(shell("printf 'one\\ntwo'; exit 3"), {.cap = 100, .deadline = 5s});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output.bytes, "one\ntwo");
  EXPECT_FALSE(run->exit.signaled);
  EXPECT_EQ(run->exit.code, 3);
  EXPECT_FALSE(run->timed_out);
}

TEST(ProcessRun, DeadlineKillsTheWholeGroupIncludingAGrandchild) {
  const auto start = Clock::now();
  // The script prints the background sleep's pid, then waits so that the shell is still alive at
  // the deadline. The pid is the only output, and stoi below stops at the newline after it.
  auto run = pr::run_captured(shell("sleep 30 & echo $!; wait"), {.cap = 100, .deadline = 300ms});
  ASSERT_TRUE(run.ok()) << run.status().text();
  // Well above the 300 ms deadline, to allow for a slow machine, yet far below the 30 s that the
  // grandchild would sleep if it were left alone.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(run->timed_out);
  EXPECT_TRUE(run->exit.signaled);
  EXPECT_EQ(run->exit.signal, SIGKILL);
  const pid_t grandchild = std::stoi(run->output.bytes);
  EXPECT_TRUE(eventually([&] { return not_running(grandchild); }));
}

TEST(ProcessRun, LeaderThatExitsWhileAGrandchildHoldsStdoutEndsInBoundedTime) {
  for (const bool group : {true, false}) {
    SCOPED_TRACE(group ? "own group" : "caller's group");
    // The leader ends at once, well inside the deadline however busy the machine; the grandchild sleeps far past
    // ten times the deadline, the bound that tells an output wait ended by the deadline from one for its end.
    pr::SpawnSpec launch = shell("sleep 300 & echo $!");
    launch.own_process_group = group;
    const auto start = Clock::now();
    auto run = pr::run_captured(launch, {.cap = 100, .deadline = 5s});
    ASSERT_TRUE(run.ok()) << run.status().text();
    EXPECT_LT(Clock::now() - start, 50s);
    EXPECT_FALSE(run->timed_out);
    // Two separate limits: the leader itself ended in time, so timed_out is false and its exit is
    // a success. Only the wait for the end of its output ran out, because the grandchild still
    // holds the pipe.
    EXPECT_TRUE(run->output_timed_out);
    EXPECT_TRUE(run->exit.success());
    const pid_t grandchild = std::stoi(run->output.bytes);
    // The group kill reaches the grandchild only while the exited leader was kept unreaped; without a group of
    // its own there is nothing safe to kill, and the reader still lets go in time.
    EXPECT_EQ(eventually([&] { return not_running(grandchild); }, group ? 5000ms : 200ms), group);
    // The survivor would otherwise sleep on for up to 300 s after the test.
    if (!group) ::kill(grandchild, SIGKILL);
  }
}

TEST(ProcessRun, OverflowCanEndTheRunAtOnce) {
  const auto start = Clock::now();
  // 101 bytes is one past the cap of 100. The sleep keeps the shell alive afterwards, so finishing
  // within 3 s, with timed_out false, means that the overflow ended the run and not the 10 s
  // deadline.
  auto run = pr::run_captured(shell("head -c 101 /dev/zero; sleep 30"),
                              {.cap = 100, .end_on_overflow = true, .deadline = 10s});
  ASSERT_TRUE(run.ok());
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(run->ended_on_overflow);
  EXPECT_FALSE(run->timed_out);
  EXPECT_TRUE(run->output.overflow);
  EXPECT_EQ(run->output.bytes.size(), 100u);
}

TEST(ProcessStdin, WritingToAChildThatClosedStdinIsAnErrorNotSIGPIPE) {
  // Under the default disposition a raised SIGPIPE would end the test process, so an inherited
  // "ignore" must not be allowed to hide it.
  SignalDisposition default_pipe(SIGPIPE, SIG_DFL);
  // The shell closes its stdin before it prints, so reading "closed" proves that the pipe has lost
  // its reader. The final exec keeps the child alive, so the write fails because of the closed
  // stream and not because the child has exited.
  pr::SpawnSpec launch = shell("exec 0<&-; echo closed; exec sleep 30");
  launch.std_in = pr::Stdio::kPipe;
  launch.std_out = pr::Stdio::kPipe;
  auto child = pr::spawn(launch);
  ASSERT_TRUE(child.ok());
  auto cloexec = norvi::has_close_on_exec(child->stdin_fd());
  ASSERT_TRUE(cloexec.ok());
  EXPECT_TRUE(*cloexec);
  char buf[16];
  auto n = norvi::read_some_within(child->stdout_fd(), buf, sizeof buf, 5000ms);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(std::string(buf, *n), "closed\n");
  const norvi::Status written = child->write_stdin("{\"code\":\"123456\"}\n");
  EXPECT_EQ(written.code(), "IO_PIPE_CLOSED");
  // The signal must not have been merely held back either: a SIGPIPE left pending would strike as
  // soon as it was unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_TRUE(child->kill_group(SIGKILL).ok());
  EXPECT_TRUE(child->wait().ok());
}

TEST(ProcessStdin, LineInLineOutThenStdinClosedEndsTheChild) {
  pr::SpawnSpec launch;
  launch.program = pr::Program::at("/bin/cat");
  launch.argv = {"cat"};
  launch.std_in = pr::Stdio::kPipe;
  launch.std_out = pr::Stdio::kPipe;
  auto child = pr::spawn(launch);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->write_stdin("READY\n").ok());
  char buf[16];
  auto n = norvi::read_some_within(child->stdout_fd(), buf, sizeof buf, 5000ms);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "READY\n");
  // cat has nothing more to echo, but the pipe is still open: that is a timeout, and must be told
  // apart from the end of the stream.
  EXPECT_EQ(norvi::read_some_within(child->stdout_fd(), buf, sizeof buf, 20ms).status().code(), "IO_TIMEOUT");
  auto running = child->try_wait();
  // An ok result without a value means that the child is still running; a failed call would be a
  // status that is not ok.
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  // cat ends when it reads the end of its stdin, which comes only once the last write end is
  // closed. A copy of that end held anywhere else would make the wait below run out.
  child->close_stdin();
  auto ended = child->wait_for(5000ms);
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(ended->has_value());
  EXPECT_TRUE((*ended)->success());
  // After close_stdin there is no pipe to write to, which gives a different code from a pipe whose
  // reader has gone.
  EXPECT_EQ(child->write_stdin("late\n").code(), pr::kNoPipe);
}

TEST(ProcessSignal, KillGoesThroughThePidfdAndNeverPastTheReap) {
  pr::SpawnSpec launch;
  launch.program = pr::Program::at("/bin/sleep");
  launch.argv = {"sleep", "30"};
  auto child = pr::spawn(launch);
  ASSERT_TRUE(child.ok());
  // This spec asks for no group of its own, so the child shares the caller's group. The call must
  // refuse, since signalling that group would hit the test process too.
  EXPECT_EQ(child->kill_group(SIGKILL).code(), pr::kNoGroup);
  ASSERT_TRUE(child->kill(SIGTERM).ok());
  auto ended = child->wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->signaled);
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_TRUE(child->reaped());
  // After the reap the pid may already be someone else's: nothing is sent.
  EXPECT_EQ(child->kill(SIGKILL).code(), pr::kGone);
  // The exit is remembered after the reap, so asking again gives the same answer rather than an
  // error about a missing child.
  auto again = child->try_wait();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->signal, SIGTERM);

  auto leader = pr::spawn(shell("exit 0"));
  ASSERT_TRUE(leader.ok());
  // An exited leader that is only peeked at stays a zombie: its group may still be signalled.
  ASSERT_TRUE(eventually([&] { auto p = leader->peek_exit(); return p.ok() && p->has_value(); }));
  // Signalling a zombie succeeds without any effect on it. Its pid cannot be reused until it is
  // reaped, so the number still means this child.
  EXPECT_TRUE(leader->kill_group(SIGKILL).ok());
  EXPECT_TRUE(leader->kill(SIGKILL).ok());
  ASSERT_TRUE(leader->wait().ok());
  EXPECT_EQ(leader->kill_group(SIGKILL).code(), pr::kGone);
}

TEST(ProcessReaper, ReleasedAndDroppedChildrenLeaveNoZombie) {
  // Lives outside the block below, so the pids can be checked after the handles are destroyed. The
  // three children cover a release, a drop while running and a drop after the exit.
  std::vector<pid_t> pids;
  {
    auto released = pr::spawn(shell("sleep 0.2"));
    ASSERT_TRUE(released.ok());
    pids.push_back(released->pid());
    ASSERT_TRUE(released->release_to_reaper().ok());
    // A released handle no longer stands for the child, which is why the pid is saved first.
    EXPECT_FALSE(released->valid());

    auto dropped_running = pr::spawn(shell("sleep 0.2"));
    ASSERT_TRUE(dropped_running.ok());
    pids.push_back(dropped_running->pid());

    auto dropped_zombie = pr::spawn(shell("exit 0"));
    ASSERT_TRUE(dropped_zombie.ok());
    pids.push_back(dropped_zombie->pid());
    // peek_exit sees the exit without reaping, so the handle is sure to be dropped while its child
    // is a zombie.
    ASSERT_TRUE(eventually([&] { auto p = dropped_zombie->peek_exit(); return p.ok() && p->has_value(); }));
    auto zombie = norvi::read_proc_identity(dropped_zombie->pid());
    ASSERT_TRUE(zombie.ok());
    ASSERT_TRUE(zombie->zombie());
  }
  for (const pid_t pid : pids) {
    // Asks for PROC_GONE and not for not_running(), which would also accept a zombie, the very
    // thing that must not remain.
    EXPECT_TRUE(eventually([&] { return norvi::read_proc_identity(pid).status().code() == "PROC_GONE"; }))
        << pid;
  }
}

TEST(ProcIdentity, ReadsSelfAChildAStoppedChildAndAZombie) {
  auto self = norvi::read_proc_identity(::getpid());
  ASSERT_TRUE(self.ok()) << self.status().text();
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgrp, ::getpgrp());
  EXPECT_EQ(self->uid_real, ::getuid());
  EXPECT_EQ(self->uid_effective, ::geteuid());
  EXPECT_EQ(self->gid_real, ::getgid());
  EXPECT_EQ(self->gid_effective, ::getegid());
  // A process that reads its own entry is running at that moment, hence 'R'.
  EXPECT_EQ(self->state, 'R');
  auto again = norvi::read_proc_identity(::getpid());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->start_us, self->start_us);

  // A command name holding ")" and spaces must not shift the fields.
  TempDir t;
  // /proc shows the command name in parentheses before the state, parent and group. Cutting at the
  // first ")" would read this name as state R, parent 1 and group 2; at 10 characters it also fits
  // the kernel's limit of 15 and is not shortened.
  const std::string odd = t / "x) R 1 2 (";
  ASSERT_EQ(std::system(("cp /bin/sleep '" + odd + "'").c_str()), 0);
  pr::SpawnSpec launch;
  launch.program = pr::Program::at(odd);
  launch.argv = {"sleep", "30"};
  launch.own_process_group = true;
  // The wall clock is read on both sides of the spawn because start_us is compared as microseconds
  // since the epoch, which steady_clock does not give.
  const auto wall_before = std::chrono::system_clock::now();
  auto child = pr::spawn(launch);
  ASSERT_TRUE(child.ok());
  const auto wall_after = std::chrono::system_clock::now();
  const pid_t pid = child->pid();
  auto id = norvi::read_proc_identity(pid);
  ASSERT_TRUE(id.ok()) << id.status().text();
  EXPECT_EQ(id->pid, pid);
  EXPECT_EQ(id->ppid, ::getpid());
  EXPECT_EQ(id->pgrp, pid);
  EXPECT_EQ(id->uid_effective, ::geteuid());
  EXPECT_EQ(id->tracer_pid, 0);
  EXPECT_FALSE(id->stopped());
  EXPECT_FALSE(id->zombie());
  // Ticks are 10 ms and the boot time whole seconds: the start lies within a second and a bit of the spawn.
  auto us = [](std::chrono::system_clock::time_point p) {
    return std::chrono::duration_cast<std::chrono::microseconds>(p.time_since_epoch()).count();
  };
  // The allowance of 1'100'000 microseconds covers up to 1 s from the boot time and 10 ms from the
  // tick, with 90 ms to spare.
  EXPECT_GT(static_cast<long long>(id->start_us), us(wall_before) - 1'100'000);
  EXPECT_LT(static_cast<long long>(id->start_us), us(wall_after) + 1'100'000);

  ASSERT_TRUE(child->kill(SIGSTOP).ok());
  EXPECT_TRUE(eventually([&] { auto s = norvi::read_proc_identity(pid); return s.ok() && s->stopped(); }));
  auto stopped = norvi::read_proc_identity(pid);
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(stopped->zombie());
  // The start time must stay the same through stopping and death, since pid and start time
  // together tell this process from a later one that gets the same pid.
  EXPECT_EQ(stopped->start_us, id->start_us);

  ASSERT_TRUE(child->kill(SIGKILL).ok());
  // Peeking, not waiting: wait would reap the child, and there would be no zombie left to read.
  ASSERT_TRUE(eventually([&] { auto p = child->peek_exit(); return p.ok() && p->has_value(); }));
  auto zombie = norvi::read_proc_identity(pid);
  ASSERT_TRUE(zombie.ok());
  EXPECT_TRUE(zombie->zombie());
  EXPECT_FALSE(zombie->stopped());
  EXPECT_EQ(zombie->start_us, id->start_us);

  ASSERT_TRUE(child->wait().ok());
  EXPECT_EQ(norvi::read_proc_identity(pid).status().code(), "PROC_GONE");
  // Pid 0 has no entry in /proc, and is reported with the same code as a process that has been
  // reaped.
  EXPECT_EQ(norvi::read_proc_identity(0).status().code(), "PROC_GONE");
}
