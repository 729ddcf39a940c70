#include "platform/shell/plugin_commands.hpp"

#include <filesystem>

namespace norvi::shell {

std::string plugin_refusal_text(const std::string& key) { return key + " not allowed"; }

namespace {

Json path_command(const std::string& cmd, const Json& args, bool& handled) {
  namespace fs = std::filesystem;
  handled = true;
  auto arg = [&](const char* k) { return args.contains(k) && args[k].is_string() ? args[k].get<std::string>() : ""; };
  fs::path p(arg("path"));
  if (cmd == "basename") return p.filename().string();
  if (cmd == "dirname") return p.parent_path().string();
  if (cmd == "extname") {
    auto e = p.extension().string();
    return e.empty() ? e : e.substr(1);
  }
  if (cmd == "is_absolute") return p.is_absolute();
  if (cmd == "normalize") return p.lexically_normal().string();
  if (cmd == "join" || cmd == "resolve") {
    fs::path out;
    if (args.contains("paths") && args["paths"].is_array()) {
      for (const auto& part : args["paths"]) {
        if (part.is_string()) out /= part.get<std::string>();
      }
    }
    return out.lexically_normal().string();
  }
  handled = false;
  return nullptr;
}

}  // namespace

void handle_plugin_call(AppHost& app, const ApplicationContext& context, Invocation& inv, const std::string& label,
                        bool local_page, const PluginWindowInfo& w) {
  const std::string key = inv.cmd;
  if (!context.permissions.allowed(key, label, local_page)) {
    inv.reply->reject(Json(plugin_refusal_text(key)));
    return;
  }
  const auto bar = key.find('|');
  const std::string plugin = key.substr(7, bar - 7);
  const std::string cmd = key.substr(bar + 1);
  Json answer;
  bool handled = true;
  if (plugin == "window") {
    if (cmd == "title") answer = w.title;
    else if (cmd == "get_all_windows") answer = w.labels;
    else if (cmd == "inner_size" || cmd == "outer_size") answer = {{"width", w.inner_width}, {"height", w.inner_height}};
    else if (cmd == "scale_factor") answer = w.scale_factor;
    else if (cmd == "is_visible") answer = w.visible;
    else if (cmd == "is_focused") answer = w.focused;
    else if (cmd == "is_maximized") answer = w.maximized;
    else if (cmd == "is_minimized") answer = w.minimized;
    else if (cmd == "is_fullscreen") answer = w.fullscreen;
    else if (cmd == "is_resizable" || cmd == "is_maximizable") answer = w.resizable;
    else if (cmd == "is_decorated") answer = w.decorated;
    else if (cmd == "is_minimizable" || cmd == "is_closable" || cmd == "is_enabled") answer = true;
    else if (cmd == "is_always_on_top") answer = false;
    else if (cmd == "theme") answer = nullptr;
    else if (cmd == "primary_monitor" || cmd == "current_monitor") {
      auto m = app.primary_monitor();
      if (m.ok() && *m) {
        answer = {{"size", {{"width", (*m)->physical_width}, {"height", (*m)->physical_height}}},
                  {"scaleFactor", (*m)->scale_factor}};
      }
    } else handled = false;
  } else if (plugin == "webview") {
    if (cmd == "get_all_webviews") answer = Json::array({{{"label", label}, {"windowLabel", label}}});
    else if (cmd == "webview_size") answer = {{"width", w.inner_width}, {"height", w.inner_height}};
    else if (cmd == "webview_position") answer = {{"x", 0}, {"y", 0}};
    else handled = false;
  } else if (plugin == "app") {
    if (cmd == "name") answer = context.product_name;
    else if (cmd == "version") answer = context.version;
    else if (cmd == "identifier") answer = context.identifier;
    else if (cmd == "supports_multiple_windows") answer = true;
    else handled = false;
  } else if (plugin == "event") {
    if (cmd == "emit" || cmd == "emit_to") {
      const Json& a = inv.args;
      if (!a.contains("event") || !a["event"].is_string()) {
        inv.reply->reject(Json("event name required"));
        return;
      }
      app.events().emit_all(a["event"].get<std::string>(), a.contains("payload") ? a["payload"] : Json(nullptr));
      answer = nullptr;
    } else handled = false;
  } else if (plugin == "path") {
    answer = path_command(cmd, inv.args, handled);
  } else {
    handled = false;
  }
  if (handled) inv.reply->resolve(std::move(answer));
  else inv.reply->reject(Json("unsupported"));
}

}  // namespace norvi::shell
