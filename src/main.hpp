// The application's start, its main window and its window events.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_host.hpp"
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

// Gives every event of a page its "stream_seq" (from a non-negative integer "seq") and the thread id.
void stamp_stream_seq(std::vector<norvi::Json>& events, const std::string& thread_id);

// The setup hook: opens every long-lived component in order and registers it, then opens the main window.
norvi::Status setup(norvi::AppHost& app);

// Installs the hub-side command bodies.
void register_hub_commands(CommandLayer& layer);

// The command layer with every body this build has.
CommandLayer& commands();

// Process entry: builds the context on its own thread, builds the application and runs its event loop.
int run();

}  // namespace velko_norvi
