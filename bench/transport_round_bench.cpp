// A connected transport round (its record copy and checks, the configuration read again at each check, the hello,
// and the guarded status call with its own hello) beside a plain signed status call (hello, then the signed GET)
// through the same SSH forward; then the watcher thread's CPU time over a connected stretch.
//
// Runs in the two-namespace rig as the ordinary user, in its nv-desk namespace (tests/rigs/ssh-netns.sh up BUILD NAME
// first):
//   tests/rigs/ssh-netns.sh exec NAME runuser -u nvtest -- build/bench/transport_round_bench [rounds=200] \
//       [watch_seconds=60]
// Core setup is completed and the device paired with the rig's fake hub through the forward first.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tarve_state.hpp"
#include "hub/mac_tarve_transport.hpp"
#include "modules/module_host.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "setup/core_setup.hpp"

namespace {

namespace mtt = mac_tarve_transport;
using Clock = std::chrono::steady_clock;
using norvi::Json;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "transport_round_bench: %s\n", what.c_str());
  std::exit(1);
}

double median_ms(int rounds, const std::function<bool()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (!call()) fail("a call failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int watch_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  if (::geteuid() == 0) fail("run as an ordinary user in the rig (see the header)");
  ::signal(SIGPIPE, SIG_IGN);
  if (!norvi::crypto::init() || !norvi::http::global_init()) fail("library set-up");
  const char* rig_env = std::getenv("NORVI_SSH_RIG");
  if (rig_env == nullptr || *rig_env == '\0') fail("run inside the rig (see the header)");
  const std::string rig = rig_env;
  auto hub = norvi::parse_strict(slurp(rig + "/hub.json"));
  if (!hub.ok()) fail("the rig is not up");

  char work[] = "/tmp/norvi-transport-bench-XXXXXX";
  if (::mkdtemp(work) == nullptr) fail("mkdtemp");
  const std::string root = work, data = root + "/data";
  const std::string folder = root + "/config/velko-norvi/native-tarve/lite";
  if (std::system(("mkdir -p '" + folder + "' '" + data + "' && chmod 0700 '" + folder + "' '" + data + "'").c_str()) !=
      0) {
    fail("folders");
  }
  {
    const Json config = {{"schema", mtt::kSchema}, {"tarve_id", (*hub)["tarve_id"]},
                         {"tarve_pubkey_b64", (*hub)["tarve_pubkey_b64"]}, {"ssh_host", "10.200.0.2"},
                         {"ssh_user", "nvtest"}, {"ssh_port", 2222}};
    std::ofstream(folder + "/mac-tarve-transport-v1.json") << config.dump();
    if (::chmod((folder + "/mac-tarve-transport-v1.json").c_str(), 0600) != 0) fail("chmod");
  }

  // Core setup, complete.
  const velko_norvi::CoreSetup core{data + "/core"};
  {
    velko_norvi::Modules modules(velko_norvi::Modules::open(std::string(NORVI_CATALOGUE_DIR), data + "/brackenfold"));
    for (const char* request :
         {R"({"action":"check_machine"})", R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[]})",
          R"({"action":"prepare_bundled"})", R"({"action":"accept_disclosures","acknowledged":true})",
          R"({"action":"complete"})"}) {
      Json reply = core_setup::handle_request(core, "main", Json::parse(request), &modules);
      if (reply.value("ok", false) != true) fail("core setup: " + reply.dump());
    }
  }

  // Paired with the rig's hub through the forward.
  auto desktop = tarve_client::Desktop::open(data);
  if (!desktop.ok()) fail("device: " + desktop.status().text());
  auto tarve = std::make_shared<velko_norvi::Tarve>(std::move(*desktop));
  auto transport = std::make_shared<velko_norvi::MacTarveTransport>(folder);
  {
    auto d = tarve->lock();
    const std::string fp = tarve_client::fingerprint((*hub)["tarve_pubkey_b64"].get<std::string>());
    {
      auto state = transport->lock();
      norvi::Status up = mtt::prepare_pairing(*state, mtt::DeviceView::of(d->store()), fp, core);
      if (!up.ok()) fail("forward: " + up.code());
    }
    auto begun = d->begin_pairing(mtt::kLoopbackHub, "bench", fp);
    if (!begun.ok()) fail("pairing: " + begun.status().text());
    std::ofstream(rig + "/hub/script/pairing.json") << R"({"decision":"APPROVED"})";
    auto polled = d->poll_pairing();
    std::remove((rig + "/hub/script/pairing.json").c_str());
    if (!polled.ok()) fail("approval: " + polled.status().text());
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  const double round = median_ms(rounds, [&] {
    auto r = mtt::ensure_connected(stop, *transport, *tarve, core);
    return r.ok() && *r == mtt::Round::kConnected;
  });
  const double plain = median_ms(rounds, [&] {
    auto d = tarve->lock();
    return d->status().ok();
  });
  std::printf("connected round median %.2f ms; plain signed status call %.2f ms; ratio %.2fx (floor: at most 2x)\n",
              round, plain, round / plain);

  // The watcher, connected, on the real clock.
  std::thread watcher(mtt::watch, stop, transport, tarve, core);
  clockid_t cpu;
  if (pthread_getcpuclockid(watcher.native_handle(), &cpu) != 0) fail("thread clock");
  std::this_thread::sleep_for(std::chrono::seconds(watch_seconds));
  timespec used{};
  clock_gettime(cpu, &used);
  stop->store(true);
  watcher.join();
  const double cpu_ms = used.tv_sec * 1e3 + used.tv_nsec / 1e6;
  std::printf("watcher CPU over %d s connected: %.1f ms (%.3f%% of one core)\n", watch_seconds, cpu_ms,
              cpu_ms / (watch_seconds * 10.0));
  transport.reset();
  std::system(("rm -rf '" + root + "'").c_str());
  return round / plain <= 2.0 ? 0 : 2;
}
