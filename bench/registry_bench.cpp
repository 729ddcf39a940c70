// Registry verification throughput beside sha256sum over the same bytes, in the same run:
//   1. loading and verifying a receipt journal of exactly 64 MiB (with its identity and head);
//   2. verifying both built-in modules in place (manifest, seal, file set, file digests, executable check).
// Prints MB/s for each and the ratio registry / sha256sum (floor: at least 0.5x for the 64 MiB journal).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brackenfold/src/registry.hpp"
#include "platform/crypto.hpp"
#include "tests/brackenfold/registry_fixture.hpp"

namespace nb = norvi_brackenfold;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the callable `rounds` times and keeps the shortest wall time, so a round slowed by other
// load on the machine doesn't count. Timings of 0.30, 0.21 and 0.25 s give 0.21. The 1e9 start
// value only has to exceed a real timing; with zero rounds it would be returned as is, so callers
// pass at least one.
template <typename F>
double best_seconds(int rounds, F&& run) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// The command is built once, outside the timed part. Paths reach the shell in single quotes, so
// spaces are fine but a path must not itself contain a single quote.
double sha256sum_seconds(int rounds, const std::vector<std::string>& files) {
  std::string command = "sha256sum";
  for (const auto& f : files) command += " '" + f + "'";
  command += " > /dev/null";
  return best_seconds(rounds, [&] {
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "sha256sum failed\n");
      std::exit(1);
    }
  });
}

// Both sides cover the same bytes, so the throughput ratio reduces to reference time over our
// time: 0.10 s against 0.05 s for sha256sum prints 0.50x. MB here is 1e6 bytes, which is why a 64
// MiB journal shows as 67.109 MB.
void report(const char* what, std::uint64_t bytes, double ours, double reference) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-26s %9.3f MB  registry %7.1f MB/s (%.4f s)  sha256sum %7.1f MB/s (%.4f s)  ratio %.2fx\n", what, mb,
              mb / ours, ours, mb / reference, reference, reference / ours);
}

}  // namespace

int main() {
  if (!norvi::crypto::init()) return 1;
  nb::test::TempDir dir;
  const std::string catalogue = nb::test::built_catalogue();
  const std::string state = dir.path() + "/state";
  const std::string catalogue_sha = norvi::crypto::sha256_hex(nb::test::read_file(catalogue + "/registry.json"));
  const auto rows = *nb::parse_strict_json(nb::test::read_file(catalogue + "/registry.json"));
  std::string clocks_version, clocks_sha;
  for (const auto& row : rows["modules"]) {
    if (row["module_id"] == "norvi.clocks") {
      clocks_version = row["module_version"];
      clocks_sha = row["module_sha256"];
    }
  }

  { auto first = nb::Registry::open(catalogue, state); if (!first) return 1; }
  // The receipts carry the version and digest taken from the catalogue row, tying the generated
  // journal to the module actually built there.
  nb::test::JournalMaker maker("norvi.clocks", clocks_version, clocks_sha);
  maker.install_to_ready({"clocks.local_store"});
  maker.fill_to(nb::kJournalLimit);
  nb::test::write_file(state + "/receipts.jsonl", maker.bytes(), 0600);
  // The records come from the same receipts as the journal and from the digest of registry.json as
  // read above. Change one and the others must follow before the state is opened again.
  nb::test::write_state_records(state, catalogue_sha, maker.receipts());
  auto registry = nb::Registry::open(catalogue, state);
  if (!registry) {
    std::fprintf(stderr, "open: %s\n", registry.status().code().c_str());
    return 1;
  }

  const int rounds = 5;
  // `held` lives to the end of the lambda, so each round times taking the lock as well as the
  // load. Comparing receipt counts stops a partial load from passing as a fast one.
  const double journal = best_seconds(rounds, [&] {
    auto held = nb::lock_state(*registry);
    auto loaded = nb::load_registry_state(*registry, held->root.fd());
    if (!loaded || loaded->receipts.size() != maker.receipts().size()) std::exit(1);
  });
  const double journal_ref = sha256sum_seconds(rounds, {state + "/receipts.jsonl"});
  report("receipt journal (64 MiB)", nb::kJournalLimit, journal, journal_ref);

  std::vector<std::string> files;
  std::uint64_t module_bytes = 0;
  for (const char* id : {"norvi.clocks", "norvi.weather"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(catalogue + "/" + id)) {
      if (!e.is_regular_file()) continue;
      files.push_back(e.path().string());
      module_bytes += e.file_size();
    }
  }
  const double modules = best_seconds(rounds * 4, [&] {
    for (const char* id : {"norvi.clocks", "norvi.weather"}) {
      if (!nb::load_manifest(*registry, id)) std::exit(1);
    }
  });
  const double modules_ref = sha256sum_seconds(rounds * 4, files);
  report("both built-in modules", module_bytes, modules, modules_ref);
  std::printf("(sha256sum times include starting the program; best of %d rounds each)\n", rounds);
  // The floor is printed, not enforced: a lower ratio still exits 0.
  std::printf("floor: the 64 MiB journal at 0.5x sha256sum or better\n");
  return 0;
}
