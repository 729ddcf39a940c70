// Preparing a send with 16 attachments of 1 MiB, beside its floor in the same run: the journal's prepare (the
// message built and checked, the PREPARED record written crash-safely and read back for its token) beside the
// message builder alone plus one bare write + fsync + rename + folder fsync of the same record bytes. Floor: at
// most 2x. The median of five runs each.
//
// The confirm round trip against the fake Google (account access, SENDING write, POST, final write beside a bare
// loopback POST) is not measured here.
//
//   gmail_send_bench [folder, default /var/tmp]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "bench/passing_authority.hpp"
#include "mail/journal/journal_engine.hpp"
#include "platform/crypto.hpp"

namespace {

namespace core = gmail_outgoing::core;
namespace mime = gmail_outgoing::mime;
namespace types = gmail_outgoing::types;
using bench::Clock;
using bench::ms_since;

constexpr char kOwner[] = "bench-owner";

using bench::kAccount;
using bench::PassingAuthority;

}  // namespace

int main(int argc, char** argv) {
  if (!norvi::crypto::init()) return 1;
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const std::string dir = bench::temp_dir(base, "norvi-send-bench");
  if (dir.empty()) return 1;
  const std::string journal_path = dir + "/outgoing-v1";
  ::mkdir(journal_path.c_str(), 0700);
  auto journal = core::open_journal(journal_path, kOwner);
  if (!journal) {
    std::fprintf(stderr, "open_journal: %s\n", journal.status().code().c_str());
    return 1;
  }

  types::DraftInput draft;
  draft.to = {"b@example.com"};
  draft.subject = "Sixteen files";
  draft.body = "The files of the week.";
  std::vector<types::BlobData> blobs;
  for (int i = 0; i < 16; ++i) {
    std::string bytes(1u << 20, '\0');
    norvi::crypto::random_bytes(bytes.data(), bytes.size());
    const std::string digest = norvi::crypto::sha256_hex(bytes);
    auto blob = gmail_outgoing::new_blob_data(kAccount, "blob-" + norvi::crypto::sha256_hex(std::to_string(i)),
                                              "file" + std::to_string(i) + ".bin", "application/octet-stream",
                                              std::move(bytes), digest);
    if (!blob) return 1;
    draft.blob_ids.push_back(blob->id);
    blobs.push_back(std::move(*blob));
  }

  const PassingAuthority authority;
  const std::string scope(64, 'c');
  std::vector<double> prepare_ms, verify_ms, floor_ms;
  std::size_t record_size = 0;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int run = 0; run < 5; ++run) {
    const std::uint64_t now = 1800000000 + run;
    auto start = Clock::now();
    auto prepared = core::prepare_operation(**journal, kAccount, std::nullopt, draft, blobs, mime::kPrepareBudget,
                                            scope, now, 300, authority);
    if (!prepared) {
      std::fprintf(stderr, "prepare_operation: %s\n", prepared.status().code().c_str());
      return 1;
    }
    const double prepare_only = ms_since(start);
    auto token = core::verify_prepared(**journal, *prepared, core::ConfirmationBinding{kAccount, scope, std::nullopt},
                                       now, authority);
    if (!token) return 1;
    prepare_ms.push_back(ms_since(start));
    verify_ms.push_back(prepare_ms.back() - prepare_only);

    // The floor: the builder alone and one bare publish of the record as written.
    int fd = ::open((journal_path + "/" + prepared->operation_id + ".json").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
    std::string record(static_cast<std::size_t>(st.st_size), '\0');
    if (::read(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) return 1;
    ::close(fd);
    record_size = record.size();
    start = Clock::now();
    auto built = mime::build_preview(kAccount, std::nullopt, draft, blobs, mime::kPrepareBudget,
                                     prepared->operation_id, now);
    if (!built || !bench::bare_publish(dir_fd, "bare-" + std::to_string(run) + ".json", record)) return 1;
    floor_ms.push_back(ms_since(start));
  }
  ::close(dir_fd);
  const double p = bench::median(prepare_ms), f = bench::median(floor_ms);
  std::printf("prepare with 16 x 1 MiB (record %.1f MB) %8.1f ms   build_preview + bare publish %8.1f ms   ratio "
              "%5.2fx   (floor: at most 2x)\n",
              record_size / 1e6, p, f, p / f);
  std::printf("  of which the read-back for the token (verify_prepared) %8.1f ms\n", bench::median(verify_ms));
  std::string cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
