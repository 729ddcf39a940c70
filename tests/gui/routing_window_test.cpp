// Routing in the real window under Xvfb against the fake hub on the local hub port: the owner grants consent in
// the routing panel, sends a turn, revokes, and meets a pending grant and an unavailable hub; each panel state is
// saved as a screenshot (NORVI_SHOT_DIR when set).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/main.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"
#include "tests/gui/paired_hub.hpp"
#include "tests/gui/window_fixture.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;

using gui_harness::pump;

class RoutingWindow : public gui_harness::WindowFixture {
 protected:
  void SetUp() override {
    make_home("norvi-routing-gui");
    unsetenv("XDG_STATE_HOME");
    keep_shots("routing-");

    // The local hub, and a device record paired with it.
    hub_ = std::make_unique<fake_tarve::FakeTarve>(fake_tarve::Options{});
    const int port = hub_->start("127.0.0.1", 7433);
    if (port < 0 && gui_harness::hub_port_held()) NORVI_RIG_MISSING(gui_harness::kHubPortHeld);
    ASSERT_EQ(port, 7433) << "the local hub port 7433 is taken";
    ASSERT_NO_FATAL_FAILURE(gui_harness::pair_with(*hub_));

    ASSERT_NO_FATAL_FAILURE(open_app());
  }

  void TearDown() override {
    WindowFixture::TearDown();
    if (hub_) hub_->stop();
  }

  // The panel in view, above anything the first-run overlay would put over it.
  void show_panel() {
    js("(function(){var c=document.getElementById('norvi-core-root');if(c)c.hidden=true;"
       "document.getElementById('routing-panel').scrollIntoView({block:'center'});})()");
  }
  // Closes the window and starts the application again over the same home: every store is read from disk anew.
  void restart() {
    close_app();
    ASSERT_NO_FATAL_FAILURE(open_app());
    ASSERT_TRUE(wait_js("document.getElementById('routing-panel').getAttribute('data-routing-state') === 'ready'"))
        << panel_state();
  }

  // The workspace in view and the keyboard in the composer.
  void compose(const std::string& text) {
    show_panel();
    focus_view();
    click("#input");
    type_text(text);
    ASSERT_TRUE(wait_js("document.getElementById('input').value === " + Json(text).dump())) << js("document.getElementById('input').value");
  }
  std::string status_line() { return js("document.getElementById('composer-status').textContent"); }
  // The saved drafts as the page lists them: [[id, text, action], ...].
  Json listed_drafts() {
    auto j = norvi::parse_strict(js("Array.prototype.map.call(document.querySelectorAll('#norvi-shell-composer-slot .draft'),"
                                   "function(d){return [d.getAttribute('data-draft-id'),d.querySelector('p').textContent,"
                                   "d.querySelector('.draft-send,.draft-review').textContent];})"));
    return j.ok() ? *j : Json();
  }
  // The RC_SEND_TURN_V1 requests the hub received, and every routing request naming a turn id.
  std::vector<Json> sends() {
    std::vector<Json> out;
    for (const auto& r : hub_->routing().requests()) {
      if (r.value("schema", "") == "RC_SEND_TURN_V1") out.push_back(r);
    }
    return out;
  }
  std::size_t logged_naming(const std::string& turn_id) {
    std::size_t n = 0;
    for (const auto& r : hub_->log()) n += r.endpoint == "routing" && r.body.find(turn_id) != std::string::npos ? 1 : 0;
    return n;
  }
  // The frozen turns of the routing store on disk, by client message id.
  std::size_t stored_turns(const std::string& client_message_id) {
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      if (e.path().filename() != "routing_turns_v1.json") continue;
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      auto j = norvi::parse_strict(text.str());
      if (!j.ok()) return 0;
      std::size_t n = 0;
      for (const auto& t : (*j)["turns"]) n += t.value("client_message_id", "") == client_message_id ? 1 : 0;
      return n;
    }
    return 0;
  }

  // The drafts app_state answers, through the page's own adapter.
  Json invoke_drafts() {
    js("window.__state=undefined;NorviAdapter.invoke('app_state',{}).then(function(v){window.__state=v;}); 0");
    EXPECT_TRUE(wait_js("window.__state !== undefined"));
    auto j = norvi::parse_strict(js("window.__state.drafts"));
    return j.ok() ? *j : Json();
  }

  std::string panel_state() { return js("document.getElementById('routing-panel').getAttribute('data-routing-state')"); }
  std::string line() { return js("document.querySelector('#routing-panel .routing-line').textContent"); }

  std::unique_ptr<fake_tarve::FakeTarve> hub_;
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
  js("(function(){NorviRouting.state(null).then(function(s){return NorviRouting.sendTurn("
     "s.value.thread_id,'00112233445566aa','Hello from the window');}).then(function(r){window.__sent=r;},"
     "function(e){window.__sent={error:e};});})()");
  ASSERT_TRUE(wait_js("window.__sent")) << js("JSON.stringify(window.__sent)");
  EXPECT_EQ(js("window.__sent.status"), "\"TERMINAL\"") << js("JSON.stringify(window.__sent)");
  EXPECT_EQ(hub_->routing().count("RC_SEND_TURN_V1"), 1u);
  // A second turn; the turn history lists both, newest first, each with the steps its receipts show.
  js("(function(){window.__sent=undefined;NorviRouting.state(null).then(function(s){return NorviRouting.sendTurn("
     "s.value.thread_id,'00112233445566bb','And a second one');}).then(function(r){window.__sent=r;},"
     "function(e){window.__sent={error:e};});})()");
  ASSERT_TRUE(wait_js("window.__sent")) << js("JSON.stringify(window.__sent)");
  EXPECT_EQ(hub_->routing().count("RC_SEND_TURN_V1"), 2u);
  ASSERT_TRUE(wait_js("document.querySelectorAll('#trace-dock .trace-turn').length === 2")) << text_of("#trace-dock");
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#trace-dock .trace-turn'),function(li){"
               "return li.querySelector('.trace-route').textContent+' | '+Array.prototype.map.call("
               "li.querySelectorAll('.trace-step.is-done'),function(s){return s.textContent;}).join('/');})"),
            "[\"SOL \u00b7 anthro \u00b7 sol-m-1 | Sent/Routed/Answered\",\"SOL \u00b7 anthro \u00b7 sol-m-1 | Sent/Routed/Answered\"]");
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('.exchange-step.is-done'),function(s){return s.textContent;})"),
            "[\"Sent\",\"Routed\",\"Answered\"]");
  // The standing choice shows as chosen.
  EXPECT_EQ(js("document.querySelector('#routing-panel .routing-forever').getAttribute('aria-pressed')"), "\"true\"");
  show_panel();
  js("document.getElementById('trace-dock').scrollIntoView({block:'center'}); 0");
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
  // Paired, a hub that is away keeps its warning: the amber line and the hold box.
  EXPECT_EQ(js("(function(){var l=document.querySelector('#routing-panel .routing-line');return [l.getAttribute('data-problem'),"
               "getComputedStyle(l).color,document.querySelector('#routing-panel .routing-hold').getClientRects().length>0];})()"),
            "[null,\"rgb(138, 75, 29)\",true]");
  shot("6-unavailable");
}

// The composer keeps every message: under "Keep on this computer" Send leaves the text in the composer and in the
// saved drafts, and the draft is there after a restart; with consent the draft's id is the turn's client message id
// and the draft goes once the turn is accepted; a send whose delivery is unconfirmed is sent again after a restart
// under the same id, and the hub carries it once.
TEST_F(RoutingWindow, ComposerKeepsEveryMessage) {
  ASSERT_TRUE(wait_js("document.getElementById('routing-panel').getAttribute('data-routing-state') === 'ready'"))
      << panel_state() << " " << line();
  ASSERT_TRUE(wait_js("NorviUiModel.state().view === 'view-realm'"));
  show_panel();
  click("#routing-panel .routing-local");
  ASSERT_TRUE(wait_js("document.querySelector('#routing-panel .routing-line').textContent === 'Turns stay on this computer.'"))
      << line();

  // Kept on this computer: the text stays in the composer and in the drafts, with the reply's sentence.
  compose("Pick up the parcel");
  click("#btn-send");
  ASSERT_TRUE(wait_js("document.getElementById('composer-status').textContent === "
                      "'This draft stays on this device and was not sent.'"))
      << status_line();
  EXPECT_EQ(js("document.getElementById('composer-status').getAttribute('data-code')"), "\"LOCAL_PRIVATE\"");
  EXPECT_EQ(js("document.getElementById('input').value"), "\"Pick up the parcel\"");
  Json listed = listed_drafts();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const std::string kept_id = listed[0][0].get<std::string>();
  EXPECT_EQ(listed[0][1], "Pick up the parcel");
  EXPECT_EQ(sends().size(), 0u);
  // Send again: the same draft, not a second one.
  click("#btn-send");
  ASSERT_TRUE(wait_js("document.getElementById('composer-status').textContent === "
                      "'This draft stays on this device and was not sent.'"));
  pump(300);
  EXPECT_EQ(listed_drafts().size(), 1u);
  show_panel();
  shot("composer-1-kept-here");

  // After a restart the draft is listed with Discard and Send.
  restart();
  show_panel();
  listed = listed_drafts();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0], Json::array({kept_id, "Pick up the parcel", "Send"}));
  EXPECT_EQ(js("document.querySelectorAll('#norvi-shell-composer-slot .draft-discard').length"), "1");
  // The drafts are in view without scrolling the pane.
  EXPECT_EQ(js("(function(){var r=document.querySelector('#norvi-shell-composer-slot .draft-send').getBoundingClientRect();"
               "return r.bottom <= innerHeight && r.top >= 0;})()"),
            "true");
  shot("composer-2-after-restart");

  // With consent, the draft's Send: its id is the turn's client message id, and the draft goes once accepted.
  if (js("document.querySelector('#routing-panel .routing-clear').hidden") == "false") {
    click("#routing-panel .routing-clear");
    ASSERT_TRUE(wait_js("document.querySelector('#routing-panel .routing-clear').hidden"));
  }
  click("#routing-panel .routing-forever");
  ASSERT_TRUE(wait_js("document.querySelector('#routing-panel .routing-line').textContent === "
                      "'Turns may go to this route until you stop it.'"))
      << line();
  click("#norvi-shell-composer-slot .draft-send");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#norvi-shell-composer-slot .draft').length === 0", 20000))
      << status_line() << listed_drafts().dump();
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0]["client_message_id"], kept_id);
  EXPECT_EQ(sends()[0]["payload"], "Pick up the parcel");
  EXPECT_EQ(invoke_drafts(), Json::array());

  // The composer's own Send: saved first, sent under the saved draft's id, cleared once accepted.
  js("window.__saved=[];(function(){var a=NorviAdapter,inv=a.invoke;a.invoke=function(c,x){var p=inv.call(a,c,x);"
     "if(c==='save_draft')p.then(function(r){window.__saved.push(r);});return p;};})()");
  compose("Water the plants");
  click("#btn-send");
  ASSERT_TRUE(wait_js("document.getElementById('input').value === ''", 20000)) << status_line();
  ASSERT_EQ(sends().size(), 2u);
  const std::string saved_id =
      js("window.__saved[0].drafts[window.__saved[0].drafts.length-1].client_msg_id").substr(1, 16);
  EXPECT_EQ(sends()[1]["client_message_id"], saved_id);
  EXPECT_EQ(invoke_drafts(), Json::array());
  show_panel();
  shot("composer-3-accepted");

  // Delivery unconfirmed: the send is carried but its answer is lost, and the status request fails too.
  hub_->routing().set_fault("send_unanswered", true);
  hub_->set_hook("routing", [](const fake_tarve::LoggedRequest& r) -> std::optional<fake_tarve::Answer> {
    if (r.body.find("\"RC_TURN_STATUS_V1\"") == std::string::npos) return std::nullopt;
    return fake_tarve::Answer::json(504, Json{{"error", "GATEWAY_TIMEOUT"}});
  });
  compose("Book the dentist");
  click("#btn-send");
  ASSERT_TRUE(wait_js("document.getElementById('composer-status').textContent === "
                      "\"Delivery is unconfirmed. Check this turn's status before sending again.\"", 30000))
      << status_line();
  EXPECT_EQ(js("document.getElementById('composer-status').getAttribute('data-code')"), "\"SEND_OUTCOME_UNKNOWN\"");
  EXPECT_EQ(js("document.getElementById('input').value"), "\"Book the dentist\"");
  listed = listed_drafts();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const std::string unsure_id = listed[0][0].get<std::string>();
  ASSERT_EQ(sends().size(), 3u);
  EXPECT_EQ(sends()[2]["client_message_id"], unsure_id);
  const std::string turn_id = sends()[2]["turn_id"].get<std::string>();
  show_panel();
  shot("composer-4-unconfirmed");

  // After a restart the same draft is sent again under the same id: the hub is asked about that turn and carries
  // it once; the routing store holds one turn for the id.
  hub_->routing().clear_faults();
  hub_->set_hook("routing", nullptr);
  restart();
  show_panel();
  listed = listed_drafts();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0][0], unsure_id);
  click("#norvi-shell-composer-slot .draft-send");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#norvi-shell-composer-slot .draft').length === 0", 20000))
      << status_line() << listed_drafts().dump();
  EXPECT_EQ(sends().size(), 3u) << "the resend asked after the turn instead of sending it again";
  EXPECT_GE(logged_naming(turn_id), 3u) << "the send, the failed status request and the resend's status request";
  EXPECT_EQ(hub_->routing().dispatch_counts()[turn_id], 1);
  EXPECT_EQ(stored_turns(unsure_id), 1u);
  EXPECT_EQ(invoke_drafts(), Json::array());
  show_panel();
  shot("composer-5-resent-once");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) {
  if (!gui_harness::own_network_namespace()) return 2;
  return gui_harness::run_window_tests(argc, argv);
}
