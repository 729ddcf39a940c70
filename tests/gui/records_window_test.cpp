// The records archive in the real window under Xvfb, over the records component of the build tree: with
// NORVI_LOCAL_RECORDS_STORE on a fixture store the archive lists its conversations and opens one; without a store
// it shows the unavailable sentence. Screenshots go to NORVI_SHOT_DIR when set.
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

  void SetUp() override {
    make_home("norvi-records-gui");
    keep_shots("records-");
  }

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
    focus_view();
  }

  // An unpaired computer opens on its first-contact view; the workspace (and its archive in the left pane) is one of
  // the ways it offers before pairing, opened here as the page opens it.
  void go_to_workspace() {
    ASSERT_TRUE(wait_js("document.getElementById('view-realm').hidden"));  // the page has read the app state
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

TEST_F(RecordsWindow, ArchiveListsTheFixtureStoreAndOpensAConversation) {
  const fs::path store = home_ / "fixture-store";
  const std::string make = "python3 " NORVI_SOURCE_DIR "/tests/records_rig.py store '" + store.string() + "' 12";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const auto before = fs::last_write_time(store / "records.sqlite3");
  start(store);
  ASSERT_TRUE(wait_js("document.querySelectorAll('#records-archive .records-open').length === 12")) << state();
  go_to_workspace();
  EXPECT_EQ(js("document.querySelector('#records-archive .records-captured').textContent"),
            "\"2026-10-14T09:30:00Z\"");
  shot("1-listed");

  ASSERT_TRUE(gui_harness::click(view_, "#records-archive .records-open"));
  ASSERT_TRUE(wait_js("document.getElementById('records-archive').getAttribute('data-records-state') === 'read'"))
      << state();
  const std::string text = js("document.querySelector('#records-archive .records-file-text').textContent");
  EXPECT_NE(text.find("the garden lights"), std::string::npos) << text;
  EXPECT_EQ(js("document.querySelector('#records-archive .records-file-text').children.length"), "0");
  js("document.querySelector('#records-archive .records-reader').scrollIntoView()");
  shot("2-opened");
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
  shot("3-unavailable");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
