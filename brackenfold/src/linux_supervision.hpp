// Which native programs a module may run, and the supervisor that runs one and keeps it under watch.
//
// The executable check accepts only a small, fixed shape: a 64-bit little-endian position-independent executable of this
// machine, loaded by the system's own program loader, with no run-time search path, no audit library, no
// writable-and-executable or executable-stack segment, exactly one read-and-execute load segment holding the
// entry point, and at most 512 MiB.
//
// `start` runs one service program as a traced child on a supervisor thread of its own ("norvi-darwin-worker";
// the kernel keeps "norvi-darwin-wo"). The child stops at exec; the supervisor checks its identity, the program
// on disk, the program loader and the child's memory map, lets it run only when all of that is as expected, and
// then watches it every 2 ms until it ends or is told to stop. Services are single-threaded and never run as
// uid 0: the child has no room for further processes or threads (RLIMIT_NPROC 0) and writes no core file. Where
// the supervision cannot bring a child to a known end within its bounds, the whole process ends with status 78.
#pragma once

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brackenfold/src/canonical_json.hpp"
#include "platform/private_files.hpp"

namespace linux_supervision {

// The program loader every service must name.
const char* program_loader();

struct ExecutableRecord {
  std::array<std::uint8_t, 32> digest{};  // SHA-256 of the whole file, read through the open descriptor
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t text_size = 0;            // memory size of the read-and-execute segment
  std::uint64_t text_offset = 0;          // its file offset
};

inline constexpr std::uint64_t kLargestExecutable = 536870912;

// The refusal every broken rule gives (code WORKER_REFUSED, text "bounded Darwin worker refused"); operating
// system errors come back as code OS_ERROR with the system's text.
norvi::Status refused();

norvi::Result<ExecutableRecord> check_executable(int fd);
// SHA-256 of the whole file in 64 KiB positioned reads; refused when more than 512 MiB lie before the end.
norvi::Result<std::array<std::uint8_t, 32>> hash_file(int fd);

// The memory map of a child stopped at exec ("/proc/<pid>/maps" text): every region is the program's, the
// loader's or anonymous; no executable region is writable; the program's first executable region is its
// read-and-execute segment, page-rounded, at the page below its file offset; one executable region of the loader
// is seen; anonymous executable memory only as "[vdso]" or "[vsyscall]"; at most 255 regions.
struct FileKey {
  std::uint64_t device = 0;  // st_dev as fstat gives it
  std::uint64_t inode = 0;
};
norvi::Status check_regions(std::string_view maps, const ExecutableRecord& record, FileKey loader,
                            std::uint64_t page_size);

// Supervisor bounds. The process ends with kBoundMissedStatus when one is missed.
inline constexpr int kBoundMissedStatus = 78;
inline constexpr const char* kSupervisorThreadName = "norvi-darwin-worker";

// The service command: the program's path (also its argv[0]; no further arguments), the whole environment as
// "NAME=value" entries, and the working directory. Standard input and output become pipes, standard error the
// null device.
struct Command {
  std::string program;
  std::vector<std::string> environment;
  std::string working_directory;
};

// Fault points for tests; the program passes the defaults.
struct StartFaults {
  bool withhold_start_message = false;  // the supervisor never answers `start`
};

// What the supervisor thread and the caller's handles share: the published wait status under one mutex, the
// stop request, and a pidfd of the child for signals that can never reach another process.
struct SupervisedShared {
  std::mutex mutex;
  std::condition_variable published;
  std::optional<int> status;
  bool stop_asked = false;
  norvi::fs::UniqueFd pidfd;
};

// The caller's handle to the supervisor of one child. Releasing it asks the supervisor to end the child.
class Control {
 public:
  Control() = default;
  explicit Control(std::shared_ptr<SupervisedShared> shared) : shared_(std::move(shared)) {}
  Control(Control&&) noexcept = default;
  Control& operator=(Control&& other) noexcept;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  ~Control() { release(); }

  // Asks the supervisor to end the child and returns once its exit status is published; ends the process with
  // status 78 when none is published within 3 seconds.
  void stop();
  // The published wait status, or none while the child runs. Never waits.
  norvi::Result<std::optional<int>> try_wait() const;
  // Sends one stop request and lets go of the supervisor.
  void release();
  bool valid() const { return shared_ != nullptr; }

 private:
  std::shared_ptr<SupervisedShared> shared_;
};

// The started child: its process id and the ends of its standard input and output pipes. Only the supervisor
// thread waits for the child; this handle reads the status that the supervisor publishes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, norvi::fs::UniqueFd stdin_pipe, norvi::fs::UniqueFd stdout_pipe,
               std::shared_ptr<SupervisedShared> shared);
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;

  pid_t pid() const { return pid_; }
  norvi::fs::UniqueFd take_stdin() { return std::move(stdin_); }
  norvi::fs::UniqueFd take_stdout() { return std::move(stdout_); }
  // The child's exit status once published, none while it runs.
  std::optional<int> try_wait() const;
  // SIGKILL through the child's pidfd; nothing once its status is published.
  void kill() const;
  // Waits until the supervisor publishes the exit status.
  int wait() const;

 private:
  pid_t pid_ = -1;
  norvi::fs::UniqueFd stdin_;
  norvi::fs::UniqueFd stdout_;
  std::shared_ptr<SupervisedShared> shared_;
};

struct Started {
  ChildProcess child;
  Control control;
};

// Checks the open executable and its digest against `expected_digest` (digest text), starts the supervisor
// thread and waits up to 5 seconds for its answer. Refusals give `refused()`, system failures OS_ERROR.
norvi::Result<Started> start(const Command& command, norvi::fs::UniqueFd executable,
                             const std::string& expected_digest, const StartFaults& faults = {});

}  // namespace linux_supervision
