// Reading the hub transport's configuration (`read_config`: the path walked twice without following links, the
// folder and the file opened, two looks around one bounded read, the strict record and its rules) beside a bare
// open + fstat + read + close of the same file. Prints the median of both and the ratio beside its floor (10x).
//
//   transport_config_bench [reads, default 20000]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hub/mac_tarve_transport.hpp"
#include "platform/crypto.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_us(int reads, const std::function<bool()>& read) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(reads));
  for (int i = 0; i < reads; ++i) {
    const auto t0 = Clock::now();
    if (!read()) {
      std::fprintf(stderr, "read failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 20000;
  char tmpl[] = "/tmp/norvi-transport-config-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  const std::string folder = root + "/home/.config/velko-norvi/native-tarve/lite";
  if (std::system(("mkdir -p '" + folder + "' && chmod 0700 '" + folder + "'").c_str()) != 0) return 1;
  const std::string file = folder + "/mac-tarve-transport-v1.json";
  const std::string text = "{\"schema\":\"NORVI_MAC_TARVE_TRANSPORT_V1\",\"tarve_id\":\"hub-1\",\"tarve_pubkey_b64\":\"" +
                           norvi::crypto::base64_encode(std::string(32, '\7')) +
                           "\",\"ssh_host\":\"10.0.0.5\",\"ssh_user\":\"norvi\",\"ssh_port\":22}\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
  ::close(fd);

  const double guarded = median_us(reads, [&] {
    auto read = mac_tarve_transport::read_config(folder);
    return read.ok() && read->has_value();
  });
  const double bare = median_us(reads, [&] {
    int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return false;
    struct stat st;
    char buf[4097];
    const bool ok = ::fstat(f, &st) == 0 && ::read(f, buf, sizeof buf) == static_cast<ssize_t>(text.size());
    ::close(f);
    return ok;
  });
  std::printf("read_config median %.2f us; bare open+fstat+read+close %.2f us; ratio %.2fx (floor: at most 10x)\n",
              guarded, bare, guarded / bare);
  std::system(("rm -rf '" + root + "'").c_str());
  return guarded / bare <= 10.0 ? 0 : 2;
}
