// Start-up and invoke round trip of the application's window shell, each beside a bare WebKitGTK program that
// does only the same scheme + bridge, measured in one run.
//
//   shell_bench            runs both sides RUNS times each and prints medians and ratios
//   shell_bench app|bare T one measurement, T = the parent's CLOCK_MONOTONIC at spawn (ns); prints one JSON line
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/generated_context.hpp"
#include "bench/bench_common.hpp"
#include "src/main.hpp"
#include "platform/crypto.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "tests/gui/app_harness.hpp"
#include "tests/gui/gui_harness.hpp"

namespace norvi_test {
// Without arguments the program is the parent: it starts itself again as alternating app and bare
// children and reads three numbers from each child's pipe. A child takes the parent's start time
// from its arguments, waits for the page to load, runs the batch script inside the page and prints
// load time, p50 and p99. Both kinds of child share the waiting and measuring code, so they differ
// in how the window is built and in the JavaScript expression that makes one call. The parent then
// times second starts on a reused home directory and prints the medians.
const norvi::EmbeddedAssets& fixture_front_end();
}

namespace {

using bench::median;

constexpr int kRuns = 7;
// With 25 calls in a batch this makes 2000 calls. The script's p50 is sorted entry 40 and its p99
// is entry 79 (79.2 rounded down), which is the slowest batch.
constexpr int kCalls = 80;  // batches

// The monotonic clock is shared by all processes on the machine, so a child may subtract a time
// its parent took.
long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The in-page round-trip measurement, the same on both sides: sequential calls, per-call times in microseconds.
const char* kRoundTrip = R"JS(
(async function () {
  // The page clock is coarse (about 1 ms), so each sample is the mean of a batch of sequential calls.
  const api = window.__bench_invoke;
  const batch = 25, times = [];
  for (let i = 0; i < %d; i++) {
    const t = performance.now();
    for (let k = 0; k < batch; k++) await api();
    times.push((performance.now() - t) * 1000 / batch);
  }
  times.sort((a, b) => a - b);
  window.__bench = { p50: times[Math.floor(times.length * 0.5)], p99: times[Math.floor(times.length * 0.99)] };
})();
)JS";

// The load handler keeps a plain pointer to this object, so it must stay alive while the view can
// still emit signals. Both callers keep it on their stack and leave through _exit.
struct Child {
  WebKitWebView* view = nullptr;
  bool loaded = false;
  double load_ms = 0;
  long long t0 = 0;
};

// Call this before the page has finished loading: only a finish seen by the handler connected here
// ends the loop.
void wait_loaded(Child& c) {
  g_signal_connect(c.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     auto* ch = static_cast<Child*>(p);
                     // Only the first finish counts; a later one would overwrite the load time.
                     if (e == WEBKIT_LOAD_FINISHED && !ch->loaded) {
                       ch->loaded = true;
                       ch->load_ms = (now_ns() - ch->t0) / 1e6;
                     }
                   }),
                   &c);
  while (!c.loaded) g_main_context_iteration(nullptr, TRUE);
}

std::string eval(WebKitWebView* view, const std::string& script) { return gui_harness::eval_js(view, script); }

void measure_round_trip(WebKitWebView* view, const char* invoke_js, double load_ms) {
  // The trailing 0 makes the script's value a plain number instead of the function just assigned.
  eval(view, std::string("window.__bench_invoke = ") + invoke_js + "; 0");
  char script[2048];
  // The script text is itself the format string, so its %d must stay the only percent sign in it.
  std::snprintf(script, sizeof script, kRoundTrip, kCalls);
  eval(view, script);
  std::string result;
  // The script is an async function, so the eval that starts it returns before the batches are
  // done. The result variable stays undefined until the last batch, which makes that word the sign
  // to keep polling.
  do {
    g_main_context_iteration(nullptr, FALSE);
    result = eval(view, "window.__bench");
  } while (result == "undefined");
  double p50 = 0, p99 = 0;
  auto field = [&](const char* key) {
    // The offset skips the key, its two quotes and the colon. In {"p50":412.5} the match is at 1,
    // and 1 + 3 + 3 = 7 is where 412.5 begins. A missing key gives 0.
    auto at = result.find(std::string("\"") + key + "\":");
    return at == std::string::npos ? 0.0 : std::atof(result.c_str() + at + std::strlen(key) + 3);
  };
  p50 = field("p50");
  p99 = field("p99");
  // The order and the spaces must match the sscanf in spawn.
  std::printf("%.3f %.3f %.3f\n", load_ms, p50, p99);
  // Stdout is a pipe here and so is buffered, and _exit does not flush it; without this line the
  // parent would read nothing.
  std::fflush(stdout);
}

int run_app(long long t0) {
  norvi::crypto::init();
  norvi::ApplicationContext ctx = velko_norvi::generate_context();
  // Replacing the assets gives the app the same page source that the bare scheme handler serves.
  ctx.assets = &norvi_test::fixture_front_end();
  auto app = gui_harness::start_app(std::move(ctx));
  if (!app.ok()) return 1;
  Child c;
  c.t0 = t0;
  c.view = WEBKIT_WEB_VIEW((*app)->native_view("main"));
  wait_loaded(c);
  measure_round_trip(c.view, "() => window.__WEVRA__.core.invoke('velko_kill_ready', {})", c.load_ms);
  _exit(0);  // skip teardown: only the measured part matters
}

// The bare program: one web view, the same page bytes over a custom scheme, a reply-with-value bridge.
int run_bare(long long t0) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      ctx, "bare",
      [](WebKitURISchemeRequest* req, gpointer) {
        std::string path = webkit_uri_scheme_request_get_path(req);
        auto bytes = norvi_test::fixture_front_end().get(path == "/" ? "/index.html" : path);
        // A path without an asset gets the index page instead of an error.
        if (!bytes) bytes = norvi_test::fixture_front_end().get("/index.html");
        // g_bytes_new copies the data, so the stream does not depend on the local buffer after the
        // handler returns.
        GBytes* b = g_bytes_new(bytes->data(), bytes->size());
        GInputStream* s = g_memory_input_stream_new_from_bytes(b);
        const char* type = path.ends_with(".js") ? "text/javascript" : path.ends_with(".css") ? "text/css" : "text/html";
        webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(bytes->size()), type);
        // The request holds its own reference to the stream, and the stream one to the bytes, so
        // only the local references are dropped here.
        g_object_unref(s);
        g_bytes_unref(b);
      },
      nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
  // The part after the double colon must equal the registered handler name, which is also the name
  // the page uses under messageHandlers.
  g_signal_connect(ucm, "script-message-with-reply-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer) -> gboolean {
                     // The answer is a JSON string rather than a bare value, so the page's
                     // JSON.parse is part of each measured call.
                     JSCValue* out = jsc_value_new_string(jsc_value_get_context(v), "{\"k\":\"resolve\",\"v\":null}");
                     webkit_script_message_reply_return_value(r, out);
                     g_object_unref(out);
                     return TRUE;
                   }),
                   nullptr);
  // Both properties can only be set at construction, so the context and the content manager must
  // be ready before the view is made.
  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 820);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  Child c;
  c.t0 = t0;
  c.view = view;
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_widget_show_all(win);
  wait_loaded(c);
  measure_round_trip(view,
                     "() => window.webkit.messageHandlers.bare.postMessage(JSON.stringify({cmd:'x',args:{}}))"
                     ".then(t => JSON.parse(t).v)",
                     c.load_ms);
  _exit(0);
}

struct Sample {
  double load_ms, p50, p99;
};

// Succeeds only if the child printed three numbers. A failed exec exits with 127 and prints
// nothing, so the parse fails and the caller sees false; the exit status itself is not examined.
bool spawn(const char* self, const char* mode, Sample& out, const std::string& home = "") {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Taken before the fork, so the load time includes fork, exec and library loading.
  const long long t0 = now_ns();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::string t = std::to_string(t0);
    if (home.empty()) execl(self, self, mode, t.c_str(), nullptr);
    else execl(self, self, mode, t.c_str(), home.c_str(), nullptr);
    _exit(127);
  }
  // The parent must close its own write end, or the read loop would never see end of file.
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, so a child with much output cannot block on a full
  // pipe while the parent waits for it.
  waitpid(pid, &status, 0);
  return std::sscanf(text.c_str(), "%lf %lf %lf", &out.load_ms, &out.p50, &out.p99) == 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 || argc == 4) {
    const long long t0 = std::atoll(argv[2]);
    // Each child gets its own empty data root, unless it is given one that an earlier start already set up.
    std::string home = argc == 4 ? std::string(argv[3])
                                 : std::string(std::filesystem::temp_directory_path() /
                                               ("norvi-bench-" + std::to_string(getpid())));
    std::filesystem::create_directories(home);
    // HOME is set before either side starts GTK or the application, so their data paths resolve
    // under this directory.
    setenv("HOME", home.c_str(), 1);
    return std::string(argv[1]) == "app" ? run_app(t0) : run_bare(t0);
  }
  std::vector<double> load[2], p50[2], p99[2];
  const char* modes[2] = {"app", "bare"};
  for (int i = 0; i < kRuns; ++i) {
    // App and bare alternate within each round, so a slow drift of the machine affects both sides
    // alike.
    for (int m = 0; m < 2; ++m) {
      Sample s;
      if (!spawn(argv[0], modes[m], s)) {
        std::fprintf(stderr, "%s run failed\n", modes[m]);
        return 1;
      }
      load[m].push_back(s.load_ms);
      p50[m].push_back(s.p50);
      p99[m].push_back(s.p99);
    }
  }
  // Second starts: the same data root every time, set up by one start beforehand.
  const std::string warm = std::filesystem::temp_directory_path() / "norvi-bench-warm";
  std::filesystem::remove_all(warm);
  std::vector<double> second;
  Sample s;
  // This start only fills the emptied directory; its sample is overwritten by the loop below.
  spawn(argv[0], "app", s, warm);
  for (int i = 0; i < kRuns; ++i) {
    if (!spawn(argv[0], "app", s, warm)) return 1;
    second.push_back(s.load_ms);
  }
  std::system("rm -rf /tmp/norvi-bench-*");
  // Index 0 is the app and 1 the bare program, so a ratio above 1 means the app is slower: 460 ms
  // beside 400 ms gives 1.15.
  const double la = median(load[0]), lb = median(load[1]);
  const double ra = median(p50[0]), rb = median(p50[1]);
  std::printf("start to page loaded (fresh home): app %.1f ms, bare %.1f ms, ratio %.2f (target <= 1.15)\n", la, lb, la / lb);
  std::printf("second start to page loaded: app %.1f ms\n", median(second));
  std::printf("invoke round trip p50: app %.0f us, bare %.0f us, ratio %.2f (target <= 1.5)\n", ra, rb, ra / rb);
  std::printf("invoke round trip p99: app %.0f us, bare %.0f us\n", median(p99[0]), median(p99[1]));
  return 0;
}
