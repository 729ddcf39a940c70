// The hub in the real window under Xvfb, against the fake hub on the loopback hub port: the owner pairs this
// computer by pointer, sees Connected, reads the thread, and saves and discards a draft. Screenshots of the page
// go to NORVI_SHOT_DIR when it is set.
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "desktop/tarve-client/src/desktop.hpp"
#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"
#include "tests/gui/window_fixture.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;

using gui_harness::pump;

class HubWindow : public gui_harness::WindowFixture {
 protected:
  void SetUp() override {
    fake_tarve::Options options;
    options.seed_hex = fake_tarve::fixture_seed_hex();
    hub_ = std::make_unique<fake_tarve::FakeTarve>(options);
    const int port = hub_->start("127.0.0.1", 7433);
    if (port < 0 && gui_harness::hub_port_held()) NORVI_RIG_MISSING(gui_harness::kHubPortHeld);
    ASSERT_EQ(port, 7433) << "the local hub port 7433 is taken";
    hub_->set_journal(Json::parse(R"([
      {"seq": 1, "type": "user.message.committed", "at": 1700000000, "text": "Good morning, Norvi."},
      {"seq": 2, "type": "norvi.response.committed", "at": 1700000004, "text": "Good morning. Two proposals wait."},
      {"seq": 3, "type": "proposal_opened", "at": 1700000005, "proposal_id": "prop-1"},
      {"seq": 4, "type": "user.message.committed", "at": 1700000060, "text": "Show me the first one."}
    ])"));

    make_home("norvi-hub-gui");
    setenv("HOSTNAME", "gui-host", 1);
    keep_shots("hub-", false);

    ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
      app.states().manage(std::make_shared<Modules>(module_host::listing_host(gui_harness::clocks_listing)));
      return setup(app);
    }));
  }

  void TearDown() override {
    close_app();
    if (hub_) hub_->stop();
    gui_harness::remove_home(home_);
  }

  std::string hub_log() {
    std::string out;
    for (const auto& r : hub_->log()) out += "\n" + r.method + " " + r.target + " sig=" + r.sig;
    return out;
  }

  std::unique_ptr<fake_tarve::FakeTarve> hub_;
};

TEST_F(HubWindow, OwnerPairsReadsTheThreadAndKeepsADraft) {
  // Core setup first: the pairing commands are closed until it is complete.
  EXPECT_EQ(invoke("ask_tarve", {{"url", "http://127.0.0.1:7433"}}),
            (Json{{"ok", {{"error", "CORE_SETUP_INCOMPLETE"}, {"ok", false}}}}));
  // The setup surface is open over the stage; closed, the first contact shows, and "Begin pairing" leads back to
  // setup rather than to a refusal.
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').getAttribute('data-core-phase') === 'WELCOME'"));
  EXPECT_EQ(js("getComputedStyle(document.getElementById('stage')).display"), "\"none\"");
  click("#norvi-core-root .core-actions button:last-child");
  ASSERT_TRUE(wait_js("document.getElementById('norvi-core-root').hidden"));
  ASSERT_TRUE(wait_js("!document.getElementById('view-first-contact').hidden"));
  click("#view-first-contact button.primary");
  ASSERT_TRUE(wait_js("!document.getElementById('norvi-core-root').hidden"));
  // Focus moves to the first action once the surface has painted.
  EXPECT_TRUE(wait_js("document.activeElement && document.activeElement.className === 'primary core-check'"))
      << js("document.activeElement && document.activeElement.className");
  EXPECT_EQ(js("document.getElementById('view-pair').hidden"), "true");
  shot("0-begin-pairing-leads-to-setup");
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));

  // A fresh computer: the first contact view, then the pairing view.
  ASSERT_TRUE(wait_js("!document.getElementById('view-first-contact').hidden"));
  // Not paired yet is a plain state, not a failure.
  EXPECT_EQ(js("document.getElementById('conn').getAttribute('data-state')"), "\"idle\"");
  shot("1-first-contact");
  click("#view-first-contact button.primary");
  ASSERT_TRUE(wait_js("!document.getElementById('view-pair').hidden"));
  // Another address for the local Tarve: a sentence, the code kept for support.
  ASSERT_NO_FATAL_FAILURE(fill("#tarve-url", "http://localhost:7433"));
  click("#btn-ask");
  ASSERT_TRUE(wait_js("document.getElementById('pair-status').getAttribute('data-problem') === 'error'"))
      << text_of("#pair-status");
  EXPECT_EQ(text_of("#pair-status"),
            "\"Norvi pairs only with the Tarve on this computer. Use the address http://127.0.0.1:7433.\"");
  EXPECT_EQ(js("document.getElementById('pair-status').getAttribute('data-code')"), "\"TWIN_LOCAL_TARVE_REQUIRED\"");
  shot("1b-another-address");
  click("#btn-local-tarve");
  EXPECT_EQ(js("document.getElementById('tarve-url').value"), "\"http://127.0.0.1:7433\"");
  click("#btn-ask");
  const std::string fingerprint = tarve_client::fingerprint(hub_->pubkey_b64());
  ASSERT_TRUE(wait_js("document.getElementById('pair-status').textContent.indexOf(" + Json(fingerprint).dump() +
                      ") >= 0"))
      << text_of("#pair-status");
  // The new attempt cleared the refusal.
  EXPECT_EQ(js("document.getElementById('pair-status').getAttribute('data-problem')"), "null");
  EXPECT_EQ(js("document.getElementById('pair-status').getAttribute('data-code')"), "null");
  shot("2-fingerprint");
  click("#btn-pair");
  ASSERT_TRUE(wait_js("document.getElementById('pair-status').textContent.indexOf('428913') >= 0"))
      << text_of("#pair-status");
  EXPECT_EQ(hub_->count("pair"), 1u);
  auto pair_post = hub_->log();
  for (const auto& r : pair_post) {
    if (r.endpoint == "pair") {
      EXPECT_EQ(Json::parse(r.body)["device_name"], "gui-host");
    }
  }
  // At least one poll answered while the owner has not decided: the page asks again only after a full interval.
  const std::size_t polls = hub_->count("pair_poll");
  ASSERT_TRUE(gui_harness::run_until([&] { return hub_->count("pair_poll") > polls + 1; }, 30000)) << hub_log();
  EXPECT_EQ(js("document.getElementById('conn').getAttribute('data-state')"), "\"wait\"");
  shot("3-approval-code");

  // No approval app lies beside this program: the hand-off's answer is a note beside its button, saying where the
  // app would be, and the approval code stays on the pairing line.
  click("#btn-ulvan-handoff");
  ASSERT_TRUE(wait_js("document.getElementById('pair-handoff-note').textContent.indexOf('not installed') >= 0"))
      << text_of("#pair-handoff-note");
  EXPECT_EQ(js("Array.from(document.querySelectorAll('#pair-handoff-note span')).map(function(s){"
               "return s.textContent;})"),
            Json::array({"ULVAN's local approval app is not installed on this device.",
                         "Norvi looks for the approval app beside its own program, under this name: tarve-approval",
                         "You can still approve the code on your Tarve."})
                .dump());
  EXPECT_EQ(js("document.getElementById('pair-handoff-note').getAttribute('data-problem')"), "null");
  EXPECT_EQ(text_of("#pair-status"), "\"Approve this code on your Tarve: 428913\"");
  EXPECT_EQ(js("document.getElementById('pair-status').getAttribute('data-problem')"), "null");
  EXPECT_EQ(js("document.getElementById('btn-ulvan-handoff').disabled"), "false");
  // A poll while the note shows keeps both.
  const std::size_t polls_before_note = hub_->count("pair_poll");
  ASSERT_TRUE(gui_harness::run_until([&] { return hub_->count("pair_poll") > polls_before_note + 1; }, 30000))
      << hub_log();
  EXPECT_EQ(text_of("#pair-status"), "\"Approve this code on your Tarve: 428913\"");
  EXPECT_FALSE(js("document.getElementById('pair-handoff-note').hidden") == "true");
  shot("3b-handoff-not-installed");

  // The owner approves on the hub: the page sees Connected and opens the workspace with the thread.
  hub_->set_decision("APPROVED");
  ASSERT_TRUE(wait_js("document.getElementById('conn').getAttribute('data-state') === 'up'", 20000))
      << text_of("#conn") << hub_log();
  ASSERT_TRUE(wait_js("!document.getElementById('view-realm').hidden"));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#thread .message').length === 3")) << text_of("#thread");
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#thread .message'),function(m){"
               "return m.getAttribute('data-message-id')+':'+m.querySelector('.message-body').textContent;})"),
            R"(["1:Good morning, Norvi.","2:Good morning. Two proposals wait.","4:Show me the first one."])");
  shot("4-connected-thread");
  // The routing panel reads the hub again once the page is connected.
  EXPECT_TRUE(wait_js("document.getElementById('routing-panel').getAttribute('data-routing-state') !== 'unavailable'"))
      << js("document.getElementById('routing-panel').getAttribute('data-routing-state')");

  // A draft saved from the composer appears in the list and goes away with Discard.
  ASSERT_NO_FATAL_FAILURE(fill("#input", "Remind me at noon"));
  click("#btn-save-draft");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#norvi-shell-composer-slot .draft').length === 1"));
  EXPECT_EQ(text_of("#norvi-shell-composer-slot .draft p"), "\"Remind me at noon\"");
  EXPECT_EQ(text_of("#composer-status"), "\"Draft saved.\"");
  shot("5-draft-saved");
  Json state = invoke("app_state", Json::object());
  ASSERT_EQ(state["ok"]["drafts"].size(), 1u);
  EXPECT_EQ(state["ok"]["conn"], "Connected");
  click("#norvi-shell-composer-slot .draft-discard");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#norvi-shell-composer-slot .draft').length === 0"));
  EXPECT_EQ(invoke("app_state", Json::object())["ok"]["drafts"], Json::array());
  shot("6-draft-discarded");

  // Signed calls verified on the hub's side.
  for (const auto& r : hub_->log()) {
    if (r.endpoint == "status" || r.endpoint == "thread") {
      EXPECT_EQ(r.sig, "ok") << r.target;
    }
  }
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) {
  if (!gui_harness::own_network_namespace()) return 2;
  return gui_harness::run_window_tests(argc, argv, /*with_http=*/true);
}
