// What a new owner meets in the real window under Xvfb, on the screen the run gives (1440x900 or 800x600): saved
// conversations, recovered mail and Gmail that are merely not set up show no red text; a refusal in the composer is
// gone once the owner tries again; a proposal the poll brings shows in the decision pane and the needs rail without
// a click, and approving it reads as a plain note; clocks follow the page's language, and English inside an Arabic
// page keeps its punctuation where it belongs. The hub's four commands answer as a quiet paired hub would; every
// other command is the application's own. Screenshots go to NORVI_SHOT_DIR when set.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/command_layer.hpp"
#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "platform/json.hpp"
#include "tests/gui/quiet_hub.hpp"
#include "tests/gui/window_fixture.hpp"

namespace velko_norvi {
namespace {

using norvi::Json;

// Whether the hub has opened its proposal (the poll and the queue read it).
std::atomic<bool> proposal_open{false};
// Answers of save_draft still to refuse.
std::atomic<int> draft_refusals{0};

const char* kHeld = "Approval is held until Tarve can bind the continuation to Routing & Consent. Nothing was approved.";

// Every visible element whose own text is drawn in the page's failure red.
const char* kRedLines = R"((function(){var out=[];document.querySelectorAll('body *').forEach(function(e){
  if(!e.getClientRects().length)return;var own='';e.childNodes.forEach(function(n){if(n.nodeType===3)own+=n.data;});
  if(own.trim()&&getComputedStyle(e).color==='rgb(179, 38, 30)')out.push(own.trim());});return out;})())";

class FirstUseWindow : public gui_harness::WindowFixture {
 protected:
  void SetUp() override {
    make_home("norvi-first-use-gui");
    proposal_open = false;
    draft_refusals = 0;
    // One built-in module for core setup's review.
    ASSERT_NO_FATAL_FAILURE(open_app([](norvi::AppHost& app) {
      app.states().manage(std::make_shared<Modules>(module_host::listing_host(gui_harness::clocks_listing)));
      return setup(app);
    }));
    GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!m) m = gdk_display_get_monitor(gdk_display_get_default(), 0);
    GdkRectangle geo;
    gdk_monitor_get_geometry(m, &geo);
    keep_shots("first-use-" + std::to_string(geo.width) + "-");
    ASSERT_NO_FATAL_FAILURE(complete_core_setup());
    gui_harness::answer_as_quiet_paired_hub();
    commands().set_body("poll", [](const CommandCall&) {
      Json events = Json::array();
      if (proposal_open) events.push_back({{"seq", 1}, {"stream_seq", 1}, {"type", "marlit.proposal.created"}, {"proposal_id", "p-1"}});
      return BodyResult::resolve(Json{{"ok", true}, {"conn", "Connected"}, {"status", Json::object()},
                                      {"subscription_id", "norvi-desktop-local-v1"}, {"head", proposal_open ? 1 : 0},
                                      {"events", events}});
    });
    commands().set_body("approval_state", [](const CommandCall&) {
      Json proposals = Json::array();
      if (proposal_open) {
        proposals.push_back({{"proposal_id", "p-1"}, {"payload_sha256", std::string(64, 'a')},
                             {"payload", {{"title", "Water the garden at six"}, {"detail", "The soil reads dry."}}}});
      }
      return BodyResult::resolve(Json{{"ok", true}, {"events", Json::array()},
                                      {"queue", {{"schema", "velko.norvi.desktop.open-proposals.v1"}, {"proposals", proposals}}}});
    });
    commands().set_body("approval_decide", [](const CommandCall&) {
      return BodyResult::resolve(Json{{"ok", false}, {"code", "ROUTING_CONTINUATION_UNAVAILABLE"}, {"error", kHeld}});
    });
    commands().set_body("save_draft", [](const CommandCall& call) {
      if (draft_refusals > 0) {
        --draft_refusals;
        return BodyResult::resolve(Json{{"ok", false}, {"conn", "Degraded"}, {"error", "LOCAL: drafts lock held"}});
      }
      return BodyResult::resolve(Json{{"ok", true}, {"drafts", Json::array({Json{{"client_msg_id", "0000000000000001"},
                                      {"text", call.args["text"]}, {"saved_at", 1}, {"state", "LOCAL_DRAFT_NOT_SENT"}}})}});
    });
    webkit_web_view_reload(view_);
    ASSERT_TRUE(gui_harness::wait_for_load(view_));
    focus_view();
    ASSERT_TRUE(wait_js("!document.getElementById('view-realm').hidden"));
  }

  void shot(const std::string& name) {
    gui_harness::pump(300);
    WindowFixture::shot(name);
  }
  std::string red() { return js(kRedLines); }
};

TEST_F(FirstUseWindow, WhatANewOwnerMeets) {
  // Not set up: saved conversations say so plainly, recovered mail is not offered.
  ASSERT_TRUE(wait_js("document.getElementById('records-archive').getAttribute('data-records-state') === 'not-set-up'"))
      << text_of("#records-archive");
  EXPECT_EQ(text_of(".records-note"), "\"No saved conversations on this computer yet.\"");
  EXPECT_EQ(js("document.getElementById('norvi-open-recovered-mail').hidden"), "true");
  click("#context-norvi");
  EXPECT_EQ(red(), "[]");
  shot("1-norvi");

  // Gmail without a registration: one plain note that says where the registration goes.
  js("NorviUiModel.showView('view-local-mail'); 0");
  ASSERT_TRUE(wait_js("document.querySelector('.gmail-registration').getAttribute('data-registration') === 'NOT_CONFIGURED'"))
      << text_of("#view-local-mail");
  EXPECT_EQ(js("document.querySelector('.gmail-registration-detail').hidden"), "true");
  EXPECT_EQ(js("document.querySelector('.gmail-registration-path').hidden"), "false");
  EXPECT_EQ(red(), "[]");
  shot("2-gmail-not-set-up");
  js("NorviUiModel.showView('view-realm'); 0");

  // A refusal in the composer, then a new attempt that works: the refusal is gone.
  draft_refusals = 1;
  click("#context-today");
  js("document.getElementById('input').scrollIntoView({block:'center'}); 0");
  fill("#input", "milk and eggs");
  click("#btn-send");
  ASSERT_TRUE(wait_js("document.getElementById('composer-status').getAttribute('data-problem') === 'error'"));
  shot("3-composer-refused");
  click("#btn-save-draft");
  ASSERT_TRUE(wait_js("document.getElementById('composer-status').textContent === 'Draft saved.'"))
      << text_of("#composer-status");
  EXPECT_EQ(js("document.getElementById('composer-status').getAttribute('data-problem')"), "null");

  // The hub opens a proposal: the next poll brings it to the pane and the needs rail, no click needed.
  proposal_open = true;
  ASSERT_TRUE(wait_js("document.querySelectorAll('#decision-pane .decision-card').length === 1", 25000));
  ASSERT_TRUE(wait_js("!!document.querySelector('#rail-needs-you [data-needs=\"proposals\"]')"));
  js("document.querySelector('#decision-pane .decision-card').scrollIntoView({block:'center'}); 0");
  click("#decision-pane .decision-approve");
  ASSERT_TRUE(wait_js("document.querySelector('#decision-pane .decision-status').getAttribute('data-problem') === 'note'"));
  EXPECT_EQ(red(), "[]");
  shot("4-proposal-held");

  // Clocks in each language's convention: English on a 12-hour clock, Spanish and Chinese on a 24-hour one.
  const std::string glance = "document.getElementById('vk-glance-clock').textContent";
  EXPECT_TRUE(wait_js("/^\\d{1,2}:\\d{2}(am|pm)$/.test(" + glance + ")")) << js(glance);
  for (const char* lang : {"es", "zh"}) {
    js(std::string("NorviI18n.setLanguage('") + lang + "'); 0");
    EXPECT_TRUE(wait_js("/^\\d{1,2}:\\d{2}$/.test(" + glance + ")")) << lang << " " << js(glance);
  }
  js("NorviI18n.setLanguage('ar'); 0");
  EXPECT_TRUE(wait_js("!/[ap]m/i.test(" + glance + ")")) << js(glance);
  // A line the Arabic pack keeps in Latin letters is its own left-to-right run.
  EXPECT_EQ(js("document.getElementById('context-norvi').textContent.trim().charCodeAt(0)"), "8296");
  shot("5-arabic");
  js("NorviI18n.setLanguage('en'); 0");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
