// Onboarding preferences in the real window under Xvfb, tried as a new owner would: open Preferences, set a name,
// pronouns and one mail address with pointer and keys, walk to the review and finish; reopen and see the saved
// values; a bad address shows its refusal (the sentence, with the code kept for support). Each step is saved as a screenshot (to NORVI_SHOT_DIR when set).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "src/main.hpp"
#include "platform/json.hpp"
#include "setup/onboarding.hpp"
#include "tests/gui/window_fixture.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace velko_norvi {
namespace {

using norvi::Json;
using test_support::slurp;

class OnboardingWindow : public gui_harness::WindowFixture {
 protected:
  void SetUp() override {
    make_home("norvi-onboarding-gui");
    keep_shots("onboarding-");
    ASSERT_NO_FATAL_FAILURE(open_app());
    focus_view();
  }

  std::string screen() { return js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-screen')"); }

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
  // Finish answers in the surface, Close in focus, and Close closes it.
  ASSERT_TRUE(wait_js("document.querySelector('.onboarding-line').textContent === 'Your preferences are saved on this computer.'"))
      << text_of(".onboarding-line");
  EXPECT_EQ(focused(), "\"onboarding-close\"");
  click("#norvi-onboarding-root .onboarding-close");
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
  EXPECT_EQ(js("document.querySelector('.onboarding-refusal').getAttribute('data-code')"), "\"ONBOARDING_INVALID_EMAIL\"");
  EXPECT_EQ(js("document.querySelector('.onboarding-refusal-text').textContent"), "\"This is not a valid e-mail address.\"");
  EXPECT_EQ(screen(), "\"mail/main\"");
  EXPECT_EQ(slurp(data_root() / "onboarding-v1/preferences.json"), before);
  shot("7-bad-address");
}

// On a small screen (label gui800), with stored preferences whose texts hold characters their fields do not show:
// on each screen that has such a field, in English and in Arabic, one note says so and is whole in view, under no
// part of the row of Back, Next and Close, the surface at its top. Walked with Next, every stored text stays.
TEST_F(OnboardingWindow, SmallScreenTheNoteOfEachScreenIsWholeInView) {
  const Json device = Json::parse(slurp(data_root() / "device.json"));
  const std::string id = device["device_id"].get<std::string>();
  const Json stored = {{"norvi_name", "Nor\u2066vi"}, {"user_name", "Ada\u202Etxt"}, {"location", "Pa\u200Fris"},
                       {"human_intro", "YES"}, {"user_identity", "a\u202Bwriter"},
                       {"interests", Json::array({"chess\u202E", "tea"})},
                       {"family", Json::array({Json{{"name", "Ana\u202E"}, {"relation", "sis\u2066ter"}}})}};
  // The record at its first screen with a field, holding the texts above.
  const auto seed = [&](const Json& preferences) {
    auto got = onboarding::handle_op(data_root().string(), id, Json{{"op", "get"}});
    ASSERT_TRUE(got.ok()) << got.status().text();
    auto saved = onboarding::handle_op(data_root().string(), id,
                                       Json{{"op", "save"}, {"expected_generation", (*got)["data"]["generation"]},
                                            {"phase", "norvi"}, {"sub", "meet"}, {"preferences", preferences}});
    ASSERT_TRUE(saved.ok()) << saved.status().text();
  };
  // Each part of the note shown is the note itself where the window draws it.
  const std::string whole_note =
      "(function () { var n = Array.prototype.filter.call(document.querySelectorAll('.stored-text-note'),"
      "  function (e) { return e.getClientRects().length; });"
      "  if (n.length !== 1) return 'notes: ' + n.length;"
      "  var r = n[0].getBoundingClientRect(), out = [];"
      "  [0.1, 0.5, 0.9].forEach(function (fy) { [0.02, 0.5, 0.98].forEach(function (fx) {"
      "    var x = r.left + fx * r.width, y = r.top + fy * r.height, at = document.elementFromPoint(x, y);"
      "    if (!at || !n[0].contains(at)) out.push(Math.round(x) + ',' + Math.round(y) + ' ' + (at ? at.className : 'outside'));"
      "  }); });"
      "  return out.join('; ') || 'whole'; })()";
  ASSERT_NO_FATAL_FAILURE(seed(stored));
  for (const std::string lang : {"en", "ar"}) {
    js("NorviI18n.setLanguage('" + lang + "'); 0");
    click("#norvi-onboarding-open");
    ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-screen') === 'norvi/meet'"))
        << screen();
    int with_note = 0;
    while (screen() != "\"welcome/review\"") {
      ASSERT_TRUE(wait_js("document.querySelector('.onboarding-next') && !document.querySelector('.onboarding-next').disabled"));
      if (js("Array.prototype.some.call(document.querySelectorAll('#norvi-onboarding-root .stored-text-note'),"
             "  function (n) { return n.getClientRects().length; })") == "true") {
        ++with_note;
        EXPECT_TRUE(wait_js(whole_note + " === 'whole'")) << screen() << " " << lang << ": " << js(whole_note);
        shot(lang + "-note-" + std::to_string(with_note));
      }
      ASSERT_NO_FATAL_FAILURE(next());
    }
    EXPECT_EQ(with_note, 5) << lang;
    click("#norvi-onboarding-root .onboarding-close");
    ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').hidden"));
    auto got = onboarding::handle_op(data_root().string(), id, Json{{"op", "get"}});
    ASSERT_TRUE(got.ok()) << got.status().text();
    for (const auto& [key, value] : stored.items()) EXPECT_EQ((*got)["data"]["preferences"][key], value) << key;
    ASSERT_NO_FATAL_FAILURE(seed(stored));
  }
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
