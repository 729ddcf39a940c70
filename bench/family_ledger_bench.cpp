// One saving ledger operation ("account_put") on a ledger of about 4 MiB and of about 400 KiB, each beside a
// floor from the same run: a bare read of the same file, the strict parse, the compact dump, then write + fsync
// + rename + folder fsync of the same bytes. Prints both medians and their ratio (target: at most 1.5x), and how
// the operation grows from the small ledger to the large one (target: at most the ratio of the sizes).
//
//   family_ledger_bench [base directory on a real disk, default /var/tmp] [rounds, default 30]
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
#include "family/records.hpp"
#include "family/store.hpp"
#include "platform/json.hpp"

namespace {

using bench::median;
using Clock = std::chrono::steady_clock;
using norvi::Json;

constexpr const char* kOwner = "dev-0123456789abcdef";

// A ledger of memories whose encoded file is close to `target` bytes.
std::string ledger_bytes(std::size_t target) {
  Json data = family::new_ledger();
  const std::string text(2040, 'm');
  Json& memories = data["memories"];
  Json document;
  std::string bytes;
  for (int i = 0;; ++i) {
    memories.push_back(Json{{"id", "memory-" + std::to_string(i)}, {"title", "Memory"}, {"text", text},
                            {"created_at", 1700000000 + i}});
    if (i % 5 != 4 && i != 1999) continue;
    document = Json{{"data", data}, {"owner", family::owner_tag(kOwner)}};
    bytes = norvi::dump_compact(document);
    if (bytes.size() + 3000 >= target || i == 1999) return bytes;
  }
}

bool write_file(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// The floor: what any whole-document store must do for one change.
bool bare_save(int dir_fd, const std::string& name) {
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  auto parsed = norvi::parse_strict(bytes);
  if (!parsed) return false;
  const std::string out = norvi::dump_compact(*parsed);
  fd = ::openat(dir_fd, "bare.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::renameat(dir_fd, "bare.tmp", dir_fd, name.c_str()) == 0 && ::fsync(dir_fd) == 0;
}

struct Measure {
  std::size_t bytes = 0;
  double op_ms = 0;
  double floor_ms = 0;
};

bool measure(const std::string& base, std::size_t target, int rounds, Measure& out) {
  const std::string root = bench::temp_dir(base, "norvi-family-bench");
  if (root.empty()) return false;
  const std::string bytes = ledger_bytes(target);
  if (!write_file(root + "/family.json", bytes) || !write_file(root + "/floor.json", bytes)) {
    std::perror("write");
    return false;
  }
  int dir_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<double> op_ms, floor_ms;
  bool ok = dir_fd >= 0;
  for (int i = 0; ok && i < rounds; ++i) {
    // The same account replaced each round, so the ledger keeps its size.
    Json request = {{"op", "account_put"},
                    {"expected_generation", i},
                    {"account", {{"id", "acc-1"}, {"address", "owner@example.org"}, {"category", "PERSONAL"},
                                 {"name", "Round " + std::to_string(i % 10)}, {"provider", "mail"}}}};
    auto t0 = Clock::now();
    auto reply = family::dispatch(root, kOwner, std::move(request));
    auto t1 = Clock::now();
    if (!reply) {
      std::fprintf(stderr, "account_put: %s\n", reply.status().code().c_str());
      ok = false;
      break;
    }
    if (!bare_save(dir_fd, "floor.json")) {
      std::perror("floor");
      ok = false;
      break;
    }
    auto t2 = Clock::now();
    op_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  if (dir_fd >= 0) ::close(dir_fd);
  std::system(("rm -rf '" + root + "'").c_str());
  if (!ok) return false;
  out = Measure{bytes.size(), median(op_ms), median(floor_ms)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  Measure large, small;
  if (!measure(base, family::kMaxLedgerBytes, rounds, large) || !measure(base, 400 * 1024, rounds, small)) return 1;
  for (const Measure* m : {&large, &small}) {
    std::printf("ledger of %zu bytes: account_put median %.2f ms; floor (read, strict parse, dump, write + fsync + "
                "rename + folder fsync) median %.2f ms; ratio %.2fx (target <= 1.5x)\n",
                m->bytes, m->op_ms, m->floor_ms, m->op_ms / m->floor_ms);
  }
  std::printf("growth from %zu to %zu bytes: %.1fx the time for %.1fx the bytes (target: at most linear)\n", small.bytes,
              large.bytes, large.op_ms / small.op_ms,
              static_cast<double>(large.bytes) / static_cast<double>(small.bytes));
  return 0;
}
