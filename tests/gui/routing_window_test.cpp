// Routing in the real window under Xvfb against the fake hub on the local hub port: the owner grants consent in
// the routing panel, sends a turn, revokes, and meets a pending grant and an unavailable hub; each panel state is
// saved as a screenshot (NORVI_SHOT_DIR when set).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app_host.hpp"
#include "crypto.hpp"
#include "fake_tarve.hpp"
#include "generated_context.hpp"
#include "gtk_shell.hpp"
#include "app_harness.hpp"
#include "gui_harness.hpp"
#include "lib.hpp"
#include "main.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;

using gui_harness::run_until;
using gui_harness::pump;

class RoutingWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(testing::TempDir()) / ("norvi-routing-gui-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    fs::permissions(home_, fs::perms::owner_all);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
    const char* out = std::getenv("NORVI_SHOT_DIR");
    shots_ = out && *out ? fs::path(out) : home_ / "shots";
    fs::create_directories(shots_);

    // The local hub, and a device record paired with it.
    hub_ = std::make_unique<fake_tarve::FakeTarve>(fake_tarve::Options{});
    if (hub_->start("127.0.0.1", 7433) < 0) GTEST_SKIP() << "the local hub port 7433 is taken";
    auto root = norvi::default_data_root("org.velko.norvi.lite");
    ASSERT_TRUE(root.ok());
    {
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

    auto built = gui_harness::start_app();
    ASSERT_TRUE(built.ok()) << built.status().text();
    app_ = std::move(*built);
    view_ = WEBKIT_WEB_VIEW(app_->native_view("main"));
    ASSERT_NE(view_, nullptr);
    ASSERT_TRUE(gui_harness::wait_for_load(view_)) << "page did not load";
  }

  void TearDown() override {
    if (app_ && app_->native_window("main")) gtk_widget_destroy(GTK_WIDGET(app_->native_window("main")));
    pump(50);
    app_.reset();
    if (hub_) hub_->stop();
    if (!std::getenv("NORVI_SHOT_DIR")) fs::remove_all(home_);
  }

  std::string js(const std::string& expression) { return gui_harness::eval_js(view_, expression); }

  bool wait_js(const std::string& condition, int timeout_ms = 15000) {
    return gui_harness::wait_js(view_, condition, timeout_ms);
  }


  void send_focus_in() { gui_harness::send_focus_in(view_); }

  // A primary-button click at the centre of the element, after scrolling it into view.
  void click(const std::string& selector) { ASSERT_TRUE(gui_harness::click(view_, selector)) << selector; }

  void shot(const std::string& name) {
    EXPECT_TRUE(gui_harness::snapshot_png(view_, (shots_ / ("routing-" + name + ".png")).string())) << name;
  }

  // The panel in view, above anything the first-run overlay would put over it.
  void show_panel() {
    js("(function(){var c=document.getElementById('norvi-core-root');if(c)c.hidden=true;"
       "document.getElementById('routing-panel').scrollIntoView({block:'center'});})()");
  }
  std::string panel_state() { return js("document.getElementById('routing-panel').getAttribute('data-routing-state')"); }
  std::string line() { return js("document.querySelector('#routing-panel .routing-line').textContent"); }

  fs::path home_, shots_;
  std::unique_ptr<fake_tarve::FakeTarve> hub_;
  std::unique_ptr<norvi::shell::Application> app_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(RoutingWindow, GrantSendRevokeAndTheHeldStates) {
  ASSERT_TRUE(wait_js("document.getElementById('routing-panel').getAttribute('data-routing-state') === 'ready'"))
      << panel_state() << " " << line();
  show_panel();
  EXPECT_EQ(line(), "\"Choose where turns may go.\"");
  EXPECT_EQ(js("document.querySelector('#routing-panel .routing-route').textContent"),
            "\"SOL \u00b7 anthro \u00b7 sol-m-1\"");
  shot("1-choose");

  click("#routing-panel .routing-forever");
  ASSERT_TRUE(wait_js("document.querySelector('#routing-panel .routing-line').textContent === "
                      "'Turns may go to this route until you stop it.'"))
      << line();
  show_panel();
  EXPECT_EQ(js("document.querySelector('#routing-panel .routing-revokeForever').hidden"), "false");
  shot("2-always");

  // A turn, through the page's routing bridge, in the panel's conversation.
  js("(function(){var t=null;NorviRouting.state(null).then(function(s){return NorviRouting.sendTurn("
     "s.value.thread_id,'Hello from the window');}).then(function(r){window.__sent=r;},"
     "function(e){window.__sent={error:e};});})()");
  ASSERT_TRUE(wait_js("window.__sent")) << js("JSON.stringify(window.__sent)");
  EXPECT_EQ(js("window.__sent.status"), "\"TERMINAL\"") << js("JSON.stringify(window.__sent)");
  EXPECT_EQ(hub_->routing().count("RC_SEND_TURN_V1"), 1u);
  show_panel();
  shot("3-turn-sent");

  click("#routing-panel .routing-revokeForever");
  ASSERT_TRUE(wait_js("document.querySelector('#routing-panel .routing-line').textContent === "
                      "'Choose where turns may go.'"))
      << line();
  show_panel();
  shot("4-revoked");

  // A grant the hub answers for another route: pending and held, with the owner's sentence.
  hub_->routing().set_fault("grant_other_route", true);
  click("#routing-panel .routing-forever");
  ASSERT_TRUE(wait_js("document.getElementById('routing-panel').getAttribute('data-routing-state') === 'pending'"))
      << panel_state();
  show_panel();
  EXPECT_EQ(js("document.querySelector('#routing-panel .routing-error').textContent"),
            "\"Consent state could not be verified. No new turn was sent.\"");
  EXPECT_EQ(js("document.querySelector('#routing-panel .routing-pending').textContent"),
            "\"Allowing \\\"always\\\" waits for the Tarve's receipt.\"");
  shot("5-pending-held");

  // The hub goes away.
  hub_->stop();
  js("NorviRouting.state(null)");
  ASSERT_TRUE(wait_js("document.getElementById('routing-panel').getAttribute('data-routing-state') === 'unavailable'"))
      << panel_state();
  show_panel();
  EXPECT_EQ(js("document.querySelector('#routing-panel .routing-hold').textContent"),
            "\"Tarve is unavailable. Cloud sending is held; native turn IDs remain available for status checks.\"");
  shot("6-unavailable");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!norvi::crypto::init()) return 2;
  return RUN_ALL_TESTS();
}
