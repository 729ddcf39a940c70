// The supervisor of one service program: `start`, the supervisor thread that forks, traces, inspects and watches
// the child, and the handles the caller keeps (`Control`, `ChildProcess`).
//
// Only the supervisor thread forks, waits for and continues the child: ptrace belongs to the thread that traces.
// The child runs only async-signal-safe calls on arguments built before the fork, and the program it executes is
// the open file that was checked (execveat with AT_EMPTY_PATH), never a path looked up again.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "brackenfold/src/code_digest.hpp"
#include "brackenfold/src/linux_supervision.hpp"
#include "platform/crypto.hpp"
#include "platform/proc_identity.hpp"
#include "platform/registry_io.hpp"
#include "platform/thread.hpp"

namespace linux_supervision {
namespace {

namespace fs = norvi::fs;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPoll{2};
constexpr milliseconds kExecStopWait{2000};
constexpr milliseconds kReapWait{2000};
constexpr milliseconds kStartWait{5000};
constexpr milliseconds kStopWait{3000};
constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kStackBytes = 2 * 1024 * 1024;
constexpr int kRegionFileLimit = 1 << 20;

[[noreturn]] void bound_missed() { ::_exit(kBoundMissedStatus); }

norvi::Status os_error(int error) { return norvi::Status::Error("OS_ERROR", fs::os_error_text(error)); }

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void pause_poll() { std::this_thread::sleep_for(kPoll); }

// The start message travels over a rendezvous: the supervisor's send completes only while `start` waits for it.
struct StartChannel {
  std::mutex mutex;
  std::condition_variable changed;
  bool receiver_waiting = true;
  bool sent = false;
  bool taken = false;
  bool sender_gone = false;
  std::optional<norvi::Result<Started>> message;

  bool send(norvi::Result<Started> m) {
    std::unique_lock lock(mutex);
    if (!receiver_waiting) return false;
    message.emplace(std::move(m));
    sent = true;
    changed.notify_all();
    changed.wait(lock, [&] { return taken || !receiver_waiting; });
    if (!taken) {
      message.reset();
      return false;
    }
    return true;
  }
};

// Everything the supervisor thread owns.
struct Job {
  // Built before the fork: the child only reads them.
  std::vector<std::string> argv_text;
  std::vector<std::string> envp_text;
  std::string cwd;
  fs::UniqueFd executable;
  ExecutableRecord record;
  pid_t parent = 0;
  uid_t euid = 0;
  gid_t egid = 0;
  fs::UniqueFd pid_read;
  fs::UniqueFd pid_write;
  std::shared_ptr<StartChannel> channel;
  StartFaults faults;
};

// Moves a descriptor to 3 or above, so that placing the child's standard streams never closes it.
bool lift(fs::UniqueFd& fd) {
  if (fd.get() >= 3) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// ---- The child, between fork and exec: async-signal-safe calls only ----

struct ChildPlan {
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int exe_fd;
  int pid_write;
  int error_write;
  int stdin_read;
  int stdout_write;
  int null_fd;
  pid_t parent;
};

[[noreturn]] void child_fail(int error_write, int error) {
  ssize_t ignored = ::write(error_write, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Any failing step before exec is EPERM, as the pre-exec steps report it.
bool child_pre_exec(const ChildPlan& p) {
  if (::getppid() != p.parent) return false;
  const pid_t me = ::getpid();
  if (::write(p.pid_write, &me, sizeof me) != static_cast<ssize_t>(sizeof me)) return false;
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return false;
  if (::getppid() != p.parent) return false;
  if (::setpgid(0, 0) != 0) return false;
  const struct rlimit none {0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return false;
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return false;
  return true;
}

[[noreturn]] void child_main(const ChildPlan& p) {
  if (!child_pre_exec(p)) child_fail(p.error_write, EPERM);
  // A clean signal state: SIGPIPE back to its default, nothing blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(p.stdin_read, 0) < 0 || ::dup2(p.stdout_write, 1) < 0 || ::dup2(p.null_fd, 2) < 0) {
    child_fail(p.error_write, errno);
  }
  // Nothing else of ours reaches the program: every other descriptor closes at exec, whoever opened it.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fail(p.error_write, errno);
  if (::chdir(p.cwd) != 0) child_fail(p.error_write, errno);
  ::execveat(p.exe_fd, "", p.argv, p.envp, AT_EMPTY_PATH);
  child_fail(p.error_write, errno);
}

// ---- Waiting for and ending the child (supervisor thread only) ----

// Waits for the child until it is gone (ECHILD); a stop, another error or 2 seconds end the process.
void reap_child(pid_t pid) {
  const auto deadline = Clock::now() + kReapWait;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ECHILD) return;
    if (r < 0 || (r == pid && WIFSTOPPED(status))) bound_missed();
    if (Clock::now() >= deadline) bound_missed();
    pause_poll();
  }
}

// Kills the child, continuing it with SIGKILL while it is held in a stop, and gives its final wait status.
int kill_refused_child(pid_t pid, bool resume) {
  const auto deadline = Clock::now() + kReapWait;
  for (;;) {
    if (resume) ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(SIGKILL)));
    ::kill(pid, SIGKILL);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
    } while (r < 0 && errno == EINTR);
    if (r < 0) bound_missed();
    if (r == pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
      reap_child(pid);
      return status;
    }
    if (r == pid && WIFSTOPPED(status)) resume = WSTOPSIG(status) != SIGCONT;
    if (Clock::now() >= deadline) bound_missed();
    pause_poll();
  }
}

void publish(SupervisedShared& shared, int status) {
  {
    std::lock_guard lock(shared.mutex);
    shared.status = status;
  }
  shared.published.notify_all();
}

// ---- The spawn: fork, the child's steps, and the outcome of its exec ----

struct Spawned {
  pid_t pid = -1;
  fs::UniqueFd stdin_write;
  fs::UniqueFd stdout_read;
};

norvi::Result<Spawned> spawn(Job& job) {
  std::vector<char*> argv, envp;
  for (auto& a : job.argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : job.envp_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return os_error(errno);
  fs::UniqueFd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return os_error(errno);
  fs::UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return os_error(errno);
  fs::UniqueFd err_r(err[0]), err_w(err[1]);
  fs::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return os_error(errno);
  for (fs::UniqueFd* fd : {&in_r, &out_w, &err_w, &null_fd, &job.executable, &job.pid_write}) {
    if (!lift(*fd)) return os_error(errno);
  }
  const ChildPlan plan{argv.data(), envp.data(), job.cwd.c_str(), job.executable.get(), job.pid_write.get(),
                       err_w.get(),  in_r.get(),  out_w.get(),  null_fd.get(),        job.parent};

  const pid_t pid = ::fork();
  if (pid < 0) return os_error(errno);
  if (pid == 0) child_main(plan);

  // The parent's copies of the child's ends go now, so the error pipe ends when the child execs or exits.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  null_fd.reset();
  job.pid_write.reset();
  int error = 0;
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(err_r.get(), reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof error) break;
  }
  if (got == 0) return Spawned{pid, std::move(in_w), std::move(out_r)};
  // The child failed before or at exec and is exiting: collect it, continuing it with SIGKILL should a signal
  // hold it in a stop on its way out.
  ::kill(pid, SIGKILL);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(SIGKILL)));
  }
  return os_error(got == sizeof error ? error : EIO);
}

// ---- The inspection at the stop at exec ----

using norvi::ProcIdentity;

bool identity_at_exec(const ProcIdentity& id, const Job& job, pid_t child, pid_t tracer) {
  return id.pid == child && id.gid_effective == id.gid_real && id.gid_effective == id.gid_saved &&
         id.uid_effective != 0 && id.uid_effective == id.uid_real && id.uid_effective == id.uid_saved &&
         id.uid_effective == job.euid && id.gid_effective == job.egid && id.tracer_pid == tracer &&
         id.pgrp == child && id.ppid == job.parent;
}

// The watch compares every round with the identity recorded just before the child ran.
bool identity_while_running(const ProcIdentity& id, const ProcIdentity& recorded, pid_t tracer) {
  return id.uid_effective != 0 && id.uid_effective == id.uid_real && id.uid_effective == id.uid_saved &&
         id.gid_effective == id.gid_real && id.gid_effective == id.gid_saved && id.pid == recorded.pid &&
         id.ppid == recorded.ppid && id.pgrp == recorded.pgrp && id.start_ticks == recorded.start_ticks &&
         id.uid_effective == recorded.uid_effective && id.gid_effective == recorded.gid_effective &&
         id.tracer_pid == tracer;
}

norvi::Result<std::string> read_maps(int process_dir) {
  const int fd = ::openat(process_dir, "maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  fs::UniqueFd owned(fd);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kRegionFileLimit)) return refused();
  }
  return text;
}

// Steps 5 to 9 of the inspection: identity, the program again, the loader, the memory map, the program's hash.
norvi::Status inspect(Job& job, pid_t child, int process_dir, pid_t tracer) {
  auto id = norvi::read_proc_identity_at(process_dir, child);
  if (!id || !identity_at_exec(*id, job, child, tracer)) return refused();
  auto again = check_executable(job.executable.get());
  if (!again) return again.status();
  if (again->device != job.record.device || again->inode != job.record.inode || again->size != job.record.size ||
      again->digest != job.record.digest) {
    return refused();
  }
  fs::UniqueFd loader(::open(program_loader(), O_RDONLY | O_CLOEXEC));
  if (!loader.valid()) return os_error(errno);
  struct stat st {};
  if (::fstat(loader.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 022) != 0 || st.st_uid != 0) return refused();
  auto maps = read_maps(process_dir);
  if (!maps) return maps.status();
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return refused();
  if (auto s = check_regions(*maps, job.record, FileKey{static_cast<std::uint64_t>(st.st_dev), st.st_ino},
                             static_cast<std::uint64_t>(page));
      !s.ok()) {
    return s;
  }
  auto hash = hash_file(job.executable.get());
  if (!hash) return hash.status();
  if (*hash != job.record.digest) return refused();
  return norvi::Status::Ok();
}

// Refusing at the exec stop: end the child while it still holds at exec, then tell `start`.
void refuse(Job& job, pid_t child, std::optional<int> wait_status, norvi::Status why) {
  if (!wait_status || WIFSTOPPED(*wait_status)) {
    kill_refused_child(child, wait_status && WSTOPSIG(*wait_status) != SIGCONT);
  } else {
    reap_child(child);
  }
  if (!job.faults.withhold_start_message) job.channel->send(std::move(why));
}

// ---- The supervisor thread ----

// Marks the start channel's sending side gone when the supervisor thread ends, answered or not.
struct SenderGone {
  std::shared_ptr<StartChannel> channel;
  ~SenderGone() {
    {
      std::lock_guard lock(channel->mutex);
      channel->sender_gone = true;
    }
    channel->changed.notify_all();
  }
};

void supervise(Job job) {
  const SenderGone gone{job.channel};
  const pid_t tracer = current_tid();
  auto spawned = spawn(job);
  job.argv_text.clear();
  job.envp_text.clear();

  // The child wrote its pid before it could fail or exec. The pipe's other ends are closed, unless another
  // thread's fresh child still holds a copy until its own exec: then an empty pipe of a failed spawn reads as
  // "would block", which means the same as an empty one.
  pid_t written = 0;
  ssize_t n;
  do {
    n = ::read(job.pid_read.get(), &written, sizeof written);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && !(errno == EAGAIN && !spawned)) bound_missed();
  if (n > 0 && n < static_cast<ssize_t>(sizeof written)) bound_missed();
  if (n <= 0) {
    if (!spawned) {
      if (!job.faults.withhold_start_message) job.channel->send(spawned.status());
      return;
    }
    bound_missed();
  }
  if (written <= 0) bound_missed();
  if (!spawned) {
    reap_child(written);
    if (!job.faults.withhold_start_message) job.channel->send(spawned.status());
    return;
  }
  const pid_t child = spawned->pid;
  if (written != child) bound_missed();

  // The stop at exec.
  std::optional<int> wait_status;
  const auto deadline = Clock::now() + kExecStopWait;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG | WUNTRACED);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == child) {
      wait_status = status;
      break;
    }
    if (Clock::now() >= deadline) break;
    pause_poll();
  }
  if (!wait_status || (*wait_status & ~0x80) != 0x57F) {
    refuse(job, child, wait_status, refused());
    return;
  }
  // From here on no tracee outlives this process.
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(static_cast<long>(PTRACE_O_EXITKILL))) !=
      0) {
    refuse(job, child, wait_status, os_error(errno));
    return;
  }
  auto opened = norvi::open_proc_dir(child);
  if (!opened) {
    refuse(job, child, wait_status, refused());
    return;
  }
  const fs::UniqueFd process_dir = std::move(*opened);
  fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  if (!pidfd.valid()) {
    refuse(job, child, wait_status, os_error(errno));
    return;
  }
  if (auto s = inspect(job, child, process_dir.get(), tracer); !s.ok()) {
    refuse(job, child, wait_status, std::move(s));
    return;
  }
  auto last = norvi::read_proc_identity_at(process_dir.get(), child);
  if (!last) {
    // Without a record of the child there is nothing to watch: give up without an answer (`start` then ends
    // the process).
    kill_refused_child(child, true);
    return;
  }
  const ProcIdentity recorded = *last;
  if (::ptrace(PTRACE_CONT, child, nullptr, nullptr) != 0) {
    const int error = errno;
    kill_refused_child(child, true);
    if (!job.faults.withhold_start_message) job.channel->send(os_error(error));
    return;
  }

  auto shared = std::make_shared<SupervisedShared>();
  shared->pidfd = std::move(pidfd);
  if (!job.faults.withhold_start_message) {
    Started started{ChildProcess(child, std::move(spawned->stdin_write), std::move(spawned->stdout_read), shared),
                    Control(shared)};
    if (!job.channel->send(std::move(started))) {
      kill_refused_child(child, false);
      return;
    }
  }
  job.channel.reset();

  // The watch.
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG | WUNTRACED);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) bound_missed();
    if (r == child && WIFSTOPPED(status)) {
      publish(*shared, kill_refused_child(child, WSTOPSIG(status) != SIGCONT));
      return;
    }
    if (r == child) {
      reap_child(child);
      publish(*shared, status);
      return;
    }
    bool stop_asked;
    {
      std::lock_guard lock(shared->mutex);
      stop_asked = shared->stop_asked;
    }
    auto now = norvi::read_proc_identity_at(process_dir.get(), child);
    if (stop_asked || !now || !identity_while_running(*now, recorded, tracer)) {
      publish(*shared, kill_refused_child(child, false));
      return;
    }
    pause_poll();
  }
}

}  // namespace

// ---- Handles ----

Control& Control::operator=(Control&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

void Control::stop() {
  if (!shared_) return;
  std::unique_lock lock(shared_->mutex);
  shared_->stop_asked = true;
  if (!shared_->published.wait_for(lock, kStopWait, [&] { return shared_->status.has_value(); })) bound_missed();
}

norvi::Result<std::optional<int>> Control::try_wait() const {
  if (!shared_) return refused();
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

void Control::release() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop_asked = true;
  }
  shared_.reset();
}

ChildProcess::ChildProcess(pid_t pid, fs::UniqueFd stdin_pipe, fs::UniqueFd stdout_pipe,
                           std::shared_ptr<SupervisedShared> shared)
    : pid_(pid), stdin_(std::move(stdin_pipe)), stdout_(std::move(stdout_pipe)), shared_(std::move(shared)) {}

std::optional<int> ChildProcess::try_wait() const {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

void ChildProcess::kill() const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  if (shared_->status || !shared_->pidfd.valid()) return;
  ::syscall(SYS_pidfd_send_signal, shared_->pidfd.get(), SIGKILL, nullptr, 0);
}

int ChildProcess::wait() const {
  if (!shared_) return 0;
  std::unique_lock lock(shared_->mutex);
  shared_->published.wait(lock, [&] { return shared_->status.has_value(); });
  return *shared_->status;
}

// ---- start ----

norvi::Result<Started> start(const Command& command, fs::UniqueFd executable, const std::string& expected_digest,
                             const StartFaults& faults) {
  auto record = check_executable(executable.get());
  if (!record) return record.status();

  // The whole file once more, for the two digests: unchanged since the check, and the one the manifest seals.
  {
    std::string bytes;
    std::vector<char> buffer(kReadChunk);
    std::uint64_t offset = 0;
    for (;;) {
      auto n = fs::read_at(executable.get(), buffer.data(), buffer.size(), offset);
      if (!n) return os_error(n.failure().os_error ? n.failure().os_error : EIO);
      if (*n == 0) break;
      offset += *n;
      if (offset > kLargestExecutable) return refused();
      bytes.append(buffer.data(), *n);
    }
    if (norvi::crypto::sha256(bytes) != record->digest) return refused();
    auto pin = norvi_brackenfold::pin_digest(bytes);
    if (!pin || pin->digest != expected_digest) return refused();
  }

  int pid_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return os_error(errno);
  fs::UniqueFd pid_read(pid_pipe[0]), pid_write(pid_pipe[1]);
  if (::fcntl(pid_read.get(), F_SETFL, ::fcntl(pid_read.get(), F_GETFL) | O_NONBLOCK) != 0) return os_error(errno);

  Job job;
  job.argv_text = {command.program};
  job.envp_text = command.environment;
  job.cwd = command.working_directory;
  job.executable = std::move(executable);
  job.record = *record;
  job.parent = ::getpid();
  job.euid = ::geteuid();
  job.egid = ::getegid();
  job.pid_read = std::move(pid_read);
  job.pid_write = std::move(pid_write);
  job.channel = std::make_shared<StartChannel>();
  job.faults = faults;
  auto channel = job.channel;

  auto thread = norvi::NamedThread::start(kSupervisorThreadName, kStackBytes,
                                          [job = std::make_shared<Job>(std::move(job))]() mutable {
                                            supervise(std::move(*job));
                                          });
  if (!thread) return thread.status();
  thread->detach();

  std::unique_lock lock(channel->mutex);
  // No answer in time, or a thread that ended without one, leaves a child in an unknown state.
  channel->changed.wait_for(lock, kStartWait, [&] { return channel->sent || channel->sender_gone; });
  if (!channel->sent) bound_missed();
  auto message = std::move(*channel->message);
  channel->message.reset();
  channel->taken = true;
  channel->receiver_waiting = false;
  channel->changed.notify_all();
  return message;
}

}  // namespace linux_supervision
