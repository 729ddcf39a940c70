// The application's start (every long-lived component, wired in order), its main window and its window events.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_layer.hpp"
#include "platform/app_host.hpp"
#include "platform/context.hpp"

namespace velko_norvi {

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

// The setup hook: opens every long-lived component in order and registers it, then opens the main window.
norvi::Status setup(norvi::AppHost& app);

// What standard error tells of a start that stopped, after "VELKO.NORVI failed to start: ": in words, what is wrong
// and what to do, whatever the code, then the code (with the step's own detail) in brackets for whoever helps; for
// a refusal about one of the owner's files or folders, that path, what is wrong with it now and what mends it, the
// command last (startup_stops.cpp).
std::string startup_failure_text(const norvi::Status& failure);
// The code of the row of words `code` is told by: its own, a prefix row ("TWIN_TYPED_") it begins with, or "" for a
// code no row names.
std::string_view startup_stop_row(std::string_view code);
// What every line that tells of a stopped start begins with, before a colon and a blank.
inline constexpr const char* kFailedToStart = "VELKO.NORVI failed to start";
// Writes the line that tells of a start stopped with `failure` to standard error and ends the process.
[[noreturn]] void stop_start(const norvi::Status& failure);

// The command layer with every body this build has.
CommandLayer& commands();

// The C library's allocation arenas: a few shared by every thread instead of one per thread that allocates. Every
// process that runs the back end sets its allocator up with this count.
inline constexpr int kAllocationArenas = 4;

}  // namespace velko_norvi
