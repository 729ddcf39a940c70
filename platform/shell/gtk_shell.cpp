/*
 * Runs the GTK and WebKitGTK side of the program: top-level windows that each hold one web view, a
 * custom URI scheme that serves the page's assets, and a message bridge from page scripts to
 * command handlers. Application::build initialises GTK and runs the setup hook, where windows can
 * be built through the host interface; run then enters the main loop. An asset request goes from
 * serve to the worker pool and back to finish, while a page message goes from on_message to a
 * plugin or the invoke handler and returns through a ReplyChannel. The window list has no lock, so
 * code that may run on other threads reaches it through post_to_main. Closing the last window ends
 * the loop.
 */
#include "platform/shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/machine_info.hpp"
#include "platform/shell/session_display.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/plugin_commands.hpp"

namespace norvi::shell {

// Queues fn for the main loop even when called on the main thread, so fn does not run inside the
// caller's own call there. The function is boxed on the heap because the C callback carries only a
// pointer, and the source's destroy notify deletes the box.
void post_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the source one-shot. With G_SOURCE_CONTINUE the same function would run again on
        // each loop iteration.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

// Largest invocation message the bridge accepts.
constexpr std::size_t kMaxMessageBytes = 16u << 20;

std::string page_prefix() { return std::string(kOrigin) + "/"; }

// The prefix ends in a slash, so an origin that merely begins with the same text does not match.
// The bare origin without a slash does not match either, and a null URI is not local.
bool is_local_uri(const char* uri) { return uri && std::string(uri).rfind(page_prefix(), 0) == 0; }

class GtkApplication;

// Signal handlers receive a raw pointer to this record, so its address must stay fixed while its
// widgets live. That is why the list holds unique_ptrs rather than the records themselves.
struct Window {
  GtkApplication* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Hex text of 24 random bytes, drawn anew for each window. on_message refuses a message that
  // does not carry it.
  std::string token;
};

// One object plays three roles: host() and events() both return *this, so hooks and plugin calls
// all reach the same window list, state registry and runtime.
class GtkApplication final : public Application, public AppHost, public EventSink {
 public:
  GtkApplication(AppHooks hooks, ApplicationContext context, Compositing compositing)
      : hooks_(std::move(hooks)),
        context_(std::move(context)),
        compositing_(compositing),
        runtime_(std::make_unique<Runtime>()) {}

  // Covers the path where run was never reached, such as a failed setup hook. After a normal run
  // this is the second shutdown call, so shutdown has to accept being repeated.
  ~GtkApplication() override { runtime_->shutdown(); }

  // Application
  void run() override {
    // The loop is left from on_destroy when the last window goes. With no window at the start
    // nothing would trigger that, so the loop is not entered.
    if (!windows_.empty()) gtk_main();
    runtime_->shutdown();
  }
  AppHost& host() override { return *this; }
  void* native_window(const std::string& label) override {
    for (auto& w : windows_) if (w->label == label) return w->window;
    return nullptr;
  }
  void* native_view(const std::string& label) override {
    for (auto& w : windows_) if (w->label == label) return w->view;
    return nullptr;
  }

  // AppHost
  Result<std::string> data_root() override { return default_data_root(context_.identifier); }
  Result<std::string> resource_dir() override {
    char buf[PATH_MAX];
    // readlink does not write a terminating NUL, so the path is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return Status::Error("RESOURCE_DIR", "unknown path");
    const std::string exe(buf, static_cast<std::size_t>(n));
    // The in-tree location is worked out first as a candidate. Whether that directory exists then
    // becomes the flag of the second call, which picks the final path.
    const std::string in_tree = resource_dir_for(exe, context_.main_binary_name, true);
    return resource_dir_for(exe, context_.main_binary_name, g_file_test(in_tree.c_str(), G_FILE_TEST_IS_DIR));
  }
  // Having no display is an error, but a display without monitors is a success with an empty
  // optional. Sizes are converted to physical pixels: a monitor of 1920 x 1080 at scale 2 gives
  // 3840 x 2160.
  Result<std::optional<MonitorInfo>> primary_monitor() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return Status::Error("MONITOR", "no display");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Some displays name no primary monitor, as is usual on Wayland; the first one listed stands
    // in for it.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::optional<MonitorInfo>();
    GdkRectangle geo;
    gdk_monitor_get_geometry(monitor, &geo);
    int scale = gdk_monitor_get_scale_factor(monitor);
    MonitorInfo info;
    info.scale_factor = scale;
    info.physical_width = static_cast<std::uint32_t>(std::max(0, geo.width * scale));
    info.physical_height = static_cast<std::uint32_t>(std::max(0, geo.height * scale));
    return std::optional<MonitorInfo>(info);
  }
  Status build_window(const WindowBuild& build) override;
  StateRegistry& states() override { return states_; }
  Runtime& runtime() override { return *runtime_; }
  EventSink& events() override { return *this; }
  const ApplicationContext& context() const override { return context_; }
  void focus_window(const std::string& label) override {
    // The label is captured by value and looked up when the task runs, because the window may have
    // closed in between. In that case nothing happens.
    post_to_main([this, label] {
      for (auto& w : windows_) {
        if (w->label == label && w->window) gtk_window_present(GTK_WINDOW(w->window));
      }
    });
  }

  // The outcome reaches `done` on the main thread, never from inside this call. A missing window
  // is reported as WINDOW_GONE, and otherwise the status comes from the completion callback once
  // the script has finished.
  void evaluate_in_window(const std::string& label, const std::string& script,
                          std::function<void(Status)> done) override {
    post_to_main([this, label, script, done = std::move(done)]() mutable {
      WebKitWebView* view = nullptr;
      for (auto& w : windows_) {
        if (w->label == label && w->view) view = w->view;
      }
      if (!view) {
        done(Status::Error("WINDOW_GONE", "no window labelled " + label));
        return;
      }
      // The callback owns `done`; WebKit calls it once, also when the view goes away meanwhile.
      auto* boxed = new std::function<void(Status)>(std::move(done));
      webkit_web_view_evaluate_javascript(
          view, script.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes the boxed callback back into ownership, so it is freed on the failure return
            // as well as on success.
            std::unique_ptr<std::function<void(Status)>> finish(static_cast<std::function<void(Status)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            // A value that cannot be handed back (a promise, a node) still means the script ran; only a thrown
            // exception or a script that could not run is a failure.
            const bool ran = error && error->domain == WEBKIT_JAVASCRIPT_ERROR &&
                             error->code == WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT;
            if (error && !ran) {
              // The text is copied before the GError that owns it is freed.
              std::string message = error->message ? error->message : "script failed";
              g_error_free(error);
              (*finish)(Status::Error("SCRIPT_FAILED", message));
              return;
            }
            // Reached with an error only for the invalid-result case, which counts as success but
            // still leaves a GError to free.
            if (error) g_error_free(error);
            (*finish)(Status::Ok());
          },
          boxed);
    });
  }

  Result<bool> window_visible(const std::string& label) override {
    return window_visible_within(label, std::chrono::seconds(2));
  }

  // Answers whether the window is really on screen: shown, mapped and not minimised. An unknown
  // label and an expired wait are errors, distinct from a plain false. The wait bounds only
  // callers on other threads.
  Result<bool> window_visible_within(const std::string& label, std::chrono::milliseconds wait) override {
    auto ask = [this, label]() -> std::optional<bool> {
      for (auto& w : windows_) {
        if (w->label != label || !w->window) continue;
        if (!gtk_widget_get_visible(w->window) || !gtk_widget_get_mapped(w->window)) return false;
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return false;
        return true;
      }
      return std::nullopt;
    };
    std::optional<bool> shown;
    // The thread that is running the default loop must ask directly. If it queued the question and
    // waited, the loop could not run the task and the wait would just time out.
    if (g_main_context_is_owner(g_main_context_default())) {
      shown = ask();
    } else {
      auto answer = call_on_main<std::optional<bool>>(ask);
      if (answer.wait_for(wait) != std::future_status::ready) {
        return Status::Error("WINDOW_VISIBILITY", "the window shell did not answer in time");
      }
      shown = answer.get();
    }
    // An empty answer means no window had the label, while a hidden or minimised window has
    // already answered false.
    if (!shown) return Status::Error("WINDOW_VISIBILITY", "no window labelled " + label);
    return *shown;
  }

  // EventSink: every window gets the event through the page API.
  void emit_all(const std::string& name, const Json& payload) override {
    // Name and payload are spliced in as JSON, which quotes and escapes them: a name a"b becomes
    // "a\"b". The leading && test turns the script into a no-op on a page where the API object is
    // absent.
    std::string script = "window.__WEVRA__&&window.__WEVRA__.event.__emit(" + dump_compact(Json(name)) + "," +
                         dump_compact(payload) + ")";
    post_to_main([this, script] {
      for (auto& w : windows_) {
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      }
    });
  }

  const AppHooks& hooks() const { return hooks_; }

  // The scheme handler: resolve on the pool, answer on the main thread.
  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The bare origin is accepted here separately, because is_local_uri requires the slash after
    // it.
    if (!is_local_uri(uri) && std::string(uri ? uri : "") != kOrigin) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    // The request must outlive this handler, since the answer comes later from the pool. The
    // matching unref follows finish in the posted task.
    g_object_ref(request);
    // The worker gets the assets pointer and copies of the policy and path, so it touches neither
    // this object nor the WebKit request.
    const EmbeddedAssets* assets = context_.assets;
    std::string csp = context_.security.csp;
    runtime_->blocking<std::optional<ResolvedAsset>>(
        [assets, csp, path]() -> std::optional<ResolvedAsset> {
          if (!assets) return std::nullopt;
          return resolve_asset(*assets, csp, path);
        },
        [request, path](std::optional<std::optional<ResolvedAsset>> found, std::string) {
          // The outer optional is empty when the job produced no result, the inner one when no
          // asset was found; both become nullopt and end as not found. The shared_ptr lets the
          // std::function be copied without copying the asset's bytes.
          auto resolved = std::make_shared<std::optional<ResolvedAsset>>(found ? std::move(*found) : std::nullopt);
          post_to_main([request, resolved, path] {
            finish(request, *resolved, path);
            g_object_unref(request);
          });
        });
  }

  // Must run on the main thread, as it completes the WebKit request. It answers either with a
  // not-found error or with status 200 and the whole asset as a memory stream.
  static void finish(WebKitURISchemeRequest* request, const std::optional<ResolvedAsset>& asset,
                     const std::string& path) {
    if (!asset) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // g_bytes_new copies the data, so the stream does not depend on the asset once this function
    // returns.
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    // Custom headers replace the content type, so it goes into the headers as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", asset->mime_type.c_str());
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    if (asset->csp) soup_message_headers_replace(headers, "Content-Security-Policy", asset->csp->c_str());
    // The response takes ownership of the headers, which is why they are not unreferenced with the
    // other objects below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // A message from the page's bridge.
  void on_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply) {
    // Replies at once, while the handler's own borrowed reply and value are still valid, so no
    // extra references are needed. The page receives a string such as {"k":"reject","v":"..."}.
    auto refuse = [reply, value](const std::string& text) {
      std::string envelope = dump_compact(Json{{"k", "reject"}, {"v", text}});
      JSCValue* out = jsc_value_new_string(jsc_value_get_context(value), envelope.c_str());
      webkit_script_message_reply_return_value(reply, out);
      g_object_unref(out);
    };
    // Only the page of our own scheme may invoke.
    if (!is_local_uri(webkit_web_view_get_uri(w->view))) return refuse("invocation refused: not a local page");
    if (!jsc_value_is_string(value)) return refuse("invocation refused: malformed message");
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    // The limit is checked before parsing. A message of exactly 16777216 bytes still passes.
    if (text.size() > kMaxMessageBytes) return refuse("invocation refused: message too large");
    auto parsed = parse_strict(text);
    if (!parsed.ok() || !parsed->is_object()) return refuse("invocation refused: malformed message");
    Json& msg = *parsed;
    auto cmd = msg.find("cmd");
    auto token = msg.find("token");
    if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
      return refuse("invocation refused: missing command name");
    // The comparison takes constant time, so its duration does not reveal how much of a guessed
    // token was right.
    if (token == msg.end() || !token->is_string() ||
        !crypto::equal_constant_time(token->get_ref<const std::string&>(), w->token))
      return refuse("invocation refused: unknown caller");
    // Missing arguments mean an empty object, so handlers receive an object in either case.
    // Arguments of another type are refused rather than converted.
    Json args = Json::object();
    if (auto a = msg.find("args"); a != msg.end()) {
      if (!a->is_object()) return refuse("invocation refused: arguments must be an object");
      args = std::move(*a);
    }
    // The page's language tag: a short text or none.
    std::string language;
    // A tag that is not a string or is longer than 64 bytes is dropped without refusing the call,
    // which then goes on with an empty language.
    if (auto l = msg.find("lang"); l != msg.end() && l->is_string() && l->get_ref<const std::string&>().size() <= 64) {
      language = l->get<std::string>();
    }

    JSCContext* jsctx = jsc_value_get_context(value);
    // The answer may come after this handler has returned, so the context and the reply are both
    // held by a reference. The posted task releases them after sending.
    g_object_ref(jsctx);
    webkit_script_message_reply_ref(reply);
    auto channel = std::make_shared<ReplyChannel>([reply, jsctx](bool resolved, std::string text) {
      // The text is inserted unquoted, so it must already be JSON. With the text {"a":1} a
      // resolved call yields {"k":"resolve","v":{"a":1}}.
      std::string envelope = std::string("{\"k\":\"") + (resolved ? "resolve" : "reject") + "\",\"v\":" + text + "}";
      post_to_main([reply, jsctx, envelope] {
        JSCValue* out = jsc_value_new_string(jsctx, envelope.c_str());
        webkit_script_message_reply_return_value(reply, out);
        g_object_unref(out);
        webkit_script_message_reply_unref(reply);
        g_object_unref(jsctx);
      });
    });

    Invocation inv;
    inv.cmd = cmd->get<std::string>();
    inv.args = std::move(args);
    inv.window = w->label;
    inv.language = std::move(language);
    inv.reply = channel;
    // Commands with this prefix go to the plugin handler with a fresh snapshot of the window and
    // never reach the application's invoke handler.
    if (inv.cmd.rfind("plugin:", 0) == 0) {
      handle_plugin_call(*this, context_, inv, w->label, true, plugin_window_info(w));
      return;
    }
    // The name is copied first because the invocation is moved into the handler, and the not-found
    // text below still needs it. A handler that returns false has declined the command.
    const std::string name = inv.cmd;
    if (!hooks_.invoke_handler || !hooks_.invoke_handler(*this, std::move(inv))) {
      channel->reject(Json(command_not_found_text(name)));
    }
  }

  // Takes a snapshot of the window for one plugin call. GTK reports logical units, so positions
  // and sizes are multiplied by a scale factor: an inner size of 800 x 600 at scale 2 is reported
  // as 1600 x 1200.
  PluginWindowInfo plugin_window_info(Window* w) {
    PluginWindowInfo info;
    info.labels.clear();
    for (auto& x : windows_) info.labels.push_back(x->label);
    const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
    info.title = title ? title : "";
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    int scale = gtk_widget_get_scale_factor(w->window);
    info.scale_factor = scale;
    int iw = 0, ih = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &iw, &ih);
    info.inner_width = iw * scale;
    info.inner_height = ih * scale;
    info.visible = gtk_widget_is_visible(w->window);
    info.focused = gtk_window_is_active(GTK_WINDOW(w->window));
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    // A window that is not yet realised has no GdkWindow. Its state flags then read as zero and
    // the position fields below keep their defaults.
    GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    info.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
    info.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
    info.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
    info.resizable = gtk_window_get_resizable(GTK_WINDOW(w->window));
    info.decorated = gtk_window_get_decorated(GTK_WINDOW(w->window));
    if (gdk) {
      int x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      // The window's origin plus the view's offset inside it gives the position of the page area;
      // the outer position comes from the frame extents instead.
      info.inner_x = (x + a.x) * scale;
      info.inner_y = (y + a.y) * scale;
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      info.outer_x = frame.x * scale;
      info.outer_y = frame.y * scale;
    }
    GdkDisplay* display = gtk_widget_get_display(w->window);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle geo;
      gdk_monitor_get_geometry(m, &geo);
      // Each monitor is converted with its own scale factor, not with that of the window.
      const int ms = gdk_monitor_get_scale_factor(m);
      const char* model = gdk_monitor_get_model(m);
      info.monitors.push_back({model ? model : "", geo.x * ms, geo.y * ms, geo.width * ms, geo.height * ms,
                               static_cast<double>(ms)});
    }
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        info.has_cursor = true;
        info.cursor_x = x * scale;
        info.cursor_y = y * scale;
      }
    }
    GtkWidget* widget = w->window;
    // The direction is fixed by the state in this snapshot, so calling the same function twice
    // does not toggle back.
    info.toggle_maximize = [widget, maximized = info.maximized] {
      if (maximized) gtk_window_unmaximize(GTK_WINDOW(widget));
      else gtk_window_maximize(GTK_WINDOW(widget));
    };
    return info;
  }

  void on_destroy(Window* w) {
    // The label is copied because the erase below destroys the record that w points to, and the
    // hook still needs it.
    const std::string label = w->label;
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->get() == w) {
        windows_.erase(it);
        break;
      }
    }
    // The hook runs after the removal, so it already sees a window list without this window.
    if (hooks_.on_window_event) hooks_.on_window_event(*this, label, WindowEvent::Destroyed);
    // Quitting is only valid inside a running loop. A window destroyed before run has started
    // leaves nothing to quit.
    if (windows_.empty() && gtk_main_level() > 0) gtk_main_quit();
  }

  Status build_web_context(const std::string& data_directory);

 private:
  AppHooks hooks_;
  ApplicationContext context_;
  Compositing compositing_;
  StateRegistry states_;
  std::unique_ptr<Runtime> runtime_;
  // Growing the vector moves only the unique_ptrs, so the record addresses held by signal handlers
  // stay the same.
  std::vector<std::unique_ptr<Window>> windows_;
  WebKitWebContext* web_context_ = nullptr;
};

// All windows share one web context, created by the first call. A later window's data directory is
// therefore ignored, and the scheme is registered only once.
Status GtkApplication::build_web_context(const std::string& data_directory) {
  if (web_context_) return Status::Ok();
  const std::string data = data_directory + "/storage";
  const std::string cache = data_directory + "/WebKitCache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const gchar* const* langs = g_get_language_names();
  std::vector<std::string> tags;
  for (int i = 0; langs && langs[i]; ++i) {
    std::string l = langs[i];
    if (l == "C" || l == "POSIX") continue;
    // Turns a locale name into a language tag: de_DE.UTF-8 is cut to de_DE here and becomes de-DE
    // in the next step.
    l = l.substr(0, l.find_first_of(".@"));
    for (char& c : l) if (c == '_') c = '-';
    tags.push_back(l);
  }
  // These pointers borrow the strings in tags, so they are collected only once that vector has
  // stopped growing. The list must end in a null pointer.
  std::vector<const gchar*> ptrs;
  for (auto& t : tags) ptrs.push_back(t.c_str());
  ptrs.push_back(nullptr);
  if (!tags.empty()) webkit_web_context_set_preferred_languages(web_context_, ptrs.data());

  webkit_web_context_register_uri_scheme(
      web_context_, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApplication*>(self)->serve(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Lets WebKit treat pages of this scheme as a secure origin, which web features limited to
  // secure contexts require.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  return Status::Ok();
}

// Builds the record, the scripts, the view and then the window, and adds the record to the list
// last. The scripts and the message handler are in place before the page starts loading, so the
// page finds its bridge from the beginning.
Status GtkApplication::build_window(const WindowBuild& build) {
  if (Status s = build_web_context(build.data_directory); !s.ok()) return s;
  auto w = std::make_unique<Window>();
  w->app = this;
  w->label = build.config.label;
  unsigned char token_bytes[24];
  if (!crypto::random_bytes(token_bytes, sizeof token_bytes).ok())
    return Status::Error("WINDOW", "no randomness for the page bridge");
  w->token = crypto::hex_encode({reinterpret_cast<const char*>(token_bytes), sizeof token_bytes});

  w->content = webkit_user_content_manager_new();
  const std::string scheme_pattern = std::string(kOrigin) + "/*";
  // Restricts the injected scripts to pages of our origin, so the token in the page API script is
  // not handed to other pages.
  const gchar* allow[] = {scheme_pattern.c_str(), nullptr};
  WebKitUserScript* init = webkit_user_script_new(build.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->content, init);
  webkit_user_script_unref(init);
  if (context_.global_page_api) {
    std::string api = context_.page_api_script;
    auto at = api.find("@BRIDGE_TOKEN@");
    // 14 is the length of the placeholder, and only its first occurrence is replaced. A script
    // without the placeholder is injected unchanged.
    if (at != std::string::npos) api.replace(at, 14, w->token);
    WebKitUserScript* page_api = webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->content, page_api);
    webkit_user_script_unref(page_api);
    // This local copy contains the token, so it is wiped once the user script has been created
    // from it.
    crypto::zero(api);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "norvi", nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::norvi",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     win->app->on_message(win, value, reply);
                     // TRUE tells WebKit that the message is handled, even though the reply may be
                     // sent later.
                     return TRUE;
                   }),
                   w.get());

  // Context and content manager can only be set during construction, hence g_object_new with
  // properties.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_zoom_text_only(settings, FALSE);
  if (compositing_ == Compositing::never)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Nothing but our own pages, and no new windows.
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // FALSE leaves the decision to WebKit's default handling. Responses are not
                     // judged here because the navigation that led to them was.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     // Only navigation actions get this far, so the cast to a navigation decision
                     // holds.
                     auto* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     if (!is_local_uri(webkit_uri_request_get_uri(req))) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(w->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(w->view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  // Colour channels from 0 to 255 become the 0 to 1 range GDK expects: 51 gives 0.2.
  GdkRGBA bg{build.config.background.r / 255.0, build.config.background.g / 255.0,
             build.config.background.b / 255.0, build.config.background.a / 255.0};
  webkit_web_view_set_background_color(w->view, &bg);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), build.config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(build.inner_width),
                              static_cast<int>(build.inner_height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(build.min_width);
  hints.min_height = static_cast<int>(build.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(w->window), build.config.resizable);
  if (build.config.center) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  // The icon must be exactly 32 x 32 RGBA pixels, 4096 bytes, since the pixbuf reads rows of 128
  // bytes without further checks. Data of another size is skipped and no icon is set.
  if (context_.default_window_icon_rgba.size() == 32 * 32 * 4) {
    GBytes* px = g_bytes_new(context_.default_window_icon_rgba.data(), context_.default_window_icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(GTK_WINDOW(w->window), icon);
    g_object_unref(icon);
    g_bytes_unref(px);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     win->app->on_destroy(win);
                   }),
                   w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     if (win->app->hooks().on_window_event)
                       win->app->hooks().on_window_event(*win->app, win->label, WindowEvent::Focused);
                     // FALSE lets GTK go on with its own focus handling after the hook.
                     return FALSE;
                   }),
                   w.get());

  const std::string url = page_prefix() + build.config.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  // show_all also shows the view inside the window. With visible off the page still loads, but
  // window and view stay hidden.
  if (build.config.visible) gtk_widget_show_all(w->window);
  g_object_set_data(G_OBJECT(w->view), "norvi-window-label", const_cast<char*>(w->label.c_str()));
  // Moving the unique_ptr leaves the record where it is, so the pointers given to the signal
  // handlers above stay valid.
  windows_.push_back(std::move(w));
  return Status::Ok();
}

}  // namespace

// The program name is set before GTK starts, since GDK derives the window class from it, and
// before the context is moved away. An error from GTK or from the setup hook is returned in place
// of an application.
Result<std::unique_ptr<Application>> Application::build(AppHooks hooks, ApplicationContext context,
                                                       Compositing compositing) {
  g_set_prgname(context.main_binary_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Status::Error("SHELL_INIT", "cannot open display");
  machine::set_shell_display_reader(&gdk_session_display);
  auto app = std::make_unique<GtkApplication>(std::move(hooks), std::move(context), compositing);
  // Setup runs before the main loop, so tasks it posts wait until run. It has to build at least
  // one window for run to enter the loop.
  if (app->hooks().setup) {
    Status s = app->hooks().setup(*app);
    if (!s.ok()) return s;
  }
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace norvi::shell
