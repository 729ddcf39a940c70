// The mail hub calls and the guarded calls of the hub client against the in-process fake hub: what verifies, what
// each knob of the fake breaks, what is sent and what is not, and where the authority test stops a call.
#include <atomic>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "desktop/tarve-client/src/hub_calls.hpp"
#include "desktop/tarve-client/src/desktop.hpp"
#include "platform/crypto.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace tarve_client {
namespace {

using fake_tarve::Answer;
using norvi::Json;

std::string text_of(const norvi::Status& st) { return st.ok() ? "ok" : TarveError::from(st).text(); }
template <typename T>
std::string text_of(const norvi::Result<T>& r) {
  return text_of(r.status());
}

// The freshness bounds' exact edges (60 seconds either way) are checked where the clock is a value (mail_work_test);
// here an answer's times lie well inside or well outside them, so that however long a call takes on a busy machine
// (up to half a minute) the desktop's own clock gives the same verdict.
class MailCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(norvi::crypto::init());
    ASSERT_TRUE(norvi::http::global_init());
  }

  void SetUp() override {
    std::string tmpl = test_support::temporary_folder() + "/norvi-mail-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ASSERT_GT(hub.start(), 0);
    auto d = Desktop::open(root_ + "/device");
    ASSERT_TRUE(d.ok()) << d.status().text();
    desktop_.emplace(std::move(*d));
    hub.set_decision("APPROVED");
    ASSERT_TRUE(desktop().begin_pairing(hub.url(), "mail-test", fingerprint(hub.pubkey_b64())).ok());
    ASSERT_TRUE(desktop().poll_pairing().ok());
    hub.clear_log();
  }

  void TearDown() override {
    hub.stop();
    std::filesystem::remove_all(root_);
  }

  Desktop& desktop() { return *desktop_; }

  std::vector<std::string> endpoints() {
    std::vector<std::string> out;
    for (const auto& r : hub.log()) out.push_back(r.endpoint);
    return out;
  }

  // A fresh plan for message 1, without knobs; gives the intent id.
  std::string plan(const std::string& action = "reply") {
    auto answer = desktop().mail_work(plan_request(action));
    EXPECT_TRUE(answer.ok()) << text_of(answer);
    return answer.ok() ? (*answer)["intent"]["id"].get<std::string>() : std::string();
  }

  Json plan_request(const std::string& action = "reply") {
    return Json{{"op", "plan"},
                {"account_id", "acct-home"},
                {"message_id", hub.mail().messages()[0]["id"]},
                {"action", action},
                {"payload", {{"text", "Thanks, see you then."}}}};
  }

  fake_tarve::FakeTarve hub{fake_tarve::Options{}};
  std::string root_;
  std::optional<Desktop> desktop_;
};

TEST_F(MailCalls, ReadyOrbitVerifiesAfterOneSignedRequest) {
  auto orbit = desktop().mail_orbit();
  ASSERT_TRUE(orbit.ok()) << text_of(orbit);
  EXPECT_EQ((*orbit)["messages"].size(), 3u);
  EXPECT_EQ((*orbit)["availability"], "READY");
  const auto log = hub.log();
  ASSERT_EQ(endpoints(), (std::vector<std::string>{"hello", "mail_orbit"}));
  EXPECT_TRUE(std::regex_match(log[1].target, std::regex("/desktop/v1/mail/orbit\\?challenge=[0-9a-f]{32}")))
      << log[1].target;
  EXPECT_EQ(log[1].sig, "ok");
  EXPECT_EQ(log[1].body, "");
  EXPECT_FALSE(log[1].header("Content-Type"));
  EXPECT_EQ((*orbit)["challenge"], log[1].target.substr(log[1].target.find('=') + 1));
}

TEST_F(MailCalls, OrbitKnobsGiveTheirCodes) {
  const std::vector<std::tuple<std::string, Json, std::string>> table = {
      {"observed_at_offset", 30, "ok"},
      {"observed_at_offset", -30, "ok"},
      {"observed_at_offset", 90, "REFUSED: MAIL_SCOPE_OR_FRESHNESS_INVALID"},
      {"observed_at_offset", -90, "REFUSED: MAIL_SCOPE_OR_FRESHNESS_INVALID"},
      {"device_id", "dev-other", "REFUSED: MAIL_SCOPE_OR_FRESHNESS_INVALID"},
      {"challenge", std::string(32, 'a'), "REFUSED: MAIL_SCOPE_OR_FRESHNESS_INVALID"},
      {"message_count", 500, "ok"},
      {"message_count", 501, "REFUSED: MAIL_MESSAGES_INVALID"},
      {"message_count", 0, "ok"},
      {"repeat_id", true, "REFUSED: MAIL_ACCOUNT_BINDING_INVALID"},
      {"source_account", "acct-other", "REFUSED: MAIL_ACCOUNT_BINDING_INVALID"},
      {"account_id", "", "REFUSED: MAIL_ACCOUNT_INVALID"},
      {"account_id", std::string(129, 'a'), "REFUSED: MAIL_ACCOUNT_INVALID"},
      {"account_id", std::string(128, 'a'), "ok"},
      {"message_revision", "not-hex", "REFUSED: MAIL_MESSAGE_PROOF_INVALID"},
      {"message_revision", std::string(64, 'F'), "ok"},
      {"flip_signature_byte", true, "REFUSED: MAIL_SIGNATURE_INVALID"},
      {"pin_other", true, "REFUSED: MAIL_SIGNATURE_INVALID"},
      {"body_changed", true, "REFUSED: MAIL_SIGNED_BODY_CHANGED"},
      {"canonical", "{\"a\":1,\"a\":2}", "REFUSED: MAIL_CANONICAL_INVALID"},
      {"canonical", std::string(1500000, '[') + std::string(1500000, ']'), "REFUSED: MAIL_CANONICAL_INVALID"},
      {"canonical", std::string(2100000, '[') + std::string(2100000, ']'), "REFUSED: MAIL_ATTESTATION_DIGEST_INVALID"},
      {"attestation_digest", std::string(64, '0'), "REFUSED: MAIL_ATTESTATION_DIGEST_INVALID"},
      {"schema", "velko.norvi.mail-orbit.v2", "REFUSED: MAIL_SCHEMA_INVALID"},
      {"scope", "xyz", "REFUSED: MAIL_SCOPE_INVALID"},
      {"scope", nullptr, "REFUSED: MAIL_SCOPE_INVALID"},
      {"availability", "MAYBE", "REFUSED: MAIL_AVAILABILITY_INVALID"},
  };
  for (const auto& [knob, value, want] : table) {
    hub.mail().clear_knobs();
    hub.mail().set_knob(knob, value);
    EXPECT_EQ(text_of(desktop().mail_orbit()), want) << knob << "=" << value.dump();
  }
  // An unavailable snapshot is accepted with a bad scope, or none, once it is attested.
  hub.mail().clear_knobs();
  hub.mail().set_availability("UNAVAILABLE");
  for (const Json& scope : {Json("xyz"), Json(nullptr)}) {
    hub.mail().set_knob("scope", scope);
    EXPECT_EQ(text_of(desktop().mail_orbit()), "ok") << scope.dump();
  }
  // Freshness still holds for it.
  hub.mail().set_knob("observed_at_offset", 90);
  EXPECT_EQ(text_of(desktop().mail_orbit()), "REFUSED: MAIL_SCOPE_OR_FRESHNESS_INVALID");
}

TEST_F(MailCalls, RefusedRequestsSendNothing) {
  EXPECT_EQ(text_of(desktop().mail_work(Json{{"op", "status"}, {"intent_id", "x"}})),
            "REFUSED: MAIL_REQUEST_FIELD_INVALID");
  EXPECT_EQ(text_of(desktop().mail_work(Json{{"op", "plan"}, {"payload", {{"text", std::string(65537 - 35, 'x')}}}})),
            "REFUSED: MAIL_REQUEST_TOO_LARGE");
  EXPECT_TRUE(hub.log().empty());

  // An unavailable snapshot without a scope ends the work after the orbit: no work request.
  hub.mail().set_availability("UNAVAILABLE");
  hub.mail().set_knob("scope", nullptr);
  EXPECT_EQ(text_of(desktop().mail_work(Json{{"op", "status"}})), "REFUSED: MAIL_UNAVAILABLE");
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"hello", "mail_orbit"}));

  // No pinned hub key: nothing from the hub is taken for verified.
  hub.clear_log();
  hub.mail().clear_knobs();
  hub.mail().set_availability("READY");
  desktop().store_mut().tarve_pubkey_b64.reset();
  EXPECT_EQ(text_of(desktop().mail_orbit()), "FAKE_TARVE: Tarve pin required");
  EXPECT_EQ(text_of(desktop().mail_work(Json{{"op", "status"}})), "FAKE_TARVE: Tarve pin required");
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"hello", "mail_orbit", "hello", "mail_orbit"}));
}

TEST_F(MailCalls, PlanApproveAndCompleteVerify) {
  auto planned = desktop().mail_work(plan_request());
  ASSERT_TRUE(planned.ok()) << text_of(planned);
  EXPECT_EQ((*planned)["intent"]["state"], "PLANNED");
  const std::string id = (*planned)["intent"]["id"];
  const auto log = hub.log();
  ASSERT_EQ(endpoints(), (std::vector<std::string>{"hello", "mail_orbit", "hello", "mail_work"}));
  EXPECT_TRUE(std::regex_match(log[3].target, std::regex("/desktop/v1/mail/work\\?challenge=[0-9a-f]{32}")));
  EXPECT_NE(log[1].target.substr(log[1].target.find('=')), log[3].target.substr(log[3].target.find('=')));
  EXPECT_EQ(log[3].body, norvi::dump_compact(plan_request()));
  EXPECT_EQ(log[3].header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(log[3].sig, "ok");

  auto approved = desktop().mail_work(
      Json{{"op", "approve"}, {"intent_id", id}, {"plan_hash", id}, {"nonce", "nonce-0123456789ab"}});
  ASSERT_TRUE(approved.ok()) << text_of(approved);
  EXPECT_EQ((*approved)["intent"]["state"], "APPROVED");
  auto done = desktop().mail_work(Json{{"op", "dispatch"}, {"intent_id", id}});
  ASSERT_TRUE(done.ok()) << text_of(done);
  EXPECT_EQ((*done)["intent"]["state"], "COMPLETED");
  EXPECT_EQ((*done)["intent"]["receipt"]["body"]["execution_receipt"]["body"]["executor_key"],
            hub.mail().executor_pubkey_b64());
  // A move completes too, without an approval; a cancel, status, analysis and policy answer verify.
  const std::string move = plan("archive");
  EXPECT_EQ(text_of(desktop().mail_work(Json{{"op", "dispatch"}, {"intent_id", move}})), "ok");
  EXPECT_EQ(text_of(desktop().mail_work(Json{{"op", "cancel"}, {"intent_id", plan()}})), "ok");
  EXPECT_EQ(text_of(desktop().mail_work(Json{{"op", "status"}})), "ok");
  EXPECT_EQ(text_of(desktop().mail_work(Json{{"op", "analyze"}})), "ok");
  EXPECT_EQ(text_of(desktop().mail_work(
                Json{{"op", "policy_put"}, {"rules", Json::array({{{"from", "x"}}})}, {"nonce", "n"}})),
            "ok");
}

// One knob of the fake per check of the work answer; the knob is set only for the request that must fail.
TEST_F(MailCalls, WorkMutationTable) {
  struct Row {
    std::string op;
    std::string knob;
    Json value;
    std::string want;
  };
  const std::vector<Row> table = {
      {"plan", "ok_false", true, "MAIL_WORK_REFUSED"},
      {"plan", "no_intent", true, "MAIL_INTENT_REQUIRED"},
      {"dispatch", "no_intent", true, "MAIL_INTENT_REQUIRED"},
      {"plan", "immutable_changed", true, "MAIL_PLAN_BINDING_INVALID"},
      {"approve", "immutable_changed", true, "MAIL_PLAN_BINDING_INVALID"},
      {"plan", "plan_action", "archive", "MAIL_PLAN_REQUEST_CHANGED"},
      {"approve", "other_intent", true, "MAIL_INTENT_RESPONSE_CHANGED"},
      {"plan", "state", "APPROVED", "MAIL_PLAN_NOT_REVIEWABLE"},
      {"cancel", "state", "PLANNED", "MAIL_CANCELLATION_NOT_COMMITTED"},
      {"approve", "no_approval", true, "MAIL_APPROVAL_REQUIRED"},
      {"approve", "approval_no_expiry", true, "MAIL_APPROVAL_EXPIRY_REQUIRED"},
      {"approve", "approval_no_time", true, "MAIL_APPROVAL_TIME_REQUIRED"},
      {"approve", "approved_at_offset", 90, "MAIL_APPROVAL_RESPONSE_CHANGED"},
      {"approve", "approved_at_offset", 30, "ok"},
      {"approve", "approval_window", 301, "MAIL_APPROVAL_RESPONSE_CHANGED"},
      {"approve", "approval_window", 300, "ok"},
      {"approve", "approval_nonce", "nonce-somebody-else", "MAIL_APPROVAL_RESPONSE_CHANGED"},
      {"approve", "approval_plan_hash", std::string(64, 'a'), "MAIL_APPROVAL_BINDING_INVALID"},
      {"approve", "approval_device", "dev-other", "MAIL_APPROVAL_BINDING_INVALID"},
      {"plan", "other_revision", true, "MAIL_FRESH_SOURCE_CHANGED"},
      {"plan", "message_subject", "Changed", "MAIL_MESSAGE_CHANGED"},
      {"plan", "message_canonical", "[[[[", "MAIL_MESSAGE_CANONICAL_INVALID"},
      {"dispatch", "receipt_account", "acct-other", "MAIL_COMPLETION_BINDING_INVALID"},
      {"dispatch", "no_executor_key", true, "MAIL_EXECUTOR_PROOF_REQUIRED"},
      {"dispatch", "executor_signature_flip", true, "MAIL_SIGNATURE_INVALID"},
      {"dispatch", "executor_status", "FAILED", "MAIL_EXECUTION_BINDING_INVALID"},
      {"dispatch", "execution_result", Json{{"moved", true}}, "MAIL_EXECUTION_RESULT_INVALID"},
      {"policy_put", "policy_changed", true, "MAIL_POLICY_RESPONSE_CHANGED"},
      {"analyze", "analysis_scope", std::string(64, 'b'), "MAIL_ANALYSIS_SCOPE_CHANGED"},
      {"status", "flip_signature_byte", true, "MAIL_SIGNATURE_INVALID"},
  };
  for (const auto& row : table) {
    hub.mail().clear_knobs();
    Json request;
    if (row.op == "plan") {
      request = plan_request();
    } else if (row.op == "approve" || row.op == "dispatch" || row.op == "cancel") {
      const std::string id = plan();
      if (row.op == "dispatch") {
        ASSERT_EQ(text_of(desktop().mail_work(Json{{"op", "approve"}, {"intent_id", id}, {"plan_hash", id},
                                                   {"nonce", "nonce-0123456789ab"}})),
                  "ok");
      }
      request = {{"op", row.op}, {"intent_id", id}};
      if (row.op == "approve") {
        request["plan_hash"] = id;
        request["nonce"] = "nonce-0123456789ab";
      }
    } else if (row.op == "policy_put") {
      request = {{"op", "policy_put"}, {"rules", Json::array({"r"})}};
    } else {
      request = {{"op", row.op}};
    }
    // The plan-source knobs change the snapshot the desktop fetches first; the rest change only the answer.
    hub.mail().set_knob(row.knob, row.value);
    const std::string got = text_of(desktop().mail_work(request));
    EXPECT_EQ(got, row.want == "ok" ? "ok" : "REFUSED: " + row.want) << row.op << " " << row.knob;
  }
  // A plan made in fixture mode never completes.
  hub.mail().clear_knobs();
  hub.mail().set_knob("fixture_mode", true);
  const std::string fixture = plan("archive");
  hub.mail().clear_knobs();
  EXPECT_EQ(text_of(desktop().mail_work(Json{{"op", "dispatch"}, {"intent_id", fixture}})),
            "REFUSED: MAIL_FIXTURE_RECEIPT_NOT_PRODUCTION");
  // An approve request whose nonce is too short is refused when the answer comes.
  const std::string id = plan();
  EXPECT_EQ(text_of(desktop().mail_work(Json{{"op", "approve"}, {"intent_id", id}, {"plan_hash", id}, {"nonce", "short"}})),
            "REFUSED: MAIL_APPROVAL_NONCE_REQUIRED");
}

// ---- guarded calls ----

TEST_F(MailCalls, GuardedStatusStopsWhereItsTestFails) {
  int calls = 0;
  auto always = [&] { ++calls; return true; };
  auto status = desktop().status_guarded(always);
  ASSERT_TRUE(status.ok()) << text_of(status);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(*status, *desktop().status());
  auto log = hub.log();
  ASSERT_EQ(endpoints(), (std::vector<std::string>{"hello", "status", "hello", "status"}));
  // Headers as the plain call's: the same three signed headers, no Content-Type, a verified signature.
  for (const auto& r : {log[1], log[3]}) {
    EXPECT_EQ(r.sig, "ok");
    EXPECT_FALSE(r.header("Content-Type"));
    EXPECT_EQ(r.header("X-Velko-Device"), desktop().store().device_id);
    EXPECT_EQ(r.header("X-Velko-Sig").value_or("").size(), 88u);
    EXPECT_EQ(r.target, "/desktop/v1/tarve/status");
  }

  // Each of the three checks, failing, ends the call there.
  for (int failing = 1; failing <= 3; ++failing) {
    hub.clear_log();
    int n = 0;
    auto result = desktop().status_guarded([&] { return ++n != failing; });
    EXPECT_EQ(text_of(result), "REFUSED: TARVE_STATUS_AUTHORITY_CHANGED") << failing;
    EXPECT_EQ(n, failing);
    EXPECT_EQ(hub.count("status"), 0u) << failing;
    EXPECT_EQ(hub.count("hello"), failing == 1 ? 0u : 1u) << failing;
  }

  // The stop flag set while the hub answers the hello: no status request goes out.
  hub.clear_log();
  std::atomic<bool> stop{false};
  hub.set_hook("hello", [&](const fake_tarve::LoggedRequest&) -> std::optional<Answer> {
    stop.store(true);
    return std::nullopt;
  });
  EXPECT_EQ(text_of(desktop().status_guarded([&] { return !stop.load(); })),
            "REFUSED: TARVE_STATUS_AUTHORITY_CHANGED");
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"hello"}));
  hub.clear_answers();

  // The test comes first: a revoked device whose test fails answers the authority refusal, and sends nothing.
  hub.clear_log();
  desktop().store_mut().revoked = true;
  EXPECT_EQ(text_of(desktop().status_guarded([] { return false; })), "REFUSED: TARVE_STATUS_AUTHORITY_CHANGED");
  EXPECT_EQ(text_of(desktop().status_guarded([] { return true; })), "REVOKED");
  EXPECT_TRUE(hub.log().empty());
}

TEST_F(MailCalls, GuardedMailWorkStopsBeforeTheWorkRequest) {
  const Json request = {{"op", "status"}};
  std::atomic<bool> moved{false};
  auto unmoved = [&] { return !moved.load(); };

  // A counter that moves once the orbit was fetched: no work request.
  hub.set_hook("mail_orbit", [&](const fake_tarve::LoggedRequest&) -> std::optional<Answer> {
    moved.store(true);
    return std::nullopt;
  });
  EXPECT_EQ(text_of(desktop().mail_work_guarded(request, unmoved)), "REFUSED: MAIL_AUTHORITY_CHANGED");
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"hello", "mail_orbit"}));
  hub.clear_answers();

  // One that moves during the work request's hello: no work request either.
  hub.clear_log();
  moved.store(false);
  std::atomic<int> hellos{0};
  hub.set_hook("hello", [&](const fake_tarve::LoggedRequest&) -> std::optional<Answer> {
    if (++hellos == 2) moved.store(true);
    return std::nullopt;
  });
  EXPECT_EQ(text_of(desktop().mail_work_guarded(request, unmoved)), "REFUSED: MAIL_AUTHORITY_CHANGED");
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"hello", "mail_orbit", "hello"}));
  hub.clear_answers();

  // One that moves only after the work request was sent changes nothing.
  hub.clear_log();
  moved.store(false);
  hub.set_hook("mail_work", [&](const fake_tarve::LoggedRequest&) -> std::optional<Answer> {
    moved.store(true);
    return std::nullopt;
  });
  auto answer = desktop().mail_work_guarded(request, unmoved);
  EXPECT_EQ(text_of(answer), "ok");
  hub.clear_answers();

  // The four checks, each failing in turn.
  for (int failing = 1; failing <= 4; ++failing) {
    hub.clear_log();
    int n = 0;
    EXPECT_EQ(text_of(desktop().mail_work_guarded(request, [&] { return ++n != failing; })),
              "REFUSED: MAIL_AUTHORITY_CHANGED")
        << failing;
    EXPECT_EQ(n, failing);
    EXPECT_EQ(hub.count("mail_work"), 0u);
    EXPECT_EQ(hub.count("mail_orbit"), failing == 1 ? 0u : 1u);
  }

  // Apart from the tests, the guarded call is the plain call: same requests, headers, body and checks.
  hub.clear_log();
  int n = 0;
  ASSERT_EQ(text_of(desktop().mail_work_guarded(request, [&] { return ++n > 0; })), "ok");
  EXPECT_EQ(n, 4);
  ASSERT_EQ(text_of(desktop().mail_work(request)), "ok");
  const auto log = hub.log();
  ASSERT_EQ(log.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& g = log[i];
    const auto& p = log[i + 4];
    EXPECT_EQ(g.endpoint, p.endpoint);
    EXPECT_EQ(g.method, p.method);
    EXPECT_EQ(g.body, p.body);
    EXPECT_EQ(g.sig, p.sig);
    std::vector<std::string> gh, ph;
    for (const auto& h : g.headers) gh.push_back(h.first + (h.first.rfind("X-Velko", 0) == 0 ? "" : "=" + h.second));
    for (const auto& h : p.headers) ph.push_back(h.first + (h.first.rfind("X-Velko", 0) == 0 ? "" : "=" + h.second));
    EXPECT_EQ(gh, ph) << g.endpoint;
  }
  EXPECT_EQ(log[3].sig, "ok");
  EXPECT_EQ(log[3].body, "{\"op\":\"status\"}");

  // A failed check of the answer is reported as the plain call reports it.
  hub.mail().set_knob("flip_signature_byte", true);
  EXPECT_EQ(text_of(desktop().mail_work_guarded(request, [] { return true; })), "REFUSED: MAIL_SIGNATURE_INVALID");

  // The first test comes before everything, even on a revoked device.
  hub.clear_log();
  desktop().store_mut().revoked = true;
  EXPECT_EQ(text_of(desktop().mail_work_guarded(request, [] { return false; })), "REFUSED: MAIL_AUTHORITY_CHANGED");
  EXPECT_EQ(text_of(desktop().mail_work_guarded(request, [] { return true; })), "REVOKED");
  EXPECT_TRUE(hub.log().empty());
}

}  // namespace
}  // namespace tarve_client
