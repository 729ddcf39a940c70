// Hello, pairing and signed hub calls of the hub client against the in-process fake hub.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/tarve-client/src/hub_calls.hpp"
#include "desktop/tarve-client/src/journal_thread.hpp"
#include "desktop/tarve-client/src/desktop.hpp"
#include "platform/crypto.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace tarve_client {
namespace {

using fake_tarve::Answer;

// Binary mode keeps every byte, so records can be compared exactly. A file that cannot be opened
// reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns a Status back into a TarveError and takes its text, so one string comparison covers both
// the kind ("PROTOCOL: ") and the detail after it.
std::string error_text(const norvi::Status& st) { return TarveError::from(st).text(); }

class HubTest : public ::testing::Test {
 protected:
  // gtest calls this once, before it builds the first fixture object, so the process-wide crypto
  // and HTTP setup is done before the `hub` member is constructed.
  static void SetUpTestSuite() {
    ASSERT_TRUE(norvi::crypto::init());
    ASSERT_TRUE(norvi::http::global_init());
  }

  void SetUp() override {
    std::string tmpl = test_support::temporary_folder() + "/norvi-hub-XXXXXX";
    // mkdtemp() writes the unique name over the X's in place, so `tmpl` is the real path only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Only the name is set here. The directory does not exist yet, so Desktop::open() makes it,
    // with the private mode it insists on, and mints a new identity in it.
    device_dir_ = root_ + "/device";
    ASSERT_GT(hub.start(), 0);
    desktop_ = open_desktop();
  }

  // gtest runs this even after a fatal failure in SetUp(). FailedAnswersMapToTheirErrors has
  // already stopped the hub by now, so stop() is called a second time there.
  void TearDown() override {
    hub.stop();
    std::filesystem::remove_all(root_);
  }

  // Uses EXPECT and an empty optional because gtest's ASSERT macros return void and cannot be used
  // in a function that returns a value.
  std::optional<Desktop> open_desktop() {
    auto d = Desktop::open(device_dir_);
    EXPECT_TRUE(d.ok()) << d.status().text();
    if (!d.ok()) return std::nullopt;
    return std::move(*d);
  }

  Desktop& d() { return *desktop_; }

  // Pairs the device with the fake hub and clears the hub's log.
  void pair() {
    // Set before the request, so a single poll is enough to reach Connected. The ASSERTs below
    // leave only this helper, not the test that called it.
    hub.set_decision("APPROVED");
    auto r = d().begin_pairing(hub.url(), "test-desktop", fingerprint(hub.pubkey_b64()));
    ASSERT_TRUE(r.ok()) << r.status().text();
    auto c = d().poll_pairing();
    ASSERT_TRUE(c.ok()) << c.status().text();
    ASSERT_EQ(*c, TarveConnection::Connected);
    // Drops the entries of the pairing itself, so a test that calls pair() can count log entries
    // from zero.
    hub.clear_log();
  }

  // Reads the file and not the open Desktop, so a test can tell what was saved from what is only
  // held in memory. A record that does not parse fails the test and comes back as a null value.
  norvi::Json saved_record() {
    auto j = norvi::parse_strict(read_file(device_dir_ + "/device.json"));
    EXPECT_TRUE(j.ok());
    return j.ok() ? *j : norvi::Json();
  }

  // Members are destroyed in reverse order, so the hub, declared first, outlives the Desktop that
  // talks to it.
  fake_tarve::FakeTarve hub{fake_tarve::Options{}};
  std::string root_;
  std::string device_dir_;
  // Optional so that a test can drop the handle and open another on the same directory, as
  // PairingEndToEnd does.
  std::optional<Desktop> desktop_;
};

// Walks one device through the whole pairing: hello, request, a poll while the owner has not
// decided, a poll after approval, then a reopen from disk. The log is cleared between the stages,
// so each count covers one call only.
TEST_F(HubTest, PairingEndToEnd) {
  hub.set_decision("PENDING");
  const std::string fp = fingerprint(hub.pubkey_b64());
  auto hello = d().hello(hub.url());
  ASSERT_TRUE(hello.ok()) << hello.status().text();
  EXPECT_EQ(hello->tarve_id, hub.tarve_id());
  EXPECT_EQ(hello->fingerprint, fp);
  hub.clear_log();

  // The final "/" is given on purpose. Joined as it stands, it would put a double slash in the
  // request paths checked below.
  auto reply = d().begin_pairing(hub.url() + "/", "test-desktop", fp);
  ASSERT_TRUE(reply.ok()) << reply.status().text();
  EXPECT_EQ((*reply)["approval_code"], "428913");

  auto log = hub.log();
  // begin_pairing() sends a hello of its own before the pairing request and does not rely on the
  // one made above.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].endpoint, "hello");
  // 48 lowercase hex digits are a challenge of 24 bytes. The pattern must match the whole target,
  // so no other query parameter may be added.
  EXPECT_TRUE(std::regex_match(log[0].target, std::regex("/desktop/v1/hello\\?challenge=[0-9a-f]{48}")))
      << log[0].target;
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[1].endpoint, "pair");
  EXPECT_EQ(log[1].target, "/desktop/v1/session/pair");
  // Compared as text, so the key order counts too: the body goes out compact, with its keys in
  // byte order.
  EXPECT_EQ(log[1].body, "{\"device_id\":\"" + d().store().device_id +
                             "\",\"device_name\":\"test-desktop\",\"device_pubkey\":\"" + d().public_key_b64() + "\"}");
  EXPECT_EQ(log[1].header("Content-Type").value_or(""), "application/json");
  for (const auto& r : log) EXPECT_FALSE(r.has_velko_headers()) << r.endpoint;

  const Store& s = d().store();
  EXPECT_EQ(s.tarve_url, hub.url());  // the final "/" removed
  EXPECT_EQ(s.tarve_id, hub.tarve_id());
  EXPECT_EQ(s.tarve_pubkey_b64, hub.pubkey_b64());
  EXPECT_EQ(s.pairing_id, "pair-0001");
  EXPECT_EQ(s.approval_code, "428913");
  // The state is worked out from the stored fields: a pending pairing id and no credential yet
  // read as Pairing.
  EXPECT_EQ(connection_of(s), TarveConnection::Pairing);
  EXPECT_EQ(saved_record()["approval_code"], "428913");

  hub.clear_log();
  auto c = d().poll_pairing();
  ASSERT_TRUE(c.ok()) << c.status().text();
  EXPECT_EQ(*c, TarveConnection::Pairing);
  log = hub.log();
  ASSERT_EQ(log.size(), 1u);  // no hello before a poll
  EXPECT_EQ(log[0].target, "/desktop/v1/session/pair/pair-0001");
  EXPECT_FALSE(log[0].has_velko_headers());

  hub.set_decision("APPROVED");
  c = d().poll_pairing();
  ASSERT_TRUE(c.ok()) << c.status().text();
  EXPECT_EQ(*c, TarveConnection::Connected);
  // Approval swaps the pending fields for the credential. Were the pairing id left in place, the
  // last check of this test would poll again instead of answering "not pairing".
  EXPECT_FALSE(d().store().pairing_id);
  EXPECT_FALSE(d().store().approval_code);
  EXPECT_TRUE(d().store().credential.is_object());

  // What was saved is what a new handle reads.
  desktop_.reset();
  // The old handle was dropped first, so all that is checked from here on came from device.json.
  desktop_ = open_desktop();
  EXPECT_EQ(connection_of(d().store()), TarveConnection::Connected);
  EXPECT_EQ(d().store().tarve_url, hub.url());
  EXPECT_EQ(error_text(d().poll_pairing().status()), "LOCAL: not pairing");
}

// A refusal ends the pairing both in memory and in the file, but keeps the hub's identity, so a
// later attempt is still held to the same pinned hub.
TEST_F(HubTest, RefusedPairingClearsThePendingPairing) {
  hub.set_decision("REFUSED");
  ASSERT_TRUE(d().begin_pairing(hub.url(), "n", fingerprint(hub.pubkey_b64())).ok());
  auto c = d().poll_pairing();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(error_text(c.status()), "REFUSED: The owner refused this device");
  EXPECT_FALSE(d().store().pairing_id);
  EXPECT_FALSE(d().store().approval_code);
  EXPECT_EQ(d().store().tarve_id, hub.tarve_id());  // the pins stay
  EXPECT_TRUE(saved_record()["pairing_id"].is_null());
}

// The third argument is the fingerprint the owner confirmed. It is compared with the key from the
// hello before anything is sent to pair, so a mismatch costs one hello and leaves no pin behind,
// in memory or on disk.
TEST_F(HubTest, UnconfirmedFingerprintSendsNoPairingRequest) {
  auto r = d().begin_pairing(hub.url(), "n", "0000-0000-0000-0000");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.status()), "FAKE_TARVE: fingerprint " + fingerprint(hub.pubkey_b64()) +
                                        " is not the one the owner confirmed");
  EXPECT_EQ(hub.count("hello"), 1u);
  EXPECT_EQ(hub.count("pair"), 0u);
  EXPECT_FALSE(d().store().tarve_id);
  EXPECT_TRUE(saved_record()["tarve_id"].is_null());
}

// The first part runs with nothing pinned and tests the answer by itself. The second part pairs
// first and then tests the answer against the pins, so the order of the two parts matters.
TEST_F(HubTest, HelloAnswersThatFailTheChecks) {
  const std::string other_seed(64, '7');
  // Starts from a default Answer and changes only the fields under test, so the rest of the hello
  // stays as the fake hub makes it.
  auto with = [](auto change) {
    Answer a;
    change(a);
    return a;
  };
  // A well-formed key, so that rows using it whole get past the key check and fail on the field
  // they are about.
  const std::string key = "DBI+N20foRhEht/cxchHg2aqLNZhIrf8w5RcuxhhNAU=";
  // The rows also show the order of the checks. All three fields must be present before any is
  // decoded, and the key is judged before the signature: the row with a 43-character key also has
  // the bad signature "x", yet it is reported as a bad key. "AAAA" decodes to 3 bytes where a
  // signature has 64.
  const std::pair<Answer, std::string> table[] = {
      {with([](Answer& a) { a.sign_challenge = std::string(48, '0'); }), "FAKE_TARVE: Tarve did not sign the challenge"},
      {Answer::json(200, {{"tarve_pubkey", key}, {"sig", "x"}}), "PROTOCOL: no tarve_id"},
      {Answer::json(200, {{"tarve_id", 5}, {"tarve_pubkey", key}, {"sig", "x"}}), "PROTOCOL: no tarve_id"},
      {Answer::json(200, {{"tarve_id", "t"}, {"sig", "x"}}), "PROTOCOL: no tarve_pubkey"},
      {Answer::json(200, {{"tarve_id", "t"}, {"tarve_pubkey", key}}), "PROTOCOL: no sig"},
      {Answer::json(200, {{"tarve_id", "t"}, {"tarve_pubkey", key.substr(0, 43)}, {"sig", "x"}}),
       "PROTOCOL: bad tarve key"},
      {Answer::json(200, {{"tarve_id", "t"}, {"tarve_pubkey", std::string(43, 'A') + "="}, {"sig", std::string(86, 'A') + "=="}}),
       "PROTOCOL: bad tarve key"},  // the identity point is of small order
      {Answer::json(200, {{"tarve_id", "t"}, {"tarve_pubkey", key}, {"sig", "AAAA"}}), "PROTOCOL: bad sig"},
      {Answer::text(500, "hub broke"), "REFUSED: 500 hub broke"},
  };
  for (const auto& [answer, want] : table) {
    hub.push("hello", answer);
    auto r = d().hello(hub.url());
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(error_text(r.status()), want);
  }
  // Unreadable answers are PROTOCOL, however they are malformed.
  for (const Answer& a : {Answer::text(200, "not json"), Answer::nested(10000), Answer::text(200, "{\"a\":1,\"a\":2}")}) {
    // The three bodies are text that is not JSON, very deep nesting and a key given twice. Only
    // the kind is compared, so the parser's wording is free to change.
    hub.push("hello", a);
    auto r = d().hello(hub.url());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(TarveError::from(r.status()).kind(), TarveError::Kind::Protocol) << r.status().text();
  }

  // Once pinned, another hub key is named by both fingerprints.
  hub.set_decision("PENDING");
  // The pins are set as soon as the pairing request is accepted. The owner's approval is not
  // needed for the checks that follow.
  ASSERT_TRUE(d().begin_pairing(hub.url(), "n", fingerprint(hub.pubkey_b64())).ok());
  hub.push("hello", with([&](Answer& a) { a.sign_seed_hex = other_seed; }));
  auto r = d().hello(hub.url());
  ASSERT_FALSE(r.ok());
  fake_tarve::Options other_options;
  other_options.seed_hex = other_seed;
  // This second hub is never started. It exists only to work out the public key that belongs to
  // the other seed.
  fake_tarve::FakeTarve other(other_options);
  EXPECT_EQ(error_text(r.status()), "FAKE_TARVE: pinned " + fingerprint(hub.pubkey_b64()) + " but this Tarve presents " +
                                        fingerprint(other.pubkey_b64()));
  // The key is the pinned one and only the id differs, which is refused too: with a key pinned,
  // both must match.
  hub.push("hello", with([](Answer& a) { a.tarve_id = "tarve-elsewhere"; }));
  EXPECT_EQ(TarveError::from(d().hello(hub.url()).status()).kind(), TarveError::Kind::FakeTarve);
}

// The hub's id is not "someone-else", yet the hello passes. A stored id is held against the hub
// only when a key is pinned with it, unlike the pinned case at the end of the test above.
TEST_F(HubTest, PinnedIdWithoutKeyAcceptsAnySigningHub) {
  d().store_mut().tarve_id = "someone-else";
  EXPECT_TRUE(d().hello(hub.url()).ok());
}

TEST_F(HubTest, MalformedPairingRepliesLeaveTheRecordAlone) {
  const std::string fp = fingerprint(hub.pubkey_b64());
  // An approval code has to be a string of exactly six digits. These are too short, too long, hold
  // a letter, or are the number 123456 instead of a string.
  for (const norvi::Json& code : {norvi::Json("12345"), norvi::Json("1234567"), norvi::Json("12a456"), norvi::Json(123456)}) {
    hub.push("pair", Answer::json(200, {{"approval_code", code}, {"pairing_id", "p-1"}}));
    auto r = d().begin_pairing(hub.url(), "n", fp);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_text(r.status()), "PROTOCOL: missing approval code") << code.dump();
  }
  // The id becomes a path segment of the poll request. Joined unchecked, "../tarve/status" would
  // lead to another endpoint, and "p?x=1" or "p#f" would cut the path short.
  for (const char* id : {"../tarve/status", "a/b", "p?x=1", "p#f", "p 1", ".."}) {
    hub.push("pair", Answer::json(200, {{"approval_code", "123456"}, {"pairing_id", id}}));
    auto r = d().begin_pairing(hub.url(), "n", fp);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_text(r.status()), "PROTOCOL: unsafe pairing_id") << id;
  }
  // The hello succeeded in each round above, yet nothing is pinned: the hub's address and identity
  // are stored only together with an accepted pairing reply.
  EXPECT_FALSE(d().store().tarve_id);
  EXPECT_FALSE(d().store().pairing_id);
  EXPECT_TRUE(saved_record()["tarve_url"].is_null());

  // A stored pairing id that would change the path is never sent.
  hub.push("pair", Answer::json(200, {{"approval_code", "123456"}}));
  // A reply without a pairing id is accepted and leaves the field empty, which lets the test plant
  // an unsafe id in the store by hand.
  ASSERT_TRUE(d().begin_pairing(hub.url(), "n", fp).ok());
  EXPECT_FALSE(d().store().pairing_id);
  d().store_mut().pairing_id = "../tarve/status";
  hub.clear_log();
  EXPECT_EQ(error_text(d().poll_pairing().status()), "PROTOCOL: unsafe pairing_id");
  // The id is checked again when it is used, not only when it arrives, so a bad value already in
  // the record is stopped before any request.
  EXPECT_EQ(hub.log().size(), 0u);
}

// Each row is an approval whose credential must be turned down. The pairing stays pending after
// each one, so all rows run against the same begin_pairing().
TEST_F(HubTest, CredentialChecks) {
  hub.set_decision("PENDING");
  ASSERT_TRUE(d().begin_pairing(hub.url(), "n", fingerprint(hub.pubkey_b64())).ok());
  auto approved = [](const norvi::Json& credential) {
    return Answer::json(200, {{"status", "APPROVED"}, {"credential", credential}});
  };
  const std::string my_pk = d().public_key_b64();
  // Signed by the right hub for the right device id but for another public key, so matching the id
  // alone is not enough.
  norvi::Json foreign = hub.credential_for(d().store().device_id, "1hB3eJFCcR7/WyU0F/BPJK54IUYmw+u9FHw1H4U4GGD=");
  norvi::Json forged = hub.credential_for(d().store().device_id, my_pk);
  // The body is changed after the hub signed it, so the signature no longer covers what the
  // credential says.
  forged["body"]["scope"] = "everything";
  // The row with device id "x" has no signature and is reported as unsigned, not as belonging to
  // another device: a missing signature is noticed before the body is compared.
  const std::pair<Answer, std::string> table[] = {
      {approved(foreign), "PROTOCOL: credential is for another device"},
      {approved(hub.credential_for("dev-0000000000000000", my_pk)), "PROTOCOL: credential is for another device"},
      {approved(forged), "FAKE_TARVE: credential not signed by the pinned Tarve"},
      {approved({{"body", {{"device_id", "x"}}}}), "PROTOCOL: unsigned credential"},
      {approved(nullptr), "PROTOCOL: unsigned credential"},
      {Answer::json(200, {{"status", "APPROVED"}}), "PROTOCOL: unsigned credential"},
  };
  for (const auto& [answer, want] : table) {
    hub.push("pair_poll", answer);
    auto c = d().poll_pairing();
    ASSERT_FALSE(c.ok()) << want;
    EXPECT_EQ(error_text(c.status()), want);
    EXPECT_TRUE(d().store().pairing_id);  // the owner may poll again
    EXPECT_TRUE(d().store().credential.is_null());
  }
  // A reply with no status, or one that is not a string, counts as not decided yet and is no
  // error.
  for (const Answer& pending : {Answer::json(200, {{"other", 1}}), Answer::json(200, {{"status", 7}})}) {
    hub.push("pair_poll", pending);
    auto c = d().poll_pairing();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, TarveConnection::Pairing);
  }
}

// Makes four signed calls and reads them back from the hub's log. The hub checks each signature
// itself, and the text of each body is compared as well, because the signature depends on the
// exact bytes sent.
TEST_F(HubTest, SignedCallsAreVerifiedByTheHub) {
  pair();
  auto status = d().status();
  ASSERT_TRUE(status.ok()) << status.status().text();
  EXPECT_EQ((*status)["desktop_decision_context"], "right-pane.v1");
  auto thread = d().thread(42);
  ASSERT_TRUE(thread.ok()) << thread.status().text();
  // The keys are given as b, a. The payload hash checked below is taken over the compact text with
  // sorted keys, {"a":[true,null],"b":1}.
  auto decided = d().decide({{"proposal_id", "prop-1"}, {"payload", {{"b", 1}, {"a", {true, nullptr}}}}}, false);
  ASSERT_TRUE(decided.ok()) << decided.status().text();
  // A body built in another key order goes out, and is signed, in byte order.
  norvi::Json body = norvi::Json::object();
  body["b"] = 1;
  body["a"] = 2;
  hub.push("routing", Answer::json(200, {{"ok", true}}));
  ASSERT_TRUE(d().send_signed("POST", "/routing-consent", body).ok());

  const auto log = hub.log();
  // Four calls make eight entries: each signed call sends a fresh hello first, so even entries are
  // hellos and odd ones are the calls.
  ASSERT_EQ(log.size(), 8u);
  for (std::size_t i = 0; i < log.size(); i += 2) {
    EXPECT_EQ(log[i].endpoint, "hello");
    EXPECT_FALSE(log[i].has_velko_headers());
    EXPECT_EQ(log[i + 1].sig, "ok") << log[i + 1].target;
    EXPECT_EQ(log[i + 1].header("X-Velko-Device").value_or(""), d().store().device_id);
    // An Ed25519 signature has 64 bytes, which base64 writes as 88 characters with padding.
    EXPECT_EQ(log[i + 1].header("X-Velko-Sig").value_or("").size(), 88u);
    EXPECT_TRUE(std::regex_match(log[i + 1].header("X-Velko-Ts").value_or(""), std::regex("[1-9][0-9]*")));
  }
  EXPECT_EQ(log[1].target, "/desktop/v1/tarve/status");
  // A GET has no body here, so it names no content type either.
  EXPECT_FALSE(log[1].header("Content-Type"));
  EXPECT_EQ(log[3].target, "/desktop/v1/norvi/thread?since=42");
  EXPECT_EQ(log[5].target, "/desktop/v1/marlit/proposals/prop-1/decision");
  // `false` becomes "refuse". A proposal without a note still sends an empty one, and no route
  // token appears in the body.
  EXPECT_EQ(log[5].body, "{\"decision\":\"refuse\",\"payload_sha256\":\"" +
                             norvi::crypto::sha256_hex("{\"a\":[true,null],\"b\":1}") +
                             "\",\"surface\":\"right-pane\",\"tovu_note\":\"\"}");
  EXPECT_EQ(log[5].header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(log[7].body, "{\"a\":2,\"b\":1}");

  // Only decide_proposal sends a route token.
  hub.clear_log();
  ASSERT_TRUE(d().decide_proposal({{"proposal_id", "prop-2"}, {"tovu_note", "ok"}}, true, "tok-1").ok());
  // This proposal has no payload, so the hash is that of the text "null". The note is taken from
  // the proposal and the token from the third argument.
  EXPECT_EQ(hub.log().back().body, "{\"decision\":\"approve\",\"payload_sha256\":\"" + norvi::crypto::sha256_hex("null") +
                                       "\",\"surface\":\"right-pane\",\"tovu_note\":\"ok\",\"turn_route_token\":\"tok-1\"}");
}

TEST_F(HubTest, UnpairedAndUnsafeCallsSendNothing) {
  EXPECT_EQ(error_text(d().status().status()), "LOCAL: device not paired");
  pair();
  // "p%2F" is an encoded slash, which a server may decode into a new path segment, and an empty id
  // would leave an empty segment in the path.
  for (const char* id : {"a/b", "..", "../../tarve/status", "p?x", "p#x", "p q", "p%2F", ""}) {
    auto r = d().decide({{"proposal_id", id}}, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_text(r.status()), "PROTOCOL: unsafe proposal_id") << id;
  }
  EXPECT_EQ(error_text(d().decide({{"payload", 1}}, false).status()), "PROTOCOL: no proposal_id");
  // pair() cleared the log, so zero entries mean that the ids were refused before even the hello
  // was sent.
  EXPECT_EQ(hub.log().size(), 0u);
}

// A 401 with the code REVOKED marks the device, drops the credential and saves both. From then on,
// calls are answered from that mark without reaching the hub.
TEST_F(HubTest, RevokedDeviceIsRecordedAndSendsNothingMore) {
  pair();
  hub.push("status", Answer::json(401, {{"error", "REVOKED"}}));
  auto r = d().status();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.status()), "REVOKED");
  EXPECT_TRUE(d().store().revoked);
  EXPECT_TRUE(d().store().credential.is_null());
  const norvi::Json saved = saved_record();
  EXPECT_EQ(saved["revoked"], true);
  EXPECT_TRUE(saved["credential"].is_null());

  hub.clear_log();
  EXPECT_EQ(error_text(d().status().status()), "REVOKED");
  EXPECT_EQ(error_text(d().decide({{"proposal_id", "p"}}, false).status()), "REVOKED");
  EXPECT_EQ(hub.log().size(), 0u);

  // A new pairing clears the mark.
  pair();
  EXPECT_FALSE(d().store().revoked);
  EXPECT_TRUE(d().status().ok());
}

// The revocation holds in memory even when the record cannot be saved (here another writer replaced the
// identity while the request was in flight); the file is not overwritten.
TEST_F(HubTest, RevokedWhenTheSaveFails) {
  pair();
  const std::string record = device_dir_ + "/device.json";
  std::string replaced;
  // The hook runs while the status request is waiting for its answer, which places the swap of the
  // file after the call began and before the client tries to save the revocation.
  hub.set_hook("status", [&](const fake_tarve::LoggedRequest&) {
    norvi::Json other = saved_record();
    // Another seed of the right length, so the save meets a valid record of a different key and
    // not a damaged one.
    other["device_secret_b64"] = norvi::crypto::base64_encode(std::string(32, '\x01'));
    replaced = other.dump(2);
    // The new record gets mode 0600 under another name and is then renamed over the old one. With
    // a looser mode it would be refused for its mode instead of its key.
    const std::string tmp = record + ".new";
    std::ofstream(tmp, std::ios::binary) << replaced;
    ::chmod(tmp.c_str(), 0600);
    std::filesystem::rename(tmp, record);
    return std::optional<Answer>(Answer::json(401, {{"error", "REVOKED"}}));
  });
  EXPECT_EQ(error_text(d().status().status()), "REVOKED");
  EXPECT_TRUE(d().store().revoked);
  EXPECT_TRUE(d().store().credential.is_null());
  // The client must leave the other writer's bytes as they are, even though its own revocation
  // then lives in memory only.
  EXPECT_EQ(read_file(record), replaced);
  hub.clear_log();
  EXPECT_EQ(error_text(d().thread(0).status()), "REVOKED");
  EXPECT_EQ(hub.log().size(), 0u);
}

TEST_F(HubTest, FailedAnswersMapToTheirErrors) {
  pair();
  const std::string long_body(5000, 'z');
  // A 401 is read by its "error" code: a known credential code asks for repair, another string is
  // passed on, and anything else is UNKNOWN_AUTH_ERROR. Other statuses show the number and the
  // body. Bytes that are not UTF-8 are dropped, so "\xff\xfe" leaves "404 " with nothing after it.
  // Long text is cut at kHubTextCap and ends in an ellipsis.
  const std::pair<Answer, std::string> table[] = {
      {Answer::text(401, "<html>nope</html>"), "REFUSED: UNKNOWN_AUTH_ERROR"},
      {Answer::json(401, {{"error", 5}}), "REFUSED: UNKNOWN_AUTH_ERROR"},
      {Answer::json(401, {{"error", "CREDENTIAL_EXPIRED"}}), "REPAIR_REQUIRED: CREDENTIAL_EXPIRED"},
      {Answer::json(401, {{"error", "SOMETHING_ELSE"}}), "REFUSED: SOMETHING_ELSE"},
      {Answer::text(500, "RC_RECEIPT broke"), "REFUSED: 500 RC_RECEIPT broke"},
      {Answer::text(404, "\xff\xfe"), "REFUSED: 404 "},
      {Answer::text(500, long_body), "REFUSED: 500 " + std::string(kHubTextCap, 'z') + "\xE2\x80\xA6"},
      {Answer::json(401, {{"error", long_body}}), "REFUSED: " + std::string(kHubTextCap, 'z') + "\xE2\x80\xA6"},
  };
  for (const auto& [answer, want] : table) {
    hub.push("status", answer);
    auto r = d().status();
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(error_text(r.status()), want);
  }
  // Only the code REVOKED sets the mark. The other 401 answers above must not, or the device would
  // stop calling its hub.
  EXPECT_FALSE(d().store().revoked);
  // nested(129) is refused as well as nested(10000), so the depth limit is held closely and not
  // only against extreme input.
  for (const Answer& a : {Answer::text(200, "not json"), Answer::nested(10000), Answer::nested(129)}) {
    hub.push("thread", a);
    auto r = d().thread(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(TarveError::from(r.status()).kind(), TarveError::Kind::Protocol) << r.status().text();
  }
  // A redirect is an answer below 400: read as JSON, not followed.
  hub.push("status", Answer::text(302, "{\"moved\":true}", "application/json"));
  auto moved = d().status();
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ((*moved)["moved"], true);

  // The address and credential are still stored, so the call is tried and fails at the connection.
  // Only the prefix is compared, because the rest is the transport's wording.
  hub.stop();
  auto offline = d().status();
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(TarveError::from(offline.status()).kind(), TarveError::Kind::Offline);
  EXPECT_EQ(offline.status().text().rfind("TARVE_OFFLINE: ", 0), 0u) << offline.status().text();
}

// The thread answer is handed back as the hub sent it, odd events included.
TEST_F(HubTest, ThreadPassesOddEventsThrough) {
  pair();
  // Two entries have a sequence number; the other four are a number, a string, a null and an
  // array, which a client expecting objects could trip over.
  hub.set_journal(norvi::Json::parse(R"([{"seq":1,"type":"a"},5,"text",null,[1],{"seq":2}])"));
  auto thread = d().thread(0);
  ASSERT_TRUE(thread.ok()) << thread.status().text();
  EXPECT_EQ((*thread)["head"], 2);
  ASSERT_EQ((*thread)["events"].size(), 6u);
  const norvi::Json& events = (*thread)["events"];
  EXPECT_EQ(events[0], (norvi::Json{{"seq", 1}, {"type", "a"}}));
  EXPECT_EQ(events[1], 5);
  // Asking from 1 removes only the entry with seq 1, so five of the six remain.
  thread = d().thread(1);
  ASSERT_TRUE(thread.ok());
  EXPECT_EQ(hub.log().back().target, "/desktop/v1/norvi/thread?since=1");
  EXPECT_EQ((*thread)["events"].size(), 5u);  // the hub drops only events at or below "since"
}

TEST_F(HubTest, BrainViewAndDecisionContext) {
  pair();
  // Fields of the wrong type or range become null in the view: 7 is no model name, -5 is negative
  // and 3.0 is not an integer. An age of 2.5 days is kept, since fractions are allowed there.
  hub.set_status_doc({{"desktop_decision_context", "right-pane.v2"},
                      {"brain", {{"active", "cloud"}, {"model", 7},
                                 {"lease", {{"active", "cloud"}, {"since", -5}, {"expires_at", 10}, {"age_days", 2.5}, {"flips", 3.0}}}}}});
  auto view = d().brain_view();
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(norvi::dump_compact(*view),
            "{\"active\":\"cloud\",\"effort\":null,\"fallback\":null,\"lease\":{\"active\":\"cloud\",\"age_days\":2.5,"
            "\"expires_at\":10,\"flips\":null,\"since\":null},\"model\":null}");
  // "right-pane.v2" does not pass for "right-pane.v1", so a hub with another version is turned
  // down as well.
  EXPECT_EQ(error_text(d().require_inline_decisions()),
            "REFUSED: Your Tarve needs the right-pane update before it can record decision context. Nothing ran.");
  hub.set_status_doc({{"desktop_decision_context", "right-pane.v1"}});
  EXPECT_TRUE(d().require_inline_decisions().ok());
  // A status that is not even an object still gives the full set of keys, all null, so readers of
  // the view need not test for missing ones.
  EXPECT_EQ(norvi::dump_compact(brain_view_from(norvi::Json(3))),
            "{\"active\":null,\"effort\":null,\"fallback\":null,\"lease\":null,\"model\":null}");
  auto age = brain_view_from({{"brain", {{"lease", {{"age_days", -0.5}}}}}});
  EXPECT_TRUE(age["lease"]["age_days"].is_null());
}

TEST_F(HubTest, AddressRuleAppliesToStoredAndGivenAddresses) {
  // 127.1 is a short form that many resolvers read as 127.0.0.1. It is treated as remote, so plain
  // HTTP is refused.
  EXPECT_EQ(error_text(Desktop::check_url("http://127.1:7433")),
            "REFUSED: ROUTE_CLOSED_INSECURE_TRANSPORT: remote Tarve requires HTTPS");
  EXPECT_EQ(error_text(d().hello("https://tarve.example/hub").status()), "REFUSED: ROUTE_CLOSED_INVALID_TARVE_URL");
  EXPECT_EQ(error_text(d().url("/tarve/status").status()), "LOCAL: no Tarve address");
  // Written straight into the store, past the check on given addresses. It carries the hub's real
  // port, so a request that got through would show up in the log below.
  d().store_mut().tarve_url = "http://0x7f.1:" + std::to_string(hub.port());
  EXPECT_EQ(error_text(d().url("/tarve/status").status()),
            "REFUSED: ROUTE_CLOSED_INSECURE_TRANSPORT: remote Tarve requires HTTPS");
  EXPECT_EQ(hub.log().size(), 0u);
}

// TLS verification stays on: a hub whose certificate no trusted authority signed is not reached.
TEST_F(HubTest, UntrustedTlsCertificateIsOffline) {
  const std::string cert = root_ + "/cert.pem";
  const std::string key = root_ + "/key.pem";
  // The address is put in subjectAltName so that the certificate does match the host. The one
  // thing left to fail is trust in its signer. The test needs the openssl command on the PATH.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fake_tarve::Options options;
  options.tls_cert_path = cert;
  options.tls_key_path = key;
  fake_tarve::FakeTarve tls(options);
  ASSERT_GT(tls.start(), 0);
  ASSERT_EQ(tls.url().rfind("https://", 0), 0u);
  auto r = d().hello(tls.url());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(TarveError::from(r.status()).kind(), TarveError::Kind::Offline) << r.status().text();
  // A refused connection is Offline too. The word "certificate" in the text shows that the TLS
  // check was the cause.
  EXPECT_NE(r.status().text().find("certificate"), std::string::npos) << r.status().text();
  EXPECT_EQ(tls.log().size(), 0u);  // the handshake failed before any request
}

}  // namespace
}  // namespace tarve_client
