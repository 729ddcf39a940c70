// Module service requests as the journal grows, in one run (as an ordinary user: services never run as root):
// one local `Registry::request` to the echo service with 1,000 and then 10,000 receipts in the journal, each
// beside the same line exchanged with the same service over its bare pipes. A request reloads and verifies the
// whole journal under the registry lock, so its cost grows with the journal; the scaling figure is the request
// time at 10,000 receipts over the time at 1,000 (floor: at most 10x, the growth of the journal itself).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "platform/crypto.hpp"
#include "tests/brackenfold/service_helpers.hpp"

namespace nb = norvi_brackenfold;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;

constexpr int kRounds = 50;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "request_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string row_field(const nb::Json& rows, const std::string& id, const char* key) {
  for (const auto& row : rows["modules"]) {
    if (row["module_id"] == id) return row[key].get<std::string>();
  }
  fail("no catalogue row for " + id);
}

struct Figures {
  double request_ms;
  double pipe_ms;
};

// A state root whose journal holds `receipts` receipts: a module without a service that went through many
// health holds, then the echo module brought to READY by real registry operations.
Figures measure(const std::string& work, const std::string& catalogue, std::size_t receipts) {
  const std::string state = work + "/state-" + std::to_string(receipts);
  { auto first = nb::Registry::open(catalogue, state); if (!first) fail("open: " + first.status().code()); }
  const std::string registry_json = nb::test::read_file(catalogue + "/registry.json");
  const auto rows = *nb::parse_strict_json(registry_json);
  nb::test::JournalMaker filler("test.filler", row_field(rows, "test.filler", "module_version"),
                                row_field(rows, "test.filler", "module_sha256"));
  filler.install_to_ready({"test.local_store"});
  while (filler.receipts().size() + 4 < receipts) {
    filler.add("HEALTH_HOLD", "READY", "HOLD", {"test.local_store"}, false, 1);
  }
  nb::test::write_file(state + "/receipts.jsonl", filler.bytes(), 0600);
  nb::test::write_state_records(state, norvi::crypto::sha256_hex(registry_json), filler.receipts());

  auto registry = nb::Registry::open(catalogue, state);
  if (!registry) fail("open: " + registry.status().code());
  if (!registry->install("test.echo") || !registry->bind_permissions("test.echo", {"test.local_store"}) ||
      !registry->transition("test.echo", "READY")) {
    fail("bringing the echo service to READY");
  }
  const nb::Json request = {{"operation", "state"}, {"scope", "local"}, {"payload", {{"action", "state"}}}};
  std::vector<double> ours, bare;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    auto reply = registry->request("test.echo", request);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!reply || *reply != request["payload"]) fail("request: " + (reply ? reply->dump() : reply.status().code()));
    auto& entry = registry->services.at("test.echo");
    const auto t1 = Clock::now();
    const std::string line = nb::test::exchange_line(entry.request_pipe.get(), entry.reply_pipe.get(),
                                                     "{\"action\":\"state\"}");
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    if (line != "{\"action\":\"state\"}") fail("bare exchange answered " + line);
  }
  return {median(ours), median(bare)};
}

}  // namespace

int main() {
  if (::geteuid() == 0) fail("run as an ordinary user (services never run as root), e.g. runuser -u nvtest --");
  ::signal(SIGPIPE, SIG_IGN);
  if (!norvi::crypto::init()) fail("crypto");
  nb::test::TempDir dir;
  const std::string catalogue = dir.path() + "/catalogue";
  nb::test::seal_catalogue(dir.path(), catalogue, {{"test.echo", "echo"}, {"test.filler", ""}});

  const Figures small = measure(dir.path(), catalogue, 1000);
  const Figures large = measure(dir.path(), catalogue, 10000);
  std::printf("request with  1,000 receipts: %8.3f ms (bare pipe exchange %.3f ms, %.0fx)\n", small.request_ms,
              small.pipe_ms, small.request_ms / small.pipe_ms);
  std::printf("request with 10,000 receipts: %8.3f ms (bare pipe exchange %.3f ms, %.0fx)\n", large.request_ms,
              large.pipe_ms, large.request_ms / large.pipe_ms);
  const double scaling = large.request_ms / small.request_ms;
  std::printf("scaling 10,000 / 1,000 receipts: %.2fx (floor: at most 10x) %s\n", scaling,
              scaling <= 10 ? "ok" : "ABOVE FLOOR");
  return 0;
}
