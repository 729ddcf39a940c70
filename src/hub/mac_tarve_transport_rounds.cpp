// Transport rounds: the tests on the device record, the state operations (teardown, binding and peer checks,
// bringing the port up, the pair and ask preparations) and one round of the watcher with its upkeep and reset.
//
// A round copies only what the checks read of the device record (never its key seed), and holds the transport
// lock without the hub client's across the port check and any launch, then the hub client's lock to its end with
// the transport lock taken only around each check, never across the hello or the status call.
#include <thread>

#include "app/tarve_state.hpp"
#include "desktop/tarve-client/src/routing_wire.hpp"
#include "hub/mac_tarve_transport.hpp"
#include "platform/network_probe.hpp"

namespace mac_tarve_transport {
namespace {

using norvi::Json;
using norvi::Status;

constexpr auto kPortCheck = std::chrono::milliseconds(150);
constexpr std::array<std::uint8_t, 4> kLoopback = {127, 0, 0, 1};

Status round_code(const char* c) { return Status::Error(c); }

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool six_digits(const std::optional<std::string>& v) {
  if (!v || v->size() != 6) return false;
  for (char c : *v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The configuration as a check reads it. A read that fails tears the port down; no configuration while a port or
// its binding is still up tears it down too (`removed`), and with nothing up it is nothing.
norvi::Result<std::optional<Config>> config_for_check(MacTarveState& state, const char* removed) {
  auto read = read_config(state.config_folder);
  if (!read.ok()) {
    teardown(state);
    return read.status();
  }
  if (!read->has_value() && (state.binding || state.child)) {
    teardown(state);
    return round_code(removed);
  }
  return read;
}

// The last checks before the port: the configuration valid and unchanged on disk and the device record still
// allowed (`allowed`), else the port goes; then the port, with the same test for whether it may stay.
Status checked_bring_up(MacTarveState& state, const Config& config, const std::function<bool()>& allowed) {
  if (!config.validate().ok() || !config_unchanged(state.config_folder, config) || !allowed()) {
    teardown(state);
    return round_code(kStartRefused);
  }
  return bring_up(state, config, allowed);
}

// The record names the hub on the loopback port with the configured id and key.
bool names_configured_hub(const DeviceView& d, const Config& c) {
  return d.tarve_url == std::optional<std::string>(kLoopbackHub) &&
         d.tarve_id == std::optional<std::string>(c.tarve_id) &&
         d.tarve_pubkey_b64 == std::optional<std::string>(c.tarve_pubkey_b64);
}

// Both preparations: the configuration, the record's fit, the port.
Status prepare(MacTarveState& state, const DeviceView& device, const std::optional<std::string>& fingerprint,
               const velko_norvi::CoreSetup& core, bool lease) {
  auto read = config_for_check(state, kConfigRemoved);
  if (!read.ok()) return read.status();
  if (!read->has_value()) return Status::Ok();
  const Config& config = **read;
  const auto fits = [&] { return store_fits_config(device, gate_open(nullptr, core), config, fingerprint); };
  if (!fits()) {
    teardown(state);
    return round_code(kRequestRefused);
  }
  Status up = checked_bring_up(state, config, fits);
  if (!up.ok()) return up;
  if (lease) {
    state.pairing = PairingLease{device.device_id, config_binding(config), state.options.now() + kLeaseLength};
  }
  return Status::Ok();
}

}  // namespace

DeviceView DeviceView::of(const tarve_client::Store& s) {
  return DeviceView{s.device_id,  s.tarve_url,  s.tarve_id,      s.tarve_pubkey_b64,
                    s.credential, s.pairing_id, s.approval_code, s.revoked};
}

std::string device_binding(const DeviceView& d) {
  return tarve_client::routing_wire::json_digest(Json::array({d.device_id, optional_text(d.tarve_url),
                                                              optional_text(d.tarve_id),
                                                              optional_text(d.tarve_pubkey_b64), d.credential,
                                                              optional_text(d.pairing_id), d.revoked}));
}

TransportOptions::TransportOptions()
    : now([] { return std::chrono::steady_clock::now(); }),
      sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      lines(stderr_sink()) {}

MacTarveState::MacTarveState(std::string folder, TransportOptions opts)
    : config_folder(std::move(folder)), options(std::move(opts)) {}

MacTarveState::~MacTarveState() { teardown(*this); }

bool gate_open(const std::atomic<bool>* stop, const velko_norvi::CoreSetup& core) {
  if (stop != nullptr && stop->load()) return false;
  auto complete = core_setup::is_complete(core);
  return complete.ok() && *complete;
}

bool store_authorized(const DeviceView& d, bool gate, const Config& c) {
  return gate && c.validate().ok() && !d.revoked && !d.device_id.empty() && !d.credential.is_null() &&
         !d.pairing_id && names_configured_hub(d, c);
}

bool store_fits_config(const DeviceView& d, bool gate, const Config& c, const std::optional<std::string>& fingerprint) {
  if (!gate || !c.validate().ok() || d.device_id.empty()) return false;
  if (fingerprint && *fingerprint != tarve_client::fingerprint(c.tarve_pubkey_b64)) return false;
  return (!d.tarve_url || *d.tarve_url == kLoopbackHub) && (!d.tarve_id || *d.tarve_id == c.tarve_id) &&
         (!d.tarve_pubkey_b64 || *d.tarve_pubkey_b64 == c.tarve_pubkey_b64);
}

bool pairing_lease_holds(MacTarveState& state, const DeviceView& d, bool gate, const Config& c) {
  if (!state.pairing) return false;
  const PairingLease& lease = *state.pairing;
  const std::string binding = config_binding(c);
  return state.options.now() < lease.deadline && lease.device_id == d.device_id && lease.binding == binding && gate &&
         !d.revoked && c.validate().ok() && names_configured_hub(d, c) && d.pairing_id &&
         !d.pairing_id->empty() && six_digits(d.approval_code) && state.binding == binding &&
         config_unchanged(state.config_folder, c) && state.child && child_identity(*state.child);
}

std::function<bool()> transport_authority(std::shared_ptr<const std::atomic<bool>> stop, velko_norvi::CoreSetup core,
                                          MacTarveTransport& transport, Config config) {
  return [stop = std::move(stop), core = std::move(core), &transport, config = std::move(config)] {
    if (stop->load()) return false;
    auto complete = core_setup::is_complete(core);
    if (!complete.ok() || !*complete) return false;
    auto guard = transport.lock();
    if (guard.poisoned()) return false;
    return config_unchanged(guard->config_folder, config) &&
           guard->binding == std::optional<std::string>(config_binding(config));
  };
}

void teardown(MacTarveState& state) {
  std::optional<SshChild> child = std::move(state.child);
  state.child.reset();
  if (child) stop_child(*child);
  state.binding.reset();
  state.pairing.reset();
}

Status check_binding(MacTarveState& state, const std::string& round_binding, const DeviceView& live, bool gate,
                     const Config& c) {
  if (store_authorized(live, gate, c) && device_binding(live) == round_binding &&
      config_unchanged(state.config_folder, c) && state.binding == std::optional<std::string>(config_binding(c))) {
    return Status::Ok();
  }
  teardown(state);
  return round_code(kBindingChanged);
}

Status check_configured_peer(MacTarveState& state, const std::string& tarve_id, const std::string& key_b64) {
  auto read = config_for_check(state, kConfiguredPeerMismatch);
  if (!read.ok()) return read.status();
  if (!read->has_value()) return Status::Ok();
  const Config& c = **read;
  if (tarve_id == c.tarve_id && key_b64 == c.tarve_pubkey_b64 &&
      state.binding == std::optional<std::string>(config_binding(c))) {
    return Status::Ok();
  }
  teardown(state);
  return round_code(kConfiguredPeerMismatch);
}

Status bring_up(MacTarveState& state, const Config& config, const std::function<bool()>& still_allowed) {
  // Numbered below: the steps of bringing the hub port up.
  // 1. A forward under another configuration goes.
  const std::string binding = config_binding(config);
  if (state.binding && *state.binding != binding) teardown(state);
  // 2. Our own child, still alive and still allowed: the port is up.
  if (state.child && child_identity(*state.child)) {
    if (config_unchanged(state.config_folder, config) && still_allowed()) return Status::Ok();
    teardown(state);
    return round_code(kStartChanged);
  }
  // 3. A recorded child that is no longer ours is stopped (its identity decides whether it may be killed).
  if (state.child) {
    std::optional<SshChild> gone = std::move(state.child);
    state.child.reset();
    stop_child(*gone);
  }
  // 4-5. Something else already serves the port: no child is started.
  if (norvi::net::tcp_connects_within(kLoopback, kHubPort, kPortCheck)) {
    if (config_unchanged(state.config_folder, config) && still_allowed()) {
      state.binding = binding;
      return Status::Ok();
    }
    teardown(state);
    return round_code(kStartChanged);
  }
  // 6. Our own forward.
  auto launched = launch_ssh(config, state.options.lines);
  if (!launched.ok()) return launched.status();
  if (config_unchanged(state.config_folder, config) && still_allowed()) {
    state.child = std::move(*launched);
    state.binding = binding;
    return Status::Ok();
  }
  stop_child(*launched);
  teardown(state);
  return round_code(kStartChanged);
}

Status prepare_pairing(MacTarveState& state, const DeviceView& device, const std::string& fingerprint,
                       const velko_norvi::CoreSetup& core) {
  return prepare(state, device, fingerprint, core, true);
}

Status prepare_request(MacTarveState& state, const DeviceView& device, const velko_norvi::CoreSetup& core) {
  return prepare(state, device, std::nullopt, core, false);
}

norvi::Result<Round> ensure_connected(const std::shared_ptr<std::atomic<bool>>& stop, MacTarveTransport& transport,
                                      velko_norvi::Tarve& tarve, const velko_norvi::CoreSetup& core) {
  // Numbered below: the steps of a connection round of the hub port.
  // 1-2. What the checks read of the record, and its binding.
  std::optional<DeviceView> copy;
  {
    auto hub = velko_norvi::lock_tarve(tarve);
    if (!hub) return round_code(kLockFailed);
    copy = DeviceView::of((*hub)->store());
  }
  const std::string round_binding = device_binding(*copy);
  Config config;
  // 3-8. The port, under the transport lock alone.
  {
    auto state = transport.lock();
    if (state.poisoned()) return round_code(kLockFailed);
    auto read = read_config(state->config_folder);
    if (!read.ok()) {
      teardown(*state);
      return read.status();
    }
    if (!read->has_value()) {
      teardown(*state);
      return Round::kNotConnected;
    }
    config = **read;
    if (!store_authorized(*copy, gate_open(stop.get(), core), config)) {
      // An unpaired device with a pending pairing keeps its forward, but is not connected.
      if (!pairing_lease_holds(*state, *copy, gate_open(stop.get(), core), config)) teardown(*state);
      return Round::kNotConnected;
    }
    Status up = checked_bring_up(*state, config,
                                 [&] { return store_authorized(*copy, gate_open(stop.get(), core), config); });
    if (!up.ok()) return up;
  }
  // 9-14. Hello and the signed status through the port, under the hub client's lock.
  auto hub = velko_norvi::lock_tarve(tarve);
  if (!hub) return round_code(kLockFailed);
  tarve_client::Desktop& desktop = **hub;
  auto checked = [&](const std::function<Status(MacTarveState&)>& check) -> Status {
    auto state = transport.lock();
    if (state.poisoned()) return round_code(kLockFailed);
    return check(*state);
  };
  auto binding_check = [&](MacTarveState& state) {
    return check_binding(state, round_binding, DeviceView::of(desktop.store()), gate_open(stop.get(), core), config);
  };
  if (Status s = checked(binding_check); !s.ok()) return s;
  auto hello = desktop.hello(kLoopbackHub);
  if (!hello.ok()) return round_code(kSignedHelloUnavailable);
  if (Status s = checked([&](MacTarveState& state) {
        Status peer = check_configured_peer(state, hello->tarve_id, hello->tarve_pubkey_b64);
        return peer.ok() ? binding_check(state) : peer;
      });
      !s.ok()) {
    return s;
  }
  // The status document itself is not used; any failure is reported as this one code.
  if (!desktop.status_guarded(transport_authority(stop, core, transport, config)).ok()) {
    return round_code(kSignedStatusUnavailable);
  }
  if (Status s = checked(binding_check); !s.ok()) return s;
  return Round::kConnected;
}

void idle_upkeep(MacTarveTransport& transport, velko_norvi::Tarve& tarve, const velko_norvi::CoreSetup& core) {
  auto hub = velko_norvi::lock_tarve(tarve);
  if (!hub) return;
  auto state = transport.lock();
  if (state.poisoned()) return;
  auto read = read_config(state->config_folder);
  if (!read.ok() || !read->has_value()) {
    teardown(*state);
    return;
  }
  const Config& c = **read;
  const DeviceView live = DeviceView::of((*hub)->store());
  const bool gate = gate_open(nullptr, core);
  if (store_authorized(live, gate, c) && config_unchanged(state->config_folder, c) &&
      state->binding == std::optional<std::string>(config_binding(c))) {
    return;
  }
  if (pairing_lease_holds(*state, live, gate, c)) return;
  teardown(*state);
}

void reset(MacTarveTransport& transport, velko_norvi::Tarve& tarve, const velko_norvi::CoreSetup& core) {
  auto hub = velko_norvi::lock_tarve(tarve);
  if (!hub) return;
  auto state = transport.lock();
  if (state.poisoned()) return;
  auto read = read_config(state->config_folder);
  if (!read.ok() || !read->has_value()) {
    teardown(*state);
    return;
  }
  if (!pairing_lease_holds(*state, DeviceView::of((*hub)->store()), gate_open(nullptr, core), **read)) {
    teardown(*state);
  }
}

}  // namespace mac_tarve_transport
