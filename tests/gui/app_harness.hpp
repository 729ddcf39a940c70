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

// Waits for the view's next finished load.
inline bool wait_for_load(WebKitWebView* view, int timeout_ms = 60000) {
  auto* finished = new bool(false);
  const gulong id = g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
        if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
      }),
      finished, [](gpointer p, GClosure*) { delete static_cast<bool*>(p); }, GConnectFlags(0));
  const bool held = run_until([finished] { return *finished; }, timeout_ms);
  g_signal_handler_disconnect(view, id);
  return held;
}

}  // namespace gui_harness
