#include "platform/process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

// glibc 2.36 declares the pidfd calls without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include "platform/environment.hpp"
#include "platform/fd_io.hpp"

extern char** environ;

namespace norvi::process {
namespace {

using Clock = std::chrono::steady_clock;

Status spawn_error(int e) { return Status::Error(kSpawnFailed, std::strerror(e)); }

// Descriptors the child will receive are kept above 2, so that placing one on 0, 1 or 2 never overwrites another
// that is still to be placed.
bool lift_above_stdio(fs::UniqueFd& fd) {
  if (fd.get() < 0 || fd.get() > 2) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// A regular file with an execute bit for us: what execve would accept.
bool runnable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> search_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return spawn_error(EINVAL);
  const std::string path = env_value("PATH").value_or("/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
      if (runnable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return spawn_error(ENOENT);
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The descriptors a spawn hands to the child on 0, 1 and 2 (-1: leave that one as ours), and the parent's pipe
// ends. All O_CLOEXEC.
struct Streams {
  fs::UniqueFd child_side[3];
  fs::UniqueFd parent_side[3];
  fs::UniqueFd null_device;
};

Status open_streams(const SpawnSpec& launch, Streams& s) {
  const Stdio modes[3] = {launch.std_in, launch.std_out, launch.std_err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::kNull && !s.null_device.valid()) {
      s.null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY));
      if (!s.null_device.valid() || !lift_above_stdio(s.null_device)) return spawn_error(errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::kPipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return spawn_error(errno);
      fs::UniqueFd read_end(ends[0]), write_end(ends[1]);
      fs::UniqueFd& child = i == 0 ? read_end : write_end;
      if (!lift_above_stdio(child)) return spawn_error(errno);
      s.child_side[i] = std::move(child);
      s.parent_side[i] = i == 0 ? std::move(write_end) : std::move(read_end);
    } else if (modes[i] == Stdio::kNull) {
      const int copy = ::fcntl(s.null_device.get(), F_DUPFD_CLOEXEC, 3);
      if (copy < 0) return spawn_error(errno);
      s.child_side[i].reset(copy);
    }
  }
  return Status::Ok();
}

// Every signal, glibc's two internal ones included. sigfillset leaves those out, and posix_spawn would then start
// the child with them ignored; their bits are set directly so that they go back to default like the rest.
void fill_every_signal(sigset_t& set) {
  sigfillset(&set);
  auto* words = reinterpret_cast<unsigned long*>(&set);
  constexpr int kBits = 8 * sizeof(unsigned long);
  for (int sig = SIGSYS + 1; sig < SIGRTMIN; ++sig) words[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
}

// posix_spawn for programs named by path: every signal back to its default, an empty mask, the streams placed,
// the working directory changed, and every other descriptor closed.
Result<pid_t> spawn_by_path(const std::string& path, const SpawnSpec& launch, const Streams& streams, char** argv,
                            char** envp) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return spawn_error(rc);
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return spawn_error(rc);
  }
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) {
    if (streams.child_side[i].valid()) rc = posix_spawn_file_actions_adddup2(&actions, streams.child_side[i].get(), i);
  }
  if (rc == 0 && launch.cwd) rc = posix_spawn_file_actions_addchdir_np(&actions, launch.cwd->c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all, none;
  fill_every_signal(all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (launch.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return spawn_error(rc);
  return pid;
}

// What the forked child reports when a step before exec fails: the errno, over a close-on-exec pipe that an
// exec that succeeds closes without a word.
[[noreturn]] void child_fail(int report_fd) {
  const int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

// Closes every descriptor from 3 up except the two the child still needs until exec.
void close_all_but(int keep_a, int keep_b, int open_max) {
  const int low = std::min(keep_a, keep_b), high = std::max(keep_a, keep_b);
  const unsigned ranges[3][2] = {{3u, static_cast<unsigned>(low) - 1},
                                 {static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1},
                                 {static_cast<unsigned>(high) + 1, ~0u}};
  for (const auto& r : ranges) {
    if (r[0] > r[1]) continue;
    if (::close_range(r[0], r[1], 0) == 0) continue;
    const unsigned last = std::min(r[1], static_cast<unsigned>(open_max));
    for (unsigned fd = r[0]; fd <= last; ++fd) ::close(static_cast<int>(fd));
  }
}

// fork + execveat for a verified descriptor, which posix_spawn cannot run. Everything the child needs is built
// before the fork; the child makes only async-signal-safe calls. All signals stay blocked across the fork so
// that no handler of ours runs in the child before the dispositions are reset.
Result<pid_t> spawn_by_fd(int exe_fd_in, const SpawnSpec& launch, const Streams& streams, char** argv, char** envp) {
  fs::UniqueFd exe_copy;
  int exe_fd = exe_fd_in;
  if (exe_fd < 3) {
    exe_copy.reset(::fcntl(exe_fd, F_DUPFD_CLOEXEC, 3));
    if (!exe_copy.valid()) return spawn_error(errno);
    exe_fd = exe_copy.get();
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return spawn_error(errno);
  fs::UniqueFd report_read(report[0]), report_write(report[1]);
  if (!lift_above_stdio(report_write)) return spawn_error(errno);

  const int sources[3] = {streams.child_side[0].get(), streams.child_side[1].get(), streams.child_side[2].get()};
  const char* cwd = launch.cwd ? launch.cwd->c_str() : nullptr;
  const bool group = launch.own_process_group;
  const bool die_with_parent = launch.die_with_parent;
  const pid_t parent = ::getpid();
  const int writer = report_write.get();
  long open_max = ::sysconf(_SC_OPEN_MAX);
  if (open_max <= 0 || open_max > (1L << 20)) open_max = 1L << 20;
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t all, none, previous;
  sigfillset(&all);
  sigemptyset(&none);

  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (group && ::setpgid(0, 0) != 0) child_fail(writer);
    if (die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(writer);
      if (::getppid() != parent) ::_exit(127);  // the parent ended before the request was in place
    }
    for (int i = 0; i < 3; ++i) {
      if (sources[i] >= 0 && ::dup2(sources[i], i) < 0) child_fail(writer);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(writer);
    close_all_but(exe_fd, writer, static_cast<int>(open_max));
    // The program's own descriptor must not survive into it.
    if (::fcntl(exe_fd, F_SETFD, FD_CLOEXEC) != 0) child_fail(writer);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execveat(exe_fd, "", argv, envp, AT_EMPTY_PATH);
    child_fail(writer);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return spawn_error(fork_errno);
  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;
  // The child failed before or at exec and has exited (or is about to): reap it here, it was never handed out.
  int ignored;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return spawn_error(n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO);
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signaled = true;
    s.signal = info.si_status;
  }
  return s;
}

// Waits for the pidfd to become readable (the child ended) or the deadline, whichever comes first.
Status poll_pidfd_until(int pidfd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{pidfd, POLLIN, 0};
    const int rc = ::poll(&p, 1, left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0);
    if (rc >= 0) return Status::Ok();
    if (errno != EINTR) return Status::Error(kWaitFailed, std::strerror(errno));
  }
}

// The process-wide reaper: one thread, started by the first release, that waits on the pidfds of every released
// child and reaps each one (by its own pid) as it ends. Never destroyed: children may still be running at exit.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper* reaper = new Reaper;
    return *reaper;
  }

  Status adopt(pid_t pid, fs::UniqueFd pidfd) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!wake_.valid()) {
      fs::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake.valid()) return Status::Error("THREAD_START", std::strerror(errno));
      auto thread = NamedThread::start("norvi-reaper", 256 * 1024, [this] { run(); });
      if (!thread.ok()) return thread.status();
      thread_ = std::move(*thread);
      wake_ = std::move(wake);
    }
    children_.push_back({pid, std::move(pidfd)});
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    return Status::Ok();
  }

 private:
  struct Entry {
    pid_t pid;
    fs::UniqueFd pidfd;
  };

  void run() {
    std::vector<pollfd> polled;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        polled.assign(1, pollfd{wake_.get(), POLLIN, 0});
        for (const auto& c : children_) polled.push_back(pollfd{c.pidfd.get(), POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;  // EINTR; nothing else is expected
      if (polled[0].revents != 0) {
        std::uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
      std::lock_guard<std::mutex> lock(mu_);
      // Entries are only appended while the lock is free, so polled[1 + i] still describes children_[i].
      std::vector<Entry> kept;
      for (std::size_t i = 0; i < children_.size(); ++i) {
        const bool ready = 1 + i < polled.size() && polled[1 + i].revents != 0;
        if (ready) {
          siginfo_t info;
          std::memset(&info, 0, sizeof info);
          const int rc = ::waitid(P_PID, static_cast<id_t>(children_[i].pid), &info, WEXITED | WNOHANG);
          if ((rc == 0 && info.si_pid != 0) || (rc < 0 && errno == ECHILD)) continue;  // reaped: drop it
        }
        kept.push_back(std::move(children_[i]));
      }
      children_ = std::move(kept);
    }
  }

  std::mutex mu_;
  fs::UniqueFd wake_;
  NamedThread thread_;
  std::vector<Entry> children_;
};

}  // namespace

// ---- environment ----

Environment current_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

namespace {
bool names(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}
}  // namespace

void env_set(Environment& env, std::string_view name, std::string_view value) {
  env_unset(env, name);
  std::string entry(name);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
}

void env_unset(Environment& env, std::string_view name) {
  env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return names(e, name); }), env.end());
}

// ---- program ----

Result<std::string> find_on_path(const std::string& name) { return search_path(name); }

Program Program::at(std::string absolute_path) {
  Program p;
  p.kind_ = Kind::kPath;
  p.text_ = std::move(absolute_path);
  return p;
}

Program Program::on_path(std::string name) {
  Program p;
  p.kind_ = Kind::kSearch;
  p.text_ = std::move(name);
  return p;
}

Program Program::from_fd(int fd) {
  Program p;
  p.kind_ = Kind::kFd;
  p.fd_ = fd;
  return p;
}

Result<std::string> self_executable() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return Status::Error(kSelfUnknown, std::strerror(errno));
  if (n == 0 || static_cast<std::size_t>(n) >= buffer.size()) return Status::Error(kSelfUnknown, "path too long");
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

Status check_trusted_program(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Status::Error(kUntrusted, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Status::Error(kUntrusted, "not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return Status::Error(kUntrusted, "owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Status::Error(kUntrusted, "writable by group or others");
  return Status::Ok();
}

// ---- spawn ----

Result<Child> spawn(const SpawnSpec& launch) {
  if (launch.argv.empty()) return spawn_error(EINVAL);
  if (launch.cwd && (launch.cwd->empty() || (*launch.cwd)[0] != '/')) return spawn_error(EINVAL);
  std::string path;
  switch (launch.program.kind()) {
    case Program::Kind::kPath:
      if (launch.program.text().empty() || launch.program.text()[0] != '/') return spawn_error(EINVAL);
      path = launch.program.text();
      break;
    case Program::Kind::kSearch: {
      auto found = search_path(launch.program.text());
      if (!found.ok()) return found.status();
      path = std::move(*found);
      break;
    }
    case Program::Kind::kFd:
      if (launch.program.fd() < 0) return spawn_error(EBADF);
      break;
  }

  Streams streams;
  if (Status s = open_streams(launch, streams); !s.ok()) return s;
  std::vector<char*> argv = pointers(launch.argv);
  std::vector<char*> envp;
  if (launch.environment) envp = pointers(*launch.environment);
  char** env = launch.environment ? envp.data() : environ;

  fs::UniqueFd opened;
  if (launch.die_with_parent && launch.program.kind() != Program::Kind::kFd) {
    opened.reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!opened.valid()) return spawn_error(errno);
  }
  auto pid = opened.valid() ? spawn_by_fd(opened.get(), launch, streams, argv.data(), env)
             : launch.program.kind() == Program::Kind::kFd
                 ? spawn_by_fd(launch.program.fd(), launch, streams, argv.data(), env)
                 : spawn_by_path(path, launch, streams, argv.data(), env);
  if (!pid.ok()) return pid.status();

  Child child;
  child.pid_ = *pid;
  child.own_group_ = launch.own_process_group;
  child.pidfd_.reset(::pidfd_open(*pid, 0));
  if (!child.pidfd_.valid()) {
    // Without a pidfd nothing could signal it safely later; it is still unreaped, so its pid is ours to kill now.
    const int e = errno;
    ::kill(*pid, SIGKILL);
    int ignored;
    while (::waitpid(*pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    child.pid_ = -1;
    return spawn_error(e);
  }
  child.in_ = std::move(streams.parent_side[0]);
  child.out_ = std::move(streams.parent_side[1]);
  child.err_ = std::move(streams.parent_side[2]);
  return child;
}

// ---- child ----

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_),
      reaped_(other.reaped_),
      ended_(other.ended_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    own_group_ = other.own_group_;
    reaped_ = other.reaped_;
    ended_ = other.ended_;
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() noexcept {
  try {
    in_.reset();
    out_.reset();
    err_.reset();
    if (pid_ > 0 && !reaped_) {
      auto ended = try_wait();
      if (!(ended.ok() && ended->has_value()) && !release_to_reaper().ok()) {
        // Only when no reaper thread can exist: better a killed child than a zombie for the program's lifetime.
        kill(SIGKILL);
        (void)wait();
      }
    }
  } catch (...) {
  }
  pid_ = -1;
  pidfd_.reset();
  reaped_ = false;
  ended_.reset();
}

Status Child::write_stdin(std::string_view bytes) {
  if (!in_.valid()) return Status::Error(kNoPipe, "the child's standard input is not a pipe we hold");
  return write_to_pipe(in_.get(), bytes);
}

Result<std::optional<ExitStatus>> Child::wait_with(int options) {
  if (pid_ <= 0) return Status::Error(kWaitFailed, "no child");
  if (reaped_) return std::optional<ExitStatus>(ended_);
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | options) != 0) {
      if (errno == EINTR) continue;
      return Status::Error(kWaitFailed, std::strerror(errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    ended_ = status_of(info);
    if ((options & WNOWAIT) == 0) reaped_ = true;
    return std::optional<ExitStatus>(ended_);
  }
}

Result<std::optional<ExitStatus>> Child::try_wait() { return wait_with(WNOHANG); }

Result<std::optional<ExitStatus>> Child::peek_exit() { return wait_with(WNOHANG | WNOWAIT); }

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ > 0 && !reaped_) {
    if (Status s = poll_pidfd_until(pidfd_.get(), Clock::now() + timeout); !s.ok()) return s;
  }
  return try_wait();
}

Result<std::optional<ExitStatus>> Child::peek_exit_until(Clock::time_point deadline) {
  if (pid_ > 0 && !reaped_) {
    if (Status s = poll_pidfd_until(pidfd_.get(), deadline); !s.ok()) return s;
  }
  return peek_exit();
}

Result<ExitStatus> Child::wait() {
  auto r = wait_with(0);
  if (!r.ok()) return r.status();
  return **r;
}

Status Child::kill(int sig) {
  if (pid_ <= 0 || reaped_) return Status::Error(kGone, "the child was already reaped");
  if (::pidfd_send_signal(pidfd_.get(), sig, nullptr, 0) == 0) return Status::Ok();
  if (errno == ESRCH) return Status::Error(kGone, "the child was already reaped");
  return Status::Error(kSignalFailed, std::strerror(errno));
}

Status Child::kill_group(int sig) {
  if (pid_ <= 0 || reaped_) return Status::Error(kGone, "the group's leader was already reaped");
  if (!own_group_) return Status::Error(kNoGroup, "the child leads no process group");
  if (::kill(-pid_, sig) == 0) return Status::Ok();
  if (errno == ESRCH) return Status::Error(kGone, "the group has no process left");
  return Status::Error(kSignalFailed, std::strerror(errno));
}

Status Child::release_to_reaper() {
  if (pid_ <= 0) return Status::Ok();
  if (!reaped_) {
    if (Status s = Reaper::get().adopt(pid_, std::move(pidfd_)); !s.ok()) return s;
  }
  in_.reset();
  out_.reset();
  err_.reset();
  pid_ = -1;
  pidfd_.reset();
  reaped_ = false;
  ended_.reset();
  return Status::Ok();
}

Result<ExitStatus> kill_and_reap(Child& child) {
  if (child.leads_group()) (void)child.kill_group(SIGKILL);
  (void)child.kill(SIGKILL);
  return child.wait();
}

// ---- run_captured ----

namespace {

}  // namespace

Result<RunResult> run_captured(SpawnSpec launch, const RunOptions& options) {
  const auto deadline = Clock::now() + options.deadline;
  launch.std_out = Stdio::kPipe;
  auto spawned = spawn(launch);
  if (!spawned.ok()) return spawned.status();
  Child child = std::move(*spawned);
  fs::UniqueFd out = child.take_stdout();
  RunResult result;
  Capture& capture = result.output;
  capture.read_failed = !out.valid();

  // One thread watches both the pipe and the pidfd: the output is read while the child runs (so a writer never
  // stalls on a full pipe), its end is seen at once, and no wake-up passes between threads. The ended leader is
  // only peeked at, never reaped, until its output has ended, so its group can still be killed if a grandchild
  // holds the pipe.
  std::vector<char> buf(64 * 1024);
  bool ended = false;       // the leader has ended (a zombie until reaped below)
  bool killed = false;      // this run killed the child (time-out or overflow)
  Clock::time_point read_until = deadline;
  auto read_once = [&]() {
    const ssize_t n = ::read(out.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      capture.eof = n == 0;
      capture.read_failed = n < 0;
      out.reset();
      return;
    }
    if (options.each_part) {
      capture.total += static_cast<std::uint64_t>(n);
      options.each_part(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      return;
    }
    const std::size_t room = options.cap - capture.bytes.size();
    capture.bytes.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
    capture.total += static_cast<std::uint64_t>(n);
    if (capture.total > options.cap) {
      capture.overflow = true;
      if (options.after_cap == AfterCap::kStop) out.reset();
    }
  };
  auto kill_now = [&](bool overflow_end) -> Status {
    auto reaped = kill_and_reap(child);
    if (!reaped.ok()) return reaped.status();
    result.exit = *reaped;
    result.ended_on_overflow = overflow_end;
    result.timed_out = !overflow_end;
    killed = true;
    // The writers are dead unless one escaped the group: a short grace for the last bytes, then stop reading.
    read_until = Clock::now() + std::chrono::milliseconds(100);
    return Status::Ok();
  };

  while (out.valid() || (!ended && !killed)) {
    const auto now = Clock::now();
    const auto limit = killed ? read_until : deadline;
    if (now >= limit) {
      if (killed) break;
      if (!ended) {
        if (Status s = kill_now(false); !s.ok()) return s;
        continue;
      }
      // The leader ended but its output did not: a grandchild holds the pipe.
      result.output_timed_out = true;
      if (child.leads_group()) (void)child.kill_group(SIGKILL);
      break;
    }
    pollfd p[2];
    nfds_t count = 0;
    int out_index = -1, pid_index = -1;
    if (out.valid()) {
      out_index = static_cast<int>(count);
      p[count++] = {out.get(), POLLIN, 0};
    }
    if (!ended && !killed) {
      pid_index = static_cast<int>(count);
      p[count++] = {child.pidfd_.get(), POLLIN, 0};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
    const int rc = ::poll(p, count, static_cast<int>(std::min<long long>(std::max<long long>(left, 0), 1 << 30)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      const Status failed = Status::Error(kWaitFailed, std::strerror(errno));
      if (!killed) (void)kill_and_reap(child);
      return failed;
    }
    if (out_index >= 0 && p[out_index].revents != 0) {
      read_once();
      if (options.end_on_overflow && capture.overflow && !killed && !ended) {
        if (Status s = kill_now(true); !s.ok()) return s;
        continue;
      }
    }
    if (pid_index >= 0 && p[pid_index].revents != 0) {
      auto peek = child.peek_exit();
      if (!peek.ok()) {
        (void)kill_and_reap(child);
        return peek.status();
      }
      ended = peek->has_value();
    }
  }
  out.reset();
  if (killed) return result;
  auto reaped = child.wait();
  if (!reaped.ok()) return reaped.status();
  result.exit = *reaped;
  return result;
}

}  // namespace norvi::process
