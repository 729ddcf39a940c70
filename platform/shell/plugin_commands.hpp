// The shell's own plugin commands ("plugin:window|title" …), checked against the page's permission authority.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/app_host.hpp"

namespace norvi::shell {

// One monitor as the shell sees it, in physical pixels.
struct PluginMonitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  double scale_factor = 1;
};

// What the read-only window commands report, taken from the live window by the shell. Positions and sizes are
// in physical pixels on the screen: inner is the page's top-left corner, outer the window frame's.
struct PluginWindowInfo {
  std::vector<std::string> labels;
  std::string title;
  double scale_factor = 1;
  int inner_width = 0, inner_height = 0;
  bool visible = false, focused = false, maximized = false, minimized = false, fullscreen = false;
  bool resizable = true, decorated = true;
  int inner_x = 0, inner_y = 0, outer_x = 0, outer_y = 0;
  std::vector<PluginMonitor> monitors;
  bool has_cursor = false;
  int cursor_x = 0, cursor_y = 0;
  // Maximizes the window, or restores it when maximized; empty when the shell has no window to toggle.
  std::function<void()> toggle_maximize;
};

// The refusal text for a plugin command the page may not call.
std::string plugin_refusal_text(const std::string& key);

// Answers one plugin invocation: refused ones are rejected before anything runs; allowed read-only ones are
// answered; allowed ones this shell has no counterpart for answer "unsupported". "path|resolve_directory" names
// the folder as {"directory": "config" | "appData" | …, "path": optional relative path}; "event|listen" takes
// {"event", "handler"} (a callback id from the page API's registerCallback) and answers the listener's id, which
// "event|unlisten" ({"event", "eventId"}) removes again; both act on the page's own event bus.
void handle_plugin_call(AppHost& app, const ApplicationContext& context, Invocation& inv, const std::string& label,
                        bool local_page, const PluginWindowInfo& window);

}  // namespace norvi::shell
