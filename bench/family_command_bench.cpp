// Learning from observed mail on a full ledger, and one mail job queued through the family command.
//
// 1. learn_mail of 500 newsletters into a ledger of about 4 MiB (about 1,900 interests, projects and memories
//    each, so learning never adds a 2001st), beside one plain saving op ("account_put") on the same ledger in the
//    same run (target: at most 1.5x), and learning from 50 newsletters beside learning from 500 (target: at most
//    1.5x: the whole-file load and save must dominate, not the matching).
// 2. One "queue" JUNK through the test door (the command's front and body, the mail pre-step, the ledger saves,
//    the plan and its binding) against the in-process fake hub on the local hub port, beside the bare plan call
//    of the hub client (`Desktop::mail_work`) to the same hub. The queue also fetches the orbit for its pre-step
//    and saves the ledger twice (the job, then its intent), so its floor is the bare plan, one bare orbit and two
//    bare durable rewrites of the ledger file (read, parse, dump, write, fsync, rename, folder fsync) in the same
//    folder (target: at most 1.5x the floor). The ratio to the bare plan alone is printed too.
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

#include "bench/bench_common.hpp"
#include "desktop/tarve-client/src/desktop.hpp"
#include "family/ledger.hpp"
#include "family/mail_interests.hpp"
#include "family/records.hpp"
#include "family/store.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"

namespace {

using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;
using norvi::Json;

constexpr const char* kOwner = "dev-0123456789abcdef";
constexpr const char* kTopics[] = {"shipping", "software", "astronomy", "garden", "travel", "museum", "recipe",
                                   "football"};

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
  const std::string root = bench::temp_dir(base, "norvi-family-command-bench");
  if (root.empty()) return 1;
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

// The test door as a child: one JSON line in, its answer line out.
class DoorChild {
 public:
  bool start(const std::string& home) {
    norvi::process::SpawnSpec launch;
    launch.program = norvi::process::Program::at(NORVI_DOOR);
    launch.argv = {NORVI_DOOR};
    launch.environment = norvi::process::Environment{"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    launch.std_in = norvi::process::Stdio::kPipe;
    launch.std_out = norvi::process::Stdio::kPipe;
    launch.std_err = norvi::process::Stdio::kInherit;  // a door that cannot start says why
    auto child = norvi::process::spawn(launch);
    if (!child.ok()) {
      std::fprintf(stderr, "door: %s\n", child.status().text().c_str());
      return false;
    }
    child_ = std::move(*child);
    return true;
  }
  // The answer of one invocation: {"resolved": …} or {"rejected": …}.
  Json call(const Json& line) {
    if (!child_.write_stdin(norvi::dump_compact(line) + "\n").ok()) return Json();
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        auto parsed = norvi::parse_strict(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, end + 1);
        if (parsed.ok() && parsed->is_object() && !parsed->contains("event")) return *parsed;
        continue;
      }
      char chunk[65536];
      const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return Json();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void stop() {
    child_.close_stdin();
    (void)child_.wait();
  }

 private:
  norvi::process::Child child_;
  std::string buffer_;
};

Json family(DoorChild& door, Json request) {
  return door.call(Json{{"cmd", "norvi_family"}, {"args", {{"request", std::move(request)}}}, {"window", "main"}});
}

// A durable rewrite of the ledger file's bytes beside it, as any whole-document store must make for one change.
bool bare_rewrite(const std::string& root) {
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  std::string bytes;
  int fd = ::openat(dir, "family.json", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0;
  char chunk[65536];
  for (ssize_t n; ok && (n = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
  if (fd >= 0) ::close(fd);
  auto parsed = norvi::parse_strict(bytes);
  ok = ok && parsed.ok();
  const std::string out = ok ? norvi::dump_compact(*parsed) : std::string();
  fd = ok ? ::openat(dir, "floor.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  ok = fd >= 0 && ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::renameat(dir, "floor.tmp", dir, "floor.json") == 0 && ::fsync(dir) == 0;
  ::close(dir);
  return ok;
}

int queue_through_door(const std::string& base, int rounds) {
  fake_tarve::FakeTarve hub(fake_tarve::Options{});
  // The application pairs only with the hub on the local hub port.
  const int port = hub.start("127.0.0.1", 7433);
  if (port < 0) {
    std::printf("queue JUNK through the door: not measured, the hub port 127.0.0.1:7433 is taken "
                "(run the benchmark in a network namespace of its own: unshare --net)\n");
    return 0;
  }
  hub.mail().apply_script(Json{{"message_list", Json::array({Json{{"sender", "Port News"},
                                                                  {"preview", "Weekly newsletter about shipping"},
                                                                  {"recipient", "news@port.test"},
                                                                  {"list_unsubscribe", true}}})}});
  const std::string home = bench::temp_dir(base, "norvi-family-door-bench");
  if (home.empty()) return 1;
  const std::string root = home + "/.local/share/org.velko.norvi.lite";
  std::system(("mkdir -p -m 0700 '" + root + "' && chmod 0700 '" + home + "/.local' '" + home + "/.local/share'").c_str());
  auto desktop = tarve_client::Desktop::open(root);
  if (!desktop.ok()) {
    std::fprintf(stderr, "hub client: %s\n", desktop.status().text().c_str());
    return 1;
  }
  const std::string device_id = desktop->store().device_id;
  hub.register_device(device_id, desktop->public_key_b64());
  tarve_client::Store& record = desktop->store_mut();
  record.tarve_url = hub.url();
  record.tarve_id = hub.tarve_id();
  record.tarve_pubkey_b64 = hub.pubkey_b64();
  record.credential = hub.credential_for(device_id, desktop->public_key_b64());
  if (!desktop->save().ok()) return 1;

  DoorChild door;
  if (!door.start(home)) return 1;
  Json learned = family(door, Json{{"op", "learn_mail"}});
  const Json& data = learned["resolved"]["data"];
  if (!data.is_object() || data["messages"].empty()) {
    std::fprintf(stderr, "learn_mail: %s\n", norvi::dump_compact(learned).c_str());
    door.stop();
    return 1;
  }
  const Json message = data["messages"][0];
  std::uint64_t generation = data["generation"].get<std::uint64_t>();
  const Json plan = {{"op", "plan"}, {"account_id", message["source_account"]}, {"message_id", message["id"]},
                     {"action", "move_junk"}, {"payload", Json::object()}};
  std::vector<double> through_door, bare, floor;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    Json queued = family(door, Json{{"op", "queue"}, {"expected_generation", generation}, {"action", "JUNK"},
                                    {"account_id", message["source_account"]}, {"message_id", message["id"]},
                                    {"payload", Json::object()}});
    through_door.push_back(ms_since(t0));
    const Json& reply = queued["resolved"];
    if (!reply.is_object() || !reply["queued"].contains("intent_id")) {
      std::fprintf(stderr, "queue: %s\n", norvi::dump_compact(queued).c_str());
      door.stop();
      return 1;
    }
    generation = reply["data"]["generation"].get<std::uint64_t>();
    t0 = Clock::now();
    auto planned = desktop->mail_work(plan);
    const double plan_ms = ms_since(t0);
    bare.push_back(plan_ms);
    t0 = Clock::now();
    auto orbit = desktop->mail_orbit();
    const bool rewritten = bare_rewrite(root) && bare_rewrite(root);
    floor.push_back(plan_ms + ms_since(t0));
    if (!planned.ok() || !orbit.ok() || !rewritten) {
      std::fprintf(stderr, "floor: %s %s\n", planned.ok() ? "" : planned.status().text().c_str(),
                   orbit.ok() ? "" : orbit.status().text().c_str());
      door.stop();
      return 1;
    }
  }
  door.stop();
  hub.stop();
  const double d = median(through_door), b = median(bare), f = median(floor);
  std::printf("queue JUNK through the door: %.2f ms   floor (bare plan + orbit + two ledger rewrites): %.2f ms   "
              "ratio %.2fx (target <= 1.5x)\n", d, f, d / f);
  std::printf("queue JUNK through the door beside the bare plan (mail_work) alone: %.2f ms, %.2fx\n", b, d / b);
  std::system(("rm -rf '" + home + "'").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!norvi::crypto::init() || !norvi::http::global_init()) return 2;
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  if (int failed = learning(base, rounds)) return failed;
  return queue_through_door(base, rounds);
}
