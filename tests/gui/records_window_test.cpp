// The records archive (saved conversations) in the real window under Xvfb, over the records component of the build
// tree, on the screen the test is given (1440 x 900 and 800 x 600): with NORVI_LOCAL_RECORDS_STORE on a fixture
// store the archive lists its conversations by title and local time, never by record id, and an opened one shows
// right below its row, in view and with the keyboard focus, in English and in Arabic; without a store it says there
// is nothing yet. Screenshots go to NORVI_SHOT_DIR when set.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/main.hpp"
#include "tests/gui/window_fixture.hpp"
#include "workspace/records_archive.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;

class RecordsWindow : public gui_harness::WindowFixture {
 protected:
  RecordsWindow() { wait_ms_ = 30000; }

  void SetUp() override { make_home("norvi-records-gui"); }

  void TearDown() override {
    close_app();
    unsetenv("NORVI_LOCAL_RECORDS_STORE");
    if (!std::getenv("NORVI_SHOT_DIR")) gui_harness::remove_home(home_);
  }

  // Starts the application with the archive over the build tree's records component.
  void start(const fs::path& store) {
    setenv("NORVI_LOCAL_RECORDS_STORE", store.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
      app.states().manage(std::make_shared<RecordsArchive>(
          records_archive::make_archive(NORVI_RESOURCE_DIR, "/nonexistent/local-records-v1")));
      return setup(app);
    }));
    keep_shots("records-" + gui_harness::screen_name() + "-");
    focus_view();
  }

  // An unpaired computer opens on its first-contact view; the workspace (and its archive in the left pane) is one of
  // the ways it offers before pairing, opened here as the page opens it.
  void go_to_workspace() {
    // The page has read the app state (a computer never paired greets its owner) and the core setup state.
    ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-first-contact' && "
                        "document.documentElement.getAttribute('data-norvi-core') === 'open'"));
    // Core setup covers the window until it is closed (what its Close button does).
    js("document.getElementById('norvi-core-root').hidden = true");
    // No migration happened here, so no chip leads to recovered mail.
    ASSERT_EQ(js("document.getElementById('norvi-open-recovered-mail').hidden"), "true");
    js("window.NorviUiModel.showContext('norvi'); window.NorviUiModel.showView('view-realm'); 0");
    ASSERT_TRUE(wait_js("!document.getElementById('view-realm').hidden"));
  }

  std::string state() { return js("document.getElementById('records-archive').getAttribute('data-records-state')"); }
  void shot(const std::string& name) {
    gui_harness::pump(200);
    WindowFixture::shot(name);
  }
};

// Where the opened conversation is: right below the row that opened it, its top inside the pane's visible part and
// the window, with the keyboard focus on it.
constexpr char kReaderPlace[] =
    "(function () { var reader = document.getElementById('records-reader'), row = reader.previousElementSibling;"
    "  var pane = document.getElementById('norvi-left-pane').getBoundingClientRect(), r = reader.getBoundingClientRect();"
    "  return [row && row.classList.contains('records-open') && row.getAttribute('aria-expanded') === 'true',"
    "    r.top >= pane.top && r.top < pane.bottom - 40 && r.top < innerHeight - 40, Math.round(r.top - row.getBoundingClientRect().bottom) < 16,"
    "    document.activeElement === reader]; })()";

TEST_F(RecordsWindow, ArchiveListsConversationsByTitleAndTimeAndOpensOneInView) {
  const fs::path store = home_ / "fixture-store";
  const std::string make = "python3 " NORVI_SOURCE_DIR "/tests/records_rig.py store '" + store.string() + "' 60";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const auto before = fs::last_write_time(store / "records.sqlite3");
  start(store);
  ASSERT_TRUE(wait_js("document.querySelectorAll('#records-archive .records-open').length === 50")) << state();
  go_to_workspace();

  for (const std::string lang : {"en", "ar"}) {
    js("NorviI18n.setLanguage('" + lang + "'); 0");
    // The capture and each start in the page's language, each row titled by its conversation's first line; no
    // record id is in sight.
    EXPECT_EQ(js("document.querySelector('#records-archive .records-captured').textContent === "
                 "NorviI18n.dateTime(new Date('2026-10-14T09:30:00Z'), NorviRecordsArchive.WHEN)"),
              "true")
        << text_of("#records-archive .records-captured");
    EXPECT_EQ(js("Array.prototype.every.call(document.querySelectorAll('#records-archive .records-start'), function (s) {"
                 "  return s.textContent && s.textContent === NorviI18n.dateTime(new Date(s.__stored), NorviRecordsArchive.WHEN); })"),
              "true")
        << text_of("#records-archive .records-start");
    EXPECT_EQ(js("/^Conversation \\d+: the garden lights, .*\u2026$/.test("
                 "document.querySelector('#records-archive .records-title').textContent)"),
              "true")
        << text_of("#records-archive .records-title");
    EXPECT_EQ(js("document.getElementById('records-archive').innerText.indexOf('recc1-')"), "-1");
    EXPECT_EQ(js("document.documentElement.scrollWidth <= window.innerWidth"), "true");
    shot(lang + "-1-listed");

    // A row far down the list: the conversation opens right below it, in view, with the focus; its text is there.
    const std::string row = "#records-archive .records-row:nth-child(" + std::string(lang == "en" ? "31" : "37") + ") .records-open";
    click(row);
    ASSERT_TRUE(wait_js("document.getElementById('records-archive').getAttribute('data-records-state') === 'read'"))
        << state();
    EXPECT_EQ(js(kReaderPlace), "[true,true,true,true]") << js("document.getElementById('records-reader').getBoundingClientRect().top");
    const std::string text = js("document.querySelector('#records-archive .records-file-text').textContent");
    EXPECT_NE(text.find("the garden lights"), std::string::npos) << text;
    EXPECT_EQ(js("document.querySelector('#records-archive .records-file-text').children.length"), "0");
    EXPECT_EQ(js("document.querySelector('#records-reader .records-reader-title').textContent === "
                 "document.querySelector('" + row + " .records-title').textContent"),
              "true");
    shot(lang + "-2-opened");

    // From the keyboard: Close gives the focus back to the row; Enter on the next row opens that one in view.
    click("#records-reader .records-close");
    ASSERT_TRUE(wait_js("document.getElementById('records-reader').hidden && "
                        "document.activeElement === document.querySelector('" + row + "')"));
    js("document.querySelector('" + row + "').parentNode.nextElementSibling.querySelector('.records-open').focus(); 0");
    key(GDK_KEY_Return);
    ASSERT_TRUE(wait_js("document.getElementById('records-archive').getAttribute('data-records-state') === 'read'"))
        << state();
    EXPECT_EQ(js(kReaderPlace), "[true,true,true,true]");
    click("#records-reader .records-close");
    ASSERT_TRUE(wait_js("document.getElementById('records-reader').hidden"));
  }
  js("NorviI18n.setLanguage('en'); 0");
  EXPECT_EQ(fs::last_write_time(store / "records.sqlite3"), before);
}

// No store is nothing wrong: the archive says plainly that there is nothing yet, never in red.
TEST_F(RecordsWindow, WithoutAStoreTheArchiveSaysThereIsNothingYet) {
  const fs::path empty = home_ / "empty-store";
  fs::create_directories(empty);
  start(empty);
  ASSERT_TRUE(wait_js("document.getElementById('records-archive').getAttribute('data-records-state') === 'not-set-up'"))
      << state();
  go_to_workspace();
  EXPECT_EQ(js("document.querySelector('#records-archive .records-note').textContent"),
            "\"No saved conversations on this computer yet.\"");
  EXPECT_EQ(js("document.querySelector('#records-archive .records-note').getAttribute('data-problem')"), "\"note\"");
  EXPECT_EQ(js("getComputedStyle(document.querySelector('#records-archive .records-note')).color"),
            "\"rgb(93, 90, 85)\"");
  EXPECT_EQ(js("document.querySelectorAll('#records-archive .records-open').length"), "0");
  shot("en-3-unavailable");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
