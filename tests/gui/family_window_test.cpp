// The family board in the real window under Xvfb, tried as a new owner would, with pointer and keys: Life, then
// Family; add an account; queue a calendar event, approve it and see it in the calendar; export the calendar and
// find its event. Against the fake hub on the loopback hub port: learn from mail, move a newsletter to junk, approve
// it and see the hub carry it out. Each state is saved as a screenshot (to NORVI_SHOT_DIR when set).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_harness.hpp"
#include "crypto.hpp"
#include "fake_tarve.hpp"
#include "gui_harness.hpp"
#include "json.hpp"
#include "lib.hpp"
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

class FamilyWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(testing::TempDir()) / ("norvi-family-gui-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    fs::permissions(home_, fs::perms::owner_all);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    const char* out = std::getenv("NORVI_SHOT_DIR");
    shots_ = out && *out ? fs::path(out) : home_ / "shots";
    fs::create_directories(shots_);

    // The local hub, and a device record paired with it: the workspace, and with it the Life context, opens.
    hub_ = std::make_unique<fake_tarve::FakeTarve>(fake_tarve::Options{});
    if (hub_->start("127.0.0.1", 7433) < 0) GTEST_SKIP() << "the local hub port 7433 is taken";
    auto root = norvi::default_data_root("org.velko.norvi.lite");
    ASSERT_TRUE(root.ok());
    auto desktop = tarve_client::Desktop::open(*root);
    ASSERT_TRUE(desktop.ok()) << desktop.status().text();
    const std::string device_id = desktop->store().device_id;
    const std::string pk = desktop->public_key_b64();
    hub_->register_device(device_id, pk);
    tarve_client::Store& record = desktop->store_mut();
    record.tarve_url = hub_->url();
    record.tarve_id = hub_->tarve_id();
    record.tarve_pubkey_b64 = hub_->pubkey_b64();
    record.credential = hub_->credential_for(device_id, pk);
    ASSERT_TRUE(desktop->save().ok());
  }

  void open_window() {
    auto built = gui_harness::start_app();
    ASSERT_TRUE(built.ok()) << built.status().text();
    app_ = std::move(*built);
    view_ = WEBKIT_WEB_VIEW(app_->native_view("main"));
    ASSERT_NE(view_, nullptr);
    ASSERT_TRUE(gui_harness::wait_for_load(view_)) << "page did not load";
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    gui_harness::send_focus_in(view_);
    // A new owner meets core setup first; they close it for now.
    if (wait_js("!document.getElementById('norvi-core-root').hidden", 5000)) {
      click("#norvi-core-root .core-actions button:last-child");
      ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').hidden"));
    }
  }

  void TearDown() override {
    if (app_ && app_->native_window("main")) gtk_widget_destroy(GTK_WIDGET(app_->native_window("main")));
    pump(50);
    app_.reset();
    if (hub_) hub_->stop();
    if (!std::getenv("NORVI_SHOT_DIR")) gui_harness::remove_home(home_);
  }

  std::string js(const std::string& expression) { return gui_harness::eval_js(view_, expression); }
  bool wait_js(const std::string& condition, int timeout_ms = 15000) {
    return gui_harness::wait_js(view_, condition, timeout_ms);
  }
  void click(const std::string& selector) { ASSERT_TRUE(gui_harness::click(view_, selector)) << selector; }
  void key(guint keyval, GdkModifierType state = GdkModifierType(0)) { gui_harness::key(view_, keyval, state); }
  void type_text(const std::string& text) { gui_harness::type_text(view_, text); }
  // Clicks a field and types into it.
  void fill(const std::string& selector, const std::string& text) {
    click(selector);
    ASSERT_TRUE(wait_js("document.activeElement === document.querySelector(" + Json(selector).dump() + ")"))
        << selector;
    type_text(text);
    ASSERT_TRUE(wait_js("document.querySelector(" + Json(selector).dump() + ").value === " + Json(text).dump()))
        << selector << ": " << js("document.querySelector(" + Json(selector).dump() + ").value");
  }
  void shot(const std::string& name) {
    EXPECT_TRUE(gui_harness::snapshot_png(view_, (shots_ / ("family-" + name + ".png")).string())) << name;
  }
  std::string status() { return js("document.querySelector('#board-family .family-status').textContent"); }
  // Opens one section of the board by its summary.
  void open_section(const std::string& key) {
    const std::string section = "#board-family [data-family=\"" + key + "\"]";
    if (js("document.querySelector(" + Json(section).dump() + ").open") == "true") return;
    click(section + " > summary");
    ASSERT_TRUE(wait_js("document.querySelector(" + Json(section).dump() + ").open")) << key;
  }
  fs::path data_root() const { return home_ / ".local/share/org.velko.norvi.lite"; }

  fs::path home_, shots_;
  std::unique_ptr<fake_tarve::FakeTarve> hub_;
  std::unique_ptr<norvi::shell::Application> app_;
  WebKitWebView* view_ = nullptr;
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
  ::testing::InitGoogleTest(&argc, argv);
  if (!norvi::crypto::init()) return 2;
  return RUN_ALL_TESTS();
}
