// The family command body against a scripted hub: the order of its hub calls, the source check, what becomes of
// hub failures and of hub answers of any shape, and the front's counters.
#include "family/family_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>

#include "app/tarve_state.hpp"
#include "desktop/tarve-client/src/routing_wire.hpp"
#include "platform/crypto.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace velko_norvi {
namespace {

using norvi::Result;
using tarve_client::TarveError;
using tarve_client::routing_wire::json_digest;
using norvi::member;

constexpr const char* kOwner = "dev-family-command-test";

std::uint64_t now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A hub that keeps one mailbox snapshot and carries intents through plan, approve, dispatch and cancel the way
// the real hub's answers look to the family ledger. Every request that reaches it is logged ({"op": "orbit"}
// for an orbit). The real client fetches an orbit before every unit of work and runs a guarded call's test
// before it starts and after that orbit; so does this one.
class ScriptedHub final : public FamilyHub {
 public:
  using Answer = std::function<Result<Json>(const Json& request)>;

  Json messages = Json::array({Json{{"id", "m1"},
                                    {"source_account", "acc1"},
                                    {"recipient", "news@port.test"},
                                    {"sender", "Port News"},
                                    {"preview", "Weekly newsletter about shipping"},
                                    {"list_unsubscribe", true}}});
  std::vector<Json> sent;
  bool gone = false;
  std::function<void()> after_orbit;            // runs after each orbit is answered
  std::map<std::string, Answer> answers;        // replaces the answer of one op
  std::string dispatch_state = "COMPLETED";
  Json policy = Json{{"revision", "rev-1"}, {"auto_replies", Json::array({"keep"})}, {"blacklist", Json::array()}};

  Result<Json> mail_orbit() override {
    if (gone) return TarveError::offline("connection refused").status();
    sent.push_back(Json{{"op", "orbit"}});
    if (after_orbit) after_orbit();
    return Json{{"schema", "velko.norvi.mail-orbit.v1"},
                {"availability", "READY"},
                {"observed_at", now()},
                {"scope", "scope-1"},
                {"messages", messages}};
  }
  Result<Json> mail_work(const Json& request) override { return work(request, nullptr); }
  Result<Json> mail_work_guarded(const Json& request, const Authority& authority) override {
    return work(request, &authority);
  }

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const Json& r : sent) out.push_back(r.at("op").get<std::string>());
    return out;
  }
  const Json& last(const std::string& op) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->at("op") == op) return *it;
    }
    static const Json kNone;
    return kNone;
  }

 private:
  Result<Json> work(const Json& request, const Authority* authority) {
    const auto refused = [] { return TarveError::refused("MAIL_AUTHORITY_CHANGED").status(); };
    if (authority && !(*authority)()) return refused();
    auto orbit = mail_orbit();
    if (!orbit) return orbit.status();
    if (authority && !(*authority)()) return refused();
    sent.push_back(request);
    const std::string op = request.at("op").get<std::string>();
    if (auto it = answers.find(op); it != answers.end()) return it->second(request);
    if (op == "plan") return Json{{"ok", true}, {"intent", plan(request)}};
    if (op == "dispatch") return Json{{"ok", true}, {"intent", dispatched(request.at("intent_id"))}};
    if (op == "status") return Json{{"ok", true}, {"data", {{"policy", policy}}}};
    if (op == "policy_put") return Json{{"ok", true}, {"data", {{"revision", request.at("rules").at("revision")}}}};
    return Json{{"ok", true}};
  }
  Json plan(const Json& request) {
    Json payload = Json::object();
    if (request.at("action") == "reply") payload = {{"text", request.at("payload").at("text")}, {"recipient", "news@port.test"}};
    Json immutable = {{"account_id", request.at("account_id")}, {"message_id", request.at("message_id")},
                      {"scope", "scope-1"}, {"device_id", kOwner}, {"action", request.at("action")},
                      {"payload", payload}, {"owner_hash", "owner-hash"}, {"fixture_mode", false}};
    const std::string id = json_digest(immutable);
    intents_[id] = immutable;
    return Json{{"id", id}, {"plan_hash", id}, {"state", "PLANNED"}, {"immutable", immutable}};
  }
  Json dispatched(const Json& id) {
    const Json& p = intents_.at(id.get<std::string>());
    Json intent = {{"id", id}, {"plan_hash", id}, {"state", dispatch_state}, {"immutable", p},
                   {"last_code", dispatch_state}, {"approval", {{"body", {{"approval_id", "approval-1"}}}}}};
    if (dispatch_state == "COMPLETED") {
      Json result = p.at("action") == "reply" ? Json{{"delivered", true}} : Json{{"moved", true}};
      Json execution = {{"schema", "velko.norvi.mail-execution-receipt.v1"}, {"approval_id", "approval-1"},
                        {"plan_hash", id}, {"device_id", kOwner}, {"action", p.at("action")},
                        {"fixture_mode", false}, {"status", "SUCCEEDED"}, {"result", result}};
      intent["receipt"] = {{"body", {{"schema", "velko.norvi.mail-tarve-receipt.v1"}, {"approval_id", "approval-1"},
                                     {"plan_hash", id}, {"device_id", kOwner}, {"owner_hash", "owner-hash"},
                                     {"account_id", p.at("account_id")}, {"action", p.at("action")},
                                     {"fixture_mode", false}, {"execution_receipt", {{"body", execution}}}}}};
    }
    return intent;
  }
  std::map<std::string, Json> intents_;
};

class FamilyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(norvi::crypto::init());
    place_ = FamilyLedgerPlace{dir_.path(), kOwner};
  }

  // One request through the front and the body, as the command runs it.
  Result<Json> request(const Json& request) {
    const FamilySource source = read_family_source(request, family_, routing_);
    return run_family_request(request, hub_, place_, source);
  }
  Json ok(const Json& r) {
    auto reply = request(r);
    EXPECT_TRUE(reply.ok()) << norvi::dump_compact(r) << ": " << reply.status().text();
    return reply ? *reply : Json();
  }
  std::string refused(const Json& r) {
    auto reply = request(r);
    EXPECT_FALSE(reply.ok()) << norvi::dump_compact(r) << " answered " << (reply ? norvi::dump_compact(*reply) : "");
    return reply ? std::string() : reply.status().text();
  }
  std::uint64_t generation() { return ok(Json{{"op", "get"}})["data"]["generation"].get<std::uint64_t>(); }
  Json with_generation(Json r) {
    r["expected_generation"] = generation();
    return r;
  }
  Json queue(const std::string& action, Json payload = Json::object()) {
    return ok(with_generation(Json{{"op", "queue"}, {"action", action}, {"account_id", "acc1"},
                                   {"message_id", "m1"}, {"payload", std::move(payload)}}));
  }
  Json approve(const Json& job) {
    return with_generation(Json{{"op", "approve"}, {"id", job.at("id")}, {"token", job.at("approval_token")}});
  }
  Json stored_job(const Json& id) {
    const Json view = ok(Json{{"op", "get"}});
    for (const Json& job : view.at("data").at("queue")) {
      if (job.at("id") == id) return job;
    }
    return Json();
  }

  test_support::TempDir dir_;
  FamilyLedgerPlace place_;
  ScriptedHub hub_;
  std::atomic<std::uint64_t> family_{0};
  std::atomic<std::uint64_t> routing_{0};
};

TEST_F(FamilyCommandTest, FrontRaisesTheFamilyCounterForFourOpsOnly) {
  struct Case {
    const char* request;
    std::uint64_t raise;
  } cases[] = {
      {R"({"op":"approve"})", 1}, {R"({"op":"cancel","id":"x"})", 1}, {R"({"op":"policy_put"})", 1},
      {R"({"op":"account_remove"})", 1}, {R"({"op":"get"})", 0}, {R"({"op":"queue"})", 0},
      {R"({"op":"Approve"})", 0}, {R"({"op":5})", 0}, {R"({})", 0}, {R"(["approve"])", 0}, {R"("approve")", 0},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = family_.load();
    routing_.store(7);
    const FamilySource source = read_family_source(Json::parse(c.request), family_, routing_);
    EXPECT_EQ(family_.load(), before + c.raise) << c.request;
    EXPECT_EQ(source.family_snapshot, before + c.raise) << c.request;
    EXPECT_EQ(source.routing_snapshot, 7u);
    EXPECT_TRUE(source.current());
  }
}

TEST_F(FamilyCommandTest, ARequestIssuedBeforeAnApproveFailsItsSourceCheckEvenWhenItRunsFirst) {
  const Json get = {{"op", "get"}};
  const FamilySource get_source = read_family_source(get, family_, routing_);
  read_family_source(Json{{"op", "approve"}}, family_, routing_);  // its front ran; its body waits
  auto reply = run_family_request(get, hub_, place_, get_source);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().text(), "FAMILY_SOURCE_CHANGED");
  // A routing consent change does the same to a request already under way.
  const FamilySource source = read_family_source(get, family_, routing_);
  routing_.fetch_add(1);
  EXPECT_EQ(run_family_request(get, hub_, place_, source).status().text(), "FAMILY_SOURCE_CHANGED");
}

TEST_F(FamilyCommandTest, FieldsOfGetAndLearnAreOnlyOpAndGeneration) {
  EXPECT_EQ(refused(Json{{"op", "get"}, {"extra", 1}}), "FAMILY_UNKNOWN_FIELD");
  EXPECT_EQ(refused(Json{{"op", "learn_mail"}, {"id", "x"}}), "FAMILY_UNKNOWN_FIELD");
  EXPECT_EQ(ok(Json{{"op", "get"}, {"expected_generation", 3}})["data"]["generation"], 0);
  EXPECT_EQ(refused(Json(5)), "FAMILY_OBJECT_REQUIRED");
  EXPECT_TRUE(hub_.sent.empty());
}

TEST_F(FamilyCommandTest, JunkGoesThroughPlanApprovalAndDispatchToACompletedJob) {
  ok(Json{{"op", "learn_mail"}});
  EXPECT_EQ(hub_.ops(), (std::vector<std::string>{"orbit"}));
  hub_.sent.clear();

  const Json queued = queue("JUNK");
  // The pre-step's orbit, then the plan after the real client's own orbit.
  EXPECT_EQ(hub_.ops(), (std::vector<std::string>{"orbit", "orbit", "plan"}));
  EXPECT_EQ(norvi::dump_compact(hub_.last("plan")),
            R"({"account_id":"acc1","action":"move_junk","message_id":"m1","op":"plan","payload":{}})");
  const Json job = queued.at("queued");
  EXPECT_TRUE(job.at("intent_id").is_string());
  EXPECT_FALSE(queued.contains("connector_hold"));
  hub_.sent.clear();

  const Json done = ok(approve(job));
  EXPECT_EQ(hub_.ops(), (std::vector<std::string>{"orbit", "orbit", "approve", "orbit", "dispatch"}));
  const Json& approval = hub_.last("approve");
  EXPECT_EQ(approval.at("intent_id"), job.at("intent_id"));
  EXPECT_EQ(approval.at("plan_hash"), job.at("plan_hash"));
  EXPECT_TRUE(std::regex_match(approval.at("nonce").get<std::string>(), std::regex("native-mail-review-[0-9a-f]{48}")));
  EXPECT_EQ(norvi::dump_compact(hub_.last("dispatch")),
            norvi::dump_compact(Json{{"intent_id", job.at("intent_id")}, {"op", "dispatch"}}));
  const Json stored = stored_job(job.at("id"));
  EXPECT_EQ(stored.at("status"), "COMPLETED_MARLIT");
  EXPECT_EQ(stored.at("execution_status"), "COMPLETED");
  EXPECT_EQ(stored.at("receipt").at("body").at("plan_hash"), job.at("intent_id"));
  EXPECT_FALSE(done.contains("policy_sync"));
}

TEST_F(FamilyCommandTest, APendingReceiptLeavesARetryThatDispatchesWithoutAnotherApproval) {
  ok(Json{{"op", "learn_mail"}});
  const Json job = queue("WRITE_EMAIL", Json{{"text", "Thanks!"}}).at("queued");
  EXPECT_EQ(hub_.last("plan").at("payload"), (Json{{"text", "Thanks!"}}));
  hub_.dispatch_state = "RECEIPT_PENDING";
  ok(approve(job));
  Json stored = stored_job(job.at("id"));
  EXPECT_EQ(stored.at("status"), "APPROVED_NEEDS_CONNECTOR");
  EXPECT_EQ(stored.at("retry_available"), true);
  hub_.sent.clear();
  hub_.dispatch_state = "COMPLETED";
  ok(with_generation(Json{{"op", "retry"}, {"id", job.at("id")}}));
  EXPECT_EQ(hub_.ops(), (std::vector<std::string>{"orbit", "orbit", "dispatch"}));
  EXPECT_EQ(stored_job(job.at("id")).at("status"), "COMPLETED_MARLIT");
}

TEST_F(FamilyCommandTest, HubFailuresBecomeDataInTheReplyOrTheJob) {
  ok(Json{{"op", "learn_mail"}});
  // A refused plan: the job is saved without an intent and the reply says why.
  hub_.answers["plan"] = [](const Json&) { return TarveError::refused("MAIL_PLAN_REFUSED").status(); };
  const Json held = queue("JUNK");
  EXPECT_EQ(held.at("connector_hold"), "REFUSED: MAIL_PLAN_REFUSED");
  EXPECT_FALSE(held.at("queued").contains("intent_id"));
  // Approving it refreshes the mail and sends nothing more.
  hub_.sent.clear();
  ok(approve(held.at("queued")));
  EXPECT_EQ(hub_.ops(), (std::vector<std::string>{"orbit"}));
  hub_.answers.erase("plan");

  // A refused dispatch: HOLD, no retry.
  hub_.answers["dispatch"] = [](const Json&) { return TarveError::refused("MAIL_DISPATCH_REFUSED").status(); };
  const Json job = queue("JUNK").at("queued");
  ok(approve(job));
  Json stored = stored_job(job.at("id"));
  EXPECT_EQ(stored.at("execution_status"), "HOLD");
  EXPECT_EQ(stored.at("retry_available"), false);
  EXPECT_EQ(stored.at("last_code"), "REFUSED: MAIL_DISPATCH_REFUSED");

  // A refused cancel rejects with the hub's text and saves nothing.
  hub_.answers["cancel"] = [](const Json&) { return TarveError::refused("MAIL_CANCEL_REFUSED").status(); };
  const Json other = queue("JUNK").at("queued");
  const std::uint64_t before = generation();
  EXPECT_EQ(refused(with_generation(Json{{"op", "cancel"}, {"id", other.at("id")}})), "REFUSED: MAIL_CANCEL_REFUSED");
  EXPECT_EQ(generation(), before);
  hub_.answers.erase("cancel");
  ok(with_generation(Json{{"op", "cancel"}, {"id", other.at("id")}}));
  EXPECT_EQ(hub_.last("cancel").at("intent_id"), other.at("intent_id"));
  EXPECT_EQ(stored_job(other.at("id")).at("status"), "CANCELLED");
}

TEST_F(FamilyCommandTest, WithTheHubGoneMailWorkIsStaleAndLearningForgetsTheScope) {
  ok(Json{{"op", "learn_mail"}});
  ASSERT_EQ(ok(Json{{"op", "get"}})["data"]["interests"].size(), 1u);
  hub_.gone = true;
  EXPECT_EQ(refused(with_generation(Json{{"op", "queue"}, {"action", "JUNK"}, {"account_id", "acc1"},
                                         {"message_id", "m1"}, {"payload", Json::object()}})),
            "FAMILY_MAIL_STALE");
  // Local work needs no mail.
  ok(with_generation(Json{{"op", "queue"}, {"action", "MOBILE_SYNC"}, {"payload", {{"note", "hi"}}}}));
  EXPECT_EQ(refused(Json{{"op", "learn_mail"}}), "FAMILY_MAIL_UNAVAILABLE");
  const Json data = ok(Json{{"op", "get"}})["data"];
  EXPECT_TRUE(data["mail_scope"].is_null());
  EXPECT_TRUE(data["interests"].empty());
  // The policy is saved; its sync holds.
  const Json put = ok(with_generation(Json{{"op", "policy_put"},
                                           {"policy", {{"auto_reply", false}, {"auto_junk", true},
                                                       {"auto_memory", true}, {"calendar_sync", false},
                                                       {"mobile_sync", false}, {"reply_template", ""},
                                                       {"blacklist", Json::array()}}}}));
  EXPECT_EQ(put.at("policy_sync").at("status"), "HOLD");
  EXPECT_EQ(put.at("policy_sync").at("error"), "TARVE_OFFLINE: connection refused");
  EXPECT_EQ(put.at("data").at("policy").at("auto_junk"), true);
}

TEST_F(FamilyCommandTest, ApprovingABlacklistSyncsThePolicyWithTheHubsRevision) {
  ok(Json{{"op", "learn_mail"}});
  const Json job = queue("BLACKLIST").at("queued");
  EXPECT_EQ(hub_.last("plan"), Json());  // a blacklist is carried out locally, with no plan
  const Json reply = ok(approve(job));
  EXPECT_EQ(reply.at("policy_sync").at("status"), "TARVE_COMMITTED");
  EXPECT_EQ(reply.at("policy_sync").at("evidence").at("ok"), true);
  const Json& put = hub_.last("policy_put");
  EXPECT_EQ(put.at("expected_revision"), "rev-1");
  EXPECT_EQ(put.at("rules").at("blacklist"), Json::array({"news@port.test"}));
  EXPECT_EQ(put.at("rules").at("auto_replies"), Json::array());
  EXPECT_TRUE(std::regex_match(put.at("rules").at("revision").get<std::string>(),
                               std::regex("family-policy-[0-9a-f]{48}")));
  EXPECT_TRUE(std::regex_match(put.at("nonce").get<std::string>(), std::regex("native-policy-review-[0-9a-f]{48}")));
  EXPECT_EQ(stored_job(job.at("id")).at("status"), "COMPLETED_LOCAL");
}

TEST_F(FamilyCommandTest, NoHubAnswerShapeEndsTheBodyAbnormally) {
  const Json policy = {{"auto_reply", true}, {"auto_junk", false}, {"auto_memory", true}, {"calendar_sync", false},
                       {"mobile_sync", false}, {"reply_template", ""}, {"blacklist", Json::array()}};
  // A policy that is neither an object nor absent has no rules to carry over: the sync holds.
  const std::pair<const char*, const char*> status_shapes[] = {
      {R"({"ok":true,"data":{"policy":5}})", "HOLD"},
      {R"({"ok":true,"data":{"policy":[]}})", "HOLD"},
      {R"({"ok":true,"data":"x"})", "TARVE_COMMITTED"},
      {R"([1])", "TARVE_COMMITTED"},
      {R"({"ok":true,"data":{"policy":{"revision":"r"}}})", "TARVE_COMMITTED"},
  };
  for (const auto& [shape, status] : status_shapes) {
    hub_.answers["status"] = [shape = shape](const Json&) -> Result<Json> { return Json::parse(shape); };
    const Json put = ok(with_generation(Json{{"op", "policy_put"}, {"policy", policy}}));
    EXPECT_EQ(put.at("policy_sync").at("status"), status) << shape;
  }
  EXPECT_EQ(ok(Json{{"op", "get"}}).at("data").at("policy"), policy);
  // With no hub policy at all, the rules start empty and auto replies stay as the hub had none.
  hub_.answers["status"] = [](const Json&) -> Result<Json> { return Json{{"ok", true}}; };
  EXPECT_EQ(ok(with_generation(Json{{"op", "policy_put"}, {"policy", policy}})).at("policy_sync").at("status"),
            "TARVE_COMMITTED");
  EXPECT_FALSE(hub_.last("policy_put").at("rules").contains("auto_replies"));
  EXPECT_TRUE(hub_.last("policy_put").at("expected_revision").is_null());

  ok(Json{{"op", "learn_mail"}});
  for (const char* shape : {R"({"ok":true})", R"({"ok":true,"intent":5})", R"("plan")"}) {
    hub_.answers["plan"] = [shape](const Json&) -> Result<Json> { return Json::parse(shape); };
    EXPECT_EQ(refused(with_generation(Json{{"op", "queue"}, {"action", "JUNK"}, {"account_id", "acc1"},
                                           {"message_id", "m1"}, {"payload", Json::object()}})),
              "FAMILY_INTENT_BINDING")
        << shape;
  }
  hub_.answers.erase("plan");
  for (const char* shape : {R"({"ok":true,"intent":5})", R"({"ok":true,"intent":{"state":7}})", R"([])"}) {
    hub_.answers["dispatch"] = [shape](const Json&) -> Result<Json> { return Json::parse(shape); };
    const Json job = queue("JUNK").at("queued");
    auto reply = request(approve(job));
    const Json stored = stored_job(job.at("id"));
    if (Json::parse(shape).is_object()) {
      EXPECT_FALSE(reply.ok()) << shape;
      EXPECT_EQ(stored.at("status"), "APPROVED_NEEDS_CONNECTOR") << shape;
    } else {
      EXPECT_TRUE(reply.ok()) << shape;
      EXPECT_EQ(stored.at("execution_status"), "HOLD") << shape;
    }
  }
}

TEST_F(FamilyCommandTest, ACounterMovedAfterTheOrbitStopsAGuardedCallBeforeItsWork) {
  ok(Json{{"op", "learn_mail"}});
  const Json job = queue("JUNK").at("queued");
  // The approve's own pre-step orbit passes; the guarded approval's orbit is followed by a consent change.
  int orbits = 0;
  hub_.after_orbit = [&] {
    if (++orbits == 2) routing_.fetch_add(1);
  };
  hub_.sent.clear();
  EXPECT_EQ(refused(approve(job)), "FAMILY_SOURCE_CHANGED");
  EXPECT_EQ(hub_.ops(), (std::vector<std::string>{"orbit", "orbit"}));
  // The approval was saved before the hub was asked; it stays.
  EXPECT_EQ(stored_job(job.at("id")).at("status"), "APPROVED_NEEDS_CONNECTOR");

  // A cancel stopped the same way rejects with the refusal and saves nothing.
  orbits = 0;
  hub_.after_orbit = [&] {
    if (++orbits == 1) family_.fetch_add(1);
  };
  hub_.sent.clear();
  EXPECT_EQ(refused(with_generation(Json{{"op", "cancel"}, {"id", job.at("id")}})), "REFUSED: MAIL_AUTHORITY_CHANGED");
  EXPECT_EQ(hub_.ops(), (std::vector<std::string>{"orbit"}));
  EXPECT_EQ(stored_job(job.at("id")).at("status"), "APPROVED_NEEDS_CONNECTOR");
}

TEST_F(FamilyCommandTest, AConsentChangeDuringTheMailPreStepStopsTheQueueBeforeThePlan) {
  ok(Json{{"op", "learn_mail"}});
  hub_.after_orbit = [&] { routing_.fetch_add(1); };
  hub_.sent.clear();
  const std::uint64_t before = generation();
  EXPECT_EQ(refused(with_generation(Json{{"op", "queue"}, {"action", "JUNK"}, {"account_id", "acc1"},
                                         {"message_id", "m1"}, {"payload", Json::object()}})),
            "FAMILY_SOURCE_CHANGED");
  EXPECT_EQ(hub_.ops(), (std::vector<std::string>{"orbit"}));
  EXPECT_EQ(generation(), before);
}

class FamilyBodyLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(norvi::crypto::init()); }
  test_support::TempDir dir_;
};

TEST_F(FamilyBodyLockTest, TheLedgerLivesInTheHubClientsFolderAndAPoisonedLockRefusesEveryRequest) {
  const std::string data = dir_ / "data";
  auto desktop = tarve_client::Desktop::open(data);
  ASSERT_TRUE(desktop.ok()) << desktop.status().text();
  const std::string device_id = desktop->store().device_id;
  Tarve tarve(std::move(*desktop));
  std::atomic<std::uint64_t> family{0}, routing{0};
  ScriptedHub* made = nullptr;
  FamilyHubFor hub_for = [&made](tarve_client::Desktop&) {
    auto hub = std::make_unique<ScriptedHub>();
    made = hub.get();
    return std::unique_ptr<FamilyHub>(std::move(hub));
  };
  const Json put = {{"op", "account_put"}, {"expected_generation", 0},
                    {"account", {{"address", "a@b.test"}, {"category", "WORK"}, {"name", "A"}, {"provider", "x"}}}};
  auto reply = family_body(put, tarve, hub_for, read_family_source(put, family, routing));
  ASSERT_TRUE(reply.ok()) << reply.status().text();
  ASSERT_NE(made, nullptr);
  const std::string ledger = test_support::slurp(data + "/family.json");
  EXPECT_NE(ledger.find(tarve_client::routing_wire::digest(std::string("VELKO.NORVI/family/v1") + '\0' + device_id)),
            std::string::npos);

  try {
    auto guard = tarve.lock();
    throw std::runtime_error("a hub-side body failed");
  } catch (const std::runtime_error&) {
  }
  for (const Json& r : {Json{{"op", "get"}}, Json{{"op", "approve"}}, Json(5)}) {
    auto refused = family_body(r, tarve, hub_for, read_family_source(r, family, routing));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().text(), "Native routing state is held. Your draft stays here.");
  }
}

}  // namespace
}  // namespace velko_norvi
