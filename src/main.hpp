// The application's start, its main window and its window events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_host.hpp"
#include "context.hpp"
#include "command_layer.hpp"

namespace velko_norvi {

// Counts main-window lifetimes: advanced by one when the window "main" is destroyed.
struct MailWindowEpoch {
  std::atomic<std::uint64_t> value{0};
};

// Window sizes in logical units.
struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct MainWindowFit {
  Size inner;
  Size minimum;
};

// The logical size of a monitor: physical size divided by a finite, positive scale; otherwise nothing.
std::optional<Size> monitor_logical_size(const norvi::MonitorInfo& monitor);
// The main window's inner and minimum sizes for the primary monitor (nothing: no monitor or a failed query).
MainWindowFit fit_main_window(const std::optional<norvi::MonitorInfo>& monitor);

// The start-up script that gives the page its read-only channel word.
std::string channel_init_script(const std::string& channel_word);

norvi::Status open_main_window(norvi::AppHost& app, const std::string& data_root);
void on_window_event(norvi::AppHost& app, const std::string& label, norvi::WindowEvent event);

// Gives every event of a page its "stream_seq" (from a non-negative integer "seq") and the thread id. A null
// event becomes an object holding the thread id; an event of another type (a number, a text, an array) has
// nowhere to carry the stamps and is passed on unchanged.
void stamp_stream_seq(std::vector<norvi::Json>& events, const std::string& thread_id);

struct Tarve;
struct MacTarveTransport;
struct CoreSetup;

// The name offered to the hub at pairing: HOSTNAME when set and valid UTF-8 (unchanged, even when empty), else
// "/etc/hostname" with white space trimmed, else "ubuntu-desktop".
std::string pairing_device_name();

// Hub-side command bodies. Each takes the hub client's lock for its whole run and answers one reply object (a
// broken lock answers LOCAL_STATE_POISONED and nothing is sent).
// `ask_tarve` and `pair` take the transport's steps inside the hub lock when a transport is given.
norvi::Json ask_tarve_body(Tarve& tarve, const std::string& url, MacTarveTransport* transport, const CoreSetup& core);
norvi::Json pair_body(Tarve& tarve, const std::string& shared_dir, const std::string& url,
                      const std::string& fingerprint, MacTarveTransport* transport, const CoreSetup& core);
norvi::Json poll_pairing_body(Tarve& tarve);
norvi::Json poll_body(Tarve& tarve, std::uint64_t since);
norvi::Json thread_page_body(Tarve& tarve, const std::string& thread_id, std::optional<std::uint64_t> before,
                             std::uint16_t limit);
norvi::Json tarve_brain_body(Tarve& tarve);
norvi::Json save_draft_body(Tarve& tarve, const std::string& text);
norvi::Json discard_draft_body(Tarve& tarve, const std::string& draft_id);
norvi::Json workspace_snapshot(Tarve& tarve);
// The owner stop: fails with the route's text on this platform.
norvi::Status velko_kill_body();

// The setup hook: opens every long-lived component in order and registers it, then opens the main window.
norvi::Status setup(norvi::AppHost& app);

// Installs the hub-side command bodies.
void register_hub_commands(CommandLayer& layer);

// The command layer with every body this build has.
CommandLayer& commands();

// What the process entry builds with. The program passes the defaults; test programs replace a part (a context
// builder that faults, to see how the start ends).
struct RunOptions {
  std::function<norvi::ApplicationContext()> build_context;  // empty: the generated context
};

// Process entry: builds the context on its own thread, builds the application and runs its event loop.
int run(const RunOptions& options = {});

}  // namespace velko_norvi
