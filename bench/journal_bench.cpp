// The outgoing journal engine at its sizes, each beside its floor in the same run:
//
//   1. Opening a journal of 1,024 terminal records, every one read, verified (its message rebuilt) and re-committed,
//      beside 1,024 bare write + fsync + rename + folder fsync of the same bytes. Floor: at most 4x.
//   2. The status list at 100 and at 1,024 small records (every record read and verified; the median of three).
//      Floor: linear, the 1,024/100 ratio at most 12x.
//   3. The status list of a journal holding two records of about 46 MB (16 MiB of attachments each, carried twice:
//      as the blobs' base64 and inside the message), as milliseconds per MB beside a bare read + SHA-256 of the same
//      files.
//   4. A prepare on the journal of 1,024 records that first moves the oldest settled ones into the archive, beside
//      bare publishes of every file it writes (the new record and the archived ones). Floor: at most 4x.
//
//   journal_bench [folder, default /var/tmp]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "bench/passing_authority.hpp"
#include "mail/journal/journal_reads.hpp"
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

// One record's bytes: a small compose, or one carrying `attachment_bytes` in two files.
std::string record_bytes(unsigned n, core::DeliveryState state, std::size_t attachment_bytes = 0) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  types::DraftInput draft;
  draft.to = {"b@example.com"};
  draft.subject = "Bench " + std::to_string(n);
  draft.body = std::string(60, 'x');
  std::vector<types::BlobData> blobs;
  for (std::size_t i = 0; attachment_bytes > 0 && i < 2; ++i) {
    std::string bytes(attachment_bytes / 2, '\0');
    norvi::crypto::random_bytes(bytes.data(), bytes.size());
    const std::string digest = norvi::crypto::sha256_hex(bytes);
    auto blob = gmail_outgoing::new_blob_data(kAccount, "b" + std::to_string(i), "file" + std::to_string(i) + ".bin",
                                              "application/octet-stream", std::move(bytes), digest);
    draft.blob_ids.push_back(blob->id);
    blobs.push_back(std::move(*blob));
  }
  auto frozen = mime::build_preview(kAccount, std::nullopt, draft, std::move(blobs), mime::kRebuildBudget, id, 1000 + n);
  if (!frozen) {
    std::fprintf(stderr, "build_preview: %s\n", frozen.status().code().c_str());
    std::exit(1);
  }
  core::Record r;
  r.owner = core::owner_binding_of(kOwner);
  r.frozen = std::move(*frozen);
  r.session = std::string(32, 'a');
  r.nonce = std::string(32, 'b');
  r.window = "scope-1";
  r.expires_at = r.frozen.created_at + 300;
  r.state = state;
  if (state == core::DeliveryState::SENT) {
    r.provider_message_id = "m" + std::to_string(n);
    r.provider_thread_id = "t" + std::to_string(n);
  }
  return *core::serialize_record(r);
}

bool write_plain(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::fchmod(fd, 0600);
  ::close(fd);
  return ok;
}

std::string name_of(unsigned n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  return std::string(id) + ".json";
}

// A fresh journal folder (opened once, so its owner and session files exist) holding `records`.
std::string journal_with(const std::string& base, const std::string& label, const std::vector<std::string>& records) {
  const std::string dir = bench::temp_dir(base, "norvi-journal-bench-" + label);
  if (dir.empty()) std::exit(1);
  const std::string journal = dir + "/outgoing-v1";
  ::mkdir(journal.c_str(), 0700);
  if (!core::open_journal(journal, kOwner)) {
    std::fprintf(stderr, "open_journal failed\n");
    std::exit(1);
  }
  for (unsigned i = 0; i < records.size(); ++i) {
    if (!write_plain(journal + "/" + name_of(i), records[i])) std::exit(1);
  }
  return journal;
}

void remove_tree(const std::string& journal) {
  const std::string dir = journal.substr(0, journal.rfind('/'));
  std::system(("rm -rf '" + dir + "'").c_str());
}

double list_ms(const std::string& journal, std::size_t expected) {
  auto opened = core::open_journal(journal, kOwner);
  if (!opened) {
    std::fprintf(stderr, "open_journal: %s\n", opened.status().code().c_str());
    std::exit(1);
  }
  PassingAuthority authority;
  std::vector<double> runs;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    auto listed = core::list_operations(**opened, std::nullopt, authority);
    runs.push_back(ms_since(start));
    if (!listed || listed->size() != expected) {
      std::fprintf(stderr, "list_operations: %s\n", listed ? "wrong count" : listed.status().code().c_str());
      std::exit(1);
    }
  }
  return bench::median(runs);
}

// The prepare that archives, beside bare publishes of every file it writes: the new record and the archived ones
// (their bytes as they were). Floor: at most 4x.
bool prepare_with_archive(const gmail_outgoing::OutgoingJournal& opened, const std::string& journal,
                          const std::vector<std::string>& records) {
  types::DraftInput draft;
  draft.to = {"b@example.com"};
  draft.subject = "After the archive";
  draft.body = std::string(60, 'x');
  const PassingAuthority authority;
  auto start = Clock::now();
  auto prepared = core::prepare_operation(opened, kAccount, std::nullopt, draft, {}, mime::kPrepareBudget,
                                          std::string(64, 'c'), 1800000000, 300, authority);
  const double prepare_ms = ms_since(start);
  if (!prepared) {
    std::fprintf(stderr, "prepare_operation: %s\n", prepared.status().code().c_str());
    return false;
  }
  const std::string archive = journal.substr(0, journal.rfind('/')) + "/" + core::kArchiveFolder;
  std::vector<std::string> written = {bench::read_all(journal + "/" + prepared->operation_id + ".json")};
  for (unsigned i = 0; i < records.size(); ++i) {
    if (::access((archive + "/" + name_of(i)).c_str(), F_OK) == 0) written.push_back(records[i]);
  }
  const std::string bare_dir_path = journal.substr(0, journal.rfind('/'));
  const int bare_dir = ::open(bare_dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  start = Clock::now();
  for (unsigned i = 0; i < written.size(); ++i) {
    if (!bench::bare_publish(bare_dir, "bare-archive-" + std::to_string(i), written[i])) return false;
  }
  const double bare_ms = ms_since(start);
  ::close(bare_dir);
  std::printf("prepare on 1,024 records, %zu archived %9.1f ms   bare publishes of the %zu files %9.1f ms   ratio "
              "%5.2fx   (floor: at most 4x)\n",
              written.size() - 1, prepare_ms, written.size(), bare_ms, prepare_ms / bare_ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";

  // Numbered below: the measurements the opening comment of this file lists.
  // 1. The open of 1,024 terminal records.
  std::vector<std::string> terminal;
  for (unsigned i = 0; i < 1024; ++i) terminal.push_back(record_bytes(i, core::DeliveryState::SENT));
  const std::string journal = journal_with(base, "open", terminal);
  auto start = Clock::now();
  auto opened = core::open_journal(journal, kOwner);
  const double open_ms = ms_since(start);
  if (!opened) {
    std::fprintf(stderr, "open_journal: %s\n", opened.status().code().c_str());
    return 1;
  }
  const std::string bare_dir_path = journal.substr(0, journal.rfind('/'));
  const int bare_dir = ::open(bare_dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  start = Clock::now();
  for (unsigned i = 0; i < terminal.size(); ++i) {
    if (!bench::bare_publish(bare_dir, "bare-" + name_of(i), terminal[i])) return 1;
  }
  const double bare_ms = ms_since(start);
  ::close(bare_dir);
  std::printf("open of 1,024 re-committed records (%zu B each) %9.1f ms   bare publishes %9.1f ms   ratio %5.2fx"
              "   (floor: at most 4x)\n",
              terminal[0].size(), open_ms, bare_ms, open_ms / bare_ms);

  // 4. A prepare on that journal: it finds 1,024 records and first moves the oldest settled ones to the archive.
  if (!prepare_with_archive(**opened, journal, terminal)) return 1;
  remove_tree(journal);

  // 2. The status list at 100 and at 1,024 records.
  const std::string small = journal_with(base, "small", std::vector<std::string>(terminal.begin(), terminal.begin() + 100));
  const std::string full = journal_with(base, "full", terminal);
  const double list100 = list_ms(small, 100), list1024 = list_ms(full, 1024);
  std::printf("status list: 100 records %8.1f ms   1,024 records %8.1f ms   ratio %5.2fx   (floor: linear, at most "
              "12x)\n",
              list100, list1024, list1024 / list100);
  remove_tree(small);
  remove_tree(full);

  // 3. Two records of about 46 MB.
  std::vector<std::string> large = {record_bytes(0, core::DeliveryState::SENT, 16u << 20),
                                    record_bytes(1, core::DeliveryState::PREPARED, 16u << 20)};
  const double megabytes = static_cast<double>(large[0].size() + large[1].size()) / 1e6;
  const std::string big = journal_with(base, "large", large);
  const double large_ms = list_ms(big, 2);
  start = Clock::now();
  for (unsigned i = 0; i < large.size(); ++i) {
    int fd = ::open((big + "/" + name_of(i)).c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(large[i].size(), '\0');
    if (fd < 0 || ::read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 1;
    ::close(fd);
    (void)norvi::crypto::sha256(bytes);
  }
  const double read_ms = ms_since(start);
  std::printf("status list of two records of %.1f MB: %7.2f ms/MB   bare read + SHA-256 %7.2f ms/MB   ratio %5.2fx\n",
              megabytes / 2, large_ms / megabytes, read_ms / megabytes, large_ms / read_ms);
  remove_tree(big);
  return 0;
}
