// The watcher thread: rounds, the upkeep between them every 250 ms, the back-off after failures and the lines
// on standard error; and its handle, whose release stops the thread and the forward.
//
// The thread reads the stop flag once a loop; only the release of the handle sets it. Time and sleep come from
// the transport's options, so a test runs the back-off and the lease on a clock of its own.
#include <algorithm>
#include <system_error>

#include "hub/mac_tarve_transport.hpp"

namespace mac_tarve_transport {
namespace {

constexpr auto kWake = std::chrono::milliseconds(250);
constexpr auto kConnectedRecheck = std::chrono::seconds(5);
constexpr auto kNotConnectedRetry = std::chrono::seconds(1);
constexpr int kLongestBackoff = 30;

}  // namespace

void watch(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<MacTarveTransport> transport,
           std::shared_ptr<velko_norvi::Tarve> tarve, velko_norvi::CoreSetup core) {
  TransportOptions options;
  {
    auto state = transport->lock();
    options = state->options;  // fixed for the life of the state
  }
  SteadyTime next_attempt = options.now();
  bool connected = false;
  int backoff = 1;
  while (!stop->load()) {
    if (options.now() < next_attempt) {
      idle_upkeep(*transport, *tarve, core);
    } else {
      auto round = ensure_connected(stop, *transport, *tarve, core);
      if (!round.ok()) {
        reset(*transport, *tarve, core);
        if (backoff == 1 || connected) options.lines("MAC_TARVE_NOT_READY " + round.status().code());
        next_attempt = options.now() + std::chrono::seconds(backoff);
        connected = false;
        backoff = std::min(backoff * 2, kLongestBackoff);
        if (options.on_round) options.on_round(round.status().code());
      } else if (*round == Round::kConnected) {
        if (!connected) options.lines("MAC_TARVE_CONNECTED");
        next_attempt = options.now() + kConnectedRecheck;
        connected = true;
        backoff = 1;
        if (options.on_round) options.on_round("");
      } else {
        next_attempt = options.now() + kNotConnectedRetry;
        connected = false;
        backoff = 1;
        if (options.on_round) options.on_round("-");
      }
    }
    options.sleep(kWake);
  }
  auto state = transport->lock();
  if (state.poisoned()) return;
  teardown(*state);
}

norvi::Result<std::shared_ptr<MacTarveWatcher>> start_watcher(std::shared_ptr<MacTarveTransport> transport,
                                                              std::shared_ptr<velko_norvi::Tarve> tarve,
                                                              velko_norvi::CoreSetup core) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  bool start = false;
  {
    auto state = transport->lock();
    auto read = read_config(state->config_folder);
    start = !read.ok() || read->has_value();
  }
  std::thread thread;
  if (start) {
    try {
      thread = std::thread(watch, stop, transport, std::move(tarve), std::move(core));
    } catch (const std::system_error& e) {
      return norvi::Status::Error("THREAD_START", e.what());
    }
  }
  return std::make_shared<MacTarveWatcher>(std::move(stop), std::move(transport), std::move(thread));
}

void release_watcher(MacTarveWatcher& watcher) {
  if (!watcher.stop_) return;
  watcher.stop_->store(true);
  if (auto state = watcher.transport_->try_lock(); state && !state->poisoned()) teardown(**state);
  if (watcher.thread_.joinable()) watcher.thread_.join();
}

}  // namespace mac_tarve_transport

namespace velko_norvi {

MacTarveWatcher::MacTarveWatcher(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<MacTarveTransport> transport,
                                 std::thread thread)
    : stop_(std::move(stop)), transport_(std::move(transport)), thread_(std::move(thread)) {}

MacTarveWatcher::~MacTarveWatcher() { mac_tarve_transport::release_watcher(*this); }

}  // namespace velko_norvi
