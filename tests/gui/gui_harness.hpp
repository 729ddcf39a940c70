// Small helpers shared by the window tests: running the main loop until something holds, and evaluating
// expressions in a page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "platform/json.hpp"

namespace gui_harness {

inline void pump(int ms);

// Removes a test's home once its window is gone. WebKit's helper processes may still be finishing their writes
// there for a moment, so the removal is tried a few times while the main loop runs.
inline void remove_home(const std::filesystem::path& home) {
  std::error_code ignored;
  for (int i = 0; i < 20 && std::filesystem::exists(home); ++i) {
    std::filesystem::remove_all(home, ignored);
    if (std::filesystem::exists(home)) pump(100);
  }
}

// Runs the main loop until `done()` holds or the timeout passes; answers whether it held.
// The loop blocks until the next event, so replies are handled the moment they arrive; a short tick makes sure the
// condition and the deadline are looked at even when nothing else happens.
inline bool run_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      held = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return held;
}

inline void pump(int ms) {
  run_until([] { return false; }, ms);
}

// Evaluates an expression in the page: its value as JSON, "undefined", or "exception: …". The answer lives apart
// from this call, shared with the reply: on a machine slow enough for the wait to end first, the reply that comes
// later still writes into something alive. A page that does not answer within a minute gives "exception: timeout".
inline std::string eval_js(WebKitWebView* view, const std::string& expression) {
  struct Out {
    bool done = false;
    std::string json;
  };
  auto out = std::make_shared<Out>();
  webkit_web_view_evaluate_javascript(
      view, expression.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* obj, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(data));
        Out& o = **held;
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (!v) {
          o.json = std::string("exception: ") + (err ? err->message : "");
          if (err) g_error_free(err);
        } else {
          char* j = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          o.json = j ? j : "undefined";
          g_free(j);
          g_object_unref(v);
        }
        o.done = true;
      },
      new std::shared_ptr<Out>(out));
  if (!run_until([&] { return out->done; }, 60000)) return "exception: timeout";
  return out->json;
}

// Waits until a page expression is truthy.
inline bool wait_js(WebKitWebView* view, const std::string& condition, int timeout_ms = 15000) {
  return run_until([&] { return eval_js(view, "!!(" + condition + ")") == "true"; }, timeout_ms);
}

inline GdkWindow* view_window(WebKitWebView* view) { return gtk_widget_get_window(GTK_WIDGET(view)); }
inline GdkSeat* seat_of(WebKitWebView* view) {
  return gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(view)));
}

// Tells the view it has the keyboard focus (there is no window manager under Xvfb to do it).
inline void send_focus_in(WebKitWebView* view) {
  GdkEvent* ev = gdk_event_new(GDK_FOCUS_CHANGE);
  ev->focus_change.window = GDK_WINDOW(g_object_ref(view_window(view)));
  ev->focus_change.send_event = TRUE;
  ev->focus_change.in = TRUE;
  gdk_event_set_device(ev, gdk_seat_get_keyboard(seat_of(view)));
  gtk_widget_event(GTK_WIDGET(view), ev);
  gdk_event_free(ev);
}

// A primary-button click at the centre of the element, after scrolling it into view, delivered as real input
// events. False when no element matches, or when the click has not reached the page within `timeout_ms`.
// The point is taken once the page has settled around the element: the same in two looks a little apart, with the
// element itself (or something inside it) found there. A page still laying out (a list filling in above, an overlay
// going away) would otherwise take the click somewhere else. After two seconds the click goes to the last point.
// It returns once the page has seen the button's release. WebKit hands pointer events to the page one at a time,
// each after the page has handled the one before, but keys and scripts apart from them: on a busy machine a key
// typed or a look taken just after the click would otherwise reach the page before the click does (a first key
// going to what had the focus before).
inline bool click(WebKitWebView* view, const std::string& selector, int timeout_ms = 15000) {
  const std::string look = "(function(){var e=document.querySelector(" + norvi::Json(selector).dump() +
                           ");if(!e)return null;e.scrollIntoView({block:'center'});var r=e.getBoundingClientRect();"
                           "var x=r.left+r.width/2,y=r.top+r.height/2,h=document.elementFromPoint(x,y);"
                           "return [x,y,!!h&&(h===e||e.contains(h))];})()";
  double x = 0, y = 0;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const std::string where = eval_js(view, look);
    auto point = norvi::parse_strict(where);
    if (!point.ok() || !point->is_array()) return false;
    x = (*point)[0].get<double>();
    y = (*point)[1].get<double>();
    if (where == last && (*point)[2].get<bool>()) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    last = where;
    pump(40);
  }
  // The page marks the release as it sees it (a disabled button too: it has no mouseup, but a pointerup).
  eval_js(view, "window.__harnessReleased = false; window.addEventListener('pointerup', function () {"
                " window.__harnessReleased = true; }, { capture: true, once: true }); 0");
  GdkDevice* pointer = gdk_seat_get_pointer(seat_of(view));
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      ev->motion.window = GDK_WINDOW(g_object_ref(view_window(view)));
      ev->motion.send_event = TRUE;
      ev->motion.time = GDK_CURRENT_TIME;
      ev->motion.x = x;
      ev->motion.y = y;
    } else {
      ev->button.window = GDK_WINDOW(g_object_ref(view_window(view)));
      ev->button.send_event = TRUE;
      ev->button.time = GDK_CURRENT_TIME;
      ev->button.x = x;
      ev->button.y = y;
      ev->button.button = 1;
      if (type == GDK_BUTTON_RELEASE) ev->button.state = GDK_BUTTON1_MASK;
    }
    gdk_event_set_device(ev, pointer);
    gtk_widget_event(GTK_WIDGET(view), ev);
    gdk_event_free(ev);
    pump(30);
  }
  // A page that a load has replaced since has no mark: the click led there.
  return wait_js(view, "window.__harnessReleased !== false", timeout_ms);
}

// One key pressed and released.
inline void key(WebKitWebView* view, guint keyval, GdkModifierType state = GdkModifierType(0)) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(GTK_WIDGET(view)));
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  guint16 code = 0;
  if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &n) && n > 0) code = keys[0].keycode;
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(view_window(view)));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = keyval;
    ev->key.state = state;
    ev->key.hardware_keycode = code;
    gdk_event_set_device(ev, gdk_seat_get_keyboard(seat_of(view)));
    gtk_widget_event(GTK_WIDGET(view), ev);
    gdk_event_free(ev);
    pump(30);
  }
}

inline void type_text(WebKitWebView* view, const std::string& text) {
  for (char c : text) key(view, gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c))));
}

// Writes what the view shows to a PNG file.
inline bool snapshot_png(WebKitWebView* view, const std::string& file) {
  pump(200);
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* obj, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
        o->done = true;
      },
      &out);
  if (!run_until([&] { return out.done; }, 10000) || !out.surface) return false;
  const bool ok = cairo_surface_write_to_png(out.surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(out.surface);
  return ok;
}

}  // namespace gui_harness
