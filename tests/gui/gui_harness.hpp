// Small helpers shared by the window tests: running the main loop until something holds, and evaluating
// expressions in a page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace gui_harness {

// Runs the main loop until `done()` holds or the timeout passes; answers whether it held.
inline bool run_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline void pump(int ms) {
  run_until([] { return false; }, ms);
}

// Evaluates an expression in the page: its value as JSON, "undefined", or "exception: …".
inline std::string eval_js(WebKitWebView* view, const std::string& expression) {
  struct Out {
    bool done = false;
    std::string json;
  } out;
  webkit_web_view_evaluate_javascript(
      view, expression.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* obj, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (!v) {
          o->json = std::string("exception: ") + (err ? err->message : "");
          if (err) g_error_free(err);
        } else {
          char* j = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          o->json = j ? j : "undefined";
          g_free(j);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  run_until([&] { return out.done; }, 10000);
  return out.json;
}

}  // namespace gui_harness
