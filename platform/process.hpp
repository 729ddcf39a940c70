// Child processes: the one place that starts, watches, signals and reaps them.
//
// `spawn` starts a program named by absolute path, by name on this process's PATH, or by an already verified
// descriptor (run with execveat(fd, "", AT_EMPTY_PATH), so the file that was checked is the file that runs). The
// child gets exactly the argv, environment, working directory and three standard streams asked for (a pipe, the
// null device, or ours), optionally a process group of its own, every signal at its default disposition with an
// empty mask (SIGPIPE included, although this program ignores it), and no other descriptor of ours: every
// descriptor is created O_CLOEXEC and everything from 3 up is closed in the child before exec. A start failure is
// a Status carrying the system's description of the error, never an abort.
//
// A `Child` owns one process until it is reaped: its pid, a pidfd opened at launch (signals go through it, so a pid
// reused after the child was reaped can never receive one), and the parent's pipe ends. Only that pid is ever
// waited for (never waitpid(-1)), and SIGCHLD is never touched. The group of a child that leads one is signalled
// only while the leader is unreaped: a zombie leader keeps the group id reserved, so `peek_exit` observes an exit
// without reaping, for callers that still have to kill the group. A child that is meant to outlive its caller
// (office, browser, approval app, URL opener) is handed to the process-wide reaper, one waiter thread that reaps
// every released child when it ends. Destroying a `Child` that still runs hands it to the reaper too; it never
// leaves a zombie behind and never throws.
//
// Writes to a child's stdin never raise SIGPIPE: see `write_to_pipe` in fd_io.hpp (the writing thread blocks
// SIGPIPE and consumes the one its own write raised, so this holds even where SIGPIPE is at its default).
//
// `CappedReader` reads one pipe on a thread of its own while the child runs, keeping at most `cap` bytes and
// noticing the byte after them; `run_captured` is the whole run of a reader-style child (git, the records
// scripts): spawn, read stdout while it runs, wait with a deadline, kill the group on time-out, report (it reads
// its one stream on the calling thread, without a reader thread).
// Objects here are not shared between threads; each caller owns its `Child`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_files.hpp"
#include "platform/status.hpp"
#include "platform/thread.hpp"

namespace norvi::process {

// Error codes. Every failure's message is the system's description of the error where there is one.
inline constexpr const char* kSpawnFailed = "PROCESS_SPAWN";   // not found, not executable, no resources, bad request
inline constexpr const char* kWaitFailed = "PROCESS_WAIT";     // the status of the child could not be asked
inline constexpr const char* kGone = "PROCESS_GONE";           // the child was already reaped: nothing was signalled
inline constexpr const char* kNoGroup = "PROCESS_NO_GROUP";    // kill_group on a child that leads no group
inline constexpr const char* kSignalFailed = "PROCESS_SIGNAL";  // the signal could not be sent
inline constexpr const char* kNoPipe = "PROCESS_NO_PIPE";      // the stream asked for is not a pipe we hold

// An environment as "NAME=value" entries, handed to the child in this order.
using Environment = std::vector<std::string>;

// This process's environment as it is now.
Environment current_environment();
// Replaces every entry of `name` with one "name=value" (appended when absent).
void env_set(Environment& env, std::string_view name, std::string_view value);
void env_unset(Environment& env, std::string_view name);

// The path of the running executable (the target of /proc/self/exe). Fails with kSelfUnknown.
inline constexpr const char* kSelfUnknown = "PROCESS_SELF_UNKNOWN";
Result<std::string> self_executable();

// Whether `path` (symbolic links followed) names a program trusted enough to be handed a secret on its stdin: a
// regular file owned by root or by this process's effective user, writable by neither its group nor others.
// Fails with kUntrusted (the reason as message), or kUntrusted with the system's error text when it cannot be
// looked at.
inline constexpr const char* kUntrusted = "PROCESS_PROGRAM_UNTRUSTED";
Status check_trusted_program(const std::string& path);

// What to run.
class Program {
 public:
  Program() = default;  // names nothing: spawning it fails
  // An absolute path.
  static Program at(std::string absolute_path);
  // A bare name searched in this process's PATH (absolute entries only: an empty or relative entry would run
  // whatever the working directory holds). The first regular, executable match runs.
  static Program on_path(std::string name);
  // A descriptor of a verified executable (O_RDONLY or O_PATH), borrowed until `spawn` returns. Runs the very
  // file that was opened, even if its path has been renamed or replaced since. Only native executables: a script
  // would need its interpreter to reopen the file by a path that the exec has already closed.
  static Program from_fd(int fd);

  enum class Kind { kPath, kSearch, kFd };
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int fd() const { return fd_; }

 private:
  Kind kind_ = Kind::kPath;
  std::string text_;
  int fd_ = -1;
};

// The file `Program::on_path(name)` would run now: the first regular, executable match in an absolute entry of
// this process's PATH. Fails with kSpawnFailed (ENOENT) when there is none.
Result<std::string> find_on_path(const std::string& name);

enum class Stdio { kNull, kPipe, kInherit };

struct SpawnSpec {
  Program program;
  std::vector<std::string> argv;           // argv[0] included; must not be empty
  std::optional<Environment> environment;  // nothing: this process's environment, unchanged
  std::optional<std::string> cwd;          // an absolute path; nothing: this process's working directory
  bool own_process_group = false;          // the child leads a new group whose id is its pid
  // The child is killed (SIGKILL) when the thread that started it ends, the process's death included, and never
  // runs past a parent that ended before it could ask for this (Linux PR_SET_PDEATHSIG). The program is then
  // started from a descriptor opened on its path.
  bool die_with_parent = false;
  Stdio std_in = Stdio::kNull;
  Stdio std_out = Stdio::kNull;
  Stdio std_err = Stdio::kNull;
};

struct RunOptions;
struct RunResult;

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // ended by `signal`; otherwise exited with `code`
  int code = 0;
  int signal = 0;
  bool success() const { return !signaled && code == 0; }
};

class Child {
 public:
  Child() = default;  // holds no process
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Reaps a child that has ended; hands one that still runs to the reaper (or, only if the reaper thread cannot be
  // started, kills and reaps it). Closes the pipe ends. Never throws.
  ~Child();

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool leads_group() const { return own_group_; }
  bool reaped() const { return reaped_; }

  // The parent's pipe ends, -1 when that stream is not a pipe or was taken or closed. They stay owned here.
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  // Moves a read end out (to a reader, or to close it early).
  fs::UniqueFd take_stdout() { return std::move(out_); }
  fs::UniqueFd take_stderr() { return std::move(err_); }

  // Writes all the bytes to stdin (blocking; meant for a line). IO_PIPE_CLOSED when the child has closed its end
  // or ended, without SIGPIPE; kNoPipe without a stdin pipe.
  Status write_stdin(std::string_view bytes);
  void close_stdin() { in_.reset(); }

  // Whether the child has ended, without blocking; an ended child is reaped. Nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // The same, but an ended child stays a zombie (WNOWAIT), keeping its pid and group id reserved until
  // `try_wait`/`wait` reaps it.
  Result<std::optional<ExitStatus>> peek_exit();
  // `peek_exit` once the pidfd says the child ended or at `deadline`, whichever is first: a pause of a polling
  // loop that ends early when the child does (the child stays unreaped).
  Result<std::optional<ExitStatus>> peek_exit_until(std::chrono::steady_clock::time_point deadline);
  // Waits up to `timeout` for the child to end (woken by the pidfd, not by polling) and reaps it.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Blocks until the child ends, and reaps it.
  Result<ExitStatus> wait();

  // Sends `sig` through the pidfd. kGone once the child has been reaped (a zombie still accepts and ignores it).
  Status kill(int sig);
  // Sends `sig` to the child's whole process group. Only for a child that leads its group and is not reaped yet
  // (kNoGroup, kGone): the group id could otherwise belong to strangers.
  Status kill_group(int sig);

  // Closes the pipe ends and hands the process to the reaper, which reaps it whenever it ends; this Child then
  // holds nothing. Fails with THREAD_START only when the reaper thread cannot be started (the Child is unchanged).
  Status release_to_reaper();

 private:
  friend Result<Child> spawn(const SpawnSpec& launch);
  friend Result<RunResult> run_captured(SpawnSpec launch, const RunOptions& options);
  Result<std::optional<ExitStatus>> wait_with(int options);
  void reset() noexcept;

  pid_t pid_ = -1;
  fs::UniqueFd pidfd_;
  bool own_group_ = false;
  bool reaped_ = false;
  std::optional<ExitStatus> ended_;
  fs::UniqueFd in_, out_, err_;
};

// Starts a child. Fails with kSpawnFailed (the message is the system's description, e.g. "No such file or
// directory"); nothing is left running and no descriptor is leaked.
Result<Child> spawn(const SpawnSpec& launch);

// Ends a child that must not outlive its caller: its group first (while the leader is still unreaped, so the group
// id cannot have passed to anyone else), then the leader itself, then the reap. A child already reaped is left as
// it is and its exit answered.
Result<ExitStatus> kill_and_reap(Child& child);

// What a capped read kept.
struct Capture {
  std::string bytes;        // the first `cap` bytes at most
  std::uint64_t total = 0;  // bytes read in all, drained ones included
  bool overflow = false;    // more than `cap` bytes arrived
  bool eof = false;         // the stream reached its end
  bool read_failed = false; // a read failed; the bytes before it are kept
};

// After `cap` + 1 bytes: keep reading and discard to the end (the writer never stalls on a full pipe), or stop
// and close the read end (a writer that goes on gets EPIPE, or dies of SIGPIPE).
enum class AfterCap { kDrain, kStop };

// Reads one pipe on a thread of its own. The thread ends at the end of the stream, a read error, the byte after
// the cap (kStop), or when `finish`/the destructor stops it; it never outlives this object, even when a
// grandchild holds the pipe open forever.
class CappedReader {
 public:
  // Takes over `fd`. Fails with THREAD_START.
  static Result<CappedReader> start(fs::UniqueFd fd, std::size_t cap, AfterCap after_cap);
  CappedReader(CappedReader&&) noexcept;
  CappedReader& operator=(CappedReader&&) noexcept;
  ~CappedReader();

  // Waits until the reading has ended by itself; false when `deadline` came first.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // Whether more than `cap` bytes have arrived so far.
  bool overflowed() const;
  // Stops the reading if it still runs and gives what was read.
  Capture finish();

 private:
  struct State;
  CappedReader() = default;
  std::shared_ptr<State> state_;
  NamedThread thread_;
};

struct RunOptions {
  std::size_t cap = 0;
  AfterCap after_cap = AfterCap::kDrain;
  // End the run as soon as more than `cap` bytes arrived: the child (and its group) is killed and reaped.
  bool end_on_overflow = false;
  // From the start, for both the child's end and the end of its output.
  std::chrono::milliseconds deadline{0};
  // When set, every part of the output is handed to it as it is read, in order, and nothing is kept here: the
  // caller keeps what it needs under bounds of its own (`cap` and `after_cap` are not used, the output is read to
  // its end). `Capture::total` still counts every byte.
  std::function<void(std::string_view part)> each_part;
};

struct RunResult {
  ExitStatus exit;                 // SIGKILL when this run killed the child
  bool timed_out = false;          // the deadline passed while the child ran; it (and its group) was killed
  bool output_timed_out = false;   // the child ended but its output had not ended by the deadline (a grandchild
                                   // holds it); the group was killed while the leader was kept unreaped
  bool ended_on_overflow = false;  // `end_on_overflow` ended the run
  Capture output;
};

// Runs a reader-style child to its end: spawns it with stdout on a pipe (whatever `launch.std_out` says), reads
// stdout while it runs (on the calling thread, which polls the pipe and the child's pidfd together), and waits,
// both bounded by the deadline. On time-out the child's group
// (when it leads one) and the child are killed with SIGKILL, the leader unreaped until the group kill, and the
// child is always reaped before this returns. Fails with kSpawnFailed, THREAD_START or kWaitFailed (the child is
// killed and reaped first); the exit status and the output are for the caller to judge.
Result<RunResult> run_captured(SpawnSpec launch, const RunOptions& options);

}  // namespace norvi::process
