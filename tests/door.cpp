// The test door: starts the back end headless with the environment it is given, then runs command invocations
// read from standard input, one JSON object a line: {"cmd": name, "args": object, "window": label, "lang": the page's
// language tag (optional, as the page's bridge sends it)}. For each it
// writes one line {"event": name, "payload": value} per event the command emitted, then {"resolved": value} or
// {"rejected": value}.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/generated_context.hpp"
#include "app/tarve_state.hpp"
#include "family/family_command.hpp"
#include "gmail/gmail_state.hpp"
#include "hub/mac_tarve_transport.hpp"
#include "hub/ulvan_handoff.hpp"
#include "mail/transmit/transmit.hpp"
#include "mail/transmit/transmit_read.hpp"
#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "platform/app_host.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/plugin_commands.hpp"
#include "twin_local/twin_local.hpp"
#include "workspace/office_macos.hpp"
#include "workspace/records_archive.hpp"

namespace {

// How far "door:gmail_advance_clock" has moved the Gmail side's monotonic clock (with --gmail-movable-clock).
std::atomic<std::int64_t> gmail_clock_offset_ms{0};

using norvi::Json;

class HeadlessHost final : public norvi::AppHost, public norvi::EventSink {
 public:
  explicit HeadlessHost(norvi::ApplicationContext context) : context_(std::move(context)) {}

  norvi::Result<std::string> data_root() override { return norvi::default_data_root(context_.identifier); }
  norvi::Result<std::string> resource_dir() override { return resources; }
  std::string resources = NORVI_RESOURCE_DIR;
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
  // Headless: the script is reported as the event "door:eval" and counts as run, or, with --eval-fails, as thrown.
  void evaluate_in_window(const std::string& label, const std::string& script,
                          std::function<void(norvi::Status)> done) override {
    emit_all("door:eval", Json(script));
    (void)label;
    done(eval_fails ? norvi::Status::Error("SCRIPT_FAILED", "door: evaluation fails") : norvi::Status::Ok());
  }
  bool eval_fails = false;
  // Headless: the main window counts as shown, or, with --window-hidden, as hidden.
  norvi::Result<bool> window_visible(const std::string& label) override {
    if (label != "main") return norvi::Status::Error("WINDOW_VISIBILITY", "no window labelled " + label);
    return !window_hidden;
  }
  bool window_hidden = false;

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

// Starts the approval program, then waits until its standard input is closed on its side (its fd 0 no longer
// names our pipe), so the code is certain to meet a closed pipe.
norvi::Result<norvi::process::Child> spawn_then_wait_for_closed_stdin(const norvi::process::SpawnSpec& launch) {
  auto child = norvi::process::spawn(launch);
  if (!child.ok()) return child;
  const std::string fd0 = "/proc/" + std::to_string(child->pid()) + "/fd/0";
  for (int i = 0; i < 200; ++i) {
    struct stat st {};
    if (::stat(fd0.c_str(), &st) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return child;
}
// The system's default applications, except that the set call numbered `refused_call` (from 1) is refused.
class RefusingDefaultApps final : public norvi::apps::DefaultApps {
 public:
  explicit RefusingDefaultApps(int refused_call) : refused_call_(refused_call) {}
  std::optional<std::string> content_type_for_mime(const std::string& m) override { return real().content_type_for_mime(m); }
  bool registered(const std::string& t) override { return real().registered(t); }
  std::optional<std::string> default_for(const std::string& t) override { return real().default_for(t); }
  std::optional<norvi::apps::DefaultApp> default_app(const std::string& t) override { return real().default_app(t); }
  norvi::Status set_default(const std::string& t, const std::string& id) override {
    if (++calls_ == refused_call_) return norvi::Status::Error("DEFAULT_REFUSED", "refused by the door");
    return real().set_default(t, id);
  }

 private:
  static norvi::apps::DefaultApps& real() { return norvi::apps::system_default_apps(); }
  int refused_call_;
  int calls_ = 0;
};
// The Gmail state summary as the settings panel will see it, or the custody failure start-up registered.
Json gmail_state_reply(HeadlessHost& host) {
  auto slot = host.states().state<gmail_oauth::GmailSetupSlot>();
  if (!slot.ok()) return Json{{"door_error", slot.status().text()}};
  auto setup = (*slot)->get();
  if (!setup.ok()) return Json{{"folder_failure", setup.status().text()}};
  auto summary = gmail_oauth::setup_state(**setup);
  if (!summary.ok()) return Json{{"state_failure", summary.status().text()}};
  return *summary;
}

// The Transmit session as the commands left it: its generation, the counter beside it, the view's generation and
// how many previews and drafts it holds.
Json transmit_session_reply(HeadlessHost& host) {
  auto state = host.states().state<TransmitState>();
  if (!state.ok()) return Json{{"door_error", state.status().text()}};
  auto session = (*state)->lock();
  if (session.poisoned()) return Json{{"door_error", "poisoned"}};
  return Json{{"session_generation", session->session_generation},
              {"session_counter", session->session_counter->load()},
              {"view_generation", session->view_generation},
              {"held_previews", session->held_previews.size()},
              {"held_drafts", session->held_drafts.size()}};
}

// The Gmail read of one mailbox request alone, as the Transmit command runs it but without the command layer,
// the owner check, the session or the view: {"messages": the snapshot's rows}, or the read's failure text. The
// floor of the Transmit read benchmark.
std::pair<bool, Json> transmit_read_alone(HeadlessHost& host, const Json& request) {
  auto slot = host.states().state<gmail_oauth::GmailSetupSlot>();
  if (!slot.ok()) return {false, Json(slot.status().text())};
  auto setup = (*slot)->get();
  if (!setup.ok()) return {false, Json(setup.status().text())};
  // An owner authority that always holds: the read's own checks run, the owner check's work does not.
  gmail_delivery::TransmitRequestContext always;
  always.window = "main-w0-s0";
  always.owner_authority = [] { return norvi::Status::Ok(); };
  auto read = gmail_oauth::handle_transmit_read(*setup, "main", request, true, always);
  if (!read.ok()) return {false, Json(read.status().text())};
  return {true, Json{{"messages", (*read)->messages}}};
}

// Leaves the lock of a registered state broken, as a body that threw while holding it would.
template <class State>
bool poison_lock(HeadlessHost& host, const std::string& whose) {
  auto state = host.states().state<State>();
  if (!state.ok()) return false;
  try {
    auto guard = (*state)->lock();
    throw std::runtime_error("fault injected while " + whose + " lock is held");
  } catch (const std::runtime_error&) {
  }
  return true;
}

std::string reply_line(bool resolved, const std::string& text) {
  return std::string("{\"") + (resolved ? "resolved" : "rejected") + "\":" + text + "}";
}

}  // namespace

// Options (tests only):
//   --fault-in NAME   the body of command NAME takes the hub lock and then fails abnormally
//   --log-focus       window focus requests are written as the event "door:focus" with the window label
//   --module-catalogue DIR   the module host opens the catalogue DIR (a test catalogue) instead of the built-in one
//   --poison-modules  the module host's lock is left broken by a holder that failed, before the first command
//   --poison-transport
//                     the hub transport's lock is left broken by a holder that failed, before the first command
//   --eval-fails      every script evaluated in a window fails (as a script that throws)
//   --handoff-after-stdin-closed
//                     the approval hand-off starts its program and waits (up to 2 s) until the program has closed
//                     its standard input before the code is written
//   --office-root DIR            the office integration looks for its applications and dpkg under DIR, not "/"
//   --office-refuse-set N        the N-th setting of a default application is refused
//   --office-after-review T=ID   a defaults change finds the default of type T changed to ID after its review
//   --resources DIR   the resource directory is DIR instead of the build tree's (a test resource tree)
//   --google-token-url URL --google-gmail-origin URL --google-ca FILE
//                     the Gmail transport reaches this Google peer (a test's fake, trusted through FILE)
//   --gmail-setup-timeout-ms N   a Gmail connect flow lasts N ms instead of 300 s
//   --gmail-listener-fails       the listener thread of a Gmail connect cannot be started
//   --window-hidden   the main window counts as hidden (the owner check answers TRANSMIT_WINDOW_HIDDEN)
// Door-only commands (tests only):
//   door:gmail_state  the Gmail state summary, or {"folder_failure": text} when the setup folder was refused
//   door:transmit_session
//                     the Transmit session: {"session_generation", "session_counter", "view_generation",
//                     "held_previews", "held_drafts"}
//   door:transmit_read  {"request": …}: the Gmail read of that request alone, on this thread, without the command
//                     layer, owner check, session or view; {"messages": rows}, or the read's failure text
// A line that carries "tag" (a text) is not waited for: the next line is read at once, and its answer is written
// whenever it comes, as {"tag": tag, "resolved"|"rejected": value} (its events are not written).
//   --records-resources DIR --records-manifest FILE --records-paths FILE
//                     the records archive runs DIR/local-records/records_store.py, checking DIR/local-records
//                     against the manifest text in FILE and the path table in FILE (one path a line)
//   --log-family-counter
//                     after each answer, the family change counter is written as the event "door:family_counter"
int main(int argc, char** argv) {
  norvi::bound_allocation_arenas(velko_norvi::kAllocationArenas);  // as the program, before any thread starts
  if (!norvi::crypto::init() || !norvi::http::global_init()) return 2;
  signal(SIGPIPE, SIG_IGN);
  bool log_focus = false;
  std::string module_catalogue;
  bool poison_modules = false;
  bool poison_transport = false;
  bool eval_fails = false;
  std::optional<std::string> resources;
  std::string records_resources, records_manifest, records_paths;
  bool log_family_counter = false;
  // --stop-lines: prints, for each code read a line at a time, the stop line start-up would tell of that code alone
  // (no path, no detail), and ends. --stop-rows: the code of the row of words each code is told by instead ("" for
  // none).
  if (argc == 2 && std::string(argv[1]) == "--stop-lines") {
    for (std::string code; std::getline(std::cin, code);) {
      std::cout << velko_norvi::kFailedToStart << ": "
                << velko_norvi::startup_failure_text(norvi::Status::Error(code)) << "\n";
    }
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--stop-rows") {
    for (std::string code; std::getline(std::cin, code);) std::cout << velko_norvi::startup_stop_row(code) << "\n";
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--log-focus") log_focus = true;
    if (std::string(argv[i]) == "--log-family-counter") log_family_counter = true;
    if (std::string(argv[i]) == "--module-catalogue" && i + 1 < argc) module_catalogue = argv[++i];
    if (std::string(argv[i]) == "--poison-modules") poison_modules = true;
    if (std::string(argv[i]) == "--poison-transport") poison_transport = true;
    if (std::string(argv[i]) == "--eval-fails") eval_fails = true;
    if (std::string(argv[i]) == "--handoff-after-stdin-closed") {
      velko_norvi::commands().set_body("open_ulvan_approval", [](const velko_norvi::CommandCall& call) {
        velko_norvi::HandoffOptions options;
        options.spawn = spawn_then_wait_for_closed_stdin;
        auto tarve = call.app->states().state<velko_norvi::Tarve>();
        return velko_norvi::BodyResult::resolve(velko_norvi::open_ulvan_approval_body(**tarve, options));
      });
    }
    if (std::string(argv[i]) == "--resources" && i + 1 < argc) resources = argv[++i];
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
  office_macos::OfficeEnvironment office = office_macos::system_office_environment();
  bool office_options = false;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--office-root") {
      office.root = value;
    } else if (option == "--office-refuse-set") {
      office.apps = new RefusingDefaultApps(std::stoi(value));
    } else if (option == "--office-after-review") {
      const std::string type = value.substr(0, value.find('=')), id = value.substr(value.find('=') + 1);
      office.after_review = [type, id] { (void)norvi::apps::system_default_apps().set_default(type, id); };
    } else {
      continue;
    }
    office_options = true;
  }
  gmail_oauth::GmailSetupOptions gmail_options;
  bool gmail_options_given = false;
  bool window_hidden = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--window-hidden") window_hidden = true;
    if (option == "--gmail-movable-clock") {
      // The Gmail side's monotonic clock runs with the system's, moved on by "door:gmail_advance_clock".
      gmail_options.monotonic_clock = [] {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(gmail_clock_offset_ms.load());
      };
      gmail_options_given = true;
    }
    if (option == "--gmail-listener-fails") {
      gmail_options.start_listener = [](std::function<void()>) {
        return norvi::Status::Error("THREAD_START", "refused by the door");
      };
      gmail_options_given = true;
    }
    if (i + 1 >= argc) continue;
    const std::string value = argv[i + 1];
    if (option == "--google-token-url") gmail_options.endpoints.token_url = value;
    else if (option == "--google-gmail-origin") gmail_options.endpoints.gmail_origin = value;
    else if (option == "--google-ca") gmail_options.endpoints.ca_file = value;
    else if (option == "--gmail-setup-timeout-ms") gmail_options.setup_timeout = std::chrono::milliseconds(std::stoll(value));
    else continue;
    gmail_options_given = true;
  }
  HeadlessHost host(velko_norvi::generate_context());
  host.window_hidden = window_hidden;
  if (gmail_options_given) host.states().manage(std::make_shared<gmail_oauth::GmailSetupOptions>(gmail_options));
  if (office_options) host.states().manage(std::make_shared<office_macos::Office>(office));
  host.log_focus = log_focus;
  if (resources) host.resources = *resources;
  if (!module_catalogue.empty()) {
    auto data_root = host.data_root();
    if (!data_root.ok()) return 1;
    host.states().manage(std::make_shared<velko_norvi::Modules>(
        velko_norvi::Modules::open(module_catalogue, *data_root + "/brackenfold")));
  }
  host.eval_fails = eval_fails;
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
    std::cerr << velko_norvi::kFailedToStart << ": " << velko_norvi::startup_failure_text(s) << "\n";
    return 1;
  }

  if (poison_modules && !poison_lock<velko_norvi::Modules>(host, "the module host's")) return 1;
  if (poison_transport && !poison_lock<velko_norvi::MacTarveTransport>(host, "the hub transport's")) return 1;

  // Answers of tagged lines are written from the runtime's threads while the loop waits for an untagged one.
  std::mutex out_mu;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto parsed = norvi::parse_strict(line);
    if (!parsed.ok() || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      std::cout << reply_line(false, "\"door: malformed line\"") << std::endl;
      continue;
    }
    const Json& in = *parsed;
    if (in.contains("tag") && in["tag"].is_string()) {
      norvi::Invocation inv;
      inv.cmd = in["cmd"].get<std::string>();
      inv.args = in.contains("args") ? in["args"] : Json::object();
      inv.window = in.contains("window") && in["window"].is_string() ? in["window"].get<std::string>() : "main";
      inv.language = in.contains("lang") && in["lang"].is_string() ? in["lang"].get<std::string>() : "";
      const std::string tag = in["tag"].get<std::string>();
      inv.reply = std::make_shared<norvi::ReplyChannel>([&out_mu, tag](bool resolved, std::string text) {
        std::lock_guard<std::mutex> lock(out_mu);
        std::cout << "{\"tag\":" << norvi::dump_compact(Json(tag)) << "," << reply_line(resolved, text).substr(1)
                  << std::endl;
      });
      const std::string name = inv.cmd;
      auto channel = inv.reply;
      if (!velko_norvi::commands().dispatch(host, std::move(inv))) {
        channel->reject(Json(norvi::command_not_found_text(name)));
      }
      continue;
    }
    std::promise<std::pair<bool, std::string>> answer;
    auto future = answer.get_future();
    norvi::Invocation inv;
    inv.cmd = in["cmd"].get<std::string>();
    inv.args = in.contains("args") ? in["args"] : Json::object();
    inv.window = in.contains("window") && in["window"].is_string() ? in["window"].get<std::string>() : "main";
    inv.language = in.contains("lang") && in["lang"].is_string() ? in["lang"].get<std::string>() : "";
    inv.reply = std::make_shared<norvi::ReplyChannel>(
        [&answer](bool resolved, std::string text) { answer.set_value({resolved, std::move(text)}); });

    if (inv.cmd == "door:gmail_state") {
      inv.reply->resolve(gmail_state_reply(host));
    } else if (inv.cmd == "door:gmail_advance_clock") {
      // {"ms": n}: the movable clock jumps n milliseconds ahead.
      gmail_clock_offset_ms += inv.args.value("ms", std::int64_t{0});
      inv.reply->resolve(Json(gmail_clock_offset_ms.load()));
    } else if (inv.cmd == "door:transmit_session") {
      inv.reply->resolve(transmit_session_reply(host));
    } else if (inv.cmd == "door:transmit_read") {
      auto [resolved, value] = transmit_read_alone(host, inv.args.contains("request") ? inv.args["request"] : Json());
      if (resolved) inv.reply->resolve(value); else inv.reply->reject(value);
    } else if (inv.cmd.rfind("plugin:", 0) == 0) {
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
    if (log_family_counter) {
      if (auto counter = host.states().state<velko_norvi::FamilyCommandState>(); counter.ok()) {
        host.emit_all("door:family_counter", Json((*counter)->value.load()));
      }
    }
    std::lock_guard<std::mutex> lock(out_mu);
    for (const auto& e : host.take_events()) std::cout << e << "\n";
    std::cout << reply_line(resolved, text) << std::endl;
  }
  host.runtime().shutdown();
  return 0;
}
