// The test door: starts the back end headless with the environment it is given, then runs command invocations
// read from standard input, one JSON object a line: {"cmd": name, "args": object, "window": label}. For each it
// writes one line {"event": name, "payload": value} per event the command emitted, then {"resolved": value} or
// {"rejected": value}.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "app_host.hpp"
#include "crypto.hpp"
#include "http_client.hpp"
#include "generated_context.hpp"
#include "main.hpp"
#include "module_host.hpp"
#include "plugin_commands.hpp"
#include "records_archive.hpp"
#include "tarve_state.hpp"
#include "twin_local.hpp"

namespace {

using norvi::Json;

class HeadlessHost final : public norvi::AppHost, public norvi::EventSink {
 public:
  explicit HeadlessHost(norvi::ApplicationContext context) : context_(std::move(context)) {}

  norvi::Result<std::string> data_root() override { return norvi::default_data_root(context_.identifier); }
  norvi::Result<std::string> resource_dir() override { return std::string(NORVI_RESOURCE_DIR); }
  norvi::Result<std::optional<norvi::MonitorInfo>> primary_monitor() override {
    return std::optional<norvi::MonitorInfo>();
  }
  norvi::Status build_window(const norvi::WindowBuild& build) override {
    windows_.push_back(build.config.label);
    return norvi::Status::Ok();
  }
  norvi::StateRegistry& states() override { return states_; }
  norvi::Runtime& runtime() override { return runtime_; }
  norvi::EventSink& events() override { return *this; }
  const norvi::ApplicationContext& context() const override { return context_; }
  // Headless: no window takes focus. With --log-focus each request is reported as the event "door:focus".
  void focus_window(const std::string& label) override {
    if (log_focus) emit_all("door:focus", Json(label));
  }
  bool log_focus = false;

  void emit_all(const std::string& name, const Json& payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(norvi::dump_compact(Json{{"event", name}, {"payload", payload}}));
  }
  std::vector<std::string> take_events() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(events_, {});
  }
  const std::vector<std::string>& windows() const { return windows_; }

 private:
  norvi::ApplicationContext context_;
  norvi::StateRegistry states_;
  norvi::Runtime runtime_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> windows_;
};

std::string reply_line(bool resolved, const std::string& text) {
  return std::string("{\"") + (resolved ? "resolved" : "rejected") + "\":" + text + "}";
}

}  // namespace

// Options (tests only):
//   --fault-in NAME   the body of command NAME takes the hub lock and then fails abnormally
//   --log-focus       window focus requests are written as the event "door:focus" with the window label
//   --module-catalogue DIR   the module host opens the catalogue DIR (a test catalogue) instead of the built-in one
//   --poison-modules  the module host's lock is left broken by a holder that failed, before the first command
//   --records-resources DIR --records-manifest FILE --records-paths FILE
//                     the records archive runs DIR/local-records/records_store.py, checking DIR/local-records
//                     against the manifest text in FILE and the path table in FILE (one path a line)
int main(int argc, char** argv) {
  if (!norvi::crypto::init() || !norvi::http::global_init()) return 2;
  signal(SIGPIPE, SIG_IGN);
  bool log_focus = false;
  std::string module_catalogue;
  bool poison_modules = false;
  std::string records_resources, records_manifest, records_paths;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--log-focus") log_focus = true;
    if (std::string(argv[i]) == "--module-catalogue" && i + 1 < argc) module_catalogue = argv[++i];
    if (std::string(argv[i]) == "--poison-modules") poison_modules = true;
    if (std::string(argv[i]) == "--records-resources" && i + 1 < argc) records_resources = argv[++i];
    if (std::string(argv[i]) == "--records-manifest" && i + 1 < argc) records_manifest = argv[++i];
    if (std::string(argv[i]) == "--records-paths" && i + 1 < argc) records_paths = argv[++i];
    if (std::string(argv[i]) == "--fault-in" && i + 1 < argc) {
      velko_norvi::commands().set_body(argv[++i], [](const velko_norvi::CommandCall& call) {
        auto tarve = call.app->states().state<velko_norvi::Tarve>();
        auto guard = (*tarve)->lock();
        throw std::runtime_error("fault injected while the hub lock is held");
        return velko_norvi::BodyResult::resolve(nullptr);
      });
    }
  }
  HeadlessHost host(velko_norvi::generate_context());
  host.log_focus = log_focus;
  if (!module_catalogue.empty()) {
    auto data_root = host.data_root();
    if (!data_root.ok()) return 1;
    host.states().manage(std::make_shared<velko_norvi::Modules>(
        velko_norvi::Modules::open(module_catalogue, *data_root + "/brackenfold")));
  }
  if (!records_resources.empty()) {
    // The test tree's archive, registered ahead of the application's own (which is then ignored).
    auto layout = twin_local::resolve_layout(*host.data_root());
    if (!layout.ok()) return 2;
    auto archive = std::make_shared<velko_norvi::RecordsArchive>(
        records_archive::make_archive(records_resources, layout->records_root));
    std::ifstream manifest(records_manifest, std::ios::binary), paths(records_paths);
    archive->manifest.text.assign(std::istreambuf_iterator<char>(manifest), std::istreambuf_iterator<char>());
    archive->manifest.paths.clear();
    for (std::string path; std::getline(paths, path);) {
      if (!path.empty()) archive->manifest.paths.push_back(path);
    }
    host.states().manage(archive);
  }
  if (norvi::Status s = velko_norvi::setup(host); !s.ok()) {
    std::cerr << "VELKO.NORVI failed to start: " << s.text() << "\n";
    return 1;
  }

  if (poison_modules) {
    auto modules = host.states().state<velko_norvi::Modules>();
    if (!modules.ok()) return 1;
    try {
      auto guard = (*modules)->lock();
      throw std::runtime_error("fault injected while the module host's lock is held");
    } catch (const std::runtime_error&) {
    }
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto parsed = norvi::parse_strict(line);
    if (!parsed.ok() || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      std::cout << reply_line(false, "\"door: malformed line\"") << std::endl;
      continue;
    }
    const Json& in = *parsed;
    std::promise<std::pair<bool, std::string>> answer;
    auto future = answer.get_future();
    norvi::Invocation inv;
    inv.cmd = in["cmd"].get<std::string>();
    inv.args = in.contains("args") ? in["args"] : Json::object();
    inv.window = in.contains("window") && in["window"].is_string() ? in["window"].get<std::string>() : "main";
    inv.reply = std::make_shared<norvi::ReplyChannel>(
        [&answer](bool resolved, std::string text) { answer.set_value({resolved, std::move(text)}); });

    if (inv.cmd.rfind("plugin:", 0) == 0) {
      norvi::shell::PluginWindowInfo info;
      info.labels = host.windows();
      info.title = host.context().windows.front().title;
      norvi::shell::handle_plugin_call(host, host.context(), inv, inv.window, true, info);
    } else {
      const std::string name = inv.cmd;
      auto channel = inv.reply;
      if (!velko_norvi::commands().dispatch(host, std::move(inv))) {
        channel->reject(Json(norvi::command_not_found_text(name)));
      }
    }
    auto [resolved, text] = future.get();
    for (const auto& e : host.take_events()) std::cout << e << "\n";
    std::cout << reply_line(resolved, text) << std::endl;
  }
  host.runtime().shutdown();
  return 0;
}
