// The hub port over SSH: the paired hub is always addressed as "http://127.0.0.1:7433", and this module keeps that
// port forwarded to the hub's own loopback port through the system's SSH client.
//
// Three concerns, one file each:
// - configuration (mac_tarve_transport_config.cpp): where "mac-tarve-transport-v1.json" lives, how it is read
//   without trusting the file system (no link followed, identities compared before and after one bounded read),
//   the strict `Config` record, its binding digest and the test that the file on disk is still the one in hand.
//   The application only ever reads this file.
// - the forward (mac_tarve_transport_forward.cpp): the local-network probe, "/usr/bin/ssh" with its 31 fixed
//   arguments, the child pinned by its kernel identity and a pidfd held since launch, the 49-byte readiness echo,
//   and the stop (close stdin, 700 ms, identity-checked kill, reap).
// - rounds and the watcher (mac_tarve_transport_rounds.cpp, mac_tarve_transport_watcher.cpp): the checks on the
//   device record, bringing the port up, the round that proves the configured hub and the pairing through it, the
//   upkeep between rounds, the pair and ask preparations, and the watcher thread with its back-off.
//
// Every check reads the configuration afresh. Lock order: the hub client's (`velko_norvi::Tarve`) before
// `MacTarveTransport`, never the reverse. Clock, sleeper and line sink are injected objects
// (`TransportOptions`); the program passes the real ones.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/core_setup_state.hpp"
#include "desktop/tarve-client/src/desktop.hpp"
#include "platform/json.hpp"
#include "platform/poisonable.hpp"
#include "platform/process.hpp"
#include "platform/status.hpp"

namespace velko_norvi {
struct Tarve;
class MacTarveWatcher;
}  // namespace velko_norvi
namespace mac_tarve_transport {
void release_watcher(velko_norvi::MacTarveWatcher& watcher);
}  // namespace mac_tarve_transport

namespace mac_tarve_transport {

// ---- Codes ----
inline constexpr const char kConfigPathRefused[] = "MAC_TARVE_CONFIG_PATH_REFUSED";
inline constexpr const char kConfigUnsafe[] = "MAC_TARVE_CONFIG_UNSAFE";
inline constexpr const char kConfigInvalid[] = "MAC_TARVE_CONFIG_INVALID";
inline constexpr const char kLocalNetworkDenied[] = "MAC_TARVE_LOCAL_NETWORK_DENIED";
inline constexpr const char kLocalNetworkUnavailable[] = "MAC_TARVE_LOCAL_NETWORK_UNAVAILABLE";
inline constexpr const char kSshUnavailable[] = "MAC_TARVE_SSH_UNAVAILABLE";
inline constexpr const char kChildIdentityRequired[] = "MAC_TARVE_CHILD_IDENTITY_REQUIRED";
inline constexpr const char kPipeCustodyRequired[] = "MAC_TARVE_PIPE_CUSTODY_REQUIRED";
inline constexpr const char kReadinessFailed[] = "MAC_TARVE_READINESS_FAILED";
inline constexpr const char kLockFailed[] = "MAC_TARVE_LOCK_FAILED";
inline constexpr const char kStartRefused[] = "MAC_TARVE_START_REFUSED";
inline constexpr const char kStartChanged[] = "MAC_TARVE_START_CHANGED";
inline constexpr const char kBindingChanged[] = "MAC_TARVE_BINDING_CHANGED";
inline constexpr const char kSignedHelloUnavailable[] = "MAC_TARVE_SIGNED_HELLO_UNAVAILABLE";
inline constexpr const char kConfiguredPeerMismatch[] = "MAC_TARVE_CONFIGURED_PEER_MISMATCH";
inline constexpr const char kSignedStatusUnavailable[] = "MAC_TARVE_SIGNED_STATUS_UNAVAILABLE";
inline constexpr const char kConfigRemoved[] = "MAC_TARVE_CONFIG_REMOVED";
inline constexpr const char kRequestRefused[] = "MAC_TARVE_REQUEST_REFUSED";

inline constexpr const char kSchema[] = "NORVI_MAC_TARVE_TRANSPORT_V1";
inline constexpr const char kConfigFileName[] = "mac-tarve-transport-v1.json";
inline constexpr const char kLoopbackHub[] = "http://127.0.0.1:7433";
inline constexpr std::uint16_t kHubPort = 7433;
inline constexpr std::size_t kMaxConfigBytes = 4096;

// ---- Configuration ----

// The record in "mac-tarve-transport-v1.json", fields in file order.
struct Config {
  std::string schema;
  std::string tarve_id;
  std::string tarve_pubkey_b64;
  std::string ssh_host;
  std::string ssh_user;
  std::uint16_t ssh_port = 0;

  // Every field rule; MAC_TARVE_CONFIG_INVALID on the first that fails.
  norvi::Status validate() const;
  bool operator==(const Config&) const = default;
};

// The folder from the two values (XDG_CONFIG_HOME and HOME, nothing when unset) and the channel word ("free" or
// "lite"): MAC_TARVE_CONFIG_PATH_REFUSED when it cannot be formed safely, with the variable it came from as its entry
// (kind "variable").
norvi::Result<std::string> config_path_from(const std::optional<std::string>& xdg_config_home,
                                            const std::optional<std::string>& home, std::string_view channel);
// The same from this process's environment. Touches no file.
norvi::Result<std::string> config_path(std::string_view channel);

// The strict record: exactly the six keys once each, of their JSON types, the port 0 to 65535, nothing after the
// object, UTF-8 throughout. MAC_TARVE_CONFIG_INVALID. Does not apply the field rules (`Config::validate`).
norvi::Result<Config> parse_config(std::string_view bytes);

// Reads the file in `folder` afresh: nothing when the folder or the file does not exist; MAC_TARVE_CONFIG_UNSAFE
// for any ownership, mode, link or stability failure; MAC_TARVE_CONFIG_INVALID for its content.
norvi::Result<std::optional<Config>> read_config(const std::string& folder);

// The lowercase hex digest of the six fields as a JSON object (key order and spacing of the file do not matter).
std::string config_binding(const Config& config);

// Whether `read_config(folder)` gives a record equal to `config` in all six fields.
bool config_unchanged(const std::string& folder, const Config& config);

// ---- The forward ----

// Writes one line (its text without the newline) to standard error, or wherever a test points it.
using LineSink = std::function<void(const std::string& line)>;
LineSink stderr_sink();

// The kernel's record of the child at launch.
struct ChildIdentity {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::int32_t ppid = 0;
  std::uint64_t start_us = 0;
  bool operator==(const ChildIdentity&) const = default;
};

// One running forward: its identity and the process (with the pidfd opened at launch and, for as long as the
// forward lives, the write end of its stdin). No stdout once ready; stderr was the null device from the start.
struct SshChild {
  std::optional<ChildIdentity> identity;
  norvi::process::Child process;
};

// The exact argument list after "/usr/bin/ssh" (31 entries) for a configuration.
std::vector<std::string> ssh_arguments(const Config& config);

// Probes the SSH server, starts the client and waits for its readiness echo (up to about 13 s). `diagnostics`
// receives the probe line when NORVI_MAC_TARVE_DIAGNOSTICS is exactly "1".
norvi::Result<SshChild> launch_ssh(const Config& config, const LineSink& diagnostics);

// The child has not ended, and the kernel's current record of its pid shows the recorded identity in full.
bool child_identity(SshChild& child);

// Closes stdin, waits up to 700 ms (10 ms polls) for the child to end, and otherwise kills it through its pidfd and
// reaps it, but only while its recorded identity still matches.
void stop_child(SshChild& child);

// ---- Device record and state ----

// What the transport reads of the device record: the record without its key seed.
struct DeviceView {
  std::string device_id;
  std::optional<std::string> tarve_url;
  std::optional<std::string> tarve_id;
  std::optional<std::string> tarve_pubkey_b64;
  norvi::Json credential;  // null when none
  std::optional<std::string> pairing_id;
  std::optional<std::string> approval_code;
  bool revoked = false;

  static DeviceView of(const tarve_client::Store& store);
};

// The digest of [device_id, tarve_url, tarve_id, tarve_pubkey_b64, credential, pairing_id, revoked].
std::string device_binding(const DeviceView& device);

using SteadyTime = std::chrono::steady_clock::time_point;

struct PairingLease {
  std::string device_id;
  std::string binding;
  SteadyTime deadline;
};

// Objects the transport runs on. The program passes `TransportOptions{}`: the steady clock, real sleeps and
// standard error.
struct TransportOptions {
  std::function<SteadyTime()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  LineSink lines;
  // Told the outcome of every watcher round (the code, "" for connected, "-" for not connected); none in the
  // program.
  std::function<void(const std::string& outcome)> on_round;

  TransportOptions();
};

inline constexpr std::chrono::seconds kLeaseLength{300};

struct MacTarveState {
  explicit MacTarveState(std::string folder, TransportOptions options = {});
  ~MacTarveState();  // tears the forward down
  MacTarveState(const MacTarveState&) = delete;
  MacTarveState& operator=(const MacTarveState&) = delete;

  std::optional<SshChild> child;
  const std::string config_folder;
  std::optional<std::string> binding;
  std::optional<PairingLease> pairing;
  const TransportOptions options;
};

}  // namespace mac_tarve_transport

namespace velko_norvi {
// The shared transport state, registered at start-up; its lock comes after the hub client's.
struct MacTarveTransport : norvi::Poisonable<mac_tarve_transport::MacTarveState> {
  using Poisonable::Poisonable;
};
}  // namespace velko_norvi

namespace mac_tarve_transport {

using velko_norvi::MacTarveTransport;

// ---- Tests on a device record ----

// The gate: the stop flag (when there is one) is clear and core setup is complete (an error counts as not).
bool gate_open(const std::atomic<bool>* stop, const velko_norvi::CoreSetup& core);

bool store_authorized(const DeviceView& device, bool gate, const Config& config);
bool store_fits_config(const DeviceView& device, bool gate, const Config& config,
                       const std::optional<std::string>& fingerprint);
bool pairing_lease_holds(MacTarveState& state, const DeviceView& device, bool gate, const Config& config);

// The round's authority test: stop flag clear, core setup complete, the transport lock free of poison, the
// configuration unchanged and the forward's binding that of `config`.
std::function<bool()> transport_authority(std::shared_ptr<const std::atomic<bool>> stop,
                                          velko_norvi::CoreSetup core, MacTarveTransport& transport, Config config);

// ---- Operations on the state (the caller holds the transport lock) ----

void teardown(MacTarveState& state);
norvi::Status check_binding(MacTarveState& state, const std::string& round_binding, const DeviceView& live,
                            bool gate, const Config& config);
norvi::Status check_configured_peer(MacTarveState& state, const std::string& tarve_id, const std::string& key_b64);
// Brings the port up for the pair command (with the fingerprint the owner confirmed) and records a lease.
norvi::Status prepare_pairing(MacTarveState& state, const DeviceView& device, const std::string& fingerprint,
                              const velko_norvi::CoreSetup& core);
// The same for the ask command: no fingerprint, no lease.
norvi::Status prepare_request(MacTarveState& state, const DeviceView& device, const velko_norvi::CoreSetup& core);
// Brings the port up under `config` while `still_allowed` holds.
norvi::Status bring_up(MacTarveState& state, const Config& config, const std::function<bool()>& still_allowed);

// ---- The watcher ----

enum class Round { kConnected, kNotConnected };

// One round (run by the watcher thread).
norvi::Result<Round> ensure_connected(const std::shared_ptr<std::atomic<bool>>& stop, MacTarveTransport& transport,
                                      velko_norvi::Tarve& tarve, const velko_norvi::CoreSetup& core);
void idle_upkeep(MacTarveTransport& transport, velko_norvi::Tarve& tarve, const velko_norvi::CoreSetup& core);
void reset(MacTarveTransport& transport, velko_norvi::Tarve& tarve, const velko_norvi::CoreSetup& core);
// The thread's body: rounds, upkeep every 250 ms, back-off 1, 2, 4 ... 30 s, until the stop flag is set.
void watch(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<MacTarveTransport> transport,
           std::shared_ptr<velko_norvi::Tarve> tarve, velko_norvi::CoreSetup core);

}  // namespace mac_tarve_transport

namespace velko_norvi {
// The watcher handle, registered at start-up and kept for the life of the process. Releasing it sets the stop
// flag, tears the forward down when the transport lock is free, and joins the thread.
class MacTarveWatcher {
 public:
  MacTarveWatcher(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<MacTarveTransport> transport,
                  std::thread thread);
  ~MacTarveWatcher();
  MacTarveWatcher(const MacTarveWatcher&) = delete;
  MacTarveWatcher& operator=(const MacTarveWatcher&) = delete;

  bool running() const { return thread_.joinable(); }

 private:
  friend void mac_tarve_transport::release_watcher(MacTarveWatcher& watcher);
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<MacTarveTransport> transport_;
  std::thread thread_;
};
}  // namespace velko_norvi

namespace mac_tarve_transport {

using velko_norvi::MacTarveWatcher;

// Starts the watcher thread when the configuration exists or cannot be read safely (none when it is absent).
// Fails with THREAD_START when the thread cannot be started.
norvi::Result<std::shared_ptr<MacTarveWatcher>> start_watcher(std::shared_ptr<MacTarveTransport> transport,
                                                              std::shared_ptr<velko_norvi::Tarve> tarve,
                                                              velko_norvi::CoreSetup core);
// Sets the stop flag, tears down when the lock is free, joins.
void release_watcher(MacTarveWatcher& watcher);

}  // namespace mac_tarve_transport
