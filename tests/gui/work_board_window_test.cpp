// The work board in the real window under Xvfb, over fixtures: real git repositories in HOME, an office test root
// standing for "/" (the fake office as LibreOffice and Firefox ESR, with dpkg records), desktop files and
// mimeapps.list in the test's XDG folders, and the owner's profile. The owner sees commit lines and project cards
// with their branches, presses "Make LibreOffice the default" and sees Word, Excel and PowerPoint turn to yes, and
// is greeted by name. Over a test root with no office suite and no browser, the office board names the Debian
// packages, and sees the suite once it is installed while the window runs. Screenshots go to NORVI_SHOT_DIR when
// it is set. Needs root: the package database and the browser of the test root must be owned by user 0.
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "tests/gui/quiet_hub.hpp"
#include "tests/gui/window_fixture.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "tests/support/rig.hpp"
#include "workspace/office_macos.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;

int run(const std::string& command) { return std::system(command.c_str()); }

class WorkBoardWindow : public gui_harness::WindowFixture {
 protected:
  WorkBoardWindow() { wait_ms_ = 20000; }

  void SetUp() override {
    NORVI_NEEDS_ROOT("the office test root must be owned by user 0");
    const std::string test_name = testing::UnitTest::GetInstance()->current_test_info()->name();
    base_ = fs::path(test_support::temporary_folder()) / ("norvi-work-gui-" + std::to_string(::getpid()) + "-" + test_name);
    gui_harness::remove_home(base_);
    for (const char* d : {"home", "data", "config", "state", "cache"}) fs::create_directories(base_ / d);
    fs::permissions(base_ / "home", fs::perms::owner_all);
    const fs::path home = base_ / "home";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (base_ / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (base_ / "cache").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (base_ / "system").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    const std::string tests = NORVI_SOURCE_DIR "/tests";
    ASSERT_EQ(run("python3 " + tests + "/git_fixtures.py window '" + home.string() + "'"), 0);
    ASSERT_EQ(run("python3 " + tests + "/office_fixtures.py window '" + (base_ / "root").string() + "' '" +
                  (base_ / "data").string() + "' '" + (base_ / "config").string() + "' '" +
                  (base_ / "system").string() + "' '" NORVI_FAKE_OFFICE "'"),
              0);
    fs::create_directories(base_ / "data" / "norvi");
    std::ofstream(base_ / "data" / "norvi" / "owner-profile.json") << R"({"display_name": "Ada Lovelace"})";
    keep_shots("work-board-", false);

    // A test named "NoSuite" starts over a root where nothing is installed yet.
    const bool bare = test_name.find("NoSuite") != std::string::npos;
    fs::create_directories(base_ / "bare");
    const std::string root = (base_ / (bare ? "bare" : "root")).string();
    ASSERT_NO_FATAL_FAILURE(open_app([root](norvi::AppHost& app) {
      app.states().manage(std::make_shared<Modules>(module_host::listing_host(gui_harness::clocks_listing)));
      office_macos::OfficeEnvironment office = office_macos::system_office_environment();
      office.root = root;
      app.states().manage(std::make_shared<office_macos::Office>(office));
      return setup(app);
    }));
  }

  void TearDown() override {
    close_app();
    // The web process may still be writing its caches.
    if (!base_.empty()) gui_harness::remove_home(base_);
  }

  Json texts(const std::string& selector) {
    auto parsed = norvi::parse_strict(js("JSON.stringify(Array.from(document.querySelectorAll(" + Json(selector).dump() +
                                         ")).map(function(e){return e.textContent;}))"));
    if (!parsed.ok() || !parsed->is_string()) return Json();
    auto inner = norvi::parse_strict(parsed->get<std::string>());
    return inner.ok() ? *inner : Json();
  }

  fs::path base_;
};

TEST_F(WorkBoardWindow, WithNoSuiteTheOfficeBoardNamesThePackagesAndSeesOneInstalledLater) {
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  gui_harness::answer_as_quiet_paired_hub();
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));

  click("#context-work");
  ASSERT_TRUE(wait_js("document.querySelector('#board-office [data-office-state=\"ready\"]') !== null"))
      << js("document.getElementById('board-office').textContent");
  EXPECT_EQ(texts("#board-office .office-libreoffice"), Json::parse(R"(["LibreOffice is not installed."])"));
  const Json hints = texts("#board-office .office-hint");
  ASSERT_EQ(hints.size(), 2u) << hints.dump();
  EXPECT_NE(hints[0].get<std::string>().find("Debian package \"libreoffice\""), std::string::npos) << hints.dump();
  EXPECT_NE(hints[1].get<std::string>().find("Debian package \"firefox-esr\""), std::string::npos) << hints.dump();
  EXPECT_EQ(js("document.querySelector('#board-office [data-suite=\"writer\"]').disabled"), "true");
  EXPECT_EQ(js("document.querySelector('#board-office [data-suite=\"libreoffice_download\"]').disabled"), "false");
  EXPECT_EQ(js("document.querySelector('#board-office .office-check-again').disabled"), "false");
  click("#board-office [data-suite='libreoffice_download']");
  EXPECT_TRUE(wait_js("document.querySelector('#board-office .office-status').textContent.indexOf("
                      "'apt install libreoffice') >= 0"));
  js("document.getElementById('board-office').scrollIntoView(); 0");
  shot("5-office-no-suite");

  // The suite and the browser are installed while the window runs: "Check again" sees them.
  const std::string tests = NORVI_SOURCE_DIR "/tests";
  ASSERT_EQ(run("python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import office_fixtures as o; "
                "o.build_root(sys.argv[2], sys.argv[3])' '" + tests + "' '" + (base_ / "bare").string() +
                "' '" NORVI_FAKE_OFFICE "'"),
            0);
  click("#board-office .office-check-again");
  ASSERT_TRUE(wait_js("document.querySelector('#board-office .office-libreoffice').textContent === "
                      "'LibreOffice is installed and verified.'"))
      << js("document.getElementById('board-office').textContent");
  EXPECT_EQ(js("Array.from(document.querySelectorAll('#board-office .office-hint')).every(function(h){"
               "return h.hidden;})"),
            "true");
  EXPECT_EQ(js("document.querySelector('#board-office [data-suite=\"writer\"]').disabled"), "false");
  shot("6-office-installed-later");
}

TEST_F(WorkBoardWindow, CommitsProjectsOfficeDefaultsAndTheOwnersName) {
  // Core setup opens "defaults" and "open"; the state answers before it.
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  // The workspace shows once the computer is paired; the hub side is not what this test is about, so its four
  // commands answer as a paired, quiet hub would.
  gui_harness::answer_as_quiet_paired_hub();
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));

  click("#context-work");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#board-commits .commit-line').length === 3"))
      << js("document.getElementById('board-commits').textContent");
  EXPECT_EQ(texts("#board-commits .commit-subject"),
            Json::parse(R"(["Show commit lines","Add the project cards","Start the work board"])"));
  EXPECT_EQ(texts("#board-commits .commit-repo"), Json::parse(R"(["norvi-app","velko-site","norvi-app"])"));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#board-projects .project-card').length === 2"));
  EXPECT_EQ(texts("#board-projects .project-repo"), Json::parse(R"(["norvi-app","velko-site"])"));
  EXPECT_EQ(texts("#board-projects .project-branch"), Json::parse(R"(["main","cards"])"));
  ASSERT_TRUE(wait_js("document.querySelector('#board-office [data-office-state=\"ready\"]') !== null"))
      << js("document.getElementById('board-office').textContent");
  EXPECT_EQ(texts("#board-office .office-libreoffice"), Json::parse(R"(["LibreOffice is installed and verified."])"));
  EXPECT_EQ(texts("#board-office .office-default-value"), Json::parse(R"(["No","No","No"])"));
  js("document.getElementById('board-commits').scrollIntoView(); 0");
  shot("1-commits-and-projects");
  js("document.getElementById('board-office').scrollIntoView(); 0");
  shot("2-office");

  click("#board-office .office-make-default");
  ASSERT_TRUE(wait_js("Array.from(document.querySelectorAll('#board-office .office-default-value'))"
                      ".every(function(e){return e.textContent === 'Yes';})", 60000))
      << js("document.getElementById('board-office').textContent");
  EXPECT_EQ(texts("#board-office .office-status"),
            Json::parse(R"(["LibreOffice now opens your office documents. Your earlier choices are saved in your home folder."])"));
  shot("3-libreoffice-default");
  std::ifstream mimeapps(base_ / "config" / "mimeapps.list");
  const std::string list((std::istreambuf_iterator<char>(mimeapps)), std::istreambuf_iterator<char>());
  EXPECT_NE(list.find("application/msword=libreoffice-writer.desktop"), std::string::npos) << list;
  int backups = 0;
  for (const auto& e : fs::directory_iterator(base_ / "home")) {
    backups += e.path().filename().string().rfind(".norvi-office-defaults-before-", 0) == 0;
  }
  EXPECT_EQ(backups, 1);

  click("#context-life");
  ASSERT_TRUE(wait_js("document.querySelector('.velkolife-greeting') && "
                      "document.querySelector('.velkolife-greeting').textContent === 'Hello, Ada Lovelace'"))
      << js("document.querySelector('.velkolife-greeting').textContent");
  shot("4-greeting");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv, /*with_http=*/true); }
