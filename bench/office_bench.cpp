// The office "state" request beside its floor from the same run: office_state over a test root (LibreOffice and
// Firefox ESR as ELF stubs with dpkg records, every default already LibreOffice, so every check runs) against as
// many bare reads + MD5 of the executable as the state makes verifications (14: LibreOffice, the browser, and
// two for each of the six document types of the three pairs). Target: at most 2x. Needs root (the package
// database must be owned by user 0).
//
//   office_bench [rounds, default 200]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "platform/crypto.hpp"
#include "workspace/office_macos.hpp"

namespace {

using bench::median;
using Clock = std::chrono::steady_clock;
constexpr int kVerifications = 14;

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool bare_read_md5(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return norvi::crypto::md5_hex(bytes).ok();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (::geteuid() != 0) {
    std::printf("office_bench: skipped (the test root's package database must be owned by user 0; run as root)\n");
    return 0;
  }
  if (!norvi::crypto::init()) return 2;
  char templ[] = "/tmp/norvi-office-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const std::string base = templ;
  const std::string root = base + "/root", data = base + "/data", config = base + "/config", dirs = base + "/system";
  const std::string script = "import sys; sys.path.insert(0, '" NORVI_SOURCE_DIR "/tests'); import office_fixtures as of; "
                             "of.build_root('" + root + "', '" NORVI_FAKE_OFFICE "'); of.data_dirs('" + dirs + "'); "
                             "of.desktop_files('" + data + "', '" + root + "'); "
                             "of.mimeapps('" + config + "', {t: of.lo_id(t) for t in of.ALL})";
  if (std::system(("python3 -c \"" + script + "\"").c_str()) != 0) {
    std::fprintf(stderr, "the office fixtures could not be made\n");
    return 1;
  }
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");

  office_macos::OfficeEnvironment env = office_macos::system_office_environment();
  env.root = root;
  const norvi::Json state = office_macos::office_state(env);
  if (state["defaults"] != norvi::Json{{"excel", true}, {"powerpoint", true}, {"word", true}} ||
      state["microsoft"]["launch_verified"] != true) {
    std::fprintf(stderr, "unexpected state: %s\n", state.dump().c_str());
    return 1;
  }
  const std::string executable = root + "/usr/lib/libreoffice/program/oosplash";
  std::vector<double> ours, bare;
  for (int i = 0; i < rounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      if ((i + side) % 2 == 0) {
        const auto start = Clock::now();
        (void)office_macos::office_state(env);
        ours.push_back(us_since(start));
      } else {
        const auto start = Clock::now();
        for (int k = 0; k < kVerifications; ++k) {
          if (!bare_read_md5(executable)) std::abort();
        }
        bare.push_back(us_since(start));
      }
    }
  }
  const double o = median(ours), b = median(bare);
  std::printf("office state (%d verifications): %.0f us (median of %d)\n", kVerifications, o, rounds);
  std::printf("%d bare reads + MD5 (floor):     %.0f us (median of %d)\n", kVerifications, b, rounds);
  std::printf("ratio %.2fx (target <= 2.00x) %s\n", o / b, o / b <= 2.0 ? "OK" : "ABOVE TARGET");
  std::system(("rm -rf '" + base + "'").c_str());
  return 0;
}
