// The SSH forward: the local-network probe, "/usr/bin/ssh" with its 31 fixed arguments, the child's identity,
// the readiness echo and the stop.
//
// The child starts with this process's environment and working folder, stdin and stdout on pipes and stderr on
// the null device; it inherits no other descriptor of ours (so it can hold no store lock), and its SIGPIPE is at
// the default. Its identity (pid, effective uid, parent, start time in microseconds) is read from /proc at launch
// and compared in full before every kill; the kill itself goes through the pidfd opened at launch, so a pid that
// was reused after the child ended can never receive it.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "hub/mac_tarve_transport.hpp"
#include "platform/crypto.hpp"
#include "platform/environment.hpp"
#include "platform/fd_io.hpp"
#include "platform/network_probe.hpp"
#include "platform/proc_identity.hpp"

namespace mac_tarve_transport {
namespace {

using norvi::Status;
using Clock = std::chrono::steady_clock;

constexpr const char kSshPath[] = "/usr/bin/ssh";
constexpr std::size_t kEchoChunk = 128;
constexpr auto kEchoDeadline = std::chrono::seconds(10);
constexpr auto kEchoPause = std::chrono::milliseconds(20);
constexpr auto kStopWait = std::chrono::milliseconds(700);
constexpr auto kStopPoll = std::chrono::milliseconds(10);

Status code(const char* c) { return Status::Error(c); }

std::optional<ChildIdentity> read_identity(pid_t pid) {
  auto record = norvi::read_proc_identity(pid);
  if (!record.ok() || record->pid != pid) return std::nullopt;
  return ChildIdentity{record->pid, record->uid_effective, record->ppid, record->start_us};
}

// The recorded identity may still be acted on: ours, of this process, and the kernel's record of the pid equal.
bool identity_still_ours(const ChildIdentity& recorded) {
  if (recorded.ppid != static_cast<std::int32_t>(::getpid())) return false;
  if (recorded.uid != static_cast<std::uint32_t>(::geteuid())) return false;
  auto now = read_identity(recorded.pid);
  return now && *now == recorded;
}

// Stops a child the launcher gives up on, and answers the code.
Status give_up(SshChild& child, const char* c) {
  stop_child(child);
  return code(c);
}

}  // namespace

LineSink stderr_sink() {
  return [](const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

std::vector<std::string> ssh_arguments(const Config& c) {
  return {"-F", "/dev/null", "-T",
          "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "ExitOnForwardFailure=yes",
          "-o", "ConnectTimeout=8",
          "-o", "ServerAliveInterval=5",
          "-o", "ServerAliveCountMax=2",
          "-o", "ForwardAgent=no",
          "-o", "PermitLocalCommand=no",
          "-o", "ControlMaster=no",
          "-o", "ControlPath=none",
          "-o", "ControlPersist=no",
          "-L", "127.0.0.1:7433:127.0.0.1:7433",
          "-p", std::to_string(c.ssh_port),
          c.ssh_user + "@" + c.ssh_host,
          "/bin/cat"};
}

norvi::Result<SshChild> launch_ssh(const Config& config, const LineSink& diagnostics) {
  // Numbered below: the steps of starting the hub port's ssh forward.
  // 1-2. The rules, and the host as its canonical dotted quad (the strict parser accepts only that spelling).
  if (!config.validate().ok()) return code(kConfigInvalid);
  auto address = norvi::net::parse_ipv4(config.ssh_host);
  if (!address) return code(kConfigInvalid);
  const std::string host = std::to_string((*address)[0]) + "." + std::to_string((*address)[1]) + "." +
                           std::to_string((*address)[2]) + "." + std::to_string((*address)[3]);
  const std::string port = std::to_string(config.ssh_port);
  // 3-4. The probe.
  std::int32_t reason = -1;
  const std::int32_t result = norvi_network_probe(host.c_str(), port.c_str(), &reason);
  if (norvi::env_value("NORVI_MAC_TARVE_DIAGNOSTICS") == std::optional<std::string>("1") && diagnostics) {
    diagnostics("MAC_TARVE_LOCAL_NETWORK_PATH result=" + std::to_string(result) +
                " unsatisfied_reason=" + std::to_string(reason));
  }
  if (result == norvi::net::kProbeDenied && reason == norvi::net::kReasonLocalNetworkDenied) {
    return code(kLocalNetworkDenied);
  }
  if (result != norvi::net::kProbeReady) return code(kLocalNetworkUnavailable);
  // 5. The client.
  norvi::process::SpawnSpec launch;
  launch.program = norvi::process::Program::at(kSshPath);
  launch.argv = ssh_arguments(config);
  launch.argv.insert(launch.argv.begin(), kSshPath);
  launch.std_in = norvi::process::Stdio::kPipe;
  launch.std_out = norvi::process::Stdio::kPipe;
  launch.std_err = norvi::process::Stdio::kNull;
  auto spawned = norvi::process::spawn(launch);
  if (!spawned.ok()) return code(kSshUnavailable);
  SshChild child{std::nullopt, std::move(*spawned)};
  // 6. Its identity: ours, and this process its parent.
  child.identity = read_identity(child.process.pid());
  if (!child.identity || child.identity->uid != static_cast<std::uint32_t>(::geteuid()) ||
      child.identity->ppid != static_cast<std::int32_t>(::getpid())) {
    return give_up(child, kChildIdentityRequired);
  }
  // 7. The readiness line: 16 random bytes as 32 lowercase hex digits.
  std::array<std::uint8_t, 16> token{};
  if (!norvi::crypto::random_bytes(token.data(), token.size()).ok()) return give_up(child, kReadinessFailed);
  const std::string line =
      "NORVI_MAC_TARVE_" +
      norvi::crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(token.data()), token.size())) + "\n";
  // 8. The stdin pipe's custody, then the line (a dead child gives a code: writes never raise SIGPIPE).
  if (child.process.stdin_fd() < 0) return give_up(child, kReadinessFailed);
  auto cloexec = norvi::has_close_on_exec(child.process.stdin_fd());
  if (!cloexec.ok() || !*cloexec) return give_up(child, kPipeCustodyRequired);
  if (!child.process.write_stdin(line).ok()) return give_up(child, kReadinessFailed);
  // 9. stdout, non-blocking.
  const int out = child.process.stdout_fd();
  if (out < 0 || !norvi::set_nonblocking(out).ok()) return give_up(child, kReadinessFailed);
  // 10. The echo, 128 bytes at most a read, every 20 ms, for 10 s.
  const auto deadline = Clock::now() + kEchoDeadline;
  std::string echo;
  char buffer[kEchoChunk];
  for (;;) {
    auto got = norvi::read_available(out, buffer, sizeof buffer);
    if (!got.ok()) return give_up(child, kReadinessFailed);
    if (got->has_value()) {
      if (**got == 0) return give_up(child, kReadinessFailed);
      echo.append(buffer, **got);
    }
    if (echo == line) {
      (void)child.process.take_stdout();
      return child;
    }
    if (echo.size() > line.size() || line.compare(0, echo.size(), echo) != 0) {
      return give_up(child, kReadinessFailed);
    }
    if (Clock::now() >= deadline) return give_up(child, kReadinessFailed);
    if (!child_identity(child)) return give_up(child, kReadinessFailed);
    std::this_thread::sleep_for(kEchoPause);
  }
}

bool child_identity(SshChild& child) {
  if (!child.process.valid()) return false;
  auto ended = child.process.try_wait();
  if (!ended.ok() || ended->has_value()) return false;
  if (!child.identity) return false;
  auto now = read_identity(child.identity->pid);
  return now && *now == *child.identity;
}

void stop_child(SshChild& child) {
  // Numbered below: the steps of stopping the ssh child.
  // 1. Closing stdin ends "/bin/cat" on the hub, and with it the session.
  child.process.close_stdin();
  (void)child.process.take_stdout();
  if (!child.process.valid()) return;
  // 2. Up to 700 ms for the client to leave by itself.
  const auto deadline = Clock::now() + kStopWait;
  for (;;) {
    auto ended = child.process.try_wait();
    if (!ended.ok() || ended->has_value()) return;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kStopPoll);
  }
  // 3. Killed and reaped only while it is still the child that was started.
  if (!child.identity || !identity_still_ours(*child.identity)) return;
  if (child.process.kill(SIGKILL).ok()) (void)child.process.wait();
}

}  // namespace mac_tarve_transport
