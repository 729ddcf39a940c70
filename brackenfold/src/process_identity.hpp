// The identity of a process as the supervisor and the service checks compare it: the fields of
// "/proc/<pid>/stat" (state, parent, process group, start time in clock ticks) and of "/proc/<pid>/status" (the
// four user and group ids, the tracer). A process folder is opened once as a directory and read again through
// that descriptor, so a later read can never describe a different process that reused the id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "private_files.hpp"

namespace linux_supervision {

struct ProcessIdentity {
  std::int32_t pid = 0;
  char state = '?';
  std::int32_t ppid = 0;
  std::int32_t pgrp = 0;
  std::uint64_t start_ticks = 0;       // field 22 of "stat"
  std::array<std::uint32_t, 4> uid{};  // real, effective, saved, file system
  std::array<std::uint32_t, 4> gid{};
  std::int32_t tracer = 0;             // "TracerPid": 0 when untraced

  bool stopped() const { return state == 'T' || state == 't'; }
  bool zombie() const { return state == 'Z' || state == 'X'; }
};

// "/proc/<pid>" opened as a directory; an invalid descriptor when the process is gone.
norvi::fs::UniqueFd open_process(std::int32_t pid);
// Both files read and parsed, and the pid in "stat" equals the folder's; none otherwise.
std::optional<ProcessIdentity> read_process_identity(int process_dir_fd);
// The same, opening the folder by pid for one reading.
std::optional<ProcessIdentity> read_process_identity_of(std::int32_t pid);

// The parsers, for tests: "stat" and "status" texts.
bool parse_process_stat(std::string_view text, ProcessIdentity& out);
bool parse_process_status(std::string_view text, ProcessIdentity& out);

}  // namespace linux_supervision
