// Decisions in the real window under Xvfb, against the fake hub on the loopback hub port: two open proposals give
// two cards, the bell's dot and a count of two in the needs rail; the owner refuses each by pointer (one with a
// note), the hub records the refusals and closes the proposals, and the pane ends quiet. The back end's focus
// script runs in the window itself. Snapshots of the page go to NORVI_SHOT_DIR when it is set.
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/tarve-client/src/desktop.hpp"
#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"
#include "tests/gui/window_fixture.hpp"

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using gui_harness::pump;
using norvi::Json;

class ApprovalWindow : public gui_harness::WindowFixture {
 protected:
  void SetUp() override {
    fake_tarve::Options options;
    options.seed_hex = fake_tarve::fixture_seed_hex();
    hub_ = std::make_unique<fake_tarve::FakeTarve>(options);
    const int port = hub_->start("127.0.0.1", 7433);
    if (port < 0 && gui_harness::hub_port_held()) NORVI_RIG_MISSING(gui_harness::kHubPortHeld);
    ASSERT_EQ(port, 7433) << "the local hub port 7433 is taken";
    hub_->set_close_on_decision(true);
    hub_->set_journal(Json::parse(R"([
      {"seq": 1, "type": "user.message.committed", "at": 1700000000, "text": "Anything for me today?"},
      {"seq": 2, "type": "marlit.proposal.created", "at": 1700000005, "proposal_id": "prop-garden",
       "payload": {"title": "Water the garden at six", "detail": "The soil sensor reads dry."}},
      {"seq": 3, "type": "marlit.proposal.created", "at": 1700000006, "proposal_id": "prop-mail",
       "payload": {"title": "Archive last year's newsletters", "detail": "412 messages in three folders."}}
    ])"));

    make_home("norvi-approval-gui");
    keep_shots("approval-", false);

    // This computer is already paired with the hub.
    {
      auto desktop = tarve_client::Desktop::open(data_root().string());
      ASSERT_TRUE(desktop.ok()) << desktop.status().text();
      hub_->set_decision("APPROVED");
      ASSERT_TRUE(desktop->begin_pairing("http://127.0.0.1:7433", "gui", tarve_client::fingerprint(hub_->pubkey_b64())).ok());
      ASSERT_TRUE(desktop->poll_pairing().ok());
    }
    hub_->clear_log();

    // One built-in module for the core setup review.
    ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
      app.states().manage(std::make_shared<Modules>(module_host::listing_host(gui_harness::clocks_listing)));
      return setup(app);
    }));
    // This computer is set up: the workspace shows instead of core setup.
    ASSERT_NO_FATAL_FAILURE(complete_core_setup());
    webkit_web_view_reload(view_);
    ASSERT_TRUE(gui_harness::wait_for_load(view_));
  }

  void TearDown() override {
    close_app();
    if (hub_) hub_->stop();
    // The web process outlives the window by about half a second and may still write its storage meanwhile.
    gui_harness::remove_home(home_);
  }

  std::size_t cards() {
    return static_cast<std::size_t>(std::stoul(js("document.querySelectorAll('#decision-pane .decision-card').length")));
  }

  // The outcome of one script evaluated by the shell in a window.
  norvi::Status evaluate(const std::string& label, const std::string& script) {
    auto result = std::make_shared<std::optional<norvi::Status>>();
    app_->host().evaluate_in_window(label, script, [result](norvi::Status st) { *result = std::move(st); });
    EXPECT_TRUE(gui_harness::run_until([result] { return result->has_value(); }, 10000)) << script;
    return result->value_or(norvi::Status::Error("TIMEOUT"));
  }

  std::vector<Json> decisions() {
    std::vector<Json> out;
    for (const auto& r : hub_->log()) {
      if (r.endpoint == "decision") out.push_back(Json::parse(r.body));
    }
    return out;
  }

  void shot(const std::string& name) {
    if (shots_.empty()) return;
    pump(300);
    WindowFixture::shot(name);
  }

  std::unique_ptr<fake_tarve::FakeTarve> hub_;
};

TEST_F(ApprovalWindow, OwnerRefusesBothProposals) {
  ASSERT_TRUE(wait_js("!document.getElementById('view-realm').hidden"));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#decision-pane .decision-card').length === 2"))
      << text_of("#decision-pane");
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#decision-pane .decision-card h3'),"
               "function(h){return h.textContent;})"),
            R"(["Water the garden at six","Archive last year's newsletters"])");
  ASSERT_TRUE(wait_js("!document.getElementById('vk-bell-dot').hidden"));
  ASSERT_TRUE(wait_js("!!document.querySelector('#rail-needs-you [data-needs=\"proposals\"] .needs-count')"));
  EXPECT_EQ(text_of("#rail-needs-you [data-needs=\"proposals\"] .needs-count"), "\"2\"");
  shot("1-two-proposals");
  js("document.getElementById('rail-needs-you').scrollIntoView(); 0");
  shot("1-needs-rail");
  js("document.getElementById('decision-pane').scrollIntoView(); 0");

  // The back end's focus script runs in this window: the pane marks the card it names.
  EXPECT_EQ(invoke("open_marlit_approval", {{"proposalId", "prop-mail"}}), (Json{{"ok", {{"ok", true}}}}));
  ASSERT_TRUE(wait_js("!!document.querySelector('.decision-card.is-focused')"));
  EXPECT_EQ(js("document.querySelector('.decision-card.is-focused').getAttribute('data-proposal-id')"),
            "\"prop-mail\"");

  // A note, then Refuse: the hub records that note and the card leaves.
  click("#decision-pane .decision-card[data-proposal-id='prop-garden'] .decision-note");
  gui_harness::type_text(view_, "not today");
  ASSERT_TRUE(wait_js("document.querySelector(\"[data-proposal-id='prop-garden'] .decision-note\").value === 'not today'"))
      << js("document.querySelector(\"[data-proposal-id='prop-garden'] .decision-note\").value") << " " << focused();
  click("#decision-pane .decision-card[data-proposal-id='prop-garden'] .decision-refuse");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#decision-pane .decision-card').length === 1")) << text_of("#decision-pane");
  ASSERT_EQ(decisions().size(), 1u);
  EXPECT_EQ(decisions()[0]["tovu_note"], "not today");
  EXPECT_EQ(decisions()[0]["decision"], "refuse");
  EXPECT_FALSE(decisions()[0].contains("turn_route_token"));
  ASSERT_TRUE(wait_js("!!document.querySelector('#rail-needs-you [data-needs=\"proposals\"]') && "
                      "!document.querySelector('#rail-needs-you .needs-count')"));
  EXPECT_EQ(text_of("#rail-needs-you [data-needs=\"proposals\"]"), "\"One proposal waits for your decision.\"");
  shot("2-one-left");

  // Approve is held by the desktop and says so; nothing goes to the hub.
  click("#decision-pane .decision-approve");
  ASSERT_TRUE(wait_js("document.querySelector('.decision-status').getAttribute('data-code') === 'ROUTING_CONTINUATION_UNAVAILABLE'"));
  EXPECT_EQ(decisions().size(), 1u);
  EXPECT_EQ(cards(), 1u);

  click("#decision-pane .decision-refuse");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#decision-pane .decision-card').length === 0"));
  EXPECT_EQ(text_of("#decision-pane .surface-note"), "\"Nothing is waiting for your decision.\"");
  ASSERT_TRUE(wait_js("document.getElementById('vk-bell-dot').hidden"));
  EXPECT_EQ(js("!!document.querySelector('#rail-needs-you [data-needs=\"proposals\"]')"), "false");
  ASSERT_EQ(decisions().size(), 2u);
  EXPECT_EQ(decisions()[1]["tovu_note"], "");
  for (const auto& r : hub_->log()) {
    if (r.endpoint != "hello") {
      EXPECT_EQ(r.sig, "ok") << r.target;
    }
  }
  shot("3-nothing-waiting");
}

TEST_F(ApprovalWindow, ShellEvaluatesScriptsInAWindowOnly) {
  EXPECT_TRUE(evaluate("main", "document.title.length >= 0").ok());
  EXPECT_FALSE(evaluate("main", "throw new Error('no')").ok());
  EXPECT_FALSE(evaluate("other", "1").ok());
  // Without the page's focus function the script does nothing and still counts as run.
  EXPECT_TRUE(evaluate("main", "window.__focusProposal = undefined; 0").ok());
  EXPECT_EQ(invoke("open_marlit_approval", Json::object()), (Json{{"ok", {{"ok", true}}}}));
  // A focus function that throws: the command rejects with null.
  js("window.__focusProposal = function () { throw new Error('page broke'); }; 0");
  EXPECT_EQ(invoke("open_marlit_approval", {{"proposalId", "x"}}), (Json{{"err", nullptr}}));
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) {
  if (!gui_harness::own_network_namespace()) return 2;
  return gui_harness::run_window_tests(argc, argv, /*with_http=*/true);
}
