// The pure mail checks: fixture answers signed outside our code (python3-cryptography), the fake hub's own orbit
// built byte for byte like them, the request rules, the signed envelope codes and hostile canonical texts.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/tarve-client/src/desktop.hpp"
#include "desktop/tarve-client/src/mail_work.hpp"
#include "platform/crypto.hpp"
#include "tests/fake_tarve/fake_mail.hpp"

namespace tarve_client {
namespace {

using norvi::Json;

// EXPECT is used because ASSERT returns void and cannot stand in a function with a result. A
// missing or malformed file is therefore recorded as a failure, and the caller gets a null Json.
Json mail_vectors() {
  std::ifstream in(std::string(NORVI_HUB_FIXTURES) + "/mail_vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = norvi::parse_strict(ss.str());
  EXPECT_TRUE(j.ok());
  return j.ok() ? *j : Json();
}

// The status goes through TarveError, so the expected strings below carry the "REFUSED: " prefix
// as well as the code. A check that passes reads "ok", which lets one table hold both outcomes.
std::string refusal(const norvi::Status& st) { return st.ok() ? "ok" : TarveError::from(st).text(); }
template <typename T>
std::string refusal(const norvi::Result<T>& r) {
  return refusal(r.status());
}

std::string b64(const std::string& bytes) { return norvi::crypto::base64_encode(bytes); }

// Reading with >> drops the newline at the end of the seed file. The seed pointer carries no
// length, so the file must give the 32 bytes an Ed25519 seed needs, that is 64 hex digits.
std::array<unsigned char, 64> hub_secret_key() {
  std::ifstream in(std::string(NORVI_HUB_FIXTURES) + "/hub-seed.hex");
  std::string hex;
  in >> hex;
  auto seed = norvi::crypto::hex_decode(hex);
  auto pair = norvi::crypto::ed25519_from_seed(reinterpret_cast<const std::uint8_t*>(seed->data()));
  std::array<unsigned char, 64> sk{};
  std::copy(pair.secret_key.data(), pair.secret_key.data() + 64, sk.begin());
  return sk;
}

// No hub runs and no clock is read here: answers, keys and the current second all come from the
// vectors, so a bound can be tested to the exact second.
class MailChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(norvi::crypto::init()); }
  // The vectors are loaded anew for each test, so a change a test makes to v cannot reach the next
  // one.
  void SetUp() override { v = mail_vectors(); }

  // Pin, device and challenge stay at their fixture values; a test varies only the answer or the
  // time. The tests for another device or challenge call verify_orbit directly.
  norvi::Result<Json> orbit(const Json& answer, std::uint64_t now) {
    return mail_work::verify_orbit(answer, pin(), device(), v["orbit_challenge"].get<std::string>(), now);
  }
  std::string pin() const { return v["hub_pubkey_b64"]; }
  std::string device() const { return v["device_id"]; }
  std::uint64_t now() const { return v["now"].get<std::uint64_t>(); }

  Json v;
};

// Follows the order of a real call: the orbit is verified first, then the work answer against the
// orbit's scope, then the planned intent against the messages of that orbit.
TEST_F(MailChecks, IndependentlySignedAnswersVerify) {
  auto o = orbit(v["orbit"], now());
  ASSERT_TRUE(o.ok()) << refusal(o);
  EXPECT_EQ(*o, v["orbit"]);
  // The work answer has a challenge of its own; the orbit's would not match it.
  auto w = mail_work::verify_work(v["work_request"], v["work"], pin(), device(), v["work_challenge"].get<std::string>(),
                                  v["scope"], now());
  ASSERT_TRUE(w.ok()) << refusal(w);
  EXPECT_TRUE(mail_work::verify_plan_source(v["work"]["intent"], v["orbit"]).ok());

  // The fake hub builds the same snapshot, byte for byte, and its executor key is the fixtures' one.
  fake_tarve::FakeMail fake;
  // The key must be set before an answer is built, because the answer is signed with it. Ed25519
  // signatures are deterministic, so the same key and text give the same signature, and a byte
  // comparison with the fixtures is possible.
  fake.set_hub_key(hub_secret_key());
  EXPECT_EQ(fake.executor_pubkey_b64(), v["executor_pubkey_b64"]);
  const Json built = fake.orbit_answer(device(), v["orbit_challenge"], static_cast<std::int64_t>(now()));
  // Comparing the dumped text is stricter than comparing values: a different key order or a number
  // written as 1.0 instead of 1 would show.
  EXPECT_EQ(norvi::dump_compact(built), norvi::dump_compact(v["orbit"]));
}

// The desktop's time is moved, not the answer's, because a changed observed_at would break the
// signed body before freshness was reached. Both bounds are inclusive: 60 passes and 61 is
// refused, in either direction.
TEST_F(MailChecks, FreshnessIsSixtySecondsEitherWay) {
  for (const auto& [delta, want] : std::vector<std::pair<int, std::string>>{
           {0, "ok"}, {60, "ok"}, {-60, "ok"}, {61, "REFUSED: MAIL_SCOPE_OR_FRESHNESS_INVALID"},
           {-61, "REFUSED: MAIL_SCOPE_OR_FRESHNESS_INVALID"}}) {
    // A negative delta is converted to unsigned and wraps, so adding -60 still gives the second 60
    // before now.
    EXPECT_EQ(refusal(orbit(v["orbit"], now() + delta)), want) << delta;
  }
  // Another device or another challenge is refused the same way.
  EXPECT_EQ(refusal(mail_work::verify_orbit(v["orbit"], pin(), "dev-other", v["orbit_challenge"].get<std::string>(),
                                            now())),
            "REFUSED: MAIL_SCOPE_OR_FRESHNESS_INVALID");
  EXPECT_EQ(refusal(mail_work::verify_orbit(v["orbit"], pin(), device(), std::string(32, '0'), now())),
            "REFUSED: MAIL_SCOPE_OR_FRESHNESS_INVALID");
}

// The approval's time against the desktop's clock, at a fixed second: the fake hub signs an approve answer whose
// approved_at lies 60 or 61 seconds ahead of it, and the work check runs at that same second.
TEST_F(MailChecks, ApprovalTimeIsAtMostSixtySecondsAhead) {
  fake_tarve::FakeMail fake;
  fake.set_hub_key(hub_secret_key());
  const std::int64_t at = static_cast<std::int64_t>(now());
  // One challenge serves both requests, since it is handed to the fake and to the check alike.
  const std::string challenge(32, 'c');
  const Json plan{{"op", "plan"},
                  {"account_id", "acct-home"},
                  {"message_id", fake.messages()[0]["id"]},
                  {"action", "reply"},
                  {"payload", {{"text", "Thanks, see you then."}}}};
  // The plan has to be answered first: the approve request below names the intent this creates.
  // Verifying it at once keeps a bad plan from passing for an approval failure.
  const Json planned = fake.work_answer(plan, device(), challenge, at);
  ASSERT_TRUE(mail_work::verify_work(plan, planned, pin(), device(), challenge, fake.scope(), now()).ok());
  const std::string id = planned["intent"]["id"];
  // The intent's id is also its plan hash, so the same value is sent in both fields.
  const Json approve{{"op", "approve"}, {"intent_id", id}, {"plan_hash", id}, {"nonce", "nonce-0123456789ab"}};
  for (const auto& [offset, want] : std::vector<std::pair<int, std::string>>{
           {0, "ok"}, {60, "ok"}, {61, "REFUSED: MAIL_APPROVAL_RESPONSE_CHANGED"}}) {
    // The knob is set before the answer is signed, so the signature stays valid and the time alone
    // decides. With 61, approved_at is now + 61 and is refused.
    fake.set_knob("approved_at_offset", offset);
    const Json answer = fake.work_answer(approve, device(), challenge, at);
    EXPECT_EQ(refusal(mail_work::verify_work(approve, answer, pin(), device(), challenge, fake.scope(), now())), want)
        << offset;
  }
}

// Fields are checked against a list for each operation, but missing ones are not refused here: a
// bare plan passes, and so does a null rule_id. A field that belongs to another operation is
// refused.
TEST_F(MailChecks, RequestRules) {
  // The total must be at least 35, or the unsigned subtraction wraps. Each x takes one byte, as it
  // needs no escape.
  auto sized = [](std::size_t total) {
    // {"op":"plan","payload":{"text":"…"}} is 35 bytes around the text.
    return Json{{"op", "plan"}, {"payload", {{"text", std::string(total - 35, 'x')}}}};
  };
  // Confirms the 35 on a small request, 65 letters plus 35, before the size limit rows rely on it.
  // That limit is inclusive: 65536 bytes pass and 65537 do not.
  ASSERT_EQ(norvi::dump_compact(sized(100)).size(), 100u);
  const std::pair<Json, std::string> table[] = {
      {Json{{"op", "plan"}}, "ok"},
      {Json{{"op", "plan"}, {"account_id", "a"}, {"message_id", "m"}, {"action", "reply"}, {"payload", {}},
            {"rule_id", nullptr}},
       "ok"},
      {Json{{"op", "status"}}, "ok"},
      {Json{{"op", "status"}, {"intent_id", "x"}}, "REFUSED: MAIL_REQUEST_FIELD_INVALID"},
      {Json{{"op", "analyze"}, {"scope", "x"}}, "REFUSED: MAIL_REQUEST_FIELD_INVALID"},
      {Json{{"op", "cancel"}, {"intent_id", "x"}}, "ok"},
      {Json{{"op", "dispatch"}, {"nonce", "x"}}, "REFUSED: MAIL_REQUEST_FIELD_INVALID"},
      {Json{{"op", "approve"}, {"intent_id", "x"}, {"plan_hash", "y"}, {"nonce", "z"}}, "ok"},
      {Json{{"op", "policy_put"}, {"rules", Json::array()}, {"expected_revision", 1}, {"nonce", "n"}}, "ok"},
      {Json{{"op", "policy_put"}, {"intent_id", "x"}}, "REFUSED: MAIL_REQUEST_FIELD_INVALID"},
      {Json{{"op", "delete"}}, "REFUSED: MAIL_OPERATION_INVALID"},
      {Json{{"op", 5}}, "REFUSED: MAIL_OPERATION_INVALID"},
      {Json{{"intent_id", "x"}}, "REFUSED: MAIL_OPERATION_INVALID"},
      {Json::array({1}), "REFUSED: MAIL_REQUEST_INVALID"},
      {Json("plan"), "REFUSED: MAIL_REQUEST_INVALID"},
      {sized(65536), "ok"},
      {sized(65537), "REFUSED: MAIL_REQUEST_TOO_LARGE"},
  };
  for (const auto& [request, want] : table) {
    // The text is cut to 80 characters so that a failing size row does not print 64 KiB.
    EXPECT_EQ(refusal(mail_work::validate_request(request)), want) << request.dump().substr(0, 80);
  }
}

TEST_F(MailChecks, SignedEnvelopeCodes) {
  const Json approval = v["work"]["intent"]["approval"];
  const std::string domain(mail_work::kApprovalDomain);
  // The untouched envelope must pass first; otherwise the refusals below would prove nothing about
  // the single change each row makes.
  ASSERT_TRUE(mail_work::verify_signed(approval, pin(), domain).ok());
  auto changed = [&](auto change) {
    Json e = approval;
    change(e);
    return e;
  };
  const std::string sig = approval["signature"];
  auto raw_sig = *norvi::crypto::base64_decode(sig);
  std::string flipped = raw_sig;
  // One flipped bit keeps the signature at 64 bytes, so it gets past the length check and fails in
  // the verification itself. The 63-byte row covers the length.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x40);
  // The brackets balance, so only the depth of 200 makes this text unacceptable to the strict
  // reader.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The rows follow the order of the checks: canonical present and a string, then readable, then
  // equal to body, then the signature. In the two body rows canonical and signature are untouched,
  // so the comparison alone catches the change.
  const std::pair<Json, std::string> envelopes[] = {
      {changed([](Json& e) { e.erase("canonical"); }), "REFUSED: MAIL_CANONICAL_REQUIRED"},
      {changed([](Json& e) { e["canonical"] = Json::object(); }), "REFUSED: MAIL_CANONICAL_REQUIRED"},
      {changed([](Json& e) { e["canonical"] = "{"; }), "REFUSED: MAIL_CANONICAL_INVALID"},
      {changed([&](Json& e) { e["canonical"] = deep; }), "REFUSED: MAIL_CANONICAL_INVALID"},
      {changed([](Json& e) { e["canonical"] = R"({"a":1,"a":1})"; }), "REFUSED: MAIL_CANONICAL_INVALID"},
      {changed([](Json& e) { e["body"]["approved_at"] = e["body"]["approved_at"].get<double>(); }),
       "REFUSED: MAIL_SIGNED_BODY_CHANGED"},  // 1700000090.0 is not 1700000090
      {changed([](Json& e) { e["body"].erase("expires_at"); }), "REFUSED: MAIL_SIGNED_BODY_CHANGED"},
      {changed([](Json& e) { e.erase("signature"); }), "REFUSED: MAIL_SIGNATURE_INVALID"},
      {changed([](Json& e) { e["signature"] = 7; }), "REFUSED: MAIL_SIGNATURE_INVALID"},
      {changed([&](Json& e) { e["signature"] = b64(raw_sig.substr(0, 63)); }), "REFUSED: MAIL_SIGNATURE_INVALID"},
      {changed([&](Json& e) { e["signature"] = b64(flipped); }), "REFUSED: MAIL_SIGNATURE_INVALID"},
  };
  for (const auto& [envelope, want] : envelopes) {
    EXPECT_EQ(refusal(mail_work::verify_signed(envelope, pin(), domain)), want) << envelope.dump().substr(0, 60);
  }
  // Another domain is another signed text.
  EXPECT_EQ(refusal(mail_work::verify_signed(approval, pin(), mail_work::kWorkDomain)), "REFUSED: MAIL_SIGNATURE_INVALID");
  // Keys: not Base64 of 32 bytes, or not a valid point. libsodium refuses the small-order all-zero key that plain
  // RFC 8032 decoding would take.
  for (const std::string& key : {std::string("not base64"), b64(std::string(31, 'k')), pin().substr(0, 43),
                                 std::string(43, 'A') + "="}) {
    // Base64 of 32 bytes is 44 characters including one "=", so the pin cut to 43 lacks its
    // padding and is refused.
    EXPECT_EQ(refusal(mail_work::verify_signed(approval, key, domain)), "REFUSED: MAIL_PIN_INVALID") << key;
  }
  // The key is checked before the signature's length, the point after it.
  EXPECT_EQ(refusal(mail_work::verify_signed(changed([](Json& e) { e["signature"] = "AAAA"; }), "x", domain)),
            "REFUSED: MAIL_PIN_INVALID");
  // "AAAA" decodes to three bytes, far from the 64 of a signature, so the length check answers
  // before the point is looked at.
  EXPECT_EQ(refusal(mail_work::verify_signed(changed([](Json& e) { e["signature"] = "AAAA"; }),
                                             std::string(43, 'A') + "=", domain)),
            "REFUSED: MAIL_SIGNATURE_INVALID");
}

// Hub canonical texts up to the 4 MiB bound that the strict reader refuses (nesting past its bound, a repeated
// key) are MAIL_CANONICAL_INVALID, and a message's canonical text MAIL_MESSAGE_CANONICAL_INVALID: no crash.
TEST_F(MailChecks, HostileCanonicalTextsAreRefusedNotFollowed) {
  // The digest is recomputed for the new text, so the digest check passes and the text reaches the
  // reader. The signature is left stale, which shows that reading comes before it.
  auto attested = [&](const std::string& canonical) {
    Json answer = v["orbit"];
    answer["tarve_attestation"]["canonical"] = canonical;
    answer["tarve_attestation"]["body_sha256"] = norvi::crypto::sha256_hex(canonical);
    return answer;
  };
  const std::size_t half = mail_work::kMaxAttestedCanonical / 2;
  const std::string deepest = std::string(half, '[') + std::string(half, ']');
  ASSERT_EQ(deepest.size(), mail_work::kMaxAttestedCanonical);
  EXPECT_EQ(refusal(orbit(attested(deepest), now())), "REFUSED: MAIL_CANONICAL_INVALID");
  std::string repeated = v["orbit"]["tarve_attestation"]["canonical"];
  // Position 1 is just after the opening brace, so the object gets a second "schema" key.
  repeated.insert(1, R"("schema":"x",)");
  EXPECT_EQ(refusal(orbit(attested(repeated), now())), "REFUSED: MAIL_CANONICAL_INVALID");
  // One byte over the bound is refused with the digest code although the digest matches, so the
  // length is tested before the text is read.
  EXPECT_EQ(refusal(orbit(attested(deepest + " "), now())), "REFUSED: MAIL_ATTESTATION_DIGEST_INVALID");
  Json stale = v["orbit"];
  stale["tarve_attestation"]["body_sha256"] = std::string(64, '0');
  EXPECT_EQ(refusal(orbit(stale, now())), "REFUSED: MAIL_ATTESTATION_DIGEST_INVALID");
  stale.erase("tarve_attestation");
  EXPECT_EQ(refusal(orbit(stale, now())), "REFUSED: MAIL_ATTESTATION_REQUIRED");

  const Json intent = v["work"]["intent"];
  for (const std::string& text : {std::string(1000, '[') + std::string(1000, ']'),
                                  std::string(R"({"id":"a","id":"a"})"), std::string("{")}) {
    Json o = v["orbit"];
    o["messages"][0]["message_canonical"] = text;
    // The edited orbit no longer matches its attestation, yet the code is about the message:
    // verify_plan_source does not verify the orbit, so callers must do that first.
    EXPECT_EQ(refusal(mail_work::verify_plan_source(intent, o)), "REFUSED: MAIL_MESSAGE_CANONICAL_INVALID");
  }
}

TEST_F(MailChecks, PlanSourceAgainstTheFreshOrbit) {
  const Json intent = v["work"]["intent"];
  auto with_orbit = [&](auto change) {
    Json o = v["orbit"];
    change(o);
    return refusal(mail_work::verify_plan_source(intent, o));
  };
  EXPECT_EQ(with_orbit([](Json&) {}), "ok");
  EXPECT_EQ(with_orbit([](Json& o) { o.erase("messages"); }), "REFUSED: MAIL_CURRENT_SOURCE_REQUIRED");
  // The intent's message is the first one; without it there is nothing to compare the plan with.
  EXPECT_EQ(with_orbit([](Json& o) { o["messages"].erase(0); }), "REFUSED: MAIL_CURRENT_MESSAGE_REQUIRED");
  // A message is found by account as well as id, so the same id under another account counts as
  // missing, not as changed.
  EXPECT_EQ(with_orbit([](Json& o) { o["messages"][0]["account_id"] = "acct-other"; }),
            "REFUSED: MAIL_CURRENT_MESSAGE_REQUIRED");
  // A removed field is refused just like a changed one, so an absent proof cannot pass as equal.
  for (const char* key : {"message_revision", "message_sha256", "account_revision", "account_config_sha256"}) {
    EXPECT_EQ(with_orbit([&](Json& o) { o["messages"][0][key] = "changed"; }), "REFUSED: MAIL_FRESH_SOURCE_CHANGED");
    EXPECT_EQ(with_orbit([&](Json& o) { o["messages"][0].erase(key); }), "REFUSED: MAIL_FRESH_SOURCE_CHANGED");
  }
  EXPECT_EQ(with_orbit([](Json& o) { o["messages"][0]["provenance"]["mailbox"] = "Archive"; }),
            "REFUSED: MAIL_FRESH_SOURCE_CHANGED");
  // The plan is also tied to the scope of the whole orbit, even when its own message is unchanged.
  EXPECT_EQ(with_orbit([](Json& o) { o["scope"] = std::string(64, 'a'); }), "REFUSED: MAIL_FRESH_SOURCE_CHANGED");
  EXPECT_EQ(with_orbit([](Json& o) { o["messages"][0].erase("message_canonical"); }),
            "REFUSED: MAIL_MESSAGE_CANONICAL_REQUIRED");
  // Here message_canonical keeps the old subject, so the displayed field and the canonical text
  // disagree.
  EXPECT_EQ(with_orbit([](Json& o) { o["messages"][0]["subject"] = "Changed"; }), "REFUSED: MAIL_MESSAGE_CHANGED");
  // The number type counts too: a floating-point time is refused, as with approved_at in the
  // signed envelope.
  EXPECT_EQ(with_orbit([](Json& o) { o["messages"][0]["received_at"] = 1700000001.0; }),
            "REFUSED: MAIL_MESSAGE_CHANGED");
}

}  // namespace
}  // namespace tarve_client
