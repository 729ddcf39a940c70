// The cost of one signed hub call on loopback (a hello with its verify, then the signed request with its sign
// and the hub's verify), beside one bare unsigned GET to the same in-process fake hub. Prints the median and
// the 99th percentile of both, with and without connection reuse.
//
//   signed_call_bench [rounds, default 500]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/tarve-client/src/desktop.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double p50_us;
  double p99_us;
};

Stats measure(int rounds, const std::function<bool()>& call) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (!call()) {
      std::fprintf(stderr, "call failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

int run(bool keep_alive, int rounds) {
  fake_tarve::Options options;
  options.keep_alive = keep_alive;
  fake_tarve::FakeTarve hub(options);
  if (hub.start() < 0) return 1;
  hub.set_decision("APPROVED");

  char tmpl[] = "/tmp/norvi-signed-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  auto desktop = tarve_client::Desktop::open(root + "/device");
  if (!desktop.ok()) {
    std::fprintf(stderr, "open: %s\n", desktop.status().text().c_str());
    return 1;
  }
  tarve_client::Desktop& d = *desktop;
  if (!d.begin_pairing(hub.url(), "bench", tarve_client::fingerprint(hub.pubkey_b64())).ok() ||
      !d.poll_pairing().ok()) {
    std::fprintf(stderr, "pairing failed\n");
    return 1;
  }
  norvi::http::Agent bare;
  const std::string hello_url = hub.url() + "/desktop/v1/hello?challenge=" + std::string(48, 'a');
  const Stats b = measure(rounds, [&] {
    auto r = bare.perform({"GET", hello_url, {}, std::nullopt});
    return r.ok() && r->status == 200;
  });
  const Stats s = measure(rounds, [&] { return d.status().ok(); });
  std::printf("%-14s bare GET p50 %8.1f us  p99 %8.1f us | signed call p50 %8.1f us  p99 %8.1f us | ratio %.2f\n",
              keep_alive ? "keep-alive" : "new connection", b.p50_us, b.p99_us, s.p50_us, s.p99_us, s.p50_us / b.p50_us);
  hub.stop();
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  if (!norvi::crypto::init() || !norvi::http::global_init()) return 1;
  return run(false, rounds) || run(true, rounds);
}
