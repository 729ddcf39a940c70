// The life profile in the real window under Xvfb, tried as a new owner of a paired computer would: close the
// core setup card, open Life, read the consent and
// allow it, type the path of a fixture folder and add it with the keyboard, read it, and see the name and the
// events with the file and line they came from; a private path is refused with its sentence (the code kept for
// support); removing the folder removes the facts. Each step is saved as a screenshot (to NORVI_SHOT_DIR when set).
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/tarve-client/src/desktop.hpp"
#include "src/main.hpp"
#include "platform/app_host.hpp"
#include "platform/json.hpp"
#include "setup/local_profile.hpp"
#include "tests/gui/window_fixture.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;
using test_support::slurp;

void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  out.close();
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

class LocalProfileWindow : public gui_harness::WindowFixture {
 protected:
  void SetUp() override {
    make_home("norvi-profile-gui");
    keep_shots("life-profile-");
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
    ASSERT_NO_FATAL_FAILURE(open_app());
    focus_view();
  }

  std::string generation() { return js("document.querySelector('.life-profile').getAttribute('data-profile-generation')"); }
  // Waits until the profile moved past the generation read before an action.
  void moved_from(const std::string& before) {
    ASSERT_TRUE(wait_js("document.querySelector('.life-profile').getAttribute('data-profile-generation') !== " + before))
        << js("document.querySelector('.life-profile-refusal').textContent");
  }

  fs::path life_;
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

  // A private path first: refused with its sentence, the code kept for support, nothing added.
  click(".life-profile-path");
  type_text((home_ / ".config").string());
  key(GDK_KEY_Return);
  ASSERT_TRUE(wait_js("!document.querySelector('.life-profile-refusal').hidden"));
  EXPECT_EQ(js("document.querySelector('.life-profile-refusal').getAttribute('data-code')"), "\"LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED\"");
  EXPECT_NE(js("document.querySelector('.life-profile-refusal-text').textContent").find("looks private"), std::string::npos);
  shot("2-private-refused");

  // The fixture folder by its path, typed and added with the keyboard.
  clear_field(".life-profile-path");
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
  if (!gui_harness::own_network_namespace()) return 2;
  return gui_harness::run_window_tests(argc, argv);
}
