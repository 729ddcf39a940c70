// The page benchmarks' bare side: one window with one web view showing the application's page table over a custom
// scheme, with nothing of the application's shell (no bridge, no user scripts, no settings but the compositing policy).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/generated_context.hpp"
#include "platform/context.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace bench {

// The application's main window as the program ships it (its size).
inline norvi::WindowConfig shipped_main_window() {
  const auto context = velko_norvi::generate_context();
  return context.windows.empty() ? norvi::WindowConfig{} : context.windows.front();
}

// Builds and shows the bare window; the page starts loading when the main loop runs. `before_load` may add to the
// view (a user script) before its first navigation.
template <typename BeforeLoad>
WebKitWebView* show_bare_page(const norvi::WindowConfig& config, norvi::shell::Compositing compositing,
                              BeforeLoad before_load) {
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      ctx, "bare",
      [](WebKitURISchemeRequest* req, gpointer) {
        std::string path = webkit_uri_scheme_request_get_path(req);
        auto bytes = velko_norvi::embedded_front_end().get(path == "/" ? "/index.html" : path);
        if (!bytes) bytes = velko_norvi::embedded_front_end().get("/index.html");
        GBytes* b = g_bytes_new(bytes->data(), bytes->size());
        GInputStream* s = g_memory_input_stream_new_from_bytes(b);
        const char* type = path.ends_with(".js")    ? "text/javascript"
                           : path.ends_with(".css") ? "text/css"
                           : path.ends_with(".svg") ? "image/svg+xml"
                                                    : "text/html";
        webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(bytes->size()), type);
        g_object_unref(s);
        g_bytes_unref(b);
      },
      nullptr, nullptr);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  if (compositing == norvi::shell::Compositing::never) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  before_load(view);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_widget_show_all(win);
  return view;
}

}  // namespace bench
