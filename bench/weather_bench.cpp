// The weather command in one run (as an ordinary user: services never run as root): `norvi_weather` "state"
// through the command layer (argument decoding, window check, the blocking pool, the module host's lock, the
// activation gate, the module's state and running check, the request, the event) beside the same request line
// written to and read from the same running weather service over its bare pipes. Prints both medians, their
// ratio, and how many registry operations and list documents one request reads (counted from the opens of the
// registry's lock file). Then the owner's two other local requests, each answered without the network: "off"
// (the service stopped, the module quiet) and "set" of a place (the module active again, its service started):
// their medians and the slowest of each.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/generated_context.hpp"
#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "platform/app_host.hpp"
#include "platform/crypto.hpp"
#include "setup/core_setup.hpp"
#include "bench/bench_common.hpp"
#include "brackenfold/src/registry.hpp"

using Clock = std::chrono::steady_clock;
using norvi::Json;

namespace {

using bench::median;

constexpr int kRounds = 200;
constexpr int kCycles = 20;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "weather_bench: %s\n", what.c_str());
  std::exit(1);
}

// The application without a window: what the command layer needs of it.
class BenchHost final : public norvi::AppHost, public norvi::EventSink {
 public:
  BenchHost(norvi::ApplicationContext context, std::string data) : context_(std::move(context)), data_(std::move(data)) {}
  norvi::Result<std::string> data_root() override { return data_; }
  norvi::Result<std::string> resource_dir() override { return std::string(NORVI_CATALOGUE_DIR) + "/.."; }
  norvi::Result<std::optional<norvi::MonitorInfo>> primary_monitor() override {
    return std::optional<norvi::MonitorInfo>();
  }
  norvi::Status build_window(const norvi::WindowBuild&) override { return norvi::Status::Ok(); }
  norvi::StateRegistry& states() override { return states_; }
  norvi::Runtime& runtime() override { return runtime_; }
  norvi::EventSink& events() override { return *this; }
  const norvi::ApplicationContext& context() const override { return context_; }
  void focus_window(const std::string&) override {}
  void evaluate_in_window(const std::string&, const std::string&, std::function<void(norvi::Status)> done) override {
    done(norvi::Status::Error("NO_WINDOW", "no window"));
  }
  void emit_all(const std::string&, const Json&) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++emitted;
  }
  int emitted = 0;

 private:
  norvi::ApplicationContext context_;
  std::string data_;
  norvi::StateRegistry states_;
  norvi::Runtime runtime_;
  std::mutex mu_;
};

// One invocation through the command layer; the reply's text.
std::string invoke(BenchHost& host, const std::string& cmd, const Json& args) {
  std::promise<std::pair<bool, std::string>> answer;
  auto future = answer.get_future();
  norvi::Invocation inv;
  inv.cmd = cmd;
  inv.args = args;
  inv.window = "main";
  inv.reply = std::make_shared<norvi::ReplyChannel>(
      [&answer](bool resolved, std::string text) { answer.set_value({resolved, std::move(text)}); });
  if (!velko_norvi::commands().dispatch(host, std::move(inv))) fail("unknown command " + cmd);
  auto [resolved, text] = future.get();
  if (!resolved) fail(cmd + " rejected: " + text);
  return text;
}

// One line written to a service's request pipe and its reply line read back.
std::string exchange_line(int request_fd, int reply_fd, const std::string& line) {
  const std::string out = line + "\n";
  if (::write(request_fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "<write failed>";
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    pollfd p{reply_fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return "<timeout>";
    char buffer[4096];
    const ssize_t n = ::read(reply_fd, buffer, sizeof buffer);
    if (n <= 0) return "<closed>";
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply.substr(0, reply.find('\n'));
}

// Counts opens of the registry's lock file (one per registry operation) in the state root.
class LockOpens {
 public:
  explicit LockOpens(const std::string& state_root) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, state_root.c_str(), IN_OPEN) < 0) fail("inotify");
  }
  ~LockOpens() { ::close(fd_); }
  int take() {
    int count = 0;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return count;
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && std::strcmp(e->name, "registry.lock") == 0) ++count;
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

int main() {
  if (::geteuid() == 0) fail("run as an ordinary user (services never run as root), e.g. runuser -u nvtest --");
  ::signal(SIGPIPE, SIG_IGN);
  if (!norvi::crypto::init()) fail("crypto");
  char work[] = "/tmp/norvi-weather-bench-XXXXXX";
  if (::mkdtemp(work) == nullptr) fail("mkdtemp");
  const std::string data = std::string(work) + "/data";
  const std::string state_root = data + "/brackenfold";
  BenchHost host(velko_norvi::generate_context(), data);

  auto modules = std::make_shared<velko_norvi::Modules>(
      velko_norvi::Modules::open(std::string(NORVI_CATALOGUE_DIR), state_root));
  host.states().manage(modules);
  const velko_norvi::CoreSetup core{data + "/core"};
  for (const char* request :
       {R"({"action":"check_machine"})", R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[]})",
        R"({"action":"prepare_bundled"})", R"({"action":"accept_disclosures","acknowledged":true})",
        R"({"action":"complete"})"}) {
    Json reply = core_setup::handle_request(core, "main", Json::parse(request), modules.get());
    if (reply.value("ok", false) != true) fail("core setup: " + reply.dump());
  }
  const Json set_args = {{"request", {{"action", "set"}, {"label", "Oslo"}, {"latitude", 59.91}, {"longitude", 10.75},
                                      {"units", "celsius"}, {"consent", true}}}};
  invoke(host, "norvi_weather", set_args);

  const Json state_args = {{"request", {{"action", "state"}}}};
  const std::string expected = invoke(host, "norvi_weather", state_args);
  LockOpens opens(state_root);
  opens.take();
  std::vector<double> door;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    const std::string reply = invoke(host, "norvi_weather", state_args);
    door.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (reply != expected) fail("state answered " + reply);
  }
  const double operations = static_cast<double>(opens.take()) / kRounds;

  // The same line over the same service's pipes, with the module host's lock held so nothing else uses them.
  std::vector<double> bare;
  {
    auto guard = modules->lock();
    auto& entry = std::get<module_host::ModuleHost>(*guard).registry->services.at("norvi.weather");
    for (int i = 0; i < kRounds; ++i) {
      const auto t0 = Clock::now();
      const std::string reply =
          exchange_line(entry.request_pipe.get(), entry.reply_pipe.get(), "{\"action\":\"state\"}");
      bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (reply.empty() || reply[0] != '{') fail("bare exchange answered " + reply);
    }
  }
  const double ours = median(door), reference = median(bare);
  std::printf("norvi_weather \"state\" through the command layer: %.3f ms (median of %d)\n", ours, kRounds);
  std::printf("same line over the service's bare pipes:          %.3f ms (median of %d)\n", reference, kRounds);
  std::printf("ratio command / bare pipe: %.0fx\n", ours / reference);
  std::printf("per request: %.1f registry operations, %.1f of them list documents (the rest the request)\n",
              operations, operations - 1);

  // Off and on again: the service stopped, then a place set starts it.
  const Json off_args = {{"request", {{"action", "off"}}}};
  std::vector<double> offs, sets;
  for (int i = 0; i < kCycles; ++i) {
    auto t0 = Clock::now();
    if (Json::parse(invoke(host, "norvi_weather", off_args)).value("status", "") != "off") fail("off did not answer off");
    offs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    if (!Json::parse(invoke(host, "norvi_weather", set_args)).value("enabled", false)) fail("set did not enable");
    sets.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  for (const auto& [what, ms] : {std::pair<const char*, const std::vector<double>&>{"\"off\" (service stopped)", offs},
                                 {"\"set\" (service started)", sets}}) {
    std::printf("norvi_weather %-24s %8.2f ms median, %8.2f ms the slowest of %d\n", what, median(ms),
                *std::max_element(ms.begin(), ms.end()), kCycles);
  }
  host.runtime().shutdown();
  modules.reset();
  std::filesystem::remove_all(work);
  return 0;
}
