// Module services: starting a module's service program as a supervised child and stopping it again.
//
// A service gets exactly three environment variables (XDG_DATA_HOME, its private data folder; NORVI_MODULE_ID;
// NORVI_MODULE_AUTHORITY "NONE"), runs in its module's catalogue folder with pipes for standard input and output
// and the null device for standard error, and inherits no other descriptor of ours. The executable's digest is
// checked against the sealed manifest before the supervisor checks it once more.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "brackenfold/src/canonical_json.hpp"
#include "brackenfold/src/linux_supervision.hpp"
#include "platform/private_files.hpp"

namespace norvi_brackenfold {

class Registry;
struct Manifest;

// Who the child was right after it started; a later identity must match it.
struct StartRecord {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;  // effective user id
  std::uint32_t pgid = 0;
  std::uint32_t ppid = 0;
  std::uint64_t start_ticks = 0;  // start time in clock ticks since boot
};

// A service this registry started and has not discarded.
struct ServiceEntry {
  std::optional<StartRecord> start_record;
  std::optional<linux_supervision::Control> supervisor;  // until `stop_service` takes it
  linux_supervision::ChildProcess child;
  std::uint64_t instance = 0;
  norvi::fs::UniqueFd request_pipe;  // the child's standard input, non-blocking
  norvi::fs::UniqueFd reply_pipe;    // the child's standard output, non-blocking
  bool reaped = false;

  std::int64_t pid() const { return child.pid(); }
};

// Test seams of the service start; the program leaves them empty.
struct ServiceOptions {
  linux_supervision::StartFaults faults;
  // Runs with the open executable after its digest matched the manifest and before the supervisor starts.
  std::function<void(int executable_fd)> before_start;
};

// Takes the module's lease, stops any earlier service of it, and starts its service (or records it as running
// without one). On failure nothing of the module runs and the lease is released.
Error spawn_service(Registry& registry, const std::string& module_id, const Manifest& manifest,
                    std::uint64_t instance);
// Ends the service only while its process is still the recorded child, and waits for it. Never fails.
void stop_service(ServiceEntry& entry);
std::optional<StartRecord> read_start_record(std::int32_t pid);

}  // namespace norvi_brackenfold
