// The life profile in the real window under Xvfb, tried as a new owner of a paired computer would: close the
// core setup card, open Life, read the consent and
// allow it, type the path of a fixture folder and add it with the keyboard, read it, and see the name and the
// events with the file and line they came from; a private path is refused with its sentence (the code in the
// title); removing the folder removes the facts. Each step is saved as a screenshot (to NORVI_SHOT_DIR when set).
#include <gtk/gtk.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_harness.hpp"
#include "app_host.hpp"
#include "crypto.hpp"
#include "gui_harness.hpp"
#include "json.hpp"
#include "lib.hpp"
#include "local_profile.hpp"
#include "main.hpp"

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

void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  out.close();
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

class LocalProfileWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(testing::TempDir()) / ("norvi-profile-gui-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    fs::permissions(home_, fs::perms::owner_all);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    const char* out = std::getenv("NORVI_SHOT_DIR");
    shots_ = out && *out ? fs::path(out) : home_ / "shots";
    fs::create_directories(shots_);
    // The owner's folder of notes, a calendar and bills.
    life_ = home_ / "Documents" / "life";
    fs::create_directories(life_);
    put(life_ / "notes.md", "My notes\n\n# Owner Name: Ada Lovelace\ninterest: Choir\nfamily: Ana | sister\n");
    put(life_ / "calendar.ics",
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Dentist\r\nDTSTART:20250502T093000Z\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nSUMMARY:Garden day\r\nDTSTART:20250610\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    put(life_ / "bills.csv", "title,due_date,amount,currency\nRent,2024-02-29,12.5,EUR\n");
    // A device record paired with a Tarve, so the workspace opens; the Tarve itself is not needed (nothing
    // listens on the local hub port in this test's network namespace).
    {
      auto root = norvi::default_data_root("org.velko.norvi.lite");
      ASSERT_TRUE(root.ok());
      auto desktop = tarve_client::Desktop::open(*root);
      ASSERT_TRUE(desktop.ok()) << desktop.status().text();
      tarve_client::Store& record = desktop->store_mut();
      record.tarve_url = "http://127.0.0.1:7433";
      record.tarve_id = "tarve-window-test";
      record.tarve_pubkey_b64 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
      record.credential = "window-test-credential";
      ASSERT_TRUE(desktop->save().ok());
    }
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
    EXPECT_TRUE(gui_harness::snapshot_png(view_, (shots_ / ("life-profile-" + name + ".png")).string())) << name;
  }
  std::string generation() { return js("document.querySelector('.life-profile').getAttribute('data-profile-generation')"); }
  // Waits until the profile moved past the generation read before an action.
  void moved_from(const std::string& before) {
    ASSERT_TRUE(wait_js("document.querySelector('.life-profile').getAttribute('data-profile-generation') !== " + before))
        << js("document.querySelector('.life-profile-refusal').textContent");
  }
  fs::path data_root() const { return home_ / ".local/share/org.velko.norvi.lite"; }

  fs::path home_, shots_, life_;
  std::unique_ptr<norvi::shell::Application> app_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(LocalProfileWindow, NewOwnerAllowsAddsAFolderReadsItSeesTheFactsAndRemovesIt) {
  // A new owner meets core setup first; the profile does not wait for it, so its card is closed.
  ASSERT_TRUE(wait_js("!document.getElementById('norvi-core-root').hidden && "
                      "document.querySelector('#norvi-core-root .core-actions button:last-child') !== null"));
  click("#norvi-core-root .core-actions button:last-child");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').hidden"));
  click("#context-life");
  ASSERT_TRUE(wait_js("document.querySelector('.life-profile') && "
                      "document.querySelector('.life-profile').getAttribute('data-profile-permission') === 'UNSET'"));
  ASSERT_TRUE(wait_js("/files and folders you pick/.test(document.querySelector('.life-profile-consent').textContent)"));
  js("document.getElementById('board-profile').scrollIntoView()");
  shot("1-consent");

  std::string g = generation();
  click(".life-profile-allow");
  moved_from(g);
  ASSERT_TRUE(wait_js("document.querySelector('.life-profile-path') !== null"));

  // A private path first: refused with its sentence, the code kept in the title, nothing added.
  click(".life-profile-path");
  type_text((home_ / ".config").string());
  key(GDK_KEY_Return);
  ASSERT_TRUE(wait_js("!document.querySelector('.life-profile-refusal').hidden"));
  EXPECT_EQ(js("document.querySelector('.life-profile-refusal').title"), "\"LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED\"");
  EXPECT_NE(js("document.querySelector('.life-profile-refusal-text').textContent").find("looks private"), std::string::npos);
  shot("2-private-refused");

  // The fixture folder by its path, typed and added with the keyboard.
  click(".life-profile-path");
  key(GDK_KEY_a, GDK_CONTROL_MASK);
  key(GDK_KEY_BackSpace);
  type_text(life_.string());
  g = generation();
  key(GDK_KEY_Return);
  moved_from(g);
  ASSERT_TRUE(wait_js("document.querySelector('.life-profile-source-label') && "
                      "document.querySelector('.life-profile-source-label').textContent === 'life'"));
  EXPECT_TRUE(wait_js("document.querySelector('.life-profile-refusal').hidden"));
  shot("3-folder-added");

  g = generation();
  click(".life-profile-refresh");
  moved_from(g);
  ASSERT_TRUE(wait_js("document.querySelector('[data-field=name]') !== null"));
  const std::string name = js("document.querySelector('[data-field=name] .life-profile-fact').textContent");
  EXPECT_NE(name.find("Ada Lovelace"), std::string::npos) << name;
  EXPECT_NE(name.find("notes.md"), std::string::npos) << name;
  EXPECT_NE(name.find("line3"), std::string::npos) << name;
  const std::string events = js("document.querySelector('[data-field=events]').textContent");
  EXPECT_NE(events.find("Dentist"), std::string::npos) << events;
  EXPECT_NE(events.find("Garden day"), std::string::npos) << events;
  EXPECT_EQ(js("document.querySelector('.life-profile-state').textContent"), "\"Read completely\"");
  js("document.querySelector('.life-profile-facts').scrollIntoView()");
  shot("4-facts");

  // What is stored: the facts, bound to this device.
  const Json device = Json::parse(slurp(data_root() / "device.json"));
  auto stored = local_profile::handle_op(data_root().string(), device["device_id"].get<std::string>(), Json{{"op", "get"}});
  ASSERT_TRUE(stored.ok()) << stored.status().code();
  EXPECT_EQ((*stored)["data"]["profile"]["name"]["value"], "Ada Lovelace");
  EXPECT_EQ((*stored)["data"]["profile"]["events"].size(), 2u);

  g = generation();
  click(".life-profile-remove");
  moved_from(g);
  ASSERT_TRUE(wait_js("document.querySelectorAll('.life-profile-fact').length === 0"));
  EXPECT_TRUE(wait_js("document.querySelector('.life-profile-no-facts') !== null"));
  shot("5-removed");
  auto after = local_profile::handle_op(data_root().string(), device["device_id"].get<std::string>(), Json{{"op", "get"}});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)["data"]["sources"], Json::array());
  EXPECT_EQ((*after)["data"]["profile"], local_profile::empty_facts());
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) {
  // As root, a network namespace of its own: the paired record names the local hub port, where another run's hub
  // may listen. The display is reached through its socket file.
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") != 0) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  if (!norvi::crypto::init()) return 2;
  return RUN_ALL_TESTS();
}
