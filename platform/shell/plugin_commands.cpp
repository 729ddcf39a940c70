/*
 * Answers the commands a page sends to the shell under keys such as "plugin:window|title". A call
 * first passes the permission check, then its key is split into plugin and command, and the
 * matching branch builds a JSON answer or rejects. Window answers come from the snapshot the
 * caller passes in, while folder names are looked up through GLib and the host. Listening and
 * unlistening run a script in the page, whose callback gives the reply.
 */
#include "platform/shell/plugin_commands.hpp"

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace norvi::shell {

std::string plugin_refusal_text(const std::string& key) { return key + " not allowed"; }

namespace {

// Works on the path's text alone, without looking at the disk. `handled` tells an unknown command
// from a null result; the caller turns false into "unsupported".
Json path_command(const std::string& cmd, const Json& args, bool& handled) {
  namespace fs = std::filesystem;
  handled = true;
  // A missing or non-string argument counts as an empty path, so basename then answers "" rather
  // than an error.
  auto arg = [&](const char* k) { return args.contains(k) && args[k].is_string() ? args[k].get<std::string>() : ""; };
  fs::path p(arg("path"));
  if (cmd == "basename") return p.filename().string();
  if (cmd == "dirname") return p.parent_path().string();
  if (cmd == "extname") {
    auto e = p.extension().string();
    // The dot is dropped: "a.tar.gz" gives "gz". A name such as ".profile" has no extension and
    // gives "".
    return e.empty() ? e : e.substr(1);
  }
  if (cmd == "is_absolute") return p.is_absolute();
  if (cmd == "normalize") return p.lexically_normal().string();
  if (cmd == "join" || cmd == "resolve") {
    fs::path out;
    if (args.contains("paths") && args["paths"].is_array()) {
      for (const auto& part : args["paths"]) {
        // Appending an absolute part replaces what came before: "a", "/b", "../c" builds
        // "/b/../c", which normalizes to "/c". Parts that are not strings are skipped, and no
        // parts at all give "".
        if (part.is_string()) out /= part.get<std::string>();
      }
    }
    return out.lexically_normal().string();
  }
  handled = false;
  return nullptr;
}

// The folder a "resolve_directory" name stands for: the XDG folders of the user, the application's own folders
// below them (named by its identifier), and the resource folder. Nothing when the name is unknown or the
// system has no such folder.
std::optional<std::string> base_directory(AppHost& app, const ApplicationContext& context, const std::string& name) {
  // GLib returns null for a user folder that is not configured; null and empty text both become no
  // folder.
  auto text = [](const char* c) { return c && *c ? std::optional<std::string>(c) : std::nullopt; };
  auto special = [&](GUserDirectory d) { return text(g_get_user_special_dir(d)); };
  // `base` must not be null, since a std::string is built from it. With the identifier "org.demo"
  // and the sub-folder "logs", "/home/u/.local/share" becomes
  // "/home/u/.local/share/org.demo/logs".
  auto below = [&](const char* base, const char* sub = nullptr) {
    std::string out = std::string(base) + "/" + context.identifier;
    if (sub) out += std::string("/") + sub;
    return std::optional<std::string>(out);
  };
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "cache") return text(g_get_user_cache_dir());
  if (name == "config") return text(g_get_user_config_dir());
  if (name == "data" || name == "localData") return text(g_get_user_data_dir());
  if (name == "home") return text(g_get_home_dir());
  if (name == "runtime") return text(g_get_user_runtime_dir());
  if (name == "temp") return text(g_get_tmp_dir());
  if (name == "appConfig") return below(g_get_user_config_dir());
  if (name == "appCache") return below(g_get_user_cache_dir());
  if (name == "appLog") return below(g_get_user_data_dir(), "logs");
  if (name == "appData" || name == "appLocalData") {
    auto root = app.data_root();
    return root.ok() ? std::optional<std::string>(*root) : std::nullopt;
  }
  if (name == "resource") {
    auto dir = app.resource_dir();
    return dir.ok() ? std::optional<std::string>(*dir) : std::nullopt;
  }
  return std::nullopt;
}

Json monitor_json(const PluginMonitor& m) {
  return {{"name", m.name},
          {"position", {{"x", m.x}, {"y", m.y}}},
          {"size", {{"width", m.width}, {"height", m.height}}},
          {"scaleFactor", m.scale_factor}};
}

// Ids of listeners made through "event|listen", unique for the program's life.
std::atomic<std::uint64_t> next_listener{1};

// Runs `script` in the caller's page and answers `value` once it ran, or `failure` when it threw.
void answer_after_script(AppHost& app, Invocation& inv, const std::string& script, Json value, std::string failure) {
  // The callback keeps its own copy of the reply, because `inv` is only a reference and may be
  // gone by the time the script has run.
  auto reply = inv.reply;
  app.evaluate_in_window(inv.window, script,
                         [reply, value = std::move(value), failure = std::move(failure)](Status s) mutable {
                           if (s.ok()) reply->resolve(std::move(value));
                           else reply->reject(Json(failure));
                         });
}

}  // namespace

void handle_plugin_call(AppHost& app, const ApplicationContext& context, Invocation& inv, const std::string& label,
                        bool local_page, const PluginWindowInfo& w) {
  const std::string key = inv.cmd;
  // Checked before the key is taken apart, so a command that is not permitted gets the refusal
  // text even when no branch below knows it.
  if (!context.permissions.allowed(key, label, local_page)) {
    inv.reply->reject(Json(plugin_refusal_text(key)));
    return;
  }
  // Seven is the length of "plugin:". For "plugin:window|title" the bar is at 13, so the plugin is
  // the 6 characters from 7, "window", and the command starts at 14, "title". A key shorter than
  // seven characters would make substr throw.
  const auto bar = key.find('|');
  const std::string plugin = key.substr(7, bar - 7);
  const std::string cmd = key.substr(bar + 1);
  // A branch fills `answer` or clears `handled`, and the end of the function replies. A branch
  // that replies itself, or hands the reply to a callback, must return at once, or the call would
  // be answered twice.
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
    else if (cmd == "inner_position") answer = {{"x", w.inner_x}, {"y", w.inner_y}};
    else if (cmd == "outer_position") answer = {{"x", w.outer_x}, {"y", w.outer_y}};
    else if (cmd == "available_monitors") {
      answer = Json::array();
      for (const auto& m : w.monitors) answer.push_back(monitor_json(m));
    } else if (cmd == "monitor_from_point") {
      const Json& a = inv.args;
      if (!a.contains("x") || !a["x"].is_number() || !a.contains("y") || !a["y"].is_number()) {
        inv.reply->reject(Json("x and y required"));
        return;
      }
      const double x = a["x"].get<double>(), y = a["y"].get<double>();
      answer = nullptr;
      for (const auto& m : w.monitors) {
        // The right and bottom edges are excluded, so side-by-side monitors do not both claim a
        // point: with one at x 0 and width 1920 and the next at 1920, x 1920 can match only the
        // second. The first match wins; a point on no monitor answers null.
        if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) {
          answer = monitor_json(m);
          break;
        }
      }
    } else if (cmd == "cursor_position" && w.has_cursor) answer = {{"x", w.cursor_x}, {"y", w.cursor_y}};
    else if (cmd == "internal_toggle_maximize" && w.toggle_maximize) {
      // A window that cannot be resized is left as it is, and the call still succeeds with null.
      if (w.resizable) w.toggle_maximize();
      answer = nullptr;
    } else if (cmd == "primary_monitor" || cmd == "current_monitor") {
      auto m = app.primary_monitor();
      // When the host reports an error or no monitor, `answer` stays null and the call still
      // succeeds.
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
    // The window shell is built into the program, so its version is the program's.
    else if (cmd == "wevra_version") answer = context.version;
    // The program is not shipped as a package of any format on this platform.
    else if (cmd == "bundle_type") answer = nullptr;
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
    } else if (cmd == "listen" || cmd == "unlisten") {
      const Json& a = inv.args;
      const char* id_key = cmd == "listen" ? "handler" : "eventId";
      // The name must be non-empty text and the id a number held as unsigned, so -1, 1.5 and "1"
      // are refused before any script is built.
      if (!a.contains("event") || !a["event"].is_string() || a["event"].get_ref<const std::string&>().empty() ||
          !a.contains(id_key) || !a[id_key].is_number_unsigned()) {
        inv.reply->reject(Json(std::string("event name and ") + id_key + " required"));
        return;
      }
      // The name goes into the script as JSON text, quotes included: event "saved" with listener 5
      // and handler 12 makes __listen("saved",5,12).
      const std::string name = dump_compact(a["event"]);
      const std::uint64_t id = a[id_key].get<std::uint64_t>();
      if (cmd == "listen") {
        // The id is taken before the script runs, so a failed listen uses one up; ids have to be
        // unique, not consecutive.
        const std::uint64_t listener = next_listener++;
        answer_after_script(app, inv,
                            "window.__WEVRA__.event.__listen(" + name + "," + std::to_string(listener) + "," +
                                std::to_string(id) + ")",
                            Json(listener), "unknown handler");
      } else {
        answer_after_script(app, inv, "window.__WEVRA__.event.__unlisten(" + name + "," + std::to_string(id) + ")",
                            Json(nullptr), "the page's event bus is gone");
      }
      // No reply here: the script's callback gives it.
      return;
    } else handled = false;
  } else if (plugin == "path") {
    if (cmd == "resolve_directory") {
      const Json& a = inv.args;
      if (!a.contains("directory") || !a["directory"].is_string()) {
        inv.reply->reject(Json("directory required"));
        return;
      }
      auto base = base_directory(app, context, a["directory"].get<std::string>());
      if (!base) {
        inv.reply->reject(Json("no " + a["directory"].get<std::string>() + " folder on this system"));
        return;
      }
      std::filesystem::path out(*base);
      if (a.contains("path") && a["path"].is_string()) {
        const std::filesystem::path rest(a["path"].get<std::string>());
        // Appending an absolute path would replace the base folder altogether ("/data" with "/etc"
        // gives "/etc"), so it is refused first.
        if (rest.is_absolute()) {
          inv.reply->reject(Json("path must be relative to the folder"));
          return;
        }
        out /= rest;
      }
      // Normalizing is textual: "/home/u/.config" with "a/../b" gives "/home/u/.config/b".
      // Symbolic links are not followed, and the folder need not exist.
      answer = out.lexically_normal().string();
    } else {
      answer = path_command(cmd, inv.args, handled);
    }
  } else if (plugin == "resources" && cmd == "close") {
    // Handles come only from the menu, tray and image commands, which this shell does not offer, so no id
    // names a live handle.
    const Json& a = inv.args;
    if (!a.contains("rid") || !a["rid"].is_number_unsigned()) {
      inv.reply->reject(Json("rid required"));
      return;
    }
    inv.reply->reject(Json("no resource " + std::to_string(a["rid"].get<std::uint64_t>())));
    return;
  } else {
    handled = false;
  }
  if (handled) inv.reply->resolve(std::move(answer));
  else inv.reply->reject(Json("unsupported"));
}

}  // namespace norvi::shell
