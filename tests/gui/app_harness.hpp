// Starting the real application in a test: the program's own hooks (or another setup step) over a chosen
// application context, and waiting for its first page load.
#pragma once

#include <functional>
#include <memory>

#include "app/generated_context.hpp"
#include "src/main.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "tests/gui/gui_harness.hpp"

namespace gui_harness {

using SetupHook = std::function<norvi::Status(norvi::AppHost&)>;

// Builds the application with its window-event handler and command dispatcher; `setup_hook` defaults to the
// program's own setup.
inline norvi::Result<std::unique_ptr<norvi::shell::Application>> start_app(
    norvi::ApplicationContext context = velko_norvi::generate_context(), SetupHook setup_hook = velko_norvi::setup,
    norvi::shell::Compositing compositing = norvi::shell::kShippedCompositing) {
  norvi::AppHooks hooks;
  hooks.on_window_event = velko_norvi::on_window_event;
  hooks.setup = std::move(setup_hook);
  hooks.invoke_handler = [](norvi::AppHost& host, norvi::Invocation inv) {
    return velko_norvi::commands().dispatch(host, std::move(inv));
  };
  return norvi::shell::Application::build(std::move(hooks), std::move(context), compositing);
}

// Waits for the view's next finished load; false when it does not come, or when the web process ends first. The
// load is started by the caller without the main loop having run since, so its end cannot come before this wait.
// A page loads in about a second on a quiet machine; beside heavy work (a load of 45 to 60 on eight cores) it took up
// to three minutes, its web process starved of the processor but never stuck. So the bound only ends a load that
// never finishes, within the window tests' own time limit.
inline bool wait_for_load(WebKitWebView* view, int timeout_ms = 240000) {
  struct Outcome {
    bool finished = false, ended = false;
  };
  auto* outcome = new Outcome;
  const gulong loaded = g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
        if (e == WEBKIT_LOAD_FINISHED) static_cast<Outcome*>(p)->finished = true;
      }),
      outcome, [](gpointer p, GClosure*) { delete static_cast<Outcome*>(p); }, GConnectFlags(0));
  const gulong ended = g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
        static_cast<Outcome*>(p)->ended = true;
      }),
      outcome);
  const bool held = run_until([outcome] { return outcome->finished || outcome->ended; }, timeout_ms);
  const bool finished = held && outcome->finished;
  g_signal_handler_disconnect(view, ended);
  g_signal_handler_disconnect(view, loaded);  // frees the outcome
  return finished;
}

}  // namespace gui_harness
