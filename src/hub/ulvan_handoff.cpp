/*
 * Starts the local approval program, gives it the pairing code on standard input and waits a
 * limited time for its ready line. The checks on the pairing and on the program come first, so a
 * refusal there starts nothing. A blocking pipe read has no deadline of its own, so a second
 * thread does the reading and reports through a promise. Once the program has started, each way
 * out either hands it to the reaper or kills and reaps it, and a started reader is joined before
 * the answer.
 */
#include "hub/ulvan_handoff.hpp"

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/command_layer.hpp"
#include "app/tarve_state.hpp"
#include "platform/fd_io.hpp"
#include "platform/thread.hpp"

namespace ulvan_handoff {

bool await_ready(int pipe_fd) {
  static const std::string kReady = "READY\n";
  std::string line;
  bool ok = true;
  // One byte at a time: nothing past the first newline is consumed, and a line longer than the readiness line
  // is decided without reading the rest of it.
  while (line.size() < kReady.size()) {
    char c = 0;
    auto n = norvi::read_some(pipe_fd, &c, 1);
    if (!n.ok()) {
      ok = false;
      break;
    }
    // End of output before the newline leaves a short line such as "READY", which fails the
    // comparison below.
    if (*n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  // Read errors leave the loop instead of returning, so the descriptor is closed on every path.
  norvi::close_fd(pipe_fd);
  return ok && line == kReady;
}

}  // namespace ulvan_handoff

namespace velko_norvi {

namespace {

using norvi::Json;
namespace proc = norvi::process;

constexpr const char kNotPending[] = "This approval window opens only for a pending pairing with the local ULVAN Tarve.";
constexpr const char kNotInstalled[] = "ULVAN's local approval app is not installed on this device.";
constexpr const char kCouldNotOpen[] = "ULVAN approval could not open: ";
constexpr const char kNotAccepted[] = "ULVAN approval did not accept the pending code.";
constexpr const char kDidNotOpen[] =
    "ULVAN approval did not open. Check that the Tarve approval app is available on this desktop.";
constexpr std::size_t kReaderStack = 256 * 1024;

bool is_six_digits(const std::optional<std::string>& code) {
  if (!code || code->size() != 6) return false;
  for (char c : *code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool pending_local_pairing(const tarve_client::Store& s) {
  // The address is compared as text, so another spelling of the loopback host does not count as
  // local.
  return !s.revoked && s.credential.is_null() && s.pairing_id.has_value() && s.tarve_url == kLoopbackTarve &&
         is_six_digits(s.approval_code);
}

// The program beside our executable, when it is one we may hand the code to.
std::optional<std::string> approval_program(const std::string& name) {
  auto self = proc::self_executable();
  if (!self.ok()) return std::nullopt;
  const auto slash = self->rfind('/');
  // A program directly under the root directory is refused as well. Otherwise the part up to and
  // including the slash is kept: "/opt/x/main" gives "/opt/x/" plus the name.
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  std::string path = self->substr(0, slash + 1) + name;
  if (!proc::check_trusted_program(path).ok()) return std::nullopt;
  return path;
}

}  // namespace

Json open_ulvan_approval_body(Tarve& tarve, const HandoffOptions& options) {
  auto guard = lock_tarve(tarve);
  if (!guard) return poisoned_reply();
  const tarve_client::Store& store = (**guard).store();
  if (!pending_local_pairing(store)) return refusal_reply(kNotPending);
  auto path = approval_program(options.program_name);
  if (!path) return refusal_reply(kNotInstalled);

  proc::SpawnSpec launch;
  launch.program = proc::Program::at(*path);
  launch.argv = {*path, "--handoff"};
  launch.own_process_group = true;
  launch.std_in = proc::Stdio::kPipe;
  launch.std_out = proc::Stdio::kPipe;
  launch.std_err = proc::Stdio::kInherit;
  auto started = options.spawn ? options.spawn(launch) : proc::spawn(launch);
  if (!started.ok()) {
    const auto& st = started.status();
    return refusal_reply(kCouldNotOpen + (st.message().empty() ? st.code() : st.message()));
  }
  proc::Child child = std::move(*started);

  // The code exists because the pending check found six digits and the lock has been held since.
  // It travels as text, so a leading zero survives.
  const std::string line = norvi::dump_compact(Json{{"code", *store.approval_code}}) + "\n";
  if (!child.write_stdin(line).ok()) {
    (void)proc::kill_and_reap(child);
    return refusal_reply(kNotAccepted);
  }
  child.close_stdin();

  auto ready = std::make_shared<std::promise<bool>>();
  auto answer = ready->get_future();
  // From here the descriptor is a bare number that await_ready closes. If the thread does not
  // start, nobody else would close it, hence the close in that branch.
  const int out = child.take_stdout().release();
  auto reader = norvi::NamedThread::start("ulvan approval reader", kReaderStack, [out, ready] {
    const bool ok = ulvan_handoff::await_ready(out);
    ready->set_value(ok);
  });
  if (!reader.ok()) {
    norvi::close_fd(out);
    (void)proc::kill_and_reap(child);
    throw std::runtime_error("the approval app's reader could not start");
  }

  // On a timeout the right-hand side is not evaluated, so get never blocks.
  const bool opened = answer.wait_for(options.ready_deadline) == std::future_status::ready && answer.get();
  if (opened) {
    // A ready line is not enough: a program that has already exited, or that the reaper does not
    // take, is treated as not opened.
    auto status = child.peek_exit();
    if (status.ok() && !status->has_value() && child.release_to_reaper().ok()) {
      reader->join();
      return Json{{"ok", true}};
    }
  }
  (void)proc::kill_and_reap(child);
  // Joined only after the kill. A silent program keeps the reader blocked on the pipe, and joining
  // first would hold this call and the client's lock for as long as it stayed silent.
  reader->join();
  return refusal_reply(kDidNotOpen);
}

}  // namespace velko_norvi
