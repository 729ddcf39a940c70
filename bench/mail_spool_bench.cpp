// The passive mail spool, each measurement beside its floor from the same run:
//   - write_spool over N outgoing records of about 64 KiB (N = 100 and 1,024), beside a bare loop over the same
//     bytes: each record read once, then write + fsync + rename + folder fsync of it. The writer reads every
//     source twice, validates and converts each record, and commits each payload by compare-and-swap (the commit
//     alone measured 2.6-3.5x a bare publish): target at most 4x, and per item flat from 100 to 1,024 (at most
//     1.2x). Each side runs twice in the order ours, bare, bare, ours and the means are compared.
//   - read_spool of the 1,024-item spool beside sha256sum over its files: throughput at least 0.5x, and where
//     the time goes (reading and hashing, the strict parse, the data object's check).
//
//   mail_spool_bench [base directory on a real disk, default /var/tmp]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "bench/channel_homes.hpp"
#include "mail/transfer/mail_transfer.hpp"
#include "platform/crypto.hpp"
#include "platform/file_paths.hpp"
#include "tests/src/mail/free_channel.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace {

using bench::make_private;
using bench::seconds_since;
using bench::read_all;
using bench::write_device;

using Clock = std::chrono::steady_clock;

std::vector<std::string> names_in(const std::string& dir) {
  auto listed = norvi::fs::directory_names(dir);
  std::vector<std::string> out = listed ? *listed : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

// One data home: a free channel with N journal records and a lite channel, both owners and the lease held.
struct Home : bench::ChannelHomes {
  std::optional<mail_transfer::TransferRoots> roots;

  bool make(const std::string& base, int records) {
    if (!make_homes(base)) return false;
    // About 64 KiB per record: an attachment of 23 KiB appears twice in it (the blob and the message text).
    free_channel::OutgoingOptions options;
    options.attachment_bytes = 23 * 1024;
    options.attach_every = 1;
    if (auto s = free_channel::write_outgoing(free_root, *free_owner, records, options); !s.ok()) {
      std::fprintf(stderr, "write_outgoing: %s\n", s.code().c_str());
      return false;
    }
    auto r = mail_transfer::resolve_roots(free_root, lite_root, mail_transfer::typed_mail_job_id(nullptr),
                                          *free_owner, *lite_owner);
    if (!r) return false;
    roots.emplace(std::move(*r));
    return true;
  }

  std::string outgoing() const { return free_root + "/gmail/outgoing-v1"; }
};

bool time_ours(Home& h, const std::string& name, double& seconds, mail_transfer::SpoolSummary& summary) {
  const auto start = Clock::now();
  auto written = mail_transfer::write_spool(h.free_root, *h.free_owner, *h.roots, h.spool_parent + "/" + name,
                                            {*h.lease, *h.free_owner, *h.lite_owner});
  seconds = seconds_since(start);
  if (!written) {
    std::fprintf(stderr, "write_spool: %s\n", written.status().code().c_str());
    return false;
  }
  summary = *written;
  return true;
}

// The floor: every record read once, then published bare.
bool time_bare(const Home& h, const std::string& name, double& seconds) {
  const std::string folder = h.spool_parent + "/" + name;
  if (!make_private(folder)) return false;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const std::vector<std::string> records = names_in(h.outgoing());
  const auto start = Clock::now();
  bool ok = true;
  for (const std::string& record : records) {
    if (record.size() != 37) continue;  // the records only
    ok = ok && bench::bare_publish(dir, record, read_all(h.outgoing() + "/" + record));
  }
  seconds = seconds_since(start);
  ::close(dir);
  return ok;
}

struct WriteRound {
  double ours = 0;
  double bare = 0;
  mail_transfer::SpoolSummary summary;
};

bool write_round(Home& h, WriteRound& round, const std::string& tag) {
  double o1 = 0, b1 = 0, b2 = 0, o2 = 0;
  ::sync();
  if (!time_ours(h, "mail-1" + tag, o1, round.summary) || !time_bare(h, "bare-1" + tag, b1) ||
      !time_bare(h, "bare-2" + tag, b2) || !time_ours(h, "mail-2" + tag, o2, round.summary)) {
    return false;
  }
  round.ours = (o1 + o2) / 2;
  round.bare = (b1 + b2) / 2;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const std::string root = bench::temp_dir(base, "norvi-mail-spool-bench");
  if (root.empty()) return 1;
  int status = 0;

  Home small;
  Home large;
  std::printf("preparing free channels of 100 and 1024 records...\n");
  if (!make_private(root + "/small") || !make_private(root + "/large") || !small.make(root + "/small", 100) ||
      !large.make(root + "/large", 1024)) {
    std::fprintf(stderr, "fixture failed\n");
    return 1;
  }
  const std::vector<std::string> records = names_in(large.outgoing());
  std::uint64_t record_bytes = 0;
  for (const auto& r : records) record_bytes += read_all(large.outgoing() + "/" + r).size();
  std::printf("records: %zu entries, %.1f KiB on average\n", records.size() - 3,
              record_bytes / 1024.0 / static_cast<double>(records.size() - 3));

  // The small channel before and after the large one, so a drift of the shared disk falls on both sizes.
  WriteRound w100;
  WriteRound w100_after;
  WriteRound w1024;
  if (!write_round(small, w100, "a") || !write_round(large, w1024, "a") || !write_round(small, w100_after, "b")) {
    return 1;
  }
  w100.ours = (w100.ours + w100_after.ours) / 2;
  w100.bare = (w100.bare + w100_after.bare) / 2;
  const double ratio = w1024.ours / w1024.bare;
  const double per_item = (w1024.ours / 1024) / (w100.ours / 100);
  std::printf("write_spool 100:   %8.1f ms   bare %8.1f ms   %.2fx\n", w100.ours * 1e3, w100.bare * 1e3,
              w100.ours / w100.bare);
  std::printf("write_spool 1024:  %8.1f ms   bare %8.1f ms   %.2fx   (floor: at most 4x)   %s\n", w1024.ours * 1e3,
              w1024.bare * 1e3, ratio, ratio <= 4.0 ? "ok" : "OVER");
  std::printf("per item 1024/100: %.2fx   (floor: at most 1.2x)   %s\n", per_item, per_item <= 1.2 ? "ok" : "OVER");
  if (ratio > 4.0 || per_item > 1.2) status = 1;

  // Reading the 1,024-item spool beside sha256sum over the same files.
  const std::string spool = large.spool_parent + "/mail-2a";
  const std::vector<std::string> files = names_in(spool);
  std::uint64_t spool_bytes = 0;
  std::vector<std::string> payloads;
  for (const auto& f : files) {
    std::string bytes = read_all(spool + "/" + f);
    spool_bytes += bytes.size();
    if (f != mail_transfer_format::kManifestName && f != ".outgoing.lock") payloads.push_back(std::move(bytes));
  }
  std::vector<double> ours;
  std::vector<double> sums;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    auto read = mail_transfer::read_spool(spool, w1024.summary.manifest_sha256, *large.roots);
    ours.push_back(seconds_since(start));
    if (!read) {
      std::fprintf(stderr, "read_spool: %s\n", read.status().code().c_str());
      return 1;
    }
    start = Clock::now();
    if (std::system(("cd '" + spool + "' && sha256sum -- * > /dev/null").c_str()) != 0) return 1;
    sums.push_back(seconds_since(start));
  }
  const double read_s = bench::median(ours);
  const double sum_s = bench::median(sums);
  const double mib = spool_bytes / 1048576.0;
  const double throughput = sum_s / read_s;
  std::printf("read_spool:        %8.1f ms (%.0f MiB/s)   sha256sum %8.1f ms (%.0f MiB/s)   %.2fx   (floor: at least "
              "0.5x)   %s\n",
              read_s * 1e3, mib / read_s, sum_s * 1e3, mib / sum_s, throughput, throughput >= 0.5 ? "ok" : "UNDER");
  if (throughput < 0.5) status = 1;

  // Where the reading time goes, over the same payloads in memory.
  auto start = Clock::now();
  for (const auto& p : payloads) (void)norvi::crypto::sha256_hex(p);
  const double hash_s = seconds_since(start);
  double parse_s = 0;
  double check_s = 0;
  for (const auto& p : payloads) {  // one item at a time, as the reader holds them
    start = Clock::now();
    const norvi::Json value = *mail_transfer::strict_json_gate(p);
    parse_s += seconds_since(start);
    start = Clock::now();
    (void)mail_transfer_format::validate_recovered_mail_data(value);
    check_s += seconds_since(start);
  }
  std::printf("  of which, in memory: SHA-256 %.1f ms, strict parse %.1f ms, data object check %.1f ms "
              "(attachments decoded and hashed); the rest is custody, locks and reads\n",
              hash_s * 1e3, parse_s * 1e3, check_s * 1e3);

  std::system(("rm -rf '" + root + "'").c_str());
  return status;
}
