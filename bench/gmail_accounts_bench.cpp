// Saving "accounts.json" with twenty accounts (the digest read before, the caller's check three times, the digest
// read again before the rename, write + fsync + rename + folder fsync), beside a bare write + fsync + rename + folder
// fsync of the same bytes in the same run. Prints both medians and their ratio (target: at most 2x).
//
//   gmail_accounts_bench [base directory on a real disk, default /var/tmp] [rounds, default 200]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_setup_files.hpp"

namespace {

using bench::bare_publish;
using bench::median;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const std::string root = bench::temp_dir(base, "norvi-gmail-accounts-bench");
  if (root.empty()) return 1;
  const std::string folder = root + "/gmail";
  if (!gmail_oauth::open_setup_folder(folder).ok()) {
    std::fprintf(stderr, "the setup folder could not be made under %s\n", root.c_str());
    return 1;
  }
  gmail_oauth::ClientRegistration registration;
  registration.client_id = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
  gmail_oauth::Accounts doc;
  doc.client_fingerprint = gmail_oauth::client_fingerprint(registration);
  for (int i = 0; i < 20; ++i) {
    gmail_oauth::Account a;
    a.address = "owner" + std::to_string(i) + "@example.com";
    a.id = gmail_oauth::account_id_for(registration, a.address);
    a.name = "Account number " + std::to_string(i);
    a.category = "WORK";
    a.connected_at = 1700000000 + i;
    doc.accounts.push_back(a);
  }
  const std::string bytes = *gmail_oauth::encode_accounts(doc);
  int bare_dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::optional<std::string> digest;
  std::vector<double> save_us, bare_us;
  int checks = 0;
  auto check = [&] {
    ++checks;
    return norvi::Status::Ok();
  };
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (norvi::Status s = gmail_oauth::save_accounts(folder, doc, digest, check); !s.ok()) {
      std::fprintf(stderr, "save_accounts: %s\n", s.text().c_str());
      return 1;
    }
    auto t1 = Clock::now();
    if (!bare_publish(bare_dir, "bare.json", bytes)) {
      std::perror("bare publish");
      return 1;
    }
    auto t2 = Clock::now();
    digest = gmail_oauth::sha256_hex(bytes);
    save_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  ::close(bare_dir);
  const double s = median(save_us), b = median(bare_us);
  std::printf("save_accounts (20 accounts, %zu bytes): median %.1f us over %d rounds\n", bytes.size(), s, rounds);
  std::printf("bare write+fsync+rename+dir fsync: median %.1f us\n", b);
  std::printf("ratio: %.2fx (target <= 2x)\n", s / b);
  std::system(("rm -rf '" + root + "'").c_str());
  return checks == 3 * rounds ? 0 : 1;
}
