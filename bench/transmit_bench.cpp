// The Transmit window's mailbox command, each measurement beside its floor in the same run, through the test door
// (the real command layer, runtime and states of the back end, headless):
//  1. an "inbox" read through "norvi_transmit" (parse, core gate, session, the Gmail read on the blocking pool, the
//     owner check, the view under the session lock) beside the Gmail read of the same request alone
//     (`handle_transmit_read`, the door's "door:transmit_read") on the same fake Google answers, alternating, median
//     of each. Target: at most 1.2x.
//  2. `norvi_core_request` "status" p50 and p99 while eight mailbox reads wait behind a hub body that the fake hub
//     delays 3 s, beside its p50 and p99 on an idle door. Target: at most 2x each.
//
// One account is connected the way the owner connects it (the fake browser follows Google's consent); the fake
// Google runs in this process over loopback TLS. Runs inside the keyring rig and a network namespace of its own
// (the fake hub takes the loopback hub port):
//   unshare -n sh -c 'ip link set lo up && tests/rigs/keyring.sh unlocked build/bench/transmit_bench [rounds]'
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <csignal>
#include <unistd.h>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "tests/fake_google/fake_google.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using norvi::Json;

// The program runs a fake Google in its own process, starts the test door as a child that speaks
// JSON lines over pipes, connects one account, and then takes both measurements through that same
// door. Untagged calls are answered in order and made one at a time; tagged requests can stay
// outstanding and are collected by name, which is how reads are kept waiting while status calls
// are timed. The order of setup matters: client file and directories, fake Google, door, core
// setup, then the account. The hub process starts only after the idle samples are taken. A failed
// check ends the run through fail.
const char kClientId[] = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
// Takes a copy because it sorts. The index is q times the size, rounded down and capped at the
// last entry: 15 samples at 0.5 give index 7, the middle one, and 50 at 0.99 give index 49, the
// largest. The list must not be empty, since size minus 1 would wrap around.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  return v[at];
}
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "transmit_bench: %s\n", what.c_str());
  std::exit(1);
}

// The test door as a child: lines in, answers out; tagged answers are kept as they come.
class Door {
 public:
  Door(const std::vector<std::string>& argv, const norvi::process::Environment& env) {
    norvi::process::SpawnSpec launch;
    launch.program = norvi::process::Program::at(argv[0]);
    launch.argv = argv;
    launch.environment = env;
    launch.std_in = norvi::process::Stdio::kPipe;
    launch.std_out = norvi::process::Stdio::kPipe;
    // The door's error output goes straight to the terminal and never mixes with the answer lines.
    launch.std_err = norvi::process::Stdio::kInherit;
    auto child = norvi::process::spawn(launch);
    if (!child.ok()) fail("door: " + child.status().text());
    child_ = std::move(*child);
    // The reader uses the child's stdout descriptor, so it may start only after child_ has been
    // filled.
    reader_ = std::thread([this] { read_lines(); });
  }
  // Closing stdin tells the door that no more requests come. The join returns once the door's
  // stdout closes, and it must happen before the members the thread uses are destroyed.
  ~Door() {
    child_.close_stdin();
    if (reader_.joinable()) reader_.join();
  }
  // An untagged call: the answer as {"resolved"|"rejected": value}.
  Json call(const std::string& cmd, const Json& args) {
    // An untagged answer carries nothing that names its request, so it is matched by order alone.
    // Two overlapping calls could receive each other's answers.
    send(Json{{"cmd", cmd}, {"args", args}, {"window", "main"}});
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !answers_.empty() || ended_; });
    // The list is checked rather than the end flag, so an answer that arrived just before the door
    // ended is still delivered.
    if (answers_.empty()) fail("the door ended");
    Json a = std::move(answers_.front());
    answers_.erase(answers_.begin());
    return a;
  }
  // Returns once the line is written, without waiting. A tag must be unique among uncollected
  // requests, because a second answer with the same tag replaces the first.
  void send_tagged(const std::string& tag, const std::string& cmd, const Json& args) {
    send(Json{{"cmd", cmd}, {"args", args}, {"window", "main"}, {"tag", tag}});
  }
  // Counts answers that have arrived and not been collected, not requests still under way.
  std::size_t tagged_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return tagged_.size();
  }
  bool has(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mu_);
    return tagged_.count(tag) > 0;
  }
  Json wait_tag(const std::string& tag) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return tagged_.count(tag) > 0 || ended_; });
    if (!tagged_.count(tag)) fail("the door ended before " + tag);
    Json a = tagged_[tag];
    // Removing the answer brings tagged_count back down, which the second measurement relies on
    // between rounds.
    tagged_.erase(tag);
    return a;
  }

 private:
  void send(const Json& line) {
    // dump escapes line breaks inside strings, so the added newline is the only one and marks the
    // end of the message.
    if (!child_.write_stdin(line.dump() + "\n").ok()) fail("the door closed its input");
  }
  // Runs on the reader thread until the pipe ends. One read may hold part of a line or several
  // lines, so the unfinished rest stays in the buffer for the next read.
  void read_lines() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t at; (at = buffer.find('\n')) != std::string::npos;) {
        // With exceptions turned off, a line that is not JSON parses to a discarded value, which
        // is no object and is skipped below. Event lines are skipped too, as they answer no
        // request.
        Json line = Json::parse(buffer.substr(0, at), nullptr, false);
        buffer.erase(0, at + 1);
        if (!line.is_object() || line.contains("event")) continue;
        std::lock_guard<std::mutex> lock(mu_);
        if (line.contains("tag")) tagged_[line["tag"].get<std::string>()] = line;
        else answers_.push_back(std::move(line));
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so that a waiter cannot miss the change between testing its condition and
    // going to sleep. Without the flag, a caller would wait forever on a door that has ended.
    ended_ = true;
    cv_.notify_all();
  }

  norvi::process::Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> answers_;
  std::map<std::string, Json> tagged_;
  bool ended_ = false;
};

// Unwraps a successful answer. A rejected one ends the run and prints the whole answer after the
// name of the step.
Json resolved(const Json& answer, const std::string& what) {
  if (!answer.contains("resolved")) fail(what + ": " + answer.dump());
  return answer["resolved"];
}

// Turns standard base64 into the URL form used for Gmail message bodies: the bytes FB FF encode as
// "+/8=" and become "-_8".
std::string b64url(const std::string& bytes) {
  std::string s = norvi::crypto::base64_encode(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}
// Builds one inbox message whose number keeps its ids distinct: 1 gives id m1001 and thread
// t-m1001. The body size counts the plain text, not its encoded form.
Json gmail_message(int n) {
  const std::string id = "m" + std::to_string(1000 + n);
  const std::string text = "Plain text of note " + std::to_string(n) + ", a few words long like a short reply.";
  return Json{{"id", id},
              {"threadId", "t-" + id},
              {"labelIds", Json::array({"INBOX"})},
              {"snippet", text.substr(0, 40)},
              {"payload",
               {{"mimeType", "text/plain"},
                {"filename", ""},
                {"headers", Json::array({Json{{"name", "From"}, {"value", "Ann <ann@example.com>"}},
                                         Json{{"name", "Subject"}, {"value", "Note " + std::to_string(n)}},
                                         Json{{"name", "Date"}, {"value", "Mon, 7 Dec 2026 10:00:00 +0000"}},
                                         Json{{"name", "Message-ID"}, {"value", "<" + id + "@mail.example.com>"}}})},
                {"body", {{"size", text.size()}, {"data", b64url(text)}}}}}};
}

void write_private(const fs::path& p, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the permissions are narrowed to the owner.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

int main(int argc, char** argv) {
  // At least three rounds are run, also when the argument is not a number and atoi returns 0.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const char* rig = std::getenv("RIG_VARIANT");
  if (!rig || std::string(rig) != "unlocked") fail("run inside tests/rigs/keyring.sh unlocked");
  if (!norvi::crypto::init()) fail("crypto");

  const fs::path work = fs::path(std::getenv("HOME")) / "transmit-bench";
  const fs::path home = work / "home";
  const fs::path gmail_dir = home / ".local/share/org.velko.norvi.lite/gmail";
  fs::create_directories(gmail_dir);
  fs::create_directories(work / "browser");
  fs::create_directories(work / "pki");
  // Climbs from the gmail directory up to home and gives each level owner-only access; work itself
  // ends the loop and is left as it is.
  for (fs::path d = gmail_dir; d != work; d = d.parent_path()) fs::permissions(d, fs::perms::owner_all);
  write_private(gmail_dir / "google-desktop-client.json",
                Json{{"installed", {{"client_id", kClientId}, {"client_secret", "GOCSPX-abcdefghijklmnopqrstuvwxyz01"}}}}
                    .dump());

  auto pki = fake_google::make_pki((work / "pki").string());
  if (!pki) fail("pki");
  fake_google::FakeGoogle google(*pki);
  if (google.start() <= 0) fail("fake Google");
  Json mailbox = Json::array();
  for (int i = 1; i <= 45; ++i) mailbox.push_back(gmail_message(i));
  google.set_knobs(Json{{"mailbox", mailbox}});

  // The door gets this list instead of the caller's environment, so settings of the calling shell
  // do not reach it unless they are named here.
  norvi::process::Environment env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "LANG=C.UTF-8",
                                     "BROWSER=" NORVI_FAKE_BROWSER, "FAKE_BROWSER_DIR=" + (work / "browser").string(),
                                     "FAKE_BROWSER_MODE=follow", "FAKE_GOOGLE_ORIGIN=" + google.origin(),
                                     "FAKE_GOOGLE_CA=" + google.pki().ca_file};
  // Only these two are passed on from the rig's environment, and only when they are set.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  Door door({NORVI_DOOR, "--google-token-url", google.token_url(), "--google-gmail-origin", google.origin(),
             "--google-ca", google.pki().ca_file},
            env);

  // Core setup, then one account connected as the owner connects it.
  for (const Json& req : {Json{{"action", "check_machine"}},
                          Json{{"action", "configure_array"}, {"mode", "LOCAL_ONLY"}, {"devices", Json::array()}},
                          Json{{"action", "prepare_bundled"}}, Json{{"action", "accept_disclosures"}, {"acknowledged", true}},
                          Json{{"action", "complete"}}}) {
    // Each step must resolve before the next is sent, so the list order is the order of setup.
    resolved(door.call("norvi_core_request", {{"request", req}}), "core " + req.dump());
  }
  const std::string address = "owner@example.com";
  resolved(door.call("norvi_gmail", {{"request", {{"action", "connect"}, {"address", address}, {"name", "Home"},
                                                  {"category", "PERSONAL"}}}}),
           "connect");
  const auto connect_started = Clock::now();
  // The connect request resolves before the account is ready, so the state is polled every 20 ms.
  // A missing flow, WAITING and CONNECTING mean keep going, CONNECTED ends the loop, any other
  // state fails at once, and 30 seconds is the limit.
  for (;;) {
    const Json state = resolved(door.call("norvi_gmail", {{"request", {{"action", "state"}}}}), "state");
    const Json flow = state.value("flow", Json());
    if (flow.is_object() && flow["state"] == "CONNECTED") break;
    if (flow.is_object() && flow["state"] != "WAITING" && flow["state"] != "CONNECTING") fail("connect: " + flow.dump());
    if (ms_since(connect_started) > 30000) fail("the connect did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Numbered below: the measurements the opening comment of this file lists.
  // 1. The command beside the read alone.
  const Json inbox = {{"request", {{"action", "inbox"}}}};
  std::vector<double> command, alone;
  // Rounds -2 and -1 warm both paths and are not recorded, so 15 rounds make 17 passes and 15
  // samples.
  for (int i = -2; i < rounds; ++i) {
    auto t = Clock::now();
    const Json view = resolved(door.call("norvi_transmit", inbox), "norvi_transmit inbox");
    const double c = ms_since(t);
    t = Clock::now();
    const Json read = resolved(door.call("door:transmit_read", inbox), "door:transmit_read");
    const double a = ms_since(t);
    // Both reads must return the same number of messages, and at least one, or the ratio would
    // compare unequal work.
    if (view["messages"].size() != read["messages"].size() || view["messages"].empty()) fail("the two reads differ");
    if (i >= 0) {
      command.push_back(c);
      alone.push_back(a);
    }
  }
  const double c50 = quantile(command, 0.5), a50 = quantile(alone, 0.5);
  // This further inbox call only supplies the preview count and is not timed.
  std::printf("inbox read (%zu previews), median of %d:\n", resolved(door.call("norvi_transmit", inbox), "inbox")["messages"].size(),
              rounds);
  std::printf("  norvi_transmit through the door   %8.2f ms\n", c50);
  std::printf("  the Gmail read alone (floor)      %8.2f ms\n", a50);
  // A missed target is only printed; the exit status stays 0.
  std::printf("  ratio %.3fx (target <= 1.2x)  %s\n", c50 / a50, c50 <= 1.2 * a50 ? "OK" : "OVER");

  // 2. Core status on an idle door, then while eight reads wait behind a slow hub body.
  const Json status = {{"request", {{"action", "status"}}}};
  std::vector<double> idle;
  // With 300 samples p99 is sorted entry 297, so the two slowest calls lie above it.
  for (int i = 0; i < 300; ++i) {
    const auto t = Clock::now();
    resolved(door.call("norvi_core_request", status), "status");
    idle.push_back(ms_since(t));
  }
  const fs::path hub_dir = work / "hub";
  fs::create_directories(hub_dir / "script");
  // The delay script is written before the hub is started, so it is in place for the first
  // request.
  std::ofstream(hub_dir / "script" / "hello.json") << R"({"delay_ms": 3000})";
  norvi::process::SpawnSpec hub_spec;
  hub_spec.program = norvi::process::Program::at(NORVI_FAKE_TARVE);
  hub_spec.argv = {NORVI_FAKE_TARVE, "--listen", "127.0.0.1:7433", "--seed-file", NORVI_HUB_SEED, "--script",
                   (hub_dir / "script").string(), "--log", (hub_dir / "log.jsonl").string()};
  hub_spec.std_out = norvi::process::Stdio::kPipe;
  auto hub = norvi::process::spawn(hub_spec);
  if (!hub.ok()) fail("fake hub: " + hub.status().text());
  {
    char ready[64] = {};
    // This read blocks until the hub prints something. Reading one byte less than the buffer keeps
    // a terminating zero, and rfind with position 0 tests only the start of the text.
    if (::read(hub->stdout_fd(), ready, sizeof ready - 1) <= 0 || std::string(ready).rfind("READY ", 0) != 0) {
      fail("the fake hub did not start on 127.0.0.1:7433 (run in a network namespace of its own)");
    }
  }
  std::vector<double> loaded;
  int overtaken = 0;
  // One held hub body gives a limited time window, so samples are gathered over up to four rounds,
  // until there are 300.
  for (int round = 0; round < 4 && loaded.size() < 300; ++round) {
    const std::string hub_tag = "hub" + std::to_string(round);
    const auto log_size = fs::exists(hub_dir / "log.jsonl") ? fs::file_size(hub_dir / "log.jsonl") : 0;
    door.send_tagged(hub_tag, "ask_tarve", {{"url", "http://127.0.0.1:7433"}});
    const auto asked = Clock::now();
    // A growing log shows that the request has reached the hub. Only then are the eight reads
    // sent, so that they line up behind a body already being held.
    while (!fs::exists(hub_dir / "log.jsonl") || fs::file_size(hub_dir / "log.jsonl") == log_size) {
      if (ms_since(asked) > 5000) fail("the hub body never reached the hub");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 8; ++i) door.send_tagged("read" + std::to_string(round) + "-" + std::to_string(i), "norvi_transmit", inbox);
    // Only while the hub body still holds the hub and every read still waits behind it.
    while (!door.has(hub_tag) && ms_since(asked) < 2500 && loaded.size() < 300) {
      const auto t = Clock::now();
      resolved(door.call("norvi_core_request", status), "status");
      const double ms = ms_since(t);
      // Checked after the call: if any tagged answer has arrived by then, the reads may no longer
      // have been waiting during this sample, so it is counted but not used.
      if (door.tagged_count() == 0) loaded.push_back(ms); else ++overtaken;
    }
    // Collecting the hub answer and all eight reads empties the tagged map, so a count of zero has
    // the same meaning in the next round.
    door.wait_tag(hub_tag);
    for (int i = 0; i < 8; ++i) {
      const Json a = door.wait_tag("read" + std::to_string(round) + "-" + std::to_string(i));
      if (!a.contains("resolved")) fail("a read behind the hub: " + a.dump());
    }
  }
  hub->kill(SIGTERM);
  // Waiting after the signal reaps the child, so no zombie process remains.
  hub->wait();
  // With fewer samples p99 would be no more than the single slowest call, as it still is at
  // exactly 50.
  if (loaded.size() < 50) fail("too few status samples behind the hub body");
  const double i50 = quantile(idle, 0.5), i99 = quantile(idle, 0.99);
  const double l50 = quantile(loaded, 0.5), l99 = quantile(loaded, 0.99);
  std::printf("norvi_core_request status (%zu idle, %zu loaded samples%s):\n", idle.size(), loaded.size(),
              overtaken ? ", some after a read answered were left out" : "");
  std::printf("  idle door                  p50 %7.3f ms  p99 %7.3f ms\n", i50, i99);
  std::printf("  8 reads behind a slow hub  p50 %7.3f ms  p99 %7.3f ms\n", l50, l99);
  // Both quantiles must stay within twice their idle value: idle 0.4 and 0.9 ms allow up to 0.8
  // and 1.8 ms under load.
  std::printf("  ratio p50 %.2fx  p99 %.2fx (target <= 2x)  %s\n", l50 / i50, l99 / i99,
              l50 <= 2 * i50 && l99 <= 2 * i99 ? "OK" : "OVER");
  google.stop();
  return 0;
}
