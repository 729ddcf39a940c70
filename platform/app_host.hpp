// What the application sees of its window shell: the data and resource directories, the monitor, building a
// window, the shared-state registry, the async runtime and events to the page. The GTK shell implements it for
// the real program; the test door implements it headless.
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/invocation.hpp"
#include "platform/runtime.hpp"
#include "platform/state_registry.hpp"
#include "platform/status.hpp"

namespace norvi {

struct MonitorInfo {
  std::uint32_t physical_width = 0;
  std::uint32_t physical_height = 0;
  double scale_factor = 1.0;
};

struct WindowBuild {
  WindowConfig config;           // from the context's window entry
  std::string init_script;       // runs at document start in the top frame, before page scripts
  std::string data_directory;    // the webview's data directory
  double inner_width = 0, inner_height = 0;
  double min_width = 0, min_height = 0;
};

enum class WindowEvent { Destroyed, CloseRequested, Focused, Unfocused, Resized, Moved };

class AppHost {
 public:
  virtual ~AppHost() = default;

  virtual Result<std::string> data_root() = 0;
  virtual Result<std::string> resource_dir() = 0;
  // The primary monitor; nothing when the shell reports none.
  virtual Result<std::optional<MonitorInfo>> primary_monitor() = 0;
  virtual Status build_window(const WindowBuild& build) = 0;

  virtual StateRegistry& states() = 0;
  virtual Runtime& runtime() = 0;
  virtual EventSink& events() = 0;
  virtual const ApplicationContext& context() const = 0;
  // Asks the shell to give the window with this label the keyboard focus; an unknown label, or a shell that
  // cannot, does nothing.
  virtual void focus_window(const std::string& label) = 0;
  // Evaluates `script` in the page of the window with this label, on the main thread, and hands `done` the
  // outcome: Ok once the script has run, an error when there is no such window or the script threw. `done` is
  // called exactly once, on the main thread (a host without one may call it at once). Arguments inside `script`
  // must already be escaped as JSON texts by the caller.
  virtual void evaluate_in_window(const std::string& label, const std::string& script,
                                  std::function<void(Status)> done) = 0;
  // Whether the window with this label is shown now (mapped and not minimised). Callable from any thread but the
  // main one. Fails with WINDOW_VISIBILITY when the host cannot tell (no such window, no answer in time); a host
  // that has no windows to ask answers that way too.
  virtual Result<bool> window_visible(const std::string& label) {
    (void)label;
    return Status::Error("WINDOW_VISIBILITY", "this host cannot tell whether a window is shown");
  }
  // The same, waiting at most `wait` for the shell's answer (a host that answers at once ignores it).
  virtual Result<bool> window_visible_within(const std::string& label, std::chrono::milliseconds wait) {
    (void)wait;
    return window_visible(label);
  }
};

// The three hooks the application installs, each once.
struct AppHooks {
  std::function<void(AppHost& app, const std::string& window_label, WindowEvent event)> on_window_event;
  std::function<Status(AppHost& app)> setup;
  // Returns whether the name was handled; an unhandled invocation is rejected by the shell with
  // "Command <name> not found".
  std::function<bool(AppHost& app, Invocation invocation)> invoke_handler;
};

// The rejection text for a command name nobody handles.
inline std::string command_not_found_text(const std::string& name) { return "Command " + name + " not found"; }

// Where the shell keeps an application's data: $XDG_DATA_HOME/<identifier>, or $HOME/.local/share/<identifier>.
Result<std::string> default_data_root(const std::string& identifier);

// The resource folder of the program at `exe_path` (an absolute path, as /proc/self/exe gives it): the folder
// "resources" beside it in a build tree (`in_tree`), else "<its folder's parent>/share/<name>". Formed without
// "." or ".." pieces, since the resource checks walk the path component by component and refuse them.
std::string resource_dir_for(std::string_view exe_path, std::string_view name, bool in_tree);

}  // namespace norvi
