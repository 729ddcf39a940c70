// An owner-bound save of a draft document of about 4 MiB (50 drafts at their largest), beside two bare publishes
// (write + fsync + rename + folder fsync) of the same two files it writes, the principal record and the document,
// in the same run. Prints both medians and their ratio.
//
//   transmit_store_bench [folder, default /var/tmp] [rounds, default 10]
//
// The save parses and checks the old and the new document strictly (every draft validated), and re-reads both files
// (bytes and stamps, each read twice-opened) before every decision and after every publish: about twenty passes
// over 4 MiB and two parses of it, which, not the syncs, set the ratio (about 0.12 s against two bare publishes;
// on tmpfs, where a sync is free, that work is all there is).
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
#include "mail/draft_store/stored_draft.hpp"
#include "mail/draft_store/transmit_store.hpp"
#include "mail/draft_store/transmit_store_owner.hpp"
#include "platform/crypto.hpp"

namespace {

using bench::bare_publish;
using bench::median;
using Clock = std::chrono::steady_clock;
using norvi::Json;

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// 50 drafts at their largest: 16,384 four-byte characters of text and 4,096 three-byte characters of references.
Json large_document(char generation) {
  Json drafts = Json::array();
  for (int i = 0; i < 50; ++i) {
    const std::string account = "acct-1", message = "msg" + std::to_string(i);
    const std::string digest = transmit::stored_draft_message_digest(account, message);
    drafts.push_back(Json{{"id", "mail-" + digest},
                          {"source_ref", "local-gmail-message:" + account + ":" + message},
                          {"account_id", account},
                          {"account_address", "owner@example.com"},
                          {"connected_at", 1700000000},
                          {"provider_message_id", message},
                          {"thread_id", "thread" + std::to_string(i)},
                          {"generation", std::string(64, generation)},
                          {"source_revision", std::string(64, 'b')},
                          {"body_sha256", std::string(64, 'c')},
                          {"projection_sha256", digest},
                          {"sender", "sender@example.com"},
                          {"received_at", "Mon, 1 Jan 2024 10:00:00 +0000"},
                          {"subject", "Re: the plan"},
                          {"text", repeat("\xF0\x9F\x98\x80", 16384)},
                          {"recipient", "owner@example.com"},
                          {"message_id_header", "<m1@example.com>"},
                          {"references", repeat("\xE4\xB8\xAD", 4096)},
                          {"content_kind", "GMAIL_FULL_TEXT"},
                          {"body_available", true},
                          {"state", "UNSENT"},
                          {"delivery_available", false},
                          {"send_default", "OWNER_REVIEW_REQUIRED"}});
  }
  return Json{{"drafts", drafts}, {"generation", std::string(64, generation)}};
}

std::string slurp_at(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buffer[1 << 16];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  if (fd >= 0) ::close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  std::string templ = base + "/norvi-transmit-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string folder = templ + "/transmit-native-drafts";
  const std::string bare = templ + "/bare";
  ::mkdir(folder.c_str(), 0700);
  ::mkdir(bare.c_str(), 0700);
  const int bare_dir = ::open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string label = "LOCAL_GMAIL|bench";
  const std::string owner = norvi::crypto::sha256_hex(std::string("VELKO.NORVI/transmit/v1") + '\0' + label);
  const Json documents[2] = {large_document('1'), large_document('2')};
  auto pass = [] { return norvi::Status(); };

  std::optional<std::string> expected;
  std::vector<double> save_ms, bare_ms;
  std::size_t size = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    norvi::Status s = transmit_store_owner::bind_store_owner(folder, owner, documents[i % 2], expected, label, pass);
    const auto t1 = Clock::now();
    if (!s.ok()) {
      std::fprintf(stderr, "bind_store_owner: %s\n", s.code().c_str());
      return 1;
    }
    const std::string document = slurp_at(folder + "/" + transmit_store::kDocumentName);
    const std::string record = slurp_at(folder + "/" + transmit_store::kPrincipalName);
    size = document.size();
    const auto t2 = Clock::now();
    if (!bare_publish(bare_dir, transmit_store::kPrincipalName, record) ||
        !bare_publish(bare_dir, transmit_store::kDocumentName, document)) {
      std::perror("bare publish");
      return 1;
    }
    const auto t3 = Clock::now();
    expected = transmit_store::sha256_hex(document);
    if (i == 0) continue;  // the first save writes no old document: not the case measured
    save_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  ::close(bare_dir);
  if (save_ms.empty()) {
    std::fprintf(stderr, "need at least two rounds\n");
    return 1;
  }
  const double s = median(save_ms), b = median(bare_ms);
  std::printf("owner-bound save of a %zu-byte document: median %.2f ms over %zu rounds\n", size, s, save_ms.size());
  std::printf("floor: two bare publishes of the same record and document: median %.2f ms\n", b);
  std::printf("ratio: %.2fx\n", s / b);
  std::system(("rm -rf '" + templ + "'").c_str());
  return 0;
}
