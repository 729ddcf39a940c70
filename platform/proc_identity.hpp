// The kernel's record of one process, read from /proc: who it is, who its parent is, when it started, and
// whether it is stopped, traced or a zombie.
//
// `/proc/<pid>` is opened once as a directory descriptor and both `stat` and `status` are read through it, so the
// two files always describe the same process (a pid reused between the two reads would fail the open of the
// second file, never mix two processes). `stat` is parsed after the LAST ")", because the command name between the
// parentheses may itself hold ")" and spaces. The start time is the kernel's tick count (10 ms on Debian) turned
// into microseconds since the Unix epoch with the boot time read once per process from `/proc/stat`; two reads of
// the same process therefore always give the same value. The pid found in `stat` must equal the pid asked for.
//
// Used to pin a child against pid reuse (pid + parent + uid + start time) and by the module supervisor (tracer,
// stopped, zombie). A process that is gone, or whose files cannot be read, is an error, never a default record.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace norvi {

struct ProcIdentity {
  pid_t pid = 0;
  char state = '?';              // the kernel's state letter: R, S, D, T, t, Z, X, I, ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::uint64_t start_ticks = 0;  // field 22 of stat: clock ticks after boot
  std::uint64_t start_us = 0;     // microseconds since the Unix epoch
  uid_t uid_real = 0, uid_effective = 0, uid_saved = 0, uid_fs = 0;
  gid_t gid_real = 0, gid_effective = 0, gid_saved = 0, gid_fs = 0;
  pid_t tracer_pid = 0;           // 0 when not traced

  bool stopped() const { return state == 'T' || state == 't'; }  // by a signal, or at a trace stop
  bool zombie() const { return state == 'Z' || state == 'X'; }   // ended, not yet reaped (or being reaped)
};

// Reads /proc/<pid>/stat and /proc/<pid>/status. Fails with PROC_GONE when there is no such process, PROC_READ when
// a file cannot be read, and PROC_MALFORMED when a file does not parse or names another pid.
Result<ProcIdentity> read_proc_identity(pid_t pid);

// `/proc/<pid>` opened as a directory, to read one process again and again (a watch): reads through it fail once
// that process is gone and can never describe another process that reused the pid. PROC_GONE, PROC_READ.
Result<fs::UniqueFd> open_proc_dir(pid_t pid);
// The same reading as `read_proc_identity`, through a directory from `open_proc_dir(pid)`.
Result<ProcIdentity> read_proc_identity_at(int proc_dir_fd, pid_t pid);

}  // namespace norvi
