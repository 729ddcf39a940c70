// The shell's own plugin commands ("plugin:window|title" …), checked against the page's permission authority.
#pragma once

#include <string>
#include <vector>

#include "platform/app_host.hpp"

namespace norvi::shell {

// What the read-only window commands report, taken from the live window by the shell.
struct PluginWindowInfo {
  std::vector<std::string> labels;
  std::string title;
  double scale_factor = 1;
  int inner_width = 0, inner_height = 0;
  bool visible = false, focused = false, maximized = false, minimized = false, fullscreen = false;
  bool resizable = true, decorated = true;
};

// The refusal text for a plugin command the page may not call.
std::string plugin_refusal_text(const std::string& key);

// Answers one plugin invocation: refused ones are rejected before anything runs; allowed read-only ones are
// answered; allowed ones this shell has no counterpart for answer "unsupported".
void handle_plugin_call(AppHost& app, const ApplicationContext& context, Invocation& inv, const std::string& label,
                        bool local_page, const PluginWindowInfo& window);

}  // namespace norvi::shell
