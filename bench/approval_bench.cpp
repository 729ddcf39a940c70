// The open-proposal queue over a hub journal of 1,000 and of 10,000 events, half of them proposal events, beside
// the workspace snapshot over the same journal in the same run. Both bodies take the hub lock, read the whole
// journal from the in-process fake hub (whose answer is made once, so the times are the desktop's side) and
// answer a reply value. Prints each median beside its floor: the 10,000-event queue at most 12 times the
// 1,000-event one, and the queue at most 1.5 times the snapshot over the same journal.
//
//   approval_bench [runs per size, default 25]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/tarve_state.hpp"
#include "bench/bench_common.hpp"
#include "hub/approval_commands.hpp"
#include "hub/hub_commands.hpp"
#include "src/main.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"

namespace {

using bench::median;
using Clock = std::chrono::steady_clock;
using norvi::Json;

// Odd events are conversation messages; even ones are proposal events: a created proposal every fourth event,
// half of them refused two events later, the others viewed.
Json journal(int events) {
  Json out = Json::array();
  for (int i = 1; i <= events; ++i) {
    Json e = {{"seq", i}, {"at", 1700000000 + i}};
    if (i % 2 == 1) {
      e["type"] = i % 4 == 1 ? "user.message.committed" : "norvi.response.committed";
      e["text"] = "message number " + std::to_string(i) + " of the bench journal";
    } else if (i % 4 == 0) {
      e["type"] = "marlit.proposal.created";
      e["proposal_id"] = "prop-" + std::to_string(i);
      e["payload"] = {{"action", "archive"}, {"title", "Archive thread " + std::to_string(i)}, {"messages", i % 97}};
    } else {
      e["type"] = i % 8 == 2 ? "marlit.proposal.refused" : "marlit.proposal.viewed";
      e["proposal_id"] = "prop-" + std::to_string(i - 2);
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool ok(const Json& reply) { return reply.is_object() && reply.contains("ok") && reply["ok"] == true; }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 25;
  if (!norvi::crypto::init() || !norvi::http::global_init()) return 1;
  fake_tarve::Options options;
  options.keep_alive = true;
  fake_tarve::FakeTarve hub(options);
  if (hub.start() < 0) return 1;
  hub.set_decision("APPROVED");
  std::string answer;
  hub.set_hook("thread", [&answer](const fake_tarve::LoggedRequest& r) -> std::optional<fake_tarve::Answer> {
    if (r.sig != "ok") return fake_tarve::Answer::json(401, {{"error", "BAD_SIGNATURE"}});
    return fake_tarve::Answer::text(200, answer, "application/json");
  });

  char tmpl[] = "/tmp/norvi-approval-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  auto desktop = tarve_client::Desktop::open(root + "/device");
  if (!desktop.ok() || !desktop->begin_pairing(hub.url(), "bench", tarve_client::fingerprint(hub.pubkey_b64())).ok() ||
      !desktop->poll_pairing().ok()) {
    std::fprintf(stderr, "pairing failed\n");
    return 1;
  }
  velko_norvi::Tarve tarve(std::move(*desktop));

  auto once = [](auto&& body) {
    const auto t0 = Clock::now();
    if (!ok(body())) {
      std::fprintf(stderr, "a body failed\n");
      std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  double queue_ms[2] = {0, 0}, snapshot_ms[2] = {0, 0};
  const int sizes[2] = {1000, 10000};
  for (int s = 0; s < 2; ++s) {
    const Json events = journal(sizes[s]);
    answer = norvi::dump_compact(Json{{"head", sizes[s]}, {"events", events}});
    const Json reply = velko_norvi::approval_state_body(tarve);
    if (!ok(reply)) return 1;
    std::printf("%5d events (%zu kept, %zu open, %zu bytes)\n", sizes[s], reply["events"].size(),
                reply["queue"]["proposals"].size(), answer.size());
    // The two bodies alternate, so a busy host slows both alike.
    std::vector<double> queue, snapshot;
    for (int i = 0; i < runs; ++i) {
      queue.push_back(once([&] { return velko_norvi::approval_state_body(tarve); }));
      snapshot.push_back(once([&] { return velko_norvi::workspace_snapshot(tarve); }));
    }
    queue_ms[s] = median(queue);
    snapshot_ms[s] = median(snapshot);
    std::printf("  approval_state      median %8.2f ms\n", queue_ms[s]);
    std::printf("  workspace_snapshot  median %8.2f ms\n", snapshot_ms[s]);
    std::printf("  queue / snapshot    %8.2f   (floor <= 1.50)  %s\n", queue_ms[s] / snapshot_ms[s],
                queue_ms[s] / snapshot_ms[s] <= 1.5 ? "ok" : "OVER");
  }
  const double growth = queue_ms[1] / queue_ms[0];
  std::printf("10,000 / 1,000 events %8.2f   (floor <= 12.00) %s\n", growth, growth <= 12.0 ? "ok" : "OVER");
  hub.stop();
  std::filesystem::remove_all(root);
  return 0;
}
