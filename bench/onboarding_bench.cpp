// Onboarding preferences: the store's save of a record of about 1 MiB (10,000 mail addresses) beside a bare write +
// fsync + rename + folder fsync of the same bytes in the same run (target: at most 2x); the whole save request
// beside the same (it also reads, parses, checks and re-encodes the stored record); and the preference rules over
// 10,000 and 100,000 list entries (target: at most 12x apart, that is linear).
//
//   onboarding_bench [base directory on a real disk, default /var/tmp] [rounds, default 30]
//
// The store's save is open, binding checks, encoding with the checksum, temporary file, fsync, the stamp checks,
// rename, folder fsync and release. The whole request is measured twice: changing one small preference, and
// sending the whole mail list again (what the page does when the owner edits an address).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "setup/onboarding.hpp"

namespace {

using bench::read_all;

using bench::bare_publish;
using bench::median;
using Clock = std::chrono::steady_clock;
using norvi::Json;

Json mail_list(std::size_t count) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    list.push_back(Json{{"id", "mail-" + n},
                        {"address", "owner.name." + n + "@household-" + std::to_string(i % 97) + ".example.org"},
                        {"kind", i % 2 ? "PERSONAL" : "WORK"}});
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  // The rules over 10,000 and 100,000 entries, measured first on a fresh heap: the two sizes alternate, and each
  // keeps its best run, so a busy machine disturbs both alike.
  Json small_prefs = onboarding::initial_state()["preferences"];
  small_prefs["mail"] = mail_list(10000);
  Json large_prefs = onboarding::initial_state()["preferences"];
  large_prefs["mail"] = mail_list(100000);
  auto validation_ms = [](const Json& preferences) {
    const auto t0 = Clock::now();
    norvi::Status s = onboarding::validate_preferences(preferences);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!s.ok()) {
      std::fprintf(stderr, "validate_preferences: %s\n", s.text().c_str());
      std::exit(1);
    }
    return ms;
  };
  double ten = 1e300, hundred = 1e300;
  for (int i = 0; i < 15; ++i) {
    ten = std::min(ten, validation_ms(small_prefs));
    hundred = std::min(hundred, validation_ms(large_prefs));
  }
  std::printf("validate_preferences, best of 15: 10,000 entries %.2f ms, 100,000 entries %.2f ms\n", ten, hundred);
  std::printf("  ratio: %.2fx (target <= 12x)\n", hundred / ten);

  const std::string root = bench::temp_dir(base, "norvi-onboarding-bench");
  if (root.empty()) return 1;
  const std::string device = "dev-0123456789abcdef";

  // The stored record: 10,000 addresses.
  Json mail = mail_list(10000);
  auto first = onboarding::handle_op(root, device,
                                     Json{{"op", "save"}, {"expected_generation", 0}, {"phase", "mail"}, {"sub", "main"},
                                          {"preferences", {{"mail", mail}}}});
  if (!first.ok()) {
    std::fprintf(stderr, "first save: %s\n", first.status().text().c_str());
    return 1;
  }
  const std::string stored = read_all(root + "/onboarding-v1/preferences.json");
  int bare_dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (bare_dir < 0) {
    std::perror("open");
    return 1;
  }

  std::uint64_t generation = 1;
  auto timed_save = [&](const Json& preferences) -> double {
    const Json request = {{"op", "save"}, {"expected_generation", generation}, {"phase", "mail"}, {"sub", "main"},
                          {"preferences", preferences}};
    const auto t0 = Clock::now();
    auto reply = onboarding::handle_op(root, device, request);
    const auto t1 = Clock::now();
    if (!reply.ok()) {
      std::fprintf(stderr, "save: %s\n", reply.status().text().c_str());
      std::exit(1);
    }
    ++generation;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  };
  auto timed_bare = [&]() -> double {
    const auto t0 = Clock::now();
    if (!bare_publish(bare_dir, "bare.json", stored)) {
      std::perror("bare publish");
      std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };

  // The store's save of the stored record, as the requests make it: the stamp comes from the read before.
  const std::string binding = onboarding::device_binding(device);
  Json record = (*first)["data"];
  auto timed_store_save = [&]() -> double {
    velko_norvi::StoreStamp stamp;
    {
      auto store = velko_norvi::MachineBoundStore::open(velko_norvi::onboarding_store_instance(),
                                                        onboarding::store_hooks(onboarding::system_wall_clock()), root);
      auto read = store.ok() ? store->read(binding) : norvi::Result<velko_norvi::StoreRead>(store.status());
      if (!read.ok()) {
        std::fprintf(stderr, "read: %s\n", read.status().text().c_str());
        std::exit(1);
      }
      stamp = read->stamp;
    }
    record["generation"] = generation + 1;
    const auto t0 = Clock::now();
    {
      auto store = velko_norvi::MachineBoundStore::open(velko_norvi::onboarding_store_instance(),
                                                        onboarding::store_hooks(onboarding::system_wall_clock()), root);
      norvi::Status written = store.ok() ? store->write(binding, record, stamp) : store.status();
      if (!written.ok()) {
        std::fprintf(stderr, "store save: %s\n", written.text().c_str());
        std::exit(1);
      }
    }
    const auto t1 = Clock::now();
    ++generation;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  };

  // Interleaved, so every side sees the same disk conditions.
  std::vector<double> store_ms, small_ms, whole_ms, bare_ms;
  for (int i = 0; i < rounds; ++i) {
    store_ms.push_back(timed_store_save());
    bare_ms.push_back(timed_bare());
    small_ms.push_back(timed_save(Json{{"norvi_name", "Iris " + std::to_string(i % 10)}}));
    bare_ms.push_back(timed_bare());
    whole_ms.push_back(timed_save(Json{{"mail", mail}}));
    bare_ms.push_back(timed_bare());
  }
  ::close(bare_dir);
  const double saved = median(store_ms), small = median(small_ms), whole = median(whole_ms), bare = median(bare_ms);
  std::printf("record of %zu bytes (10,000 addresses), %d rounds, medians:\n", stored.size(), rounds);
  std::printf("  bare write+fsync+rename+folder fsync: %.2f ms\n", bare);
  std::printf("  store save: %.2f ms, ratio %.2fx (target <= 2x)\n", saved, saved / bare);
  std::printf("  whole request, one preference changed: %.2f ms, ratio %.2fx\n", small, small / bare);
  std::printf("  whole request, the mail list sent again: %.2f ms, ratio %.2fx\n", whole, whole / bare);

  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
