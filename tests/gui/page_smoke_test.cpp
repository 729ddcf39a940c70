// The shipped page in the real WebKitGTK window: it loads, its scripts run, and nothing breaks its policy.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/generated_context.hpp"
#include "src/main.hpp"
#include "platform/crypto.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "tests/gui/app_harness.hpp"
#include "tests/gui/gui_harness.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;

using gui_harness::run_until;

std::string js(WebKitWebView* view, const std::string& expression) { return gui_harness::eval_js(view, expression); }

TEST(ShippedPage, LoadsWithoutPolicyViolations) {
  fs::path home = fs::path(testing::TempDir()) / ("norvi-page-" + std::to_string(getpid()));
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  auto app = gui_harness::start_app();
  ASSERT_TRUE(app.ok()) << app.status().text();
  auto* view = WEBKIT_WEB_VIEW((*app)->native_view("main"));

  // Record every policy violation from the first byte of the page on, then load it again.
  WebKitUserScript* recorder = webkit_user_script_new(
      "window.__violations = []; document.addEventListener('securitypolicyviolation', function (e) {"
      " window.__violations.push(e.violatedDirective + ' ' + e.blockedURI); });",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), recorder);
  webkit_user_script_unref(recorder);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                   }),
                   &loaded);
  webkit_web_view_reload(view);
  ASSERT_TRUE(run_until([&] { return loaded && js(view, "document.readyState") == "\"complete\""; }, 60000));
  // The surfaces have made their first calls once core setup's answer is on the page (a new home: still open).
  ASSERT_TRUE(run_until(
      [&] { return js(view, "document.documentElement.getAttribute('data-norvi-core')") == "\"open\""; }, 60000));

  EXPECT_EQ(js(view, "document.title"), "\"VELKO.NORVI\"");
  EXPECT_EQ(js(view, "typeof window.NorviI18n"), "\"object\"");
  EXPECT_EQ(js(view, "document.scripts.length"), "73");
  EXPECT_EQ(js(view, "window.__violations"), "[]");
  EXPECT_EQ(js(view, "document.documentElement.getAttribute('data-norvi-lang')"), "\"en\"");

  gtk_widget_destroy(GTK_WIDGET((*app)->native_window("main")));
  run_until([] { return false; }, 50);
  gui_harness::remove_home(home);
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  norvi::crypto::init();
  return RUN_ALL_TESTS();
}
