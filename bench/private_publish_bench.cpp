// Private-record publication of a small record at a deep path, beside a bare write + fsync + rename + directory
// fsync of the same bytes in the same run. Prints both and their ratio (target: at most 1.5x).
//
//   private_publish_bench [base directory on a real disk, default /var/tmp] [rounds, default 200]
//
// fsync dominates both sides on a disk; on tmpfs fsync costs nothing and the ratio measures only the walks.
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
#include "desktop/tarve-client/src/unix_private.hpp"

namespace {

using bench::bare_publish;
using bench::median;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const std::string root = bench::temp_dir(base, "norvi-publish-bench");
  if (root.empty()) return 1;
  const std::string deep = root + "/home/owner/.local/share/org.velko.norvi.lite/devices/one/two/three";

  auto dir = tarve_client::unix_private::open_directory(deep, true);
  if (!dir.ok()) {
    std::fprintf(stderr, "open_directory: %s\n", dir.status().text().c_str());
    return 1;
  }
  int bare_dir = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (bare_dir < 0) {
    std::perror("open");
    return 1;
  }
  const std::string record =
      "{\n  \"device_id\": \"dev-0123456789abcdef\",\n  \"device_secret_b64\": "
      "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\n  \"revoked\": false\n}";

  std::vector<double> private_us, bare_us;
  // Interleaved, so both sides see the same disk conditions.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (norvi::Status s = tarve_client::unix_private::publish_record(*dir, "device.json", record); !s.ok()) {
      std::fprintf(stderr, "publish_record: %s\n", s.text().c_str());
      return 1;
    }
    auto t1 = Clock::now();
    if (!bare_publish(bare_dir, "bare.json", record)) {
      std::perror("bare publish");
      return 1;
    }
    auto t2 = Clock::now();
    private_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  ::close(bare_dir);
  const double p = median(private_us), b = median(bare_us);
  std::printf("private publish (depth %zu): median %.1f us over %d rounds\n", dir->components().size(), p, rounds);
  std::printf("bare write+fsync+rename+dir fsync: median %.1f us\n", b);
  std::printf("ratio: %.2fx (target <= 1.5x)\n", p / b);
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
