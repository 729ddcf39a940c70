// Before pairing, in the real window under Xvfb, on the screen the test is given (1440 x 900 and 800 x 600 in
// ./scripts/test), in English and in Arabic: a new owner who finished core setup meets the greeting, which offers
// the boards that work without a Tarve. The Work board opens the workspace of an unpaired computer: the
// conversation's parts (routing among them) say in a plain note that they need pairing, with the way to pair, the
// composer is not offered, and nothing not set up is shown in the error or warning style. Mail opened from the greeting goes back to the
// greeting. A header tab over the greeting or pairing brings that workspace with the tab's panel. The family's mail
// rules saved before pairing say in a plain note how they reach the Tarve, whole in view, in each of the five
// languages; nothing any of these views shows is cut, in any of them. Screenshots go to NORVI_SHOT_DIR when set.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "tests/gui/cut_texts.hpp"
#include "tests/gui/window_fixture.hpp"

namespace velko_norvi {
namespace {

using norvi::Json;

// The visible elements in the error style: marked as a failure, or painted in the danger colour.
constexpr char kErrorStyled[] =
    "JSON.stringify(Array.prototype.filter.call(document.querySelectorAll('body *'), function (e) {"
    "  if (!e.getClientRects().length || !e.textContent.trim()) return false;"
    "  return e.matches('[data-problem=\"error\"], .is-error, .conn[data-state=\"down\"]') ||"
    "    getComputedStyle(e).color === 'rgb(179, 38, 30)';"
    "}).map(function (e) { return (e.id || e.className) + ': ' + e.textContent.trim().slice(0, 80); }))";

// The routing panel's line as shown (its mark and colour) and whether the hold box shows.
constexpr char kRoutingShown[] =
    "(function () { var l = document.querySelector('#routing-panel .routing-line');"
    "  return [l.getAttribute('data-problem'), getComputedStyle(l).color,"
    "    document.querySelector('#routing-panel .routing-hold').getClientRects().length > 0]; })()";

class WithoutTarveWindow : public gui_harness::WindowFixture {
 protected:
  WithoutTarveWindow() { wait_ms_ = 30000; }
  void SetUp() override {
    make_home("norvi-without-tarve-gui");
    keep_shots("without-tarve-");
  }
  // Named with the screen this run has ("1440x900" or "800x600").
  void shot(const std::string& name) {
    gui_harness::pump(200);
    WindowFixture::shot(gui_harness::screen_name() + "-" + name);
  }
  std::string view() { return js("NorviUiModel.state().view"); }
  // The next start of a computer whose core setup is complete and that was never paired.
  void open_unpaired() {
    ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
      app.states().manage(std::make_shared<Modules>(module_host::listing_host([] { return gui_harness::clocks_listing(); })));
      return setup(app);
    }));
    focus_view();
    ASSERT_NO_FATAL_FAILURE(complete_core_setup());
    webkit_web_view_reload(view_);
    ASSERT_TRUE(gui_harness::wait_for_load(view_));
    gui_harness::send_focus_in(view_);
  }
};

TEST_F(WithoutTarveWindow, TheGreetingLeadsToTheBoardsBeforePairing) {
  ASSERT_NO_FATAL_FAILURE(open_unpaired());

  for (const std::string lang : {"en", "ar"}) {
    js("NorviI18n.setLanguage('" + lang + "'); NorviUiModel.showView('view-first-contact'); 0");
    ASSERT_TRUE(wait_js("!document.getElementById('view-first-contact').hidden && "
                        "document.querySelectorAll('#view-first-contact .without-tarve-way').length === 6"));
    EXPECT_EQ(js(kErrorStyled), "\"[]\"") << lang;
    EXPECT_EQ(js("document.documentElement.scrollWidth <= window.innerWidth"), "true");
    shot(lang + "-1-greeting");

    // Mail from the greeting, and its way back returns to the greeting.
    click("#view-first-contact .without-tarve-way[data-way=\"view-local-mail\"]");
    ASSERT_TRUE(wait_js("!document.getElementById('view-local-mail').hidden"));
    shot(lang + "-2-mail");
    // Mail's own way back names the greeting it returns to, in the page's language.
    EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-back').textContent === "
                 "NorviI18n.t('Back to the welcome screen')"),
              "true")
        << text_of("#view-local-mail .transmit-back");
    click("#view-local-mail .transmit-back");
    ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-first-contact'")) << view();

    // The Work board: the unpaired workspace, plain notes and the way to pair, no composer.
    click("#view-first-contact .without-tarve-way[data-way=\"board-commits\"]");
    ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-realm' && NorviUiModel.state().context === 'work'"))
        << view();
    ASSERT_TRUE(wait_js("document.querySelector('#thread .unpaired-note') !== null && "
                        "document.querySelector('#decision-pane [data-problem]') !== null"));
    EXPECT_EQ(js("document.getElementById('composer').getClientRects().length"), "0");
    EXPECT_EQ(js("document.querySelector('#decision-pane [data-problem]').getAttribute('data-problem')"), "\"note\"");
    EXPECT_EQ(js(kErrorStyled), "\"[]\"") << lang;
    // Routing is held because nothing is paired: a plain note like the conversation's, neither the amber line nor
    // the hub's hold box.
    ASSERT_TRUE(wait_js("document.getElementById('routing-panel').getAttribute('data-routing-state') === 'unpaired'"))
        << js("document.getElementById('routing-panel').getAttribute('data-routing-state')");
    EXPECT_EQ(js(kRoutingShown), "[\"note\",\"rgb(93, 90, 85)\",false]") << lang;
    EXPECT_EQ(js("document.querySelector('#routing-panel .routing-line').textContent === "
                 "NorviI18n.t('You choose where turns may go once this computer is paired with your Tarve.')"),
              "true")
        << text_of("#routing-panel .routing-line");
    EXPECT_EQ(js("document.documentElement.scrollWidth <= window.innerWidth"), "true");
    shot(lang + "-3-work-board");

    // The way to pair, from the workspace.
    click("#thread .unpaired-note button");
    ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-pair'")) << view();
    EXPECT_EQ(js("document.querySelector('#view-pair .without-tarve').getClientRects().length > 0"), "true");
    shot(lang + "-4-pairing");
  }
}

// The family's mail rules saved before pairing: the back end keeps them and answers that the computer is not paired;
// the page says so in a plain note, how the rules reach the Tarve, and nothing is in the error style.
TEST_F(WithoutTarveWindow, MailRulesSavedBeforePairingSayHowTheyReachTheTarve) {
  ASSERT_NO_FATAL_FAILURE(open_unpaired());
  const std::string rules = "#board-family [data-family=\"rules\"]";
  const std::string sync = "document.querySelector('" + std::string("#board-family .family-sync") + "')";
  for (const std::string lang : gui_harness::kPageLanguages) {
    js("NorviI18n.setLanguage('" + lang + "'); NorviUiModel.showView('view-first-contact'); 0");
    ASSERT_TRUE(wait_js("!document.getElementById('view-first-contact').hidden"));
    click("#view-first-contact .without-tarve-way[data-way=\"board-family\"]");
    ASSERT_TRUE(wait_js("NorviUiModel.state().context === 'life' && document.querySelector('" + rules + "') !== null")) << view();
    if (js("document.querySelector('" + rules + "').open") != "true") click(rules + " > summary");
    ASSERT_TRUE(wait_js("document.querySelector('" + rules + "').open"));
    js(sync + ".textContent = ''; " + sync + ".removeAttribute('data-code'); 0");
    click(rules + " button.primary");
    ASSERT_TRUE(wait_js(sync + ".getAttribute('data-code') === 'LOCAL: device not paired'"))
        << js(sync + ".textContent") << " " << text_of("#board-family .family-status");
    EXPECT_EQ(js(sync + ".textContent === NorviI18n.t('The mail rules are saved on this computer. Once this computer is paired "
                 "with your Tarve, save them again and they reach it.')"),
              "true")
        << js(sync + ".textContent");
    EXPECT_EQ(js(sync + ".getAttribute('data-problem')"), "\"note\"");
    EXPECT_EQ(js(kErrorStyled), "\"[]\"") << lang;
    // The note answers the save: it is whole in the window, nothing of it cut (in Arabic it lost its last pixels at
    // the window's bottom edge), and nothing else the view shows is cut.
    EXPECT_TRUE(wait_js(gui_harness::whole("#board-family .family-sync"))) << lang;
    EXPECT_EQ(js(gui_harness::cut_texts_js()), "[]") << lang;
    shot(lang + "-family-rules");
  }
}

// In Arabic, a header tab over the greeting and over pairing (an address being typed there), clicked or by Ctrl and
// its digit, brings the workspace of the unpaired computer with that tab's panel in sight; the address stays typed.
TEST_F(WithoutTarveWindow, HeaderTabsBringTheWorkspaceOverTheGreetingAndPairing) {
  ASSERT_NO_FATAL_FAILURE(open_unpaired());
  js("NorviI18n.setLanguage('ar'); 0");
  ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-first-contact' && "
                      "document.documentElement.getAttribute('data-norvi-dir') === 'rtl'"))
      << view();
  const std::string typed = "http://127.0.0.1:7433/";
  // [the view, its way in from the workspace (nothing: the start's own view), how the tab is chosen, its context]
  struct Case {
    std::string view, way;
    std::function<void()> choose;
    std::string context;
  };
  const std::vector<Case> cases = {
      {"view-first-contact", "", [&] { click("#context-work"); }, "work"},
      {"view-pair", "#thread .unpaired-note button", [&] { key(GDK_KEY_4, GDK_CONTROL_MASK); }, "life"},
      {"view-pair", "#thread .unpaired-note button", [&] { click("#context-today"); }, "today"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view + " " + c.context);
    if (!c.way.empty()) click(c.way);
    ASSERT_TRUE(wait_js("NorviUiModel.state().view === '" + c.view + "'")) << view();
    if (c.view == "view-pair" && js("document.getElementById('tarve-url').value") != norvi::Json(typed).dump()) {
      clear_field("#tarve-url");
      fill("#tarve-url", typed);
    }
    shot("tabs-" + c.context + "-1-" + c.view);
    c.choose();
    ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-realm' && NorviUiModel.state().context === '" + c.context +
                        "' && (function () { var r = document.getElementById('panel-" + c.context +
                        "').getBoundingClientRect(); return r.height > 0 && r.top < window.innerHeight; })()"))
        << view();
    EXPECT_EQ(js("document.querySelector('#thread .unpaired-note') !== null && "
                 "document.getElementById('composer').getClientRects().length === 0"),
              "true");
    EXPECT_EQ(js("document.getElementById('tarve-url').value"), c.view == "view-pair" ? norvi::Json(typed).dump() : "\"\"");
    shot("tabs-" + c.context + "-2-workspace");
  }
}

// Nothing any view of an unpaired computer shows is cut, in each of the five languages, on the screen the test is
// given (800 x 600 in ./scripts/test too): the greeting, pairing, the Mail view, each context of the workspace with its
// boards opened (the life profile holding folders named by ideographic spaces, written out), and Preferences (the
// family's mail rules saved with their note: below). Every line of text drawn is looked at (tests/gui/cut_texts.js):
// none is cut by the window's edge or a box's where no scrolling brings it whole into view, and no character written
// out is broken across two lines; the header keeps to two rows.
TEST_F(WithoutTarveWindow, NothingTheViewsShowIsCutInAnyLanguage) {
  ASSERT_NO_FATAL_FAILURE(open_unpaired());
  // Three folders named by 20, 21 and 22 ideographic spaces, added to the life profile: their paths are written out
  // ("\u3000" each) and wrap, each at another place.
  const Json allowed = invoke("norvi_local_profile",
                              {{"request", {{"op", "allow"}, {"expected_generation", 0},
                                            {"acknowledgement", "READ_SELECTED_LOCAL_PROFILE_SOURCES"}}}});
  Json generation = allowed["ok"]["data"]["generation"];
  ASSERT_TRUE(generation.is_number()) << allowed.dump();
  for (int count : {20, 21, 22}) {
    std::string name;
    for (int i = 0; i < count; ++i) name += "\u3000";
    const std::filesystem::path folder = home_ / "lp" / name;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(home_ / "lp", std::filesystem::perms::owner_all);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    const Json added = invoke("norvi_local_profile", {{"request", {{"op", "select_source"}, {"expected_generation", generation},
                                                                   {"path", folder.string()}}}});
    generation = added["ok"]["data"]["generation"];
    ASSERT_TRUE(generation.is_number()) << added.dump();
  }
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));
  gui_harness::send_focus_in(view_);
  // [what the step shows, how it is brought up, what of it is brought into view for its screenshot]
  struct Step {
    std::string name;
    std::function<void()> bring;
    std::string shown;
  };
  const std::vector<Step> steps = {
      {"greeting", [&] { js("NorviUiModel.showView('view-first-contact'); 0"); }},
      {"pairing", [&] { js("NorviUiModel.showView('view-pair'); 0"); }},
      {"mail", [&] { js("NorviUiModel.showView('view-local-mail'); 0"); }},
      {"today", [&] { js("NorviUiModel.showView('view-realm'); 0"); click("#context-today"); }},
      {"home", [&] { click("#context-home"); }},
      {"work", [&] { click("#context-work"); }},
      {"life", [&] {
         click("#context-life");
         // The three folders' paths, written out.
         ASSERT_TRUE(wait_js("document.querySelectorAll('.life-profile-source-path').length === 3 && "
                             "Array.prototype.every.call(document.querySelectorAll('.life-profile-source-path'), "
                             "function (p) { return p.textContent.indexOf('/lp/\\\\u3000\\\\u3000') > 0; })"));
       }, ".life-profile-source-list"},
      {"norvi", [&] { click("#context-norvi"); }},
      {"preferences", [&] { click("#norvi-onboarding-open"); }}};
  for (const char* lang : gui_harness::kPageLanguages) {
    js(std::string("NorviI18n.setLanguage('") + lang + "'); 0");
    ASSERT_TRUE(wait_js(std::string("document.documentElement.getAttribute('data-norvi-lang') === '") + lang + "'"));
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(lang) + ": " + step.name);
      ASSERT_NO_FATAL_FAILURE(step.bring());
      // Every board and section opened, as the owner may open them.
      js("document.querySelectorAll('details').forEach(function (d) { d.open = true; }); 0");
      if (!step.shown.empty()) js("document.querySelector('" + step.shown + "').scrollIntoView({ block: 'nearest' }); 0");
      gui_harness::pump(300);
      EXPECT_EQ(js(gui_harness::cut_texts_js()), "[]");
      EXPECT_EQ(js(gui_harness::header_rows_js()), "2");
      shot(std::string(lang) + "-uncut-" + step.name);
    }
  }
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
