// The page answers where the owner looks, in the real window under Xvfb on the screen the run gives (1440 x 900, and
// 800 x 600 under the label gui800), in Arabic, on a paired computer (its hub answered quietly in process): a header
// tab, clicked or by Ctrl and its digit, brings the workspace with that tab's panel over Mail and Recovered mail; the
// More menu closes after a choice; every Preferences step keeps its buttons where a click reaches them, Finish says
// the preferences are saved, and Preferences opened again starts at its top; "Read again" in the life profile and
// "Get LibreOffice" without a browser answer in view with the focus; a header tab over Preferences and over core
// setup brings the workspace with its panel; the family export's Copy fills the clipboard and says so; the header's
// Weather before the weather module runs opens its card with the module's Start. Screenshots go to NORVI_SHOT_DIR
// when set.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "platform/private_files.hpp"
#include "tests/gui/quiet_hub.hpp"
#include "tests/gui/window_fixture.hpp"
#include "workspace/office_macos.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using gui_harness::whole;

// The workspace is the view, with the panel of `context`; neither mail view shows.
std::string workspace_with(const std::string& context) {
  return "NorviUiModel.state().view === 'view-realm' && NorviUiModel.state().context === '" + context + "' && "
         "document.getElementById('view-realm').getClientRects().length > 0 && "
         "document.getElementById('panel-" + context + "').getClientRects().length > 0 && "
         "document.getElementById('view-local-mail').getClientRects().length === 0 && "
         "document.getElementById('view-recovered-mail').getClientRects().length === 0";
}

// Whether the element with id `id` shows, its top within the window (below the page's header).
std::string in_sight(const std::string& id) {
  return "(function () { var r = document.getElementById('" + id + "').getBoundingClientRect();"
         "  return r.height > 0 && r.top < window.innerHeight; })()";
}

class AnswersWindow : public gui_harness::WindowFixture {
 protected:
  AnswersWindow() { wait_ms_ = 30000; }

  void SetUp() override {
    make_home("norvi-answers-gui");
    keep_shots("answers-");
    // No office suite and no browser: "Get LibreOffice" can only say how to install it.
    const fs::path bare = home_ / "office-root";
    fs::create_directories(bare);
    ASSERT_NO_FATAL_FAILURE(open_app([bare](norvi::AppHost& app) {
      // The built-in modules as the program carries them: the weather module installs, and does not run.
      auto data = app.data_root();
      if (!data.ok()) return data.status();
      app.states().manage(
          std::make_shared<Modules>(Modules::open(NORVI_TEST_MODULE_CATALOGUE, *data + "/brackenfold")));
      office_macos::OfficeEnvironment office = office_macos::system_office_environment();
      office.root = bare.string();
      app.states().manage(std::make_shared<office_macos::Office>(office));
      return setup(app);
    }));
    focus_view();
    ASSERT_NO_FATAL_FAILURE(complete_core_setup());
    gui_harness::answer_as_quiet_paired_hub();
    webkit_web_view_reload(view_);
    ASSERT_TRUE(gui_harness::wait_for_load(view_));
    gui_harness::send_focus_in(view_);
    js("NorviI18n.setLanguage('ar'); 0");
    ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-realm' && document.documentElement.getAttribute('data-norvi-dir') === 'rtl'"))
        << state();
  }
  // Named with the screen this run has ("1440x900" or "800x600").
  void shot(const std::string& name) {
    gui_harness::pump(200);
    WindowFixture::shot(gui_harness::screen_name() + "-" + name);
  }
  std::string state() { return js("JSON.stringify(NorviUiModel.state())"); }
  std::string screen() { return js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-screen')"); }
};

TEST_F(AnswersWindow, HeaderTabsBringTheWorkspaceOverMailAndRecoveredMail) {
  // Mail from the More menu, which closes on the choice; the Work tab clicked brings the workspace.
  click("#norvi-shell-nav .lp-more");
  click("#norvi-shell-more-menu [data-open=\"view-local-mail\"]");
  ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-local-mail'")) << state();
  EXPECT_EQ(js("document.getElementById('norvi-shell-more-menu').hidden"), "true");
  shot("1-mail");
  click("#context-work");
  ASSERT_TRUE(wait_js(workspace_with("work"))) << state();
  shot("2-work-tab");

  // Recovered mail; Ctrl+1 brings the workspace with Today.
  js("NorviUiModel.showView('view-recovered-mail'); 0");
  ASSERT_TRUE(wait_js("document.getElementById('view-recovered-mail').getClientRects().length > 0")) << state();
  key(GDK_KEY_1, GDK_CONTROL_MASK);
  ASSERT_TRUE(wait_js(workspace_with("today"))) << state();

  // Mail again, and the tab of the context already chosen.
  click("#norvi-shell-nav .lp-more");
  click("#norvi-shell-more-menu [data-open=\"view-local-mail\"]");
  ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-local-mail'")) << state();
  click("#context-today");
  ASSERT_TRUE(wait_js(workspace_with("today"))) << state();
  shot("3-today-tab");
}

TEST_F(AnswersWindow, PreferencesStepsStayReachableAndAnswersComeIntoView) {
  // Every step: Next (Finish at the review) and Close are where a click reaches them.
  click("#norvi-onboarding-open");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-screen') === 'machine/identity'"))
      << screen();
  for (int i = 0; i < 30 && screen() != "\"welcome/review\""; ++i) {
    const std::string at = screen();
    EXPECT_TRUE(wait_js(whole("#norvi-onboarding-root .onboarding-next") + " && " + whole("#norvi-onboarding-root .onboarding-close")))
        << at;
    if (at == "\"you/main\"") shot("1-about-you");
    const std::string generation = js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-generation')");
    click("#norvi-onboarding-root .onboarding-next");
    ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').getAttribute('data-onboarding-generation') !== " +
                        generation))
        << at << " " << text_of(".onboarding-refusal");
  }
  ASSERT_EQ(screen(), "\"welcome/review\"");
  EXPECT_TRUE(wait_js(whole("#norvi-onboarding-root .onboarding-finish") + " && " + whole("#norvi-onboarding-root .onboarding-close")));
  shot("2-review");

  // Finish says the preferences are saved, in view, Close in focus.
  click("#norvi-onboarding-root .onboarding-finish");
  ASSERT_TRUE(wait_js("document.querySelector('.onboarding-line').textContent === "
                      "NorviI18n.t('Your preferences are saved on this computer.')"))
      << text_of(".onboarding-line");
  EXPECT_TRUE(wait_js(whole(".onboarding-line")));
  EXPECT_EQ(focused(), "\"onboarding-close\"");
  shot("3-finished");
  click("#norvi-onboarding-root .onboarding-close");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').hidden"));

  // Opened again, it starts at its top: its title, its steps and its buttons.
  click("#norvi-onboarding-open");
  ASSERT_TRUE(wait_js("document.querySelector('#norvi-onboarding-root .onboarding-review') !== null && "
                      "document.querySelector('.onboarding-card').getAttribute('aria-busy') === 'false'"));
  EXPECT_TRUE(wait_js(whole("#norvi-onboarding-root .onboarding-title") + " && " + whole("#norvi-onboarding-root .onboarding-steps") +
                      " && " + whole("#norvi-onboarding-root .onboarding-finish")))
      << js("document.getElementById('norvi-onboarding-root').scrollTop");
  shot("4-opened-again");
  click("#norvi-onboarding-root .onboarding-close");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-onboarding-root').hidden"));

  // "Read again": what the reading found comes into view with the focus.
  const fs::path notes = home_ / "notes.md";
  std::ofstream(notes) << "# Owner Name: Ada Lovelace\ninterest: Choir\n";
  fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write);
  click("#context-life");
  ASSERT_TRUE(wait_js("document.querySelector('.life-profile-allow') !== null"));
  click(".life-profile-allow");
  ASSERT_TRUE(wait_js("document.querySelector('.life-profile-path') !== null"));
  fill(".life-profile-path", notes.string());
  click(".life-profile-add-button");
  ASSERT_TRUE(wait_js("document.querySelector('.life-profile-source-label') !== null")) << text_of(".life-profile-refusal");
  click(".life-profile-refresh");
  ASSERT_TRUE(wait_js("document.querySelector('.life-profile-status') !== null")) << text_of(".life-profile-refusal");
  EXPECT_TRUE(wait_js(whole(".life-profile-status")));
  EXPECT_EQ(focused(), "\"life-profile-last\"");
  shot("5-read-again");

  // "Get LibreOffice" without a browser: how to install LibreOffice, in view with the focus.
  click("#context-work");
  ASSERT_TRUE(wait_js("document.querySelector('#board-office [data-office-state=\"ready\"]') !== null"))
      << text_of("#board-office");
  click("#board-office [data-suite='libreoffice_download']");
  ASSERT_TRUE(wait_js("document.querySelector('#board-office .office-status').textContent === "
                      "NorviI18n.t(NorviOffice.LIBREOFFICE_PACKAGE)"))
      << text_of("#board-office .office-status");
  EXPECT_TRUE(wait_js(whole("#board-office .office-status")));
  EXPECT_EQ(focused(), "\"office-status surface-note\"");
  shot("6-get-libreoffice");
}

// Over Preferences (a name being typed in it) and over core setup opened once it is complete, a header tab, clicked
// or by Ctrl and its digit, brings the workspace with that tab's panel in sight; Preferences opened again shows the
// name as it was typed.
TEST_F(AnswersWindow, HeaderTabsBringTheWorkspaceOverPreferencesAndCoreSetup) {
  const std::string root = "document.getElementById('norvi-onboarding-root')";
  const std::string name = "document.querySelector('#norvi-onboarding-root [data-pref=norvi_name]')";
  // [how the tab is chosen, the context it brings]
  const std::vector<std::pair<std::function<void()>, std::string>> choices = {
      {[&] { click("#context-work"); }, "work"}, {[&] { key(GDK_KEY_4, GDK_CONTROL_MASK); }, "life"}};
  int n = 0;
  for (const auto& [choose, context] : choices) {
    SCOPED_TRACE(context);
    click("#norvi-onboarding-open");
    ASSERT_TRUE(wait_js("!" + root + ".hidden && " + root + ".getAttribute('data-onboarding-screen') !== null && "
                        "document.querySelector('.onboarding-card').getAttribute('aria-busy') === 'false'"));
    if (js(name) == "null") {
      click("#norvi-onboarding-root .onboarding-next");
      ASSERT_TRUE(wait_js(name + " !== null")) << screen();
    }
    const std::string typed = "Iris" + std::to_string(++n);
    clear_field("#norvi-onboarding-root [data-pref=norvi_name]");
    fill("#norvi-onboarding-root [data-pref=norvi_name]", typed);
    shot("tabs-" + context + "-1-preferences");
    choose();
    ASSERT_TRUE(wait_js(workspace_with(context) + " && " + root + ".hidden && " + in_sight("panel-" + context))) << state();
    shot("tabs-" + context + "-2-workspace");
    click("#norvi-onboarding-open");
    ASSERT_TRUE(wait_js("!" + root + ".hidden && document.querySelector('.onboarding-card').getAttribute('aria-busy') === 'false'"));
    EXPECT_EQ(js(name + ".value"), norvi::Json(typed).dump());
    click("#norvi-onboarding-root .onboarding-close");
    ASSERT_TRUE(wait_js(root + ".hidden"));
  }

  // Core setup, complete, opened from the More menu.
  click("#norvi-shell-nav .lp-more");
  click("#norvi-shell-more-menu [data-open=\"norvi-core-root\"]");
  ASSERT_TRUE(wait_js("!document.getElementById('norvi-core-root').hidden && document.querySelector('#norvi-core-root .core-close')"));
  shot("tabs-3-core-setup");
  key(GDK_KEY_3, GDK_CONTROL_MASK);
  ASSERT_TRUE(wait_js(workspace_with("work") + " && document.getElementById('norvi-core-root').hidden && " + in_sight("panel-work")))
      << state();
  shot("tabs-4-workspace");
}

// The family export's Copy puts the export on the clipboard (read back here from the X clipboard) and says so
// under the button, in view, the text still selected in its field.
TEST_F(AnswersWindow, FamilyExportCopyPutsTheTextOnTheClipboard) {
  click("#context-life");
  ASSERT_TRUE(wait_js("document.querySelector('#board-family [data-family=\"export\"] > summary') !== null"));
  click("#board-family [data-family=\"export\"] > summary");
  click("#board-family [data-family=\"export\"] .family-body > button");
  ASSERT_TRUE(wait_js("!document.querySelector('#board-family .family-export').hidden"))
      << text_of("#board-family .family-status");
  const std::string exported = js("document.querySelector('#board-family .family-export-text').value");
  ASSERT_NE(exported.find("BEGIN:VCALENDAR"), std::string::npos) << exported;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "before", -1);
  click("#board-family .family-export button");
  ASSERT_TRUE(wait_js("document.querySelector('#board-family .family-copy-line').textContent === NorviI18n.t('Copied.')"))
      << text_of("#board-family .family-copy-line");
  EXPECT_TRUE(wait_js(whole("#board-family .family-copy-line")));
  EXPECT_EQ(js("document.activeElement === document.querySelector('#board-family .family-export-text')"), "true");
  gchar* copied = gtk_clipboard_wait_for_text(clipboard);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(norvi::Json(std::string(copied)).dump(), exported);
  g_free(copied);
  shot("copy-1-copied");
}

// The header's Weather before the weather module runs opens the weather card on Home, in view, with the module's
// state and its Start in focus. Started as root, the Start is refused with the reason, in the card and in view; as
// another user the module starts and its own card takes the slot.
TEST_F(AnswersWindow, HeaderWeatherOpensTheWeatherCardWithTheModulesStart) {
  const std::string start = "#norvi-weather-card .brackenfold-action";
  click("#vk-glance-wx");
  ASSERT_TRUE(wait_js(workspace_with("home") + " && document.querySelector('" + start + "') !== null")) << state();
  EXPECT_TRUE(wait_js(whole("#norvi-weather-card")));
  EXPECT_EQ(js("document.activeElement === document.querySelector('" + start + "')"), "true") << focused();
  shot("weather-1-card");
  click(start);
  ASSERT_TRUE(wait_js("document.querySelector('#norvi-weather-card .norvi-weather-refusal') !== null || "
                      "document.querySelector('#norvi-weather-card .vk-weather') !== null",
                      60000))
      << text_of("#norvi-weather-card");
  if (norvi::fs::effective_uid() != 0) {
    EXPECT_EQ(js("document.querySelector('#norvi-weather-card .vk-weather') !== null"), "true")
        << text_of("#norvi-weather-card");
    return;
  }
  ASSERT_EQ(js("document.querySelector('#norvi-weather-card .norvi-weather-refusal') !== null"), "true")
      << text_of("#norvi-weather-card");
  EXPECT_TRUE(wait_js(whole("#norvi-weather-card .norvi-weather-refusal")));
  EXPECT_EQ(js("document.activeElement === document.querySelector('#norvi-weather-card .norvi-weather-refusal')"), "true")
      << focused();
  EXPECT_EQ(js("document.querySelector('#norvi-weather-card .norvi-weather-refusal').textContent === "
               "NorviI18n.t(NorviModuleBrackenfold.refusalText('MODULE_SERVICE_AS_ROOT').text)"),
            "true")
      << text_of("#norvi-weather-card .norvi-weather-refusal");
  shot("weather-2-refused");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
