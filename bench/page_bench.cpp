// The shipped page in the real window beside a bare WebKitGTK program showing the same page table, each with the
// web view's compositing at WebKit's default policy and at NEVER:
//   - first paint: the first frame drawn with visible text (a probe at document start checks each animation frame
//     and marks the moment after that frame's rendering);
//   - page ready: the first frame drawn after the page's last change, once the load event has passed and the
//     document then stays unchanged for half a second (its start-up calls answered and shown);
//   - a scroll of the busiest board: core setup closed and the boards' view shown, the context whose boards hold
//     the most elements is opened and its scrolling container (or, when it all fits, the page's longest scrolling
//     container) moved 24 px per frame for 120 frames (time for the 120 frames and the longest frame).
// Both times are from process start (the window's own process) and from navigation start. Each case runs in a
// fresh process; the runs alternate and the medians are printed. Then, at the shipped policy, the bytes the page
// pulls from the table and the idle CPU with and without the calm layer.
//
//   page_bench [--runs N] [--shots DIR]   (under a display: xvfb-run -a -s "-screen 0 1440x900x24" build/bench/page_bench)
//
// With --shots, each case's window is saved as DIR/<program>-<policy>.png at page ready (the last run's), and the
// pixels that differ between the two policies are counted.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/generated_context.hpp"
#include "bench/bare_page.hpp"
#include "bench/bench_common.hpp"
#include "src/main.hpp"
#include "platform/crypto.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "tests/gui/app_harness.hpp"
#include "tests/gui/gui_harness.hpp"

namespace {

using norvi::shell::Compositing;

// Injected at document start into the top frame of both programs.
constexpr const char kProbe[] = R"JS(
(function () {
  if (window.top !== window || window.__benchProbe) return;
  var p = window.__benchProbe = { paint: -1, ready: -1, loaded: false, lastChange: 0, lastFrame: -1 };
  function afterFrame(fn) { requestAnimationFrame(function () { setTimeout(fn, 0); }); }
  function contentful() { return !!document.body && (document.body.innerText || '').trim().length > 0; }
  (function watchPaint() {
    requestAnimationFrame(function () {
      if (contentful()) setTimeout(function () { p.paint = performance.now(); }, 0);
      else watchPaint();
    });
  })();
  function changed() {
    var at = p.lastChange = performance.now();
    afterFrame(function () { if (p.lastChange === at) p.lastFrame = performance.now(); });
  }
  new MutationObserver(changed).observe(document, { childList: true, subtree: true, characterData: true,
                                                    attributes: true });
  window.addEventListener('load', function () { p.loaded = true; changed(); });
  var timer = setInterval(function () {
    if (!p.loaded || p.lastFrame < p.lastChange) return;
    if (performance.now() - p.lastChange >= 500) { p.ready = p.lastFrame; clearInterval(timer); }
  }, 25);
})();
)JS";

// Opens the context whose panel holds the most elements, finds the container that scrolls it, and moves it 24 px a
// frame for 120 frames, back up at the end. The answer lands in window.__benchScroll.
constexpr const char kScroll[] = R"JS(
(function () {
  function scroller(e) {
    for (; e && e !== document.body; e = e.parentElement) {
      var s = getComputedStyle(e).overflowY;
      if ((s === 'auto' || s === 'scroll') && e.scrollHeight > e.clientHeight) return e;
    }
    return document.scrollingElement;
  }
  // A fresh home opens on core setup, over the workspace: close it the way the owner would, and measure once the
  // workspace is laid out again (a few frames later at the most). Without a paired hub the window then shows the
  // pairing view, so the boards' view is brought forward as a paired window shows it.
  var core = document.getElementById('norvi-core-root');
  if (core && !core.hidden) {
    core.querySelectorAll('button').forEach(function (b) { if (b.textContent.trim() === 'Close') b.click(); });
  }
  if (window.NorviUiModel) NorviUiModel.showView('view-realm');
  var waited = 0;
  requestAnimationFrame(function settle() {
    if (++waited < 60 && (core && !core.hidden || waited < 3)) { requestAnimationFrame(settle); return; }
    measure();
  });
  return 0;

  function measure() {
  var best = null, most = -1;
  document.querySelectorAll('#contexts .context-tab').forEach(function (t) {
    var panel = document.getElementById('panel-' + t.getAttribute('data-context'));
    var n = panel ? panel.getElementsByTagName('*').length : 0;
    if (n > most) { most = n; best = t; }
  });
  if (best) best.click();
  var panel = best && document.getElementById('panel-' + best.getAttribute('data-context'));
  var box = scroller(panel && panel.querySelector('.board') || panel || document.body);
  if (box.scrollHeight <= box.clientHeight) {
    // The context fits: scroll the page's longest scrolling container instead.
    document.querySelectorAll('*').forEach(function (e) {
      var s = getComputedStyle(e).overflowY;
      if ((s === 'auto' || s === 'scroll') && e.scrollHeight - e.clientHeight > box.scrollHeight - box.clientHeight)
        box = e;
    });
  }
  var frames = 120, step = 24, n = 0, last = 0, longest = 0, start = 0;
  box.scrollTop = 0;
  requestAnimationFrame(function first(t0) {
    start = last = t0;
    requestAnimationFrame(function frame(t) {
      longest = Math.max(longest, t - last);
      last = t;
      if (++n >= frames) {
        var name = (best ? best.getAttribute('data-context') : '') + '/' + (box.id || box.className.split(' ')[0]);
        window.__benchScroll = { ms: t - start, longest: longest, context: name,
                                 range: box.scrollHeight - box.clientHeight, elements: most };
        return;
      }
      var top = box.scrollTop + step;
      box.scrollTop = top > box.scrollHeight - box.clientHeight ? 0 : top;
      requestAnimationFrame(frame);
    });
  });
  }
})()
)JS";

std::string eval(WebKitWebView* view, const std::string& script) { return gui_harness::eval_js(view, script); }

double number(WebKitWebView* view, const std::string& expression) {
  auto v = norvi::parse_strict(eval(view, expression));
  return v.ok() && v->is_number() ? v->get<double>() : -1;
}

void add_probe(WebKitWebView* view) {
  WebKitUserScript* probe = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), probe);
  webkit_user_script_unref(probe);
}

// What the X server shows of the view (after compositing, unlike WebKit's own snapshot, which paints afresh).
bool save_screen(WebKitWebView* view, const std::string& path) {
  gui_harness::pump(200);
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  if (!window) return false;
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, gtk_widget_get_allocated_width(GTK_WIDGET(view)),
                                                 gtk_widget_get_allocated_height(GTK_WIDGET(view)));
  if (!pixels) return false;
  const bool ok = gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return ok;
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One case in this process: prints "RESULT <first paint> <page ready> (from process start, then from navigation
// start) <scroll ms> <longest frame ms> <context> <scroll range> <elements>".
int run_case(bool bare, Compositing compositing, const std::string& shot) {
  const double start = epoch_ms();
  WebKitWebView* view = nullptr;
  std::unique_ptr<norvi::shell::Application> app;
  if (bare) {
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    view = bench::show_bare_page(bench::shipped_main_window(), compositing, add_probe);
  } else {
    norvi::crypto::init();
    norvi::http::global_init();
    auto built = gui_harness::start_app(velko_norvi::generate_context(), velko_norvi::setup, compositing);
    if (!built.ok()) {
      std::fprintf(stderr, "start failed: %s\n", built.status().text().c_str());
      return 1;
    }
    app = std::move(*built);
    view = WEBKIT_WEB_VIEW(app->native_view("main"));
    add_probe(view);  // before the main loop runs, so before the first navigation reaches the web process
  }
  if (!gui_harness::wait_js(view, "window.__benchProbe && window.__benchProbe.ready >= 0", 60000)) {
    std::fprintf(stderr, "the page was not ready within 60 s\n");
    return 1;
  }
  const double origin = number(view, "performance.timeOrigin");
  const double paint = number(view, "__benchProbe.paint");
  const double ready = number(view, "__benchProbe.ready");
  if (!shot.empty()) save_screen(view, shot);
  eval(view, kScroll);
  if (!gui_harness::wait_js(view, "window.__benchScroll", 60000)) {
    std::fprintf(stderr, "the scroll did not finish within 60 s\n");
    return 1;
  }
  auto scroll = norvi::parse_strict(eval(view, "window.__benchScroll"));
  if (!scroll.ok()) return 1;
  std::printf("RESULT %.1f %.1f %.1f %.1f %.1f %.1f %s %.0f %.0f\n", origin + paint - start, origin + ready - start,
              paint, ready, (*scroll)["ms"].get<double>(), (*scroll)["longest"].get<double>(),
              (*scroll)["context"].get<std::string>().c_str(), (*scroll)["range"].get<double>(),
              (*scroll)["elements"].get<double>());
  std::fflush(stdout);
  _exit(0);  // the measured part is over; skip tearing the window down
}

// CPU ticks (user + system) of this process and every process whose parent it is.
long long family_ticks() {
  long long total = 0;
  const pid_t self = getpid();
  DIR* d = opendir("/proc");
  for (dirent* e; d && (e = readdir(d));) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long values[16] = {};
    for (int i = 0; i < 15 && rest >> field; ++i) values[i] = std::atoll(field.c_str());
    // After the name: state(0) ppid(1) ... utime(11) stime(12).
    if (pid == self || values[1] == self) total += values[11] + values[12];
  }
  if (d) closedir(d);
  return total;
}

double idle_cpu_percent(int seconds) {
  const long long before = family_ticks();
  gui_harness::pump(seconds * 1000);
  const long long after = family_ticks();
  return 100.0 * (after - before) / sysconf(_SC_CLK_TCK) / seconds;
}

// At the shipped policy: the bytes the page pulls from the table and the idle CPU with and without the calm layer.
int run_idle() {
  norvi::crypto::init();
  norvi::http::global_init();
  auto app = gui_harness::start_app(velko_norvi::generate_context());
  if (!app.ok()) {
    std::fprintf(stderr, "start failed: %s\n", app.status().text().c_str());
    return 1;
  }
  auto* view = WEBKIT_WEB_VIEW((*app)->native_view("main"));
  gui_harness::wait_js(view, "location.protocol === 'norvi:' && document.readyState === 'complete'", 60000);
  // Every file the page pulled, by its table path, plus the page itself.
  // (Resource timing has no entries for the application scheme, so the list comes from the document itself.)
  auto names = norvi::parse_strict(eval(view, R"JS(
    (function () {
      const urls = new Set([location.href]);
      document.querySelectorAll('script[src]').forEach(e => urls.add(e.src));
      document.querySelectorAll('link[href]').forEach(e => urls.add(e.href));
      document.querySelectorAll('img[src]').forEach(e => urls.add(e.src));
      for (const sheet of document.styleSheets) {
        let rules = [];
        try { rules = sheet.cssRules; } catch (e) {}
        for (const r of rules) {
          if (!(r instanceof CSSFontFaceRule)) continue;
          const m = /url\(["']?([^"')]+)/.exec(r.style.getPropertyValue('src'));
          if (m) urls.add(new URL(m[1], sheet.href || location.href).href);
        }
      }
      return [...urls].map(u => new URL(u).pathname);
    })())JS"));
  std::size_t bytes = 0, files = 0;
  if (names.ok()) {
    for (const auto& n : *names) {
      if (auto b = velko_norvi::embedded_front_end().get(n.get<std::string>())) {
        bytes += b->size();
        ++files;
      }
    }
  }

  // Let the surfaces finish their first calls, then measure each state in turn, twice.
  gui_harness::pump(5000);
  double busy = 0, quiet = 0;
  std::string calm;
  for (int round = 0; round < 2; ++round) {
    eval(view, "window.dispatchEvent(new Event('focus')); document.documentElement.removeAttribute('data-norvi-calm'); 0");
    busy += idle_cpu_percent(5) / 2;
    eval(view, "window.dispatchEvent(new Event('blur')); 0");
    calm = eval(view, "document.documentElement.getAttribute('data-norvi-calm')");
    quiet += idle_cpu_percent(5) / 2;
  }
  std::printf("decompressed bytes served for index.html: %zu in %zu files\n", bytes, files);
  std::printf("idle CPU (application and web process): %.1f%% without the calm layer, %.1f%% with it (calm=%s)\n",
              busy, quiet, calm.c_str());
  std::fflush(stdout);
  _exit(0);
}

// Runs `args` (this program with a case's arguments) in a fresh process with its own fresh home; its output.
std::string run_child(const std::vector<std::string>& args, const std::string& home) {
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    bench::exec_in_home(args, home);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(child, nullptr, 0);
  return text;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Pixels that differ between two PNG files of the same size; -1 when they cannot be compared.
long differing_pixels(const std::string& a, const std::string& b) {
  cairo_surface_t* x = cairo_image_surface_create_from_png(a.c_str());
  cairo_surface_t* y = cairo_image_surface_create_from_png(b.c_str());
  long diff = -1;
  if (cairo_surface_status(x) == CAIRO_STATUS_SUCCESS && cairo_surface_status(y) == CAIRO_STATUS_SUCCESS &&
      cairo_image_surface_get_width(x) == cairo_image_surface_get_width(y) &&
      cairo_image_surface_get_height(x) == cairo_image_surface_get_height(y)) {
    cairo_surface_flush(x);
    cairo_surface_flush(y);
    diff = 0;
    const int w = cairo_image_surface_get_width(x), h = cairo_image_surface_get_height(x);
    for (int row = 0; row < h; ++row) {
      const auto* p = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(x) +
                                                             row * cairo_image_surface_get_stride(x));
      const auto* q = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(y) +
                                                             row * cairo_image_surface_get_stride(y));
      for (int col = 0; col < w; ++col) diff += p[col] != q[col];
    }
  }
  cairo_surface_destroy(x);
  cairo_surface_destroy(y);
  return diff;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--case") {
    return run_case(args[1] == "bare", args.size() > 2 && args[2] == "never" ? Compositing::never
                                                                              : Compositing::webkit_default,
                    args.size() > 3 ? args[3] : "");
  }
  if (!args.empty() && args[0] == "--idle") return run_idle();
  int runs = 3;
  std::string shots;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--runs") runs = std::max(1, std::atoi(args[i + 1].c_str()));
    if (args[i] == "--shots") shots = args[i + 1];
  }
  if (!shots.empty()) std::filesystem::create_directories(shots);

  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string home = std::filesystem::temp_directory_path() / ("norvi-page-bench-" + std::to_string(getpid()));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app", "default"}, {"app", "never"}, {"bare", "default"}, {"bare", "never"}};
  struct Figures {
    std::vector<double> paint, ready, paint_nav, ready_nav, scroll, longest;
    std::string context;
    double range = 0, elements = 0;
  };
  std::map<std::pair<std::string, std::string>, Figures> figures;
  for (int run = 0; run < runs; ++run) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      // Alternate the order from run to run so that neither policy always runs first.
      const auto& c = cases[run % 2 ? cases.size() - 1 - k : k];
      const std::string shot = shots.empty() ? "" : shots + "/" + c.first + "-" + c.second + ".png";
      const std::string out = run_child({self, "--case", c.first, c.second, shot}, home);
      std::istringstream line(out.substr(std::min(out.find("RESULT "), out.size())));
      std::string tag, context;
      double v[6], range = 0, elements = 0;
      if (!(line >> tag >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> context >> range >> elements)) {
        std::fprintf(stderr, "%s at %s: no result\n", c.first.c_str(), c.second.c_str());
        continue;
      }
      auto& f = figures[c];
      f.paint.push_back(v[0]);
      f.ready.push_back(v[1]);
      f.paint_nav.push_back(v[2]);
      f.ready_nav.push_back(v[3]);
      f.scroll.push_back(v[4]);
      f.longest.push_back(v[5]);
      f.context = context;
      f.range = range;
      f.elements = elements;
    }
  }
  std::printf("medians of %d runs (ms; first paint and page ready from process start, then from navigation start)\n",
              runs);
  for (const auto& c : cases) {
    const auto& f = figures[c];
    std::printf("  %-4s %-7s first paint %6.0f (%5.0f)  page ready %6.0f (%5.0f)  scroll of %s (%0.f px, %0.f "
                "elements): 120 frames in %5.0f, longest frame %4.0f\n",
                c.first.c_str(), c.second.c_str(), median(f.paint), median(f.paint_nav), median(f.ready),
                median(f.ready_nav), f.context.c_str(), f.range, f.elements, median(f.scroll), median(f.longest));
  }
  if (!shots.empty()) {
    for (const char* who : {"app", "bare"}) {
      std::printf("screenshots of %s, default against never: %ld pixels differ\n", who,
                  differing_pixels(shots + "/" + who + "-default.png", shots + "/" + who + "-never.png"));
    }
  }
  std::fflush(stdout);
  std::printf("%s", run_child({self, "--idle"}, home).c_str());
  std::filesystem::remove_all(home);
  return 0;
}
