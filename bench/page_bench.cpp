// The shipped page in the real window: time to first paint, the bytes the page pulls from the embedded table, and
// the idle CPU of the application and its web process with and without the calm layer.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/generated_context.hpp"
#include "main.hpp"
#include "platform/crypto.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "tests/gui/app_harness.hpp"
#include "tests/gui/gui_harness.hpp"

namespace {

void pump_for(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string eval(WebKitWebView* view, const std::string& script) { return gui_harness::eval_js(view, script); }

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
  pump_for(seconds * 1000);
  const long long after = family_ticks();
  return 100.0 * (after - before) / sysconf(_SC_CLK_TCK) / seconds;
}

}  // namespace

int main() {
  norvi::crypto::init();
  norvi::http::global_init();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string home = std::filesystem::temp_directory_path() / ("norvi-page-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);

  auto app = gui_harness::start_app(velko_norvi::generate_context());
  if (!app.ok()) {
    std::fprintf(stderr, "start failed: %s\n", app.status().text().c_str());
    return 1;
  }
  auto* view = WEBKIT_WEB_VIEW((*app)->native_view("main"));
  while (eval(view, "document.readyState") != "\"complete\"") g_main_context_iteration(nullptr, TRUE);
  const double loaded_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  pump_for(1000);

  const std::string paint = eval(view,
      "(performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint') || {startTime: -1})"
      ".startTime");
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
  pump_for(5000);
  double busy = 0, quiet = 0;
  std::string calm;
  for (int round = 0; round < 2; ++round) {
    eval(view, "window.dispatchEvent(new Event('focus')); document.documentElement.removeAttribute('data-norvi-calm'); 0");
    busy += idle_cpu_percent(5) / 2;
    eval(view, "window.dispatchEvent(new Event('blur')); 0");
    calm = eval(view, "document.documentElement.getAttribute('data-norvi-calm')");
    quiet += idle_cpu_percent(5) / 2;
  }

  std::printf("process start to page loaded: %.0f ms; first contentful paint: %s ms after navigation\n", loaded_ms,
              paint.c_str());
  std::printf("decompressed bytes served for index.html: %zu in %zu files\n", bytes, files);
  std::printf("idle CPU (application and web process): %.1f%% without the calm layer, %.1f%% with it (calm=%s)\n",
              busy, quiet, calm.c_str());
  std::fflush(stdout);
  std::filesystem::remove_all(home);
  _exit(0);  // the measured part is over; skip tearing the window down
}
