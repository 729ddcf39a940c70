// Onboarding preferences in the real window under Xvfb, tried as a new owner would: open Preferences, set a name,
// pronouns and one mail address with pointer and keys, walk to the review and finish; reopen and see the saved
// values; a bad address shows its refusal (the sentence, with the code in its title). Each step is saved as a screenshot (to NORVI_SHOT_DIR when set).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_harness.hpp"
#include "crypto.hpp"
#include "gui_harness.hpp"
#include "json.hpp"
#include "main.hpp"
#include "onboarding.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;
using gui_harness::pump;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OnboardingWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(testing::TempDir()) / ("norvi-onboarding-gui-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    fs::permissions(home_, fs::perms::owner_all);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    const char* out = std::getenv("NORVI_SHOT_DIR");
    shots_ = out && *out ? fs::path(out) : home_ / "shots";
    fs::create_directories(shots_);
    auto built = gui_harness::start_app();
    ASSERT_TRUE(built.ok()) << built.status().text();
    app_ = std::move(*built);
    view_ = WEBKIT_WEB_VIEW(app_->native_view("main"));
    ASSERT_NE(view_, nullptr);
    ASSERT_TRUE(gui_harness::wait_for_load(view_)) << "page did not load";
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    gui_harness::send_focus_in(view_);
  }

  void TearDown() override {
    if (app_ && app_->native_window("main")) gtk_widget_destroy(GTK_WIDGET(app_->native_window("main")));
    pump(50);
    app_.reset();
    if (!std::getenv("NORVI_SHOT_DIR")) gui_harness::remove_home(home_);
  }

  std::string js(const std::string& expression) { return gui_harness::eval_js(view_, expression); }
  bool wait_js(const std::string& condition, int timeout_ms = 15000) {
    return gui_harness::wait_js(view_, condition, timeout_ms);
  }
  void click(const std::string& selector) { ASSERT_TRUE(gui_harness::click(view_, selector)) << selector; }
  void key(guint keyval, GdkModifierType state = GdkModifierType(0)) { gui_harness::key(view_, keyval, state); }
  void type_text(const std::string& text) { gui_harness::type_text(view_, text); }
  void shot(const std::string& name) {
    EXPECT_TRUE(gui_harness::snapshot_png(view_, (shots_ / ("onboarding-" + name + ".png")).string())) << name;
  }
  std::string screen() { return js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-screen')"); }
  std::string focused() { return js("document.activeElement ? document.activeElement.className || document.activeElement.tagName : ''"); }

  // Next, by pointer, until the screen after it is shown.
  void next() {
    const std::string generation = js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-generation')");
    click("#norvi-onboarding-root .onboarding-next");
    ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-generation') !== " +
                        generation))
        << screen() << " " << js("document.querySelector('.onboarding-refusal').textContent");
  }
  void walk_to(const std::string& target) {
    for (int i = 0; i < 30 && screen() != "\"" + target + "\""; ++i) next();
    ASSERT_EQ(screen(), "\"" + target + "\"");
  }
  // Replaces the text of the focused field by keyboard.
  void retype(const std::string& text) {
    key(GDK_KEY_a, GDK_CONTROL_MASK);
    key(GDK_KEY_BackSpace);
    type_text(text);
  }

  fs::path data_root() const { return home_ / ".local/share/org.velko.norvi.lite"; }

  fs::path home_, shots_;
  std::unique_ptr<norvi::shell::Application> app_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(OnboardingWindow, NewOwnerSetsNamePronounsAndMailFinishesAndSeesThemAgain) {
  click("#norvi-onboarding-open");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-screen') === 'machine/identity'"))
      << screen();
  shot("1-this-computer");
  next();

  // The name field has the focus on its screen.
  ASSERT_TRUE(wait_js("document.activeElement && document.activeElement.getAttribute('data-pref') === 'norvi_name'")) << focused();
  retype("Iris");
  ASSERT_TRUE(wait_js("document.querySelector('[data-pref=norvi_name]').value === 'Iris'"));
  shot("2-name");
  next();

  // Pronouns by keyboard: the list takes the first letter.
  ASSERT_TRUE(wait_js("document.activeElement && document.activeElement.getAttribute('data-pref') === 'pronouns'")) << focused();
  key(GDK_KEY_s);
  ASSERT_TRUE(wait_js("document.querySelector('[data-pref=pronouns]').value === 'SHE'"))
      << js("document.querySelector('[data-pref=pronouns]').value");
  shot("3-pronouns");
  next();

  walk_to("mail/main");
  click("#norvi-onboarding-root .onboarding-add");
  ASSERT_TRUE(wait_js("document.activeElement && document.activeElement.classList.contains('onboarding-address')")) << focused();
  type_text("iris@example.org");
  ASSERT_TRUE(wait_js("document.querySelector('.onboarding-address').value === 'iris@example.org'"));
  shot("4-mail");
  next();

  walk_to("welcome/review");
  const std::string review = js("document.querySelector('.onboarding-review').textContent");
  EXPECT_NE(review.find("Iris"), std::string::npos) << review;
  EXPECT_NE(review.find("iris@example.org"), std::string::npos) << review;
  shot("5-review");
  click("#norvi-onboarding-root .onboarding-finish");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').hidden"));
  EXPECT_EQ(js("document.documentElement.getAttribute('data-norvi-onboarding')"), "\"complete\"");

  // What is stored: the completed record, bound to this device.
  const Json device = Json::parse(slurp(data_root() / "device.json"));
  auto stored = onboarding::handle_op(data_root().string(), device["device_id"].get<std::string>(), Json{{"op", "get"}});
  ASSERT_TRUE(stored.ok()) << stored.status().text();
  const Json& record = (*stored)["data"];
  EXPECT_EQ(record["completed"], true);
  EXPECT_EQ(record["preferences"]["norvi_name"], "Iris");
  EXPECT_EQ(record["preferences"]["pronouns"], "SHE");
  EXPECT_EQ(record["preferences"]["mail"],
            Json::array({Json{{"address", "iris@example.org"}, {"id", "mail-1"}, {"kind", "PERSONAL"}}}));

  // Reopened, the surface shows the saved values.
  click("#norvi-onboarding-open");
  ASSERT_TRUE(wait_js("!document.getElementById('norvi-onboarding-root').hidden && document.querySelector('.onboarding-review')"));
  ASSERT_TRUE(wait_js("/finished/.test(document.querySelector('.onboarding-line').textContent)"));
  const std::string again = js("document.querySelector('.onboarding-review').textContent");
  EXPECT_NE(again.find("Iris"), std::string::npos) << again;
  EXPECT_NE(again.find("She"), std::string::npos) << again;
  EXPECT_NE(again.find("iris@example.org"), std::string::npos) << again;
  shot("6-reopened");

  // Back to the mail screen; a bad address is refused with its sentence and code, and nothing is stored.
  for (int i = 0; i < 30 && screen() != "\"mail/main\""; ++i) {
    const std::string generation = js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-generation')");
    click("#norvi-onboarding-root .onboarding-back");
    ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-generation') !== " + generation));
  }
  ASSERT_EQ(screen(), "\"mail/main\"");
  EXPECT_EQ(js("document.querySelector('.onboarding-address').value"), "\"iris@example.org\"");
  click("#norvi-onboarding-root .onboarding-address");
  retype("a@b.c");
  ASSERT_TRUE(wait_js("document.querySelector('.onboarding-address').value === 'a@b.c'"));
  const std::string before = slurp(data_root() / "onboarding-v1/preferences.json");
  click("#norvi-onboarding-root .onboarding-next");
  ASSERT_TRUE(wait_js("!document.querySelector('.onboarding-refusal').hidden"));
  EXPECT_EQ(js("document.querySelector('.onboarding-refusal').title"), "\"ONBOARDING_INVALID_EMAIL\"");
  EXPECT_EQ(js("document.querySelector('.onboarding-refusal-text').textContent"), "\"This is not a valid e-mail address.\"");
  EXPECT_EQ(screen(), "\"mail/main\"");
  EXPECT_EQ(slurp(data_root() / "onboarding-v1/preferences.json"), before);
  shot("7-bad-address");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!norvi::crypto::init()) return 2;
  return RUN_ALL_TESTS();
}
