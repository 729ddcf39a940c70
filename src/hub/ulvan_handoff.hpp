// The local approval hand-off: while this computer's pairing with the Tarve on this machine is pending, the
// approval code goes to the local approval program "tarve-approval" beside our own executable, which says
// "READY" once it shows the code to the owner.
//
// The program receives the pairing code, so only a program we can trust gets it: a regular file owned by root or
// by the user we run as, writable by nobody else. It inherits only its two pipes and our standard error (never a
// store lock or another descriptor), leads a process group of its own, and a write to it never raises SIGPIPE
// here. One left running after its ready line is handed to the process-wide reaper; any other is killed with its
// group and reaped before the command answers.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/json.hpp"
#include "platform/process.hpp"

namespace ulvan_handoff {

// Reads the first line of the app's output pipe (taking the descriptor over and closing it) and answers whether
// it is exactly "READY\n". Reads at most the bytes that line can have, never more.
bool await_ready(int pipe_fd);

}  // namespace ulvan_handoff

namespace velko_norvi {

struct Tarve;

// What the hand-off uses; the program passes the defaults.
struct HandoffOptions {
  std::string program_name = "tarve-approval";
  std::chrono::milliseconds ready_deadline{4000};
  // Starts the program; empty: norvi::process::spawn. A test may wrap it (for example to let the program close
  // its standard input before the code is written).
  std::function<norvi::Result<norvi::process::Child>(const norvi::process::SpawnSpec&)> spawn;
};

inline constexpr const char kLoopbackTarve[] = "http://127.0.0.1:7433";

// The body of "open_ulvan_approval": takes the hub client's lock for its whole run (up to the ready deadline)
// and answers {"ok": true} once the program is open, else {"ok": false, "error": sentence} (or the poisoned-lock
// reply). Throws only when the reader thread cannot be started (the frame's join failure).
norvi::Json open_ulvan_approval_body(Tarve& tarve, const HandoffOptions& options = {});

}  // namespace velko_norvi
