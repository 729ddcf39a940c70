// The family board in the real window under Xvfb, tried as a new owner would, with pointer and keys: Life, then
// Family; add an account; queue a calendar event, approve it and see it in the calendar; export the calendar and
// find its event. Against the fake hub on the loopback hub port: learn from mail, move a newsletter to junk, approve
// it and see the hub carry it out. Each state is saved as a screenshot (to NORVI_SHOT_DIR when set).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "src/main.hpp"
#include "platform/json.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"
#include "tests/gui/paired_hub.hpp"
#include "tests/gui/window_fixture.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;
using test_support::slurp;

class FamilyWindow : public gui_harness::WindowFixture {
 protected:
  void SetUp() override {
    make_home("norvi-family-gui");
    keep_shots("family-");

    // The local hub, and a device record paired with it: the workspace, and with it the Life context, opens.
    hub_ = std::make_unique<fake_tarve::FakeTarve>(fake_tarve::Options{});
    const int port = hub_->start("127.0.0.1", 7433);
    if (port < 0 && gui_harness::hub_port_held()) NORVI_RIG_MISSING(gui_harness::kHubPortHeld);
    ASSERT_EQ(port, 7433) << "the local hub port 7433 is taken";
    ASSERT_NO_FATAL_FAILURE(gui_harness::pair_with(*hub_));
  }

  void open_window() {
    ASSERT_NO_FATAL_FAILURE(open_app());
    focus_view();
    // A new owner meets core setup first, once the page has read where setup stands; they close it for now.
    ASSERT_TRUE(wait_js("document.documentElement.hasAttribute('data-norvi-core')"));
    if (js("document.getElementById('norvi-core-root').hidden") == "false") {
      click("#norvi-core-root .core-actions button:last-child");
      ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').hidden"));
    }
  }

  void TearDown() override {
    WindowFixture::TearDown();
    if (hub_) hub_->stop();
  }

  std::string status() { return js("document.querySelector('#board-family .family-status').textContent"); }
  // Opens one section of the board by its summary.
  void open_section(const std::string& key) {
    const std::string section = "#board-family [data-family=\"" + key + "\"]";
    if (js("document.querySelector(" + Json(section).dump() + ").open") == "true") return;
    click(section + " > summary");
    ASSERT_TRUE(wait_js("document.querySelector(" + Json(section).dump() + ").open")) << key;
  }

  std::unique_ptr<fake_tarve::FakeTarve> hub_;
};

TEST_F(FamilyWindow, NewOwnerAddsAnAccountApprovesACalendarEventAndExportsIt) {
  open_window();
  click("#context-life");
  ASSERT_TRUE(wait_js("!document.getElementById('panel-life').hidden && document.querySelector('#board-family .family-section')"));
  ASSERT_TRUE(wait_js("document.querySelector('#board-family [data-family=\"accounts\"] li') !== null"));
  shot("1-board");

  open_section("accounts");
  fill("#board-family [data-family=\"accounts\"] input[type=\"text\"]", "Kim");
  fill("#board-family [data-family=\"accounts\"] input[type=\"email\"]", "kim@example.org");
  click("#board-family [data-family=\"accounts\"] button.primary");
  ASSERT_TRUE(wait_js("/Kim/.test(document.querySelector('#board-family [data-family=\"accounts\"] .family-list').textContent)"))
      << status();
  shot("2-account");

  open_section("calendar");
  fill("#board-family [data-family=\"calendar\"] input[type=\"text\"]:not(.family-start):not(.family-end)", "Dentist");
  fill("#board-family .family-start", "2031-05-01 09:30");
  fill("#board-family .family-end", "2031-05-01 10:15");
  click("#board-family [data-family=\"calendar\"] button.primary");
  ASSERT_TRUE(wait_js("document.querySelector('#board-family .family-job [data-state=\"AWAITING_REVIEW\"]') !== null"))
      << status();
  open_section("queue");
  shot("3-event-queued");

  click("#board-family .family-job button.primary");
  ASSERT_TRUE(wait_js("document.querySelector('#board-family .family-job [data-state=\"COMPLETED_LOCAL\"]') !== null"))
      << status();
  ASSERT_TRUE(wait_js("/Dentist/.test(document.querySelector('#board-family [data-family=\"calendar\"] .family-list').textContent)"));
  shot("4-event-approved");

  open_section("export");
  click("#board-family [data-family=\"export\"] button");
  ASSERT_TRUE(wait_js("!document.querySelector('#board-family .family-export').hidden"));
  EXPECT_EQ(js("document.querySelector('#board-family .family-export-name').textContent"), "\"norvi-calendar.ics\"");
  const std::string calendar = js("document.querySelector('#board-family .family-export-text').value");
  EXPECT_NE(calendar.find("BEGIN:VEVENT"), std::string::npos) << calendar;
  EXPECT_NE(calendar.find("SUMMARY:Dentist"), std::string::npos) << calendar;
  EXPECT_EQ(js("document.querySelector('#board-family .family-export-text').readOnly"), "true");
  shot("5-calendar-export");

  // What the ledger holds: the account and the event, in the folder of the device record.
  const Json ledger = Json::parse(slurp(data_root() / "family.json"));
  EXPECT_EQ(ledger["data"]["accounts"][0]["name"], "Kim");
  EXPECT_EQ(ledger["data"]["events"][0]["title"], "Dentist");
  EXPECT_EQ(ledger["data"]["queue"][0]["status"], "COMPLETED_LOCAL");
}

TEST_F(FamilyWindow, NewOwnerLearnsFromMailAndJunksANewsletterThroughTheHub) {
  hub_->mail().apply_script(Json{
      {"message_list",
       Json::array({Json{{"sender", "Port News"}, {"preview", "Weekly newsletter about shipping"},
                         {"recipient", "news@port.test"}, {"list_unsubscribe", true}},
                    Json{{"sender", "Ana"}, {"preview", "<img src=x onerror=alert(1)>"}, {"recipient", "ana@example.org"}}})}});
  open_window();
  click("#context-life");
  ASSERT_TRUE(wait_js("document.querySelector('#board-family [data-family=\"mail\"] li') !== null || "
                      "document.querySelector('#board-family .family-section') !== null"));
  open_section("mail");
  click("#board-family [data-family=\"mail\"] button.primary");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#board-family .family-message').length === 2")) << status();
  // Mail text is shown as text: the second preview is the markup itself, and no image was made of it.
  EXPECT_EQ(js("document.querySelectorAll('#board-family .family-preview')[1].textContent"),
            "\"<img src=x onerror=alert(1)>\"");
  EXPECT_EQ(js("document.querySelectorAll('#board-family img').length"), "0");
  open_section("interests");
  ASSERT_TRUE(wait_js("/Maritime/.test(document.querySelector('#board-family [data-family=\"interests\"]').textContent)"));
  shot("6-learned-from-mail");

  click("#board-family .family-message .family-actions button");  // Junk, on the newsletter
  ASSERT_TRUE(wait_js("document.querySelector('#board-family .family-job [data-state=\"AWAITING_REVIEW\"]') !== null"))
      << status();
  open_section("queue");
  shot("7-junk-queued");
  click("#board-family .family-job button.primary");  // Approve
  ASSERT_TRUE(wait_js("document.querySelector('#board-family .family-job [data-state=\"COMPLETED_MARLIT\"]') !== null",
                      30000))
      << status() << " " << js("document.querySelector('#board-family .family-queue').textContent");
  EXPECT_EQ(js("document.querySelector('#board-family .family-job [data-state=\"COMPLETED\"]').textContent"),
            "\"Carried out\"");
  // The newsletter has gone to junk: only Ana's message is listed. "Saved." stands in the review section the owner
  // approved from, inside the window.
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#board-family .family-sender'),"
               "function(s){return s.textContent;})"),
            "[\"Ana\"]");
  EXPECT_EQ(js("(function(){var s=document.querySelector('#board-family .family-status'),r=s.getBoundingClientRect();"
               "return [s.textContent,s.closest('[data-family]').getAttribute('data-family'),"
               "r.top>=0&&r.bottom<=innerHeight];})()"),
            "[\"Saved.\",\"queue\",true]");
  shot("8-junk-completed");

  // The hub saw one plan, one approval and one dispatch of that message.
  std::vector<std::string> ops;
  for (const auto& r : hub_->log()) {
    if (r.endpoint != "mail_work") continue;
    ops.push_back(Json::parse(r.body).value("op", ""));
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"plan", "approve", "dispatch"}));
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) {
  if (!gui_harness::own_network_namespace()) return 2;
  return gui_harness::run_window_tests(argc, argv);
}
