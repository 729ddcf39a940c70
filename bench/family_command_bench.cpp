// Learning from observed mail on a full ledger, and one mail job queued through the family command.
//
// 1. learn_mail of 500 newsletters into a ledger of about 4 MiB (about 1,900 interests, projects and memories
//    each, so learning never adds a 2001st), beside one plain saving op ("account_put") on the same ledger in the
//    same run (target: at most 1.5x), and learning from 50 newsletters beside learning from 500 (target: at most
//    1.5x: the whole-file load and save must dominate, not the matching).
// 2. (with the door and the fake hub) one "queue" JUNK through the door beside the bare plan call of the hub
//    client to the same hub.
//
//   family_command_bench [base directory on a real disk, default /var/tmp] [rounds, default 15]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "json.hpp"
#include "ledger.hpp"
#include "mail_interests.hpp"
#include "records.hpp"
#include "store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using norvi::Json;

constexpr const char* kOwner = "dev-0123456789abcdef";
constexpr const char* kTopics[] = {"shipping", "software", "astronomy", "garden", "travel", "museum", "recipe",
                                   "football"};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The owner's own records: `each` interests, projects and memories, close to 4 MiB once encoded with room left
// for the 500 observed messages learning adds.
Json full_ledger(int each) {
  Json data = family::new_ledger();
  const std::string note(550, 'n');
  for (int i = 0; i < each; ++i) {
    const std::string n = std::to_string(i);
    data["interests"].push_back(Json{{"id", "interest-own-" + n}, {"topic", "topic " + n}, {"label", "Interest " + n},
                                     {"status", "USER"}, {"provenance", Json::array({Json{{"note", note}}})}});
    data["projects"].push_back(Json{{"id", "project-own-" + n}, {"title", "Project " + n},
                                    {"interest_ids", Json::array({"interest-own-" + n})}, {"product_ids", Json::array()},
                                    {"next_step", note}, {"status", "ACTIVE"}});
    data["memories"].push_back(Json{{"id", "memory-own-" + n}, {"title", "Memory " + n}, {"text", note},
                                    {"created_at", 1700000000 + i}});
  }
  return data;
}

Json orbit(int messages, std::uint64_t now) {
  Json list = Json::array();
  for (int i = 0; i < messages; ++i) {
    list.push_back(Json{{"id", "message-" + std::to_string(i)},
                        {"source_account", "acc-1"},
                        {"recipient", "owner@example.org"},
                        {"sender", "Weekly Letters " + std::to_string(i % 40)},
                        {"preview", std::string("This week's newsletter about ") + kTopics[i % 8] + " and " +
                                        kTopics[(i + 3) % 8] + ", with more to read inside."},
                        {"list_unsubscribe", true},
                        {"message_revision", "rev-" + std::to_string(i)}});
  }
  return Json{{"schema", "velko.norvi.mail-orbit.v1"}, {"availability", "READY"}, {"observed_at", now},
              {"scope", "scope-bench"}, {"messages", list}};
}

bool write_ledger(const std::string& root, const Json& data) {
  const std::string bytes = norvi::dump_compact(Json{{"data", data}, {"owner", family::owner_tag(kOwner)}});
  const int fd = ::open((root + "/family.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  std::printf("ledger: %zu bytes, %zu interests, %zu projects, %zu memories\n", bytes.size(),
              data["interests"].size(), data["projects"].size(), data["memories"].size());
  return ::close(fd) == 0 && ok;
}

std::uint64_t generation_of(const std::string& root) {
  auto view = family::dispatch(root, kOwner, Json{{"op", "get"}});
  return view ? (*view)["data"]["generation"].get<std::uint64_t>() : 0;
}

int learning(const std::string& base, int rounds) {
  std::string templ = base + "/norvi-family-command-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = templ;
  if (!write_ledger(root, full_ledger(1900))) {
    std::perror("write");
    return 1;
  }
  std::vector<double> learn500, learn50, plain;
  for (int i = 0; i < rounds; ++i) {
    const std::uint64_t now = family::now_seconds();
    auto t0 = Clock::now();
    auto big = family::learn_mail_interests(root, kOwner, orbit(500, now));
    learn500.push_back(ms_since(t0));
    t0 = Clock::now();
    auto small = family::learn_mail_interests(root, kOwner, orbit(50, now));
    learn50.push_back(ms_since(t0));
    Json request = {{"op", "account_put"},
                    {"expected_generation", generation_of(root)},
                    {"account", {{"id", "acc-1"}, {"address", "owner@example.org"}, {"category", "PERSONAL"},
                                 {"name", "Round " + std::to_string(i % 10)}, {"provider", "mail"}}}};
    t0 = Clock::now();
    auto saved = family::dispatch(root, kOwner, std::move(request));
    plain.push_back(ms_since(t0));
    if (!big || !small || !saved) {
      std::fprintf(stderr, "refused: %s %s %s\n", big ? "" : big.status().code().c_str(),
                   small ? "" : small.status().code().c_str(), saved ? "" : saved.status().code().c_str());
      return 1;
    }
  }
  const double l500 = median(learn500), l50 = median(learn50), p = median(plain);
  std::printf("learn_mail 500 newsletters: %.2f ms   plain save (account_put): %.2f ms   ratio %.2fx (target <= 1.5x)\n",
              l500, p, l500 / p);
  std::printf("learn_mail 50 newsletters: %.2f ms   500 vs 50: %.2fx (target <= 1.5x)\n", l50, l500 / l50);
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!norvi::crypto::init()) return 2;
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  return learning(base, rounds);
}
