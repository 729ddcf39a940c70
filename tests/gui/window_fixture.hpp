// The fixture the window tests share: a fresh home for the application, the folder screenshots go to, the running
// application with its main view, and the page helpers bound to that view (evaluate, wait, click, type, shoot, and
// invoke a command through the page's own adapter). Each test's fixture derives from it and adds its own peers,
// records and page readers.
#pragma once

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "tests/gui/app_harness.hpp"
#include "tests/gui/gui_harness.hpp"
#include "tests/support/own_network.hpp"
#include "tests/support/rig.hpp"

namespace gui_harness {

// A module host listing of one verified built-in module, for core setup's review.
inline norvi::Json clocks_listing() {
  using norvi::Json;
  return Json{{"modules", Json::array({Json{{"manifest_status", "VERIFIED"},
                                            {"manifest", {{"module_id", "norvi.clocks"},
                                                          {"module_version", "1.0.0"},
                                                          {"module_sha256", std::string(64, 'c')},
                                                          {"permissions", Json::array()},
                                                          {"files", {{"module.json", "x"}}}}}}})}};
}

// A page expression: whether the element is shown whole where the owner looks, what is at its top and at its bottom
// edge being the element itself (not the window's edge, a panel's edge, or a note or surface over it).
inline std::string whole(const std::string& selector) {
  return "(function () { var e = document.querySelector(" + norvi::Json(selector).dump() + ");"
         "  if (!e || !e.getClientRects().length) return false;"
         "  var r = e.getBoundingClientRect(), x = r.left + Math.min(20, r.width / 2);"
         "  return [r.top + 1, r.bottom - 1].every(function (y) { var h = document.elementFromPoint(x, y);"
         "    return !!h && e.contains(h); }); })()";
}

// What a shell command writes on its standard output; empty where it fails. The test programs it runs take their
// paths in single quotes (`quoted`): the tests' own folders, which hold no quote.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
    if (::pclose(p) != 0) return "";
  }
  return out;
}

inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A device record of Norvi's as the program writes one, unpaired, made at `path` (which must not exist yet).
inline void write_device_record(const std::filesystem::path& path, const std::string& device_id) {
  const norvi::Json record{{"device_id", device_id},
                           {"device_secret_b64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                           {"tarve_url", nullptr}, {"tarve_id", nullptr}, {"tarve_pubkey_b64", nullptr},
                           {"credential", nullptr}, {"pairing_id", nullptr}, {"approval_code", nullptr},
                           {"revoked", false}};
  const std::string bytes = record.dump(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// "1440x900" or "800x600": the screen this run has, for the screenshots' names (once the window is open).
inline std::string screen_name() {
  GdkRectangle area{};
  GdkDisplay* display = gdk_display_get_default();
  if (GdkMonitor* m = display ? gdk_display_get_monitor(display, 0) : nullptr) gdk_monitor_get_geometry(m, &area);
  return std::to_string(area.width) + "x" + std::to_string(area.height);
}

class WindowFixture : public ::testing::Test {
 protected:
  // A fresh owner-only home named `name`, this process's id and the test's number in the test's temporary folder,
  // with HOME on it and XDG_DATA_HOME unset, so that the application's data root lies inside it. Each test has a
  // home of its own: an earlier test's web processes, still ending, may yet write storage below theirs.
  void make_home(const std::string& name) {
    static int tests = 0;
    home_ = std::filesystem::path(testing::TempDir()) /
            (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++tests));
    gui_harness::remove_home(home_);
    std::filesystem::create_directories(home_);
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
  }

  // Screenshots are named `prefix` and the step's name. They go to NORVI_SHOT_DIR when it is set, otherwise to
  // "shots" in the home, or nowhere when `below_home` is false.
  void keep_shots(const std::string& prefix, bool below_home = true) {
    shot_prefix_ = prefix;
    const char* out = std::getenv("NORVI_SHOT_DIR");
    shots_ = out && *out ? std::filesystem::path(out) : below_home ? home_ / "shots" : std::filesystem::path();
    if (!shots_.empty()) std::filesystem::create_directories(shots_);
  }

  // Starts the application over `setup_hook` and waits for its first page load. It stops at the first thing that
  // fails, so call it under ASSERT_NO_FATAL_FAILURE.
  void open_app(SetupHook setup_hook = velko_norvi::setup) {
    auto built = start_app(velko_norvi::generate_context(), std::move(setup_hook));
    ASSERT_TRUE(built.ok()) << built.status().text();
    app_ = std::move(*built);
    view_ = WEBKIT_WEB_VIEW(app_->native_view("main"));
    ASSERT_NE(view_, nullptr);
    ASSERT_TRUE(wait_for_load(view_)) << "page did not load";
  }

  // Gives the view the keyboard focus (there is no window manager under Xvfb to do it).
  void focus_view() {
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    send_focus_in(view_);
  }

  // Closes the window and lets the application go.
  void close_app() {
    if (app_ && app_->native_window("main")) gtk_widget_destroy(GTK_WIDGET(app_->native_window("main")));
    pump(50);
    app_.reset();
  }

  // Closes the application and removes the home, which is kept for a look when NORVI_SHOT_DIR is set.
  void TearDown() override {
    close_app();
    if (!std::getenv("NORVI_SHOT_DIR")) remove_home(home_);
  }

  std::filesystem::path data_root() const { return home_ / ".local/share/org.velko.norvi.lite"; }

  std::string js(const std::string& expression) { return eval_js(view_, expression); }
  // Waits until a page expression is truthy, for the fixture's usual time or `timeout_ms`.
  bool wait_js(const std::string& condition) { return wait_js(condition, wait_ms_); }
  bool wait_js(const std::string& condition, int timeout_ms) {
    return gui_harness::wait_js(view_, condition, timeout_ms);
  }
  void click(const std::string& selector) { ASSERT_TRUE(gui_harness::click(view_, selector)) << selector; }
  void key(guint keyval, GdkModifierType state = GdkModifierType(0)) { gui_harness::key(view_, keyval, state); }
  void type_text(const std::string& text) { gui_harness::type_text(view_, text); }
  // Clicks a field and types into it.
  void fill(const std::string& selector, const std::string& text) {
    const std::string field = "document.querySelector(" + norvi::Json(selector).dump() + ")";
    click(selector);
    ASSERT_TRUE(wait_js("document.activeElement === " + field)) << selector;
    type_text(text);
    ASSERT_TRUE(wait_js(field + ".value === " + norvi::Json(text).dump())) << selector << ": " << js(field + ".value");
  }
  // Empties a field as a person does: clicked, all of it selected, erased. Each step is awaited, so no key reaches
  // the page before the focus or the selection it acts on.
  void clear_field(const std::string& selector) {
    const std::string field = "document.querySelector(" + norvi::Json(selector).dump() + ")";
    click(selector);
    ASSERT_TRUE(wait_js("document.activeElement === " + field)) << selector;
    key(GDK_KEY_a, GDK_CONTROL_MASK);
    ASSERT_TRUE(wait_js(field + ".selectionStart === 0 && " + field + ".selectionEnd === " + field + ".value.length"))
        << selector;
    key(GDK_KEY_BackSpace);
    ASSERT_TRUE(wait_js(field + ".value === ''")) << selector << ": " << js(field + ".value");
  }
  void shot(const std::string& name) {
    if (shots_.empty()) return;
    EXPECT_TRUE(snapshot_png(view_, (shots_ / (shot_prefix_ + name + ".png")).string())) << name;
  }

  // The text of the first element `selector` matches, as JSON (null when none does).
  std::string text_of(const std::string& selector) {
    return js("(function(){var e=document.querySelector(" + norvi::Json(selector).dump() +
              ");return e?e.textContent:null;})()");
  }
  // What has the keyboard focus: its class, or its tag when it has none.
  std::string focused() {
    return js("document.activeElement ? document.activeElement.className || document.activeElement.tagName : ''");
  }

  // Invokes a command through the page's own adapter and waits for its answer: {"ok": value} or {"err": value}.
  norvi::Json invoke(const std::string& cmd, const norvi::Json& args) {
    js("window.__invoked = undefined; NorviAdapter.invoke(" + norvi::Json(cmd).dump() + "," + args.dump() +
       ").then(function(v){window.__invoked={ok:v};},function(e){window.__invoked={err:e};}); 0");
    EXPECT_TRUE(wait_js("window.__invoked !== undefined", 30000)) << cmd;
    auto parsed = norvi::parse_strict(js("window.__invoked"));
    return parsed.ok() ? *parsed : norvi::Json();
  }

  // Takes core setup to COMPLETE through the page's own adapter, every step answering ok. It stops at the first
  // step that does not, so call it under ASSERT_NO_FATAL_FAILURE.
  void complete_core_setup() {
    using norvi::Json;
    for (const Json& req : {Json{{"action", "check_machine"}},
                            Json{{"action", "configure_array"}, {"mode", "LOCAL_ONLY"}, {"devices", Json::array()}},
                            Json{{"action", "prepare_bundled"}},
                            Json{{"action", "accept_disclosures"}, {"acknowledged", true}},
                            Json{{"action", "complete"}}}) {
      Json answer = invoke("norvi_core_request", {{"request", req}});
      ASSERT_EQ(answer["ok"]["ok"], true) << req.dump() << " " << answer.dump();
    }
  }

  std::filesystem::path home_, shots_;
  std::string shot_prefix_;
  int wait_ms_ = 15000;  // how long wait_js waits when not told
  std::unique_ptr<norvi::shell::Application> app_;
  WebKitWebView* view_ = nullptr;
};

// A window test program's run, called from its main(): gtest's flags, then the crypto library and (`with_http`)
// the HTTP client; 2 when one of them cannot start.
inline int run_window_tests(int argc, char** argv, bool with_http = false) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!norvi::crypto::init() || (with_http && !norvi::http::global_init())) return 2;
  return RUN_ALL_TESTS();
}

// The local hub port: a network namespace of the test program's own, and whether another program holds the port.
using test_support::hub_port_held;
using test_support::kHubPortHeld;
using test_support::own_network_namespace;

}  // namespace gui_harness
