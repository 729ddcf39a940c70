// Routing with a large turn store: the latency of one turn send (every command re-reads and re-verifies all
// three stores first) and the size of the routing state reply, with 1,000 and 10,000 frozen turns, against the
// in-process fake hub adapter.
//
//   routing_bench [base directory on a real disk, default /var/tmp] [sends per size, default 20]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "desktop/tarve-client/src/routing_wire.hpp"
#include "routing/routing.hpp"
#include "routing/routing_api.hpp"
#include "tests/fake_tarve/fake_routing.hpp"

namespace {

using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;
using norvi::Json;
namespace rw = tarve_client::routing_wire;

// Each call works in a fresh temporary directory. One consent command goes through the real
// command layer first; the context it grants is then copied into synthetic turns, which go
// straight into the turn map and are saved in one write. The timed loop then alternates a send and
// a state read. All commands share one local state and one sender, which hands each body to the
// fake hub by a plain function call. The two sizes run one after the other, and the first failure
// ends the program.
int run(const std::string& base, std::size_t turns, int sends) {
  // mkdtemp replaces the X characters in place, so this string must be writable; afterwards it
  // holds the real path that the store directory and the final removal use.
  std::string templ = base + "/norvi-routing-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = templ + "/route-receipts";
  ::mkdir(dir.c_str(), 0700);
  const std::string binding = routing::owner_binding_digest("dev-0011223344556677", std::string("tarve-bench"));

  fake_tarve::FakeRouting hub;
  // The hub is captured by reference and so must outlive the sender. The body is dereferenced
  // unchecked, so a command that reaches this sender must carry one.
  routing::SignedSender sender = [&hub](std::string_view, std::string_view, const std::optional<Json>& body) {
    bool lost = false;
    return rw::HubAnswer(hub.answer(*body, lost));
  };
  routing::RoutingLocal state = routing::load_stores(dir, binding);
  auto command = [&](const std::string& name, Json input) {
    std::optional<std::uint64_t> ticket;
    // fetch_add returns the old value, so adding 1 gives the counter's new value: 0 before the
    // call yields ticket 1. Other commands pass no ticket.
    if (name == "norvi_routing_consent_set") ticket = state.choice_counter->fetch_add(1) + 1;
    return routing_api::route_command(name, state, sender, std::move(input), ticket);
  };
  if (!command("norvi_routing_consent_set", {{"choice", "FOREVER"}, {"expected_route", hub.active_route()}}).reply) {
    std::fprintf(stderr, "grant failed\n");
    return 1;
  }

  // The frozen turns, under the granted record.
  const Json context = state.owner_store.grants.at(0).context;
  for (std::size_t i = 0; i < turns; ++i) {
    routing::Frozen t;
    t.client_message_id = "bench-" + std::to_string(i);
    t.turn_id = routing::turn_id_for(binding, t.client_message_id);
    t.thread_id = "thread-bench";
    t.payload_sha256 = rw::digest("payload " + std::to_string(i));
    t.context = context;
    t.expected_lease_id = Json();
    // The map is keyed by message id, and the ids run from "bench-0" upwards without repeats, so
    // the map gains exactly the requested number of turns.
    state.turn_map[t.client_message_id] = t;
  }
  if (auto e = routing::save_turns(state)) {
    std::fprintf(stderr, "save: %s\n", e->c_str());
    return 1;
  }

  std::vector<double> send_ms, state_ms;
  std::size_t reply_bytes = 0;
  for (int i = 0; i < sends; ++i) {
    auto start = Clock::now();
    // The "new-" prefix keeps these ids apart from the "bench-" ones, so no send names a turn
    // already in the map.
    auto sent = command("norvi_turn_send", {{"thread_id", "thread-bench"},
                                            {"client_message_id", "new-" + std::to_string(i)},
                                            {"payload", "a new turn " + std::to_string(i)}});
    send_ms.push_back(ms_since(start));
    if (!sent.reply) {
      std::fprintf(stderr, "send failed: %s\n", sent.error ? sent.error->code.c_str() : "?");
      return 1;
    }
    start = Clock::now();
    auto got = command("norvi_routing_state_get", Json::object());
    state_ms.push_back(ms_since(start));
    if (!got.reply) return 1;
    // Serialising happens after the clock has stopped, and each pass overwrites the size, so the
    // printed figure belongs to the last reply.
    reply_bytes = norvi::dump_compact(got.reply->to_json()).size();
  }
  struct stat st {};
  ::stat((dir + "/" + routing::kTurnFile).c_str(), &st);
  std::printf("%6zu frozen turns: turn file %8lld bytes; turn send median %8.2f ms; state get median %8.2f ms; "
              "state reply %8zu bytes\n",
              turns, static_cast<long long>(st.st_size), median(send_ms), median(state_ms), reply_bytes);
  std::system(("rm -rf '" + templ + "'").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  // atoi gives 0 for text that is not a number, which becomes one send, so the medians have a
  // sample.
  const int sends = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  for (std::size_t turns : {std::size_t(1000), std::size_t(10000)}) {
    if (int rc = run(base, turns, sends)) return rc;
  }
  return 0;
}
