// The open-proposal queue, the checks in front of a decision, the decision body and the focus script, against
// the in-process fake hub.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/tarve_state.hpp"
#include "hub/approval_commands.hpp"
#include "hub/proposal_queue.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace velko_norvi {
namespace {

using norvi::Json;

// Hashes the compact dump, so sha({"a":1}) is the SHA-256 of the seven bytes {"a":1}; the expected
// payload_sha256 values rest on that same text.
std::string sha(const Json& v) { return norvi::crypto::sha256_hex(norvi::dump_compact(v)); }

Json created(const std::string& id, Json payload) {
  return Json{{"type", "marlit.proposal.created"}, {"proposal_id", id}, {"payload", std::move(payload)}};
}
Json event(const std::string& type, const std::string& id) { return Json{{"type", type}, {"proposal_id", id}}; }

// A planning proposal that meets every rule.
Json planning() {
  // Built from the inside out. payload and origin appear both at the top and inside plan and must
  // agree, and the hash of the finished plan gives both plan_sha256 and the tail of proposal_id.
  // Changing plan means hashing it again.
  const Json payload = {{"action", "draft-reply"}, {"authority_class", "PLANNING_ONLY"}, {"executable", false}};
  const Json origin = {{"kind", "turn"}, {"turn_id", "t-1"}};
  const Json plan = {{"schema", "velko.norvi.rc-proposal-plan.v1"}, {"payload", payload}, {"origin", origin},
                     {"steps", Json::array({"read", "draft"})}};
  return Json{{"type", "marlit.proposal.created"},
              {"seq", 9},
              {"schema", "velko.norvi.rc-proposal.v1"},
              {"proposal_id", "prop-rc-" + sha(plan)},
              {"payload", payload},
              {"payload_sha256", sha(payload)},
              {"plan", plan},
              {"plan_sha256", sha(plan)},
              {"origin", origin},
              {"status", "PLANNING_ONLY"},
              {"authority_effect", "NONE"},
              {"execution", "NOT_EXECUTED"},
              {"approval_required", true},
              {"approval_authority", "NONE"},
              {"execution_authority", "NONE"},
              {"continuation", "HOLD_ROUTING_CONTINUATION_UNAVAILABLE"}};
}

// Keeps the order, so comparing the result checks the queue's order as well as its members. Each
// record needs a text proposal_id.
std::vector<std::string> ids(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["proposal_id"]);
  return out;
}

TEST(OpenProposals, ClosingCreatedTwiceAndMalformed) {
  // p1 is refused. p2 is created twice with equal payloads and stays open once. p3 has a string
  // for a payload, and p4 is created with two different payloads, which closes it. One record is
  // left.
  const std::vector<Json> events = {
      created("p1", {{"action", "archive"}}), event("marlit.proposal.refused", "p1"), created("p2", {{"a", 1}}),
      created("p2", {{"a", 1}}), created("p3", "x"), created("p4", {{"a", 1}}), created("p4", {{"a", 2}})};
  const auto open = proposal_queue::open_proposals(events);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(norvi::dump_compact(open[0]),
            norvi::dump_compact(Json{{"payload", {{"a", 1}}},
                                     {"payload_sha256", norvi::crypto::sha256_hex(R"({"a":1})")},
                                     {"proposal_id", "p2"}}));

  struct Case {
    const char* what;
    std::vector<Json> events;
    std::vector<std::string> open;
  };
  // Closing does not depend on order: a closing event before the created one still counts, and a
  // malformed or conflicting created event shuts its id for good. In the z, y, a case y opens
  // badly and stays shut when a valid y follows, while the second z keeps the first one's place,
  // giving z, a. The last four cases each carry one planning mark, which subjects the event to the
  // planning rules it then fails.
  const Case cases[] = {
      {"a closing event before the created one", {event("marlit.receipt.committed", "a"), created("a", Json::object())}, {}},
      {"every closing kind",
       {created("a", Json::object()), created("b", Json::object()), created("c", Json::object()), created("d", Json::object()), created("e", Json::object()), created("f", Json::object()),
        event("marlit.proposal.refused", "a"), event("marlit.receipt.committed", "b"),
        event("marlit.decision.committed", "c"), event("marlit.proposal.superseded", "d"),
        event("marlit.proposal.execution_failed", "e")},
       {"f"}},
      {"a payload array closes the id even beside a valid one", {created("a", {{"x", 1}}), created("a", Json::array())}, {}},
      {"1 and 1.0 are different payloads", {created("a", {{"x", 1}}), created("a", {{"x", 1.0}})}, {}},
      {"empty or missing ids change nothing",
       {created("", Json::object()), Json{{"type", "marlit.proposal.created"}, {"payload", Json::object()}},
        event("marlit.proposal.refused", ""), created("b", Json::object())},
       {"b"}},
      {"other marlit kinds change nothing", {created("a", Json::object()), event("marlit.proposal.viewed", "a")}, {"a"}},
      {"order of the first valid created event",
       {created("z", Json::object()), created("y", "bad"), created("a", Json::object()), created("y", Json::object()), created("z", Json::object())},
       {"z", "a"}},
      {"a member named origin makes a planning candidate", {[] { Json e = created("a", Json::object()); e["origin"] = 5; return e; }()}, {}},
      {"status PLANNING_ONLY without a plan", {[] { Json e = created("a", Json::object()); e["status"] = "PLANNING_ONLY"; return e; }()}, {}},
      {"a prop-rc- id without the planning members", {created("prop-rc-1", Json::object())}, {}},
      {"payload authority class PLANNING_ONLY", {created("a", {{"authority_class", "PLANNING_ONLY"}})}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(proposal_queue::open_proposals(c.events)), c.open) << c.what;
}

TEST(OpenProposals, PlanningRecordKeepsFourteenMembersAndEveryRuleCounts) {
  const Json valid = planning();
  auto open = proposal_queue::open_proposals({valid});
  ASSERT_EQ(open.size(), 1u);
  // planning() has 16 members; type and seq are dropped, leaving 14.
  EXPECT_EQ(open[0].size(), 14u);
  EXPECT_FALSE(open[0].contains("seq"));
  EXPECT_FALSE(open[0].contains("type"));
  EXPECT_EQ(open[0]["plan"], valid["plan"]);
  EXPECT_EQ(open[0]["approval_required"], true);

  // Applies one change to a fresh copy of the valid proposal, so changes never add up. The
  // unchanged proposal gave 1 above, so a 0 is due to the change.
  auto broken = [&](auto change) {
    Json e = valid;
    change(e);
    return proposal_queue::open_proposals({e}).size();
  };
  // Both erased members and wrong values must be rejected, and approval_required has to be the
  // boolean true, not the text "true". The last row changes payload and plan.payload together so
  // that the two still agree.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> rules = {
      {"approval_required false", [](Json& e) { e["approval_required"] = false; }},
      {"approval_required \"true\"", [](Json& e) { e["approval_required"] = "true"; }},
      {"no plan", [](Json& e) { e.erase("plan"); }},
      {"origin not an object", [](Json& e) { e["origin"] = "turn"; }},
      {"schema", [](Json& e) { e["schema"] = "velko.norvi.rc-proposal.v2"; }},
      {"plan schema", [](Json& e) { e["plan"]["schema"] = "x"; }},
      {"plan payload", [](Json& e) { e["plan"]["payload"]["action"] = "other"; }},
      {"plan origin", [](Json& e) { e["plan"]["origin"]["turn_id"] = "t-2"; }},
      {"payload digest", [](Json& e) { e["payload_sha256"] = std::string(64, '0'); }},
      {"plan digest", [](Json& e) { e["plan_sha256"] = std::string(64, '0'); }},
      {"id", [](Json& e) { e["proposal_id"] = "prop-rc-other"; }},
      {"status", [](Json& e) { e["status"] = "READY"; }},
      {"authority_effect", [](Json& e) { e["authority_effect"] = "SOME"; }},
      {"execution", [](Json& e) { e["execution"] = "EXECUTED"; }},
      {"approval_authority", [](Json& e) { e["approval_authority"] = "OWNER"; }},
      {"execution_authority", [](Json& e) { e.erase("execution_authority"); }},
      {"continuation", [](Json& e) { e["continuation"] = "GO"; }},
      {"payload executable", [](Json& e) {
         e["payload"]["executable"] = true;
         e["plan"]["payload"]["executable"] = true;
       }},
  };
  for (const auto& [what, change] : rules) EXPECT_EQ(broken(change), 0u) << what;
}

TEST(OpenProposals, KeptEvents) {
  // Any type under the marlit. prefix is kept, while desktop.route.consent must match whole: its
  // .v2 form is dropped.
  EXPECT_TRUE(proposal_queue::kept_event(Json{{"type", "marlit.anything"}}));
  EXPECT_TRUE(proposal_queue::kept_event(Json{{"type", "desktop.route.consent"}}));
  for (const Json& e : {Json{{"type", "desktop.route.consent.v2"}}, Json{{"type", "user.message.committed"}},
                        Json{{"type", 5}}, Json(42), Json("marlit.x"), Json(), Json::array({"marlit."})}) {
    EXPECT_FALSE(proposal_queue::kept_event(e)) << e.dump();
  }
}

TEST(ApprovalDecide, ChecksInFront) {
  const Json proposal = {{"proposal_id", "p"}, {"payload", {{"action", "archive"}}}};
  // Filled by approval_decide_checks when it returns no answer; a returned answer means the
  // decision stops there.
  Json prepared;
  // Approval is held whatever the proposal.
  for (const Json& p : {proposal, Json(5), Json()}) {
    // The second argument asks for approval. A number and null get the same reply as a valid
    // proposal, so the hold comes before the proposal is looked at.
    auto held = approval_decide_checks(p, true, Json(), prepared);
    ASSERT_TRUE(held);
    EXPECT_EQ(norvi::dump_compact(*held),
              R"({"code":"ROUTING_CONTINUATION_UNAVAILABLE","error":"Approval is held until Tarve can bind the continuation to Routing & Consent. Nothing was approved.","ok":false})");
  }
  // Whole words count, in either case, and a space, hyphen or underscore may end one: KILL_switch
  // matches, killer and regrant do not. grants counts but granted does not, and cold2start does
  // but coldstart does not. An action that is missing or not text needs no owner key.
  const std::pair<Json, bool> actions[] = {
      {"Restore mail", true}, {"grant-access", true}, {"KILL_switch", true}, {"resume", true}, {"unseal vault", true},
      {"cold2start", true},   {"grants", true},       {"killer", false},     {"coldstart", false}, {"regrant", false},
      {"granted", false},     {"résumé", false},      {"archive", false},    {Json(5), false},     {Json(), false},
  };
  for (const auto& [action, owner_key] : actions) {
    Json p = proposal;
    if (action.is_null()) p["payload"].erase("action");
    else p["payload"]["action"] = action;
    EXPECT_EQ(needs_owner_key(p["payload"]), owner_key) << action.dump();
    auto answer = approval_decide_checks(p, false, Json(), prepared);
    if (owner_key) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, (Json{{"error", "Owner key required. This action cannot be decided here."}, {"ok", false}}));
    } else {
      EXPECT_FALSE(answer) << action.dump();
    }
  }
  // Each é is two bytes in UTF-8, so this note is 280 characters but 560 bytes. It passes, while
  // 281 single-byte letters fail below: the limit counts characters.
  std::string e280;
  for (int i = 0; i < 280; ++i) e280 += "\xC3\xA9";
  EXPECT_FALSE(approval_decide_checks(proposal, false, Json(e280), prepared));
  EXPECT_EQ(prepared["tovu_note"], e280);
  auto long_note = approval_decide_checks(proposal, false, Json(std::string(281, 'n')), prepared);
  ASSERT_TRUE(long_note);
  EXPECT_EQ(*long_note, (Json{{"error", "Note is too long."}, {"ok", false}}));

  // No note: "" replaces whatever the proposal carried. A null proposal is taken as {}.
  Json with_note = proposal;
  with_note["tovu_note"] = "old";
  EXPECT_FALSE(approval_decide_checks(with_note, false, Json(), prepared));
  EXPECT_EQ(prepared["tovu_note"], "");
  EXPECT_FALSE(approval_decide_checks(Json(), false, Json("n"), prepared));
  EXPECT_EQ(prepared, (Json{{"tovu_note", "n"}}));
  // A proposal that can carry no note is answered at once, as the hub client would answer it.
  for (const Json& p : {Json(5), Json("p"), Json::array({proposal})}) {
    auto answer = approval_decide_checks(p, false, Json(), prepared);
    ASSERT_TRUE(answer);
    EXPECT_EQ(norvi::dump_compact(*answer), R"({"conn":"Degraded","error":"PROTOCOL: no proposal_id","ok":false})");
  }
}

TEST(OpenMarlitApproval, FocusScriptEscapesTheId) {
  // The id goes in as a JSON string, with quote and backslash escaped so that neither ends the
  // literal early. The && guard makes the script do nothing on a page that does not define the
  // function.
  EXPECT_EQ(marlit_focus_script(Json("a\"b\\c")), R"(window.__focusProposal && window.__focusProposal("a\"b\\c"))");
  EXPECT_EQ(marlit_focus_script(Json()), "window.__focusProposal && window.__focusProposal(null)");
  // In the raw string \n is a backslash and an n: the newline in the id must leave as that escape,
  // since a bare one would break the script literal.
  EXPECT_EQ(marlit_focus_script(Json("</script>\n")), R"(window.__focusProposal && window.__focusProposal("</script>\n"))");
}

// Gives each test a client already paired with the running fake hub, its device state in a
// temporary folder and the hub's log empty.
class ApprovalHub : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(norvi::crypto::init());
    ASSERT_TRUE(norvi::http::global_init());
    ASSERT_GT(hub.start(), 0);
    std::string tmpl = test_support::temporary_folder() + "/norvi-approval-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    auto d = tarve_client::Desktop::open(root_ + "/device");
    ASSERT_TRUE(d.ok());
    // Set before pairing starts, so that the single poll below already finds the approval.
    hub.set_decision("APPROVED");
    ASSERT_TRUE(d->begin_pairing(hub.url(), "t", tarve_client::fingerprint(hub.pubkey_b64())).ok());
    ASSERT_TRUE(d->poll_pairing().ok());
    tarve_.emplace(std::move(*d));
    // Drops the pairing traffic, so log positions and counts in the tests begin with their own
    // calls.
    hub.clear_log();
  }
  void TearDown() override {
    hub.stop();
    std::filesystem::remove_all(root_);
  }

  fake_tarve::FakeTarve hub{fake_tarve::Options{}};
  std::string root_;
  std::optional<Tarve> tarve_;
};

TEST_F(ApprovalHub, StateReadsTheWholeJournalAndKeepsProposalEvents) {
  const Json consent = {{"seq", 8}, {"type", "desktop.route.consent"}, {"route", "local"}};
  // The first eight entries are kept and the last two, a user message and the bare 42, are not.
  // The filter goes by type alone, so closed, repeated and malformed proposals still appear in
  // events although only p2 reaches the queue.
  const Json events = Json::array({created("p1", {{"action", "archive"}}), event("marlit.proposal.refused", "p1"),
                                   created("p2", {{"a", 1}}), created("p2", {{"a", 1}}), created("p3", "x"),
                                   created("p4", {{"a", 1}}), created("p4", {{"a", 2}}), consent,
                                   Json{{"seq", 9}, {"type", "user.message.committed"}, {"text", "hi"}}, 42});
  hub.set_journal(events);
  Json reply = approval_state_body(*tarve_);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["queue"], (Json{{"proposals", Json::array({{{"payload", {{"a", 1}}},
                                                               {"payload_sha256", sha(Json{{"a", 1}})},
                                                               {"proposal_id", "p2"}}})},
                                  {"schema", "velko.norvi.desktop.open-proposals.v1"}}));
  Json kept = Json::array();
  for (int i = 0; i < 8; ++i) kept.push_back(events[i]);
  EXPECT_EQ(reply["events"], kept);
  EXPECT_EQ(reply.size(), 3u);
  ASSERT_EQ(hub.log().size(), 2u);
  // since=0 asks from the start of the journal: a proposal can only be judged open with its whole
  // history, as a closing event may lie anywhere.
  EXPECT_EQ(hub.log()[1].target, "/desktop/v1/norvi/thread?since=0");
}

// Journal entries that are not objects, or nest deeply, never throw under the hub lock: the lock stays usable.
TEST_F(ApprovalHub, HostileJournalsNeverBreakTheLock) {
  Json deep = Json::object();
  for (int i = 0; i < 120; ++i) deep = Json{{"n", deep}};
  // Four entries are objects with a marlit. type and are kept: id 7, d, e and the refusal whose id
  // is an array. Of these only d opens; 7 is not text, and the origin on e makes it a planning
  // candidate without the planning members.
  const Json odd = Json::array({42, "marlit.proposal.created", nullptr, Json::array({1}), true, 1.5,
                                Json{{"type", 5}, {"proposal_id", "a"}}, Json{{"type", "marlit.proposal.created"}, {"proposal_id", 7}},
                                Json{{"type", "marlit.proposal.created"}, {"proposal_id", "d"}, {"payload", deep}},
                                Json{{"type", "marlit.proposal.created"}, {"proposal_id", "e"}, {"payload", {{"action", deep}}},
                                     {"origin", deep}},
                                Json{{"type", "marlit.proposal.refused"}, {"proposal_id", Json::array()}}});
  hub.set_journal(odd);
  Json reply = approval_state_body(*tarve_);
  ASSERT_EQ(reply["ok"], true) << reply.dump().substr(0, 200);
  EXPECT_EQ(ids(reply["queue"]["proposals"].get<std::vector<Json>>()), std::vector<std::string>{"d"});
  EXPECT_EQ(reply["events"].size(), 4u);
  // Answers the reader refuses: a hub failure, and the next call still works.
  for (const auto& answer : {fake_tarve::Answer::nested(10000), fake_tarve::Answer::json(200, {{"head", 1}}),
                             fake_tarve::Answer::json(200, Json::array({1})), fake_tarve::Answer::text(200, "{\"events\":[],\"events\":[]}")}) {
    hub.push("thread", answer);
    Json failed = approval_state_body(*tarve_);
    // Either reading of such an answer will do: an empty journal, or a Degraded reply whose error
    // starts with PROTOCOL. What counts is that nothing is thrown while the lock is held.
    if (failed["ok"] == true) {
      EXPECT_EQ(failed["queue"]["proposals"], Json::array());
      EXPECT_EQ(failed["events"], Json::array());
    } else {
      EXPECT_EQ(failed["conn"], "Degraded");
      EXPECT_EQ(failed["error"].get<std::string>().rfind("PROTOCOL: ", 0), 0u);
    }
  }
  EXPECT_FALSE(tarve_->poisoned());
  EXPECT_EQ(approval_state_body(*tarve_)["ok"], true);
}

TEST_F(ApprovalHub, DecisionNeedsTheRightPaneAndSendsOnlyARefusal) {
  Json prepared;
  // No note is given, so the old "x" becomes "" and that is what the body sent below contains.
  ASSERT_FALSE(approval_decide_checks(Json{{"proposal_id", "p-7"}, {"payload", {{"a", 1}}}, {"tovu_note", "x"}}, false,
                                      Json(), prepared));
  hub.push("decision", fake_tarve::Answer::json(200, {{"state", "REFUSED"}, {"ok", true}}));
  EXPECT_EQ(approval_decide_body(*tarve_, prepared), (Json{{"ok", true}, {"state", "REFUSED"}}));
  auto log = hub.log();
  ASSERT_EQ(log.size(), 4u);
  // The hub's status is read before the decision is sent, since it tells whether the hub can take
  // the right-pane context.
  EXPECT_EQ(log[1].endpoint, "status");
  EXPECT_EQ(log[3].target, "/desktop/v1/marlit/proposals/p-7/decision");
  // The proposal had no payload_sha256, so the digest is taken from its payload. decision is
  // refuse, the one value these calls send.
  EXPECT_EQ(log[3].body, R"({"decision":"refuse","payload_sha256":")" + sha(Json{{"a", 1}}) +
                             R"(","surface":"right-pane","tovu_note":""})");
  // An answer without a state gives null.
  EXPECT_EQ(approval_decide_body(*tarve_, prepared), (Json{{"ok", true}, {"state", nullptr}}));

  // A hub without the right-pane decision context gets no decision.
  for (const Json& status : {Json::object(), Json{{"desktop_decision_context", "right-pane.v2"}}}) {
    // A missing context and an unknown version are refused alike, so the version must match
    // exactly. Clearing the log makes the count below cover this round only.
    hub.clear_log();
    hub.set_status_doc(status);
    EXPECT_EQ(approval_decide_body(*tarve_, prepared),
              (Json{{"conn", "Degraded"},
                    {"error", "REFUSED: Your Tarve needs the right-pane update before it can record decision context. Nothing ran."},
                    {"ok", false}}));
    EXPECT_EQ(hub.count("decision"), 0u);
  }
  // A null proposal asks the hub, then is refused for want of an id before any decision.
  hub.set_status_doc(Json{{"desktop_decision_context", "right-pane.v1"}});
  hub.clear_log();
  ASSERT_FALSE(approval_decide_checks(Json(), false, Json(), prepared));
  EXPECT_EQ(approval_decide_body(*tarve_, prepared),
            (Json{{"conn", "Degraded"}, {"error", "PROTOCOL: no proposal_id"}, {"ok", false}}));
  EXPECT_EQ(hub.count("decision"), 0u);
}

TEST_F(ApprovalHub, BrokenLockAnswersPoisoned) {
  try {
    // The guard is destroyed while the exception unwinds, and that marks the lock poisoned.
    // Leaving the block normally would not.
    auto guard = tarve_->lock();
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(tarve_->poisoned());
  const Json poisoned = poisoned_reply();
  // Both calls must answer from the poisoned lock before any request, which the empty log
  // confirms; SetUp cleared the pairing entries.
  EXPECT_EQ(approval_state_body(*tarve_), poisoned);
  EXPECT_EQ(approval_decide_body(*tarve_, Json{{"proposal_id", "p"}}), poisoned);
  EXPECT_TRUE(hub.log().empty());
}

}  // namespace
}  // namespace velko_norvi
