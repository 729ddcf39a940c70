// The live poll while workspace snapshots run over a hub journal of 10,000 events. Both bodies take the hub
// client's lock for their whole run, so a poll waits behind a snapshot in progress. Prints the poll's median and
// 99th percentile alone, beside snapshots taken with a short pause between them, and beside snapshots taken back
// to back, and the snapshots' own times. The lock serves its waiters in order, so a poll waits for at most the
// snapshot in progress: the last line sets the poll's p99 beside back-to-back snapshots against its floor, 2.5
// times the p99 of those snapshots themselves. The poll asks from the journal's head (the live tail: no events);
// the snapshot reads the whole journal.
//
//   poll_bench [polls, default 300] [journal events, default 10000]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/tarve_state.hpp"
#include "hub/hub_commands.hpp"
#include "src/main.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  std::size_t n = 0;
};

Stats stats_of(std::vector<double> ms) {
  Stats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.n = ms.size();
  s.p50_ms = ms[ms.size() / 2];
  s.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  s.max_ms = ms.back();
  return s;
}

double elapsed_ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool ok(const norvi::Json& reply) { return reply.is_object() && reply.contains("ok") && reply["ok"] == true; }

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int events = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10000;
  if (!norvi::crypto::init() || !norvi::http::global_init()) return 1;

  fake_tarve::Options options;
  options.keep_alive = true;
  fake_tarve::FakeTarve hub(options);
  if (hub.start() < 0) return 1;
  hub.set_decision("APPROVED");
  norvi::Json journal = norvi::Json::array();
  for (int i = 1; i <= events; ++i) {
    journal.push_back({{"seq", i},
                       {"type", i % 2 ? "user.message.committed" : "norvi.response.committed"},
                       {"at", 1700000000 + i},
                       {"text", "message number " + std::to_string(i) + " of the bench journal"}});
  }
  // The hub's journal answers are made once, so the times are the desktop's side: the requests, reading the
  // answer, stamping, and waiting for the hub lock.
  const std::string whole = norvi::dump_compact(norvi::Json{{"head", events}, {"events", journal}});
  const std::string tail = norvi::dump_compact(norvi::Json{{"head", events}, {"events", norvi::Json::array()}});
  hub.set_hook("thread", [whole, tail](const fake_tarve::LoggedRequest& r) -> std::optional<fake_tarve::Answer> {
    if (r.sig != "ok") return fake_tarve::Answer::json(401, {{"error", "BAD_SIGNATURE"}});
    const bool from_start = r.target.size() >= 8 && r.target.compare(r.target.size() - 8, 8, "?since=0") == 0;
    return fake_tarve::Answer::text(200, from_start ? whole : tail, "application/json");
  });

  char tmpl[] = "/tmp/norvi-poll-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  auto desktop = tarve_client::Desktop::open(root + "/device");
  if (!desktop.ok()) {
    std::fprintf(stderr, "open: %s\n", desktop.status().text().c_str());
    return 1;
  }
  if (!desktop->begin_pairing(hub.url(), "bench", tarve_client::fingerprint(hub.pubkey_b64())).ok() ||
      !desktop->poll_pairing().ok()) {
    std::fprintf(stderr, "pairing failed\n");
    return 1;
  }
  velko_norvi::Tarve tarve(std::move(*desktop));
  const std::uint64_t since = static_cast<std::uint64_t>(events);

  auto poll_once = [&]() {
    const auto t0 = Clock::now();
    if (!ok(velko_norvi::poll_body(tarve, since))) {
      std::fprintf(stderr, "poll failed\n");
      std::exit(1);
    }
    return elapsed_ms(t0);
  };

  std::vector<double> alone;
  for (int i = 0; i < polls; ++i) alone.push_back(poll_once());

  // Snapshots back to back (`gap_ms` 0: the thread takes the lock again at once), or with a pause between them.
  auto beside = [&](int gap_ms, std::vector<double>& snapshots) {
    std::atomic<bool> stop{false};
    std::thread snapshotter([&] {
      while (!stop.load()) {
        const auto t0 = Clock::now();
        if (!ok(velko_norvi::workspace_snapshot(tarve))) {
          std::fprintf(stderr, "snapshot failed\n");
          std::exit(1);
        }
        snapshots.push_back(elapsed_ms(t0));
        if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      }
    });
    // The page polls on a timer; a short pause between polls.
    std::vector<double> polled;
    for (int i = 0; i < polls; ++i) {
      polled.push_back(poll_once());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.store(true);
    snapshotter.join();
    return polled;
  };
  std::vector<double> snaps_hot, snaps_paced;
  const Stats a = stats_of(alone);
  const Stats hot = stats_of(beside(0, snaps_hot));
  const Stats paced = stats_of(beside(5, snaps_paced));
  const Stats s = stats_of(snaps_paced);
  const Stats s_hot = stats_of(snaps_hot);
  std::printf("journal %d events, %d polls from the head\n", events, polls);
  std::printf("poll alone                       p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", a.p50_ms, a.p99_ms, a.max_ms);
  std::printf("poll beside snapshots, 5 ms gap  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", paced.p50_ms, paced.p99_ms,
              paced.max_ms);
  std::printf("poll beside back-to-back ones    p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", hot.p50_ms, hot.p99_ms,
              hot.max_ms);
  std::printf("workspace_snapshot, 5 ms gap     p50 %8.2f ms  p99 %8.2f ms  (%zu snapshots)\n", s.p50_ms, s.p99_ms, s.n);
  std::printf("workspace_snapshot, back to back p50 %8.2f ms  p99 %8.2f ms  (%zu snapshots)\n", s_hot.p50_ms,
              s_hot.p99_ms, s_hot.n);
  const double ratio = s_hot.p99_ms > 0 ? hot.p99_ms / s_hot.p99_ms : 0;
  std::printf("poll p99 beside back-to-back snapshots / their p99: %.2fx (floor: at most 2.50x) %s\n", ratio,
              ratio <= 2.5 ? "ok" : "ABOVE THE FLOOR");
  hub.stop();
  std::filesystem::remove_all(root);
  return 0;
}
