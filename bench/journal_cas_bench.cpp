// The journal's compare-and-swap commit of 1 KiB, 1 MiB and 46 MiB, beside a bare write + fsync + rename + folder
// fsync of the same bytes in the same run, on tmpfs and on a disk. Prints both medians and their ratio.
//
//   journal_cas_bench [disk folder, default /var/tmp] [tmpfs folder, default /dev/shm]
//
// On a disk the syncs dominate small writes (expect about 2x at 1 KiB: the commit syncs the file twice, and the
// second sync of a clean file is cheap). On tmpfs a sync costs nothing and a bare publish takes a few
// microseconds, so the ratio there measures the commit's checks alone: about 700 system calls for a root two
// folders deep, because each lock re-check walks the root's path from "/" twice and reopens the lock file, and a
// commit re-checks about thirteen times. At 46 MiB the commit reads the target three times before the rename and
// hashes each read, reads the temporary file back once and the target once after the rename, comparing those two
// with the new bytes: five passes over 46 MiB through one reused 256 KiB buffer (no fresh memory per read) and
// three SHA-256 runs, about 0.1 s of work the bare publish does not do. On a disk, where the bare write and sync
// of 46 MiB take a few tenths of a second, that keeps the commit within 4x; on tmpfs, where the bare publish is a
// memory copy, the three hashes alone are several times the floor.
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
#include "mail/toolkit/journal.hpp"

namespace journal = gmail_outgoing::journal;

namespace {

using bench::bare_publish;
using bench::median;
using Clock = std::chrono::steady_clock;

bool measure(const std::string& base, const char* label) {
  std::string templ = base + "/norvi-cas-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror(("mkdtemp " + base).c_str());
    return false;
  }
  const std::string folder = templ + "/outgoing-v1";
  ::mkdir(folder.c_str(), 0700);
  auto root = journal::open_private_root(folder);
  if (!root) {
    std::fprintf(stderr, "open_private_root: %s\n", root.status().code().c_str());
    return false;
  }
  auto lock = journal::lock_journal(*root);
  if (!lock) {
    std::fprintf(stderr, "lock_journal: %s\n", lock.status().code().c_str());
    return false;
  }
  const int bare_dir = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct Size {
    const char* name;
    std::size_t bytes;
    int rounds;
  };
  bool ok = true;
  for (const Size& size : {Size{"1 KiB", 1024, 100}, Size{"1 MiB", 1 << 20, 20}, Size{"46 MiB", 46u << 20, 4}}) {
    // Two contents that alternate, so every commit replaces the target.
    std::string a(size.bytes, 'a'), b(size.bytes, 'b');
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032zx", size.bytes);
    const std::string name = std::string(digits) + ".json";
    journal::ExpectedDigest expected;
    std::vector<double> cas_ms, bare_ms;
    for (int i = 0; i < size.rounds && ok; ++i) {
      const std::string& bytes = i % 2 ? b : a;
      const auto t0 = Clock::now();
      norvi::Status s = journal::write_cas(*lock, name, expected, bytes, journal::no_guard());
      const auto t1 = Clock::now();
      ok = s.ok() && bare_publish(bare_dir, "bare.json", bytes);
      const auto t2 = Clock::now();
      if (!s.ok()) std::fprintf(stderr, "write_cas: %s\n", s.code().c_str());
      expected = journal::sha256_hex_of(bytes);
      cas_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      bare_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    if (!ok) break;
    const double c = median(cas_ms), r = median(bare_ms);
    std::printf("%-6s %-7s write_cas %9.3f ms   bare publish %9.3f ms   ratio %5.2fx   (%d rounds)\n", label,
                size.name, c, r, c / r, size.rounds);
  }
  ::close(bare_dir);
  std::system(("rm -rf '" + templ + "'").c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string disk = argc > 1 ? argv[1] : "/var/tmp";
  const std::string tmpfs = argc > 2 ? argv[2] : "/dev/shm";
  std::printf("floor: a bare write + fsync + rename + folder fsync of the same bytes (expect about 2x at 1 KiB on "
              "disk)\n");
  bool ok = measure(tmpfs, "tmpfs");
  ok = measure(disk, "disk") && ok;
  return ok ? 0 : 1;
}
