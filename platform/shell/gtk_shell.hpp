// The window shell on GTK 3 and WebKitGTK 4.1: builds the application, serves the embedded front end over the
// "norvi" scheme, bridges invocations and events, and runs the main loop.
#pragma once

#include <memory>

#include "platform/app_host.hpp"

namespace norvi::shell {

// The page's scheme and origin; only pages from here may invoke.
inline constexpr const char kScheme[] = "norvi";
inline constexpr const char kOrigin[] = "norvi://localhost";

// The web view's compositing: WebKit's own policy, or never composited (no GL surfaces for layers). The program
// ships with kShippedCompositing (never: less memory, and no slower first paint, page ready or scroll; see the
// README); the page benchmarks build the window with either to measure the choice.
enum class Compositing { webkit_default, never };
inline constexpr Compositing kShippedCompositing = Compositing::never;

class Application {
 public:
  virtual ~Application() = default;
  // Initialises GTK, registers the shell's services and runs the setup hook. A setup error is returned as is.
  static Result<std::unique_ptr<Application>> build(AppHooks hooks, ApplicationContext context,
                                                    Compositing compositing = kShippedCompositing);
  // Runs the main loop until the last window is gone.
  virtual void run() = 0;
  virtual AppHost& host() = 0;
  // The live GtkWindow and WebKitWebView of a window, for the shell's own tests; null when there is none.
  virtual void* native_window(const std::string& label) = 0;
  virtual void* native_view(const std::string& label) = 0;
};

}  // namespace norvi::shell
