// The hub address rule, request URLs, fingerprints and signed texts, checked against vectors made by
// python3-cryptography (tests/fixtures/hub/make_vectors.py), and the fake hub's verifier against the same.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/tarve-client/src/hub_calls.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"

namespace tarve_client {
namespace {

// Checks the client's address rule, URL building, signing and text limits by direct calls, then
// holds the fake hub to the same outside vectors, so that client and hub cannot agree on a shared
// mistake. The vectors are read from disk on each call; a parse error is recorded as a test
// failure and yields a null value. In the signature tests the stored seed gives the key pair,
// signed_text gives the bytes to sign, and both text and signature are compared with the stored
// ones. Only the verifier test starts the hub and sends requests to it.
norvi::Json vectors() {
  std::ifstream in(std::string(NORVI_HUB_FIXTURES) + "/vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = norvi::parse_strict(ss.str());
  EXPECT_TRUE(j.ok());
  return j.ok() ? *j : norvi::Json();
}

class HubWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(norvi::crypto::init());
    ASSERT_TRUE(norvi::http::global_init());
  }
};

TEST_F(HubWireTest, AddressRule) {
  const std::string invalid = "ROUTE_CLOSED_INVALID_TARVE_URL";
  const std::string insecure = "ROUTE_CLOSED_INSECURE_TRANSPORT: remote Tarve requires HTTPS";
  // Stays empty: hub_url_refusal returns no value for an accepted address, and the loop below
  // turns that into an empty string.
  const std::string ok;
  const std::pair<const char*, std::string> table[] = {
      {"https://tarve.example/", ok},
      {"https://tarve.example", ok},
      {"https://tarve.example:8443/", ok},
      {"https://@tarve.example/", ok},  // an empty user name counts as none
      {"https://10.0.0.7:7433", ok},    // the host of an https address is not restricted
      {"http://127.0.0.1:7433", ok},
      {"http://127.0.0.1:7433/", ok},
      {"http://127.0.0.1/", ok},
      {"http://localhost:7433", insecure},
      {"http://192.168.1.5:7433/", insecure},
      {"http://tarve.example/", insecure},
      {"http://127.1:7433", insecure},
      {"http://0x7f.1:7433", insecure},
      {"http://0x7f000001:7433", insecure},
      {"http://2130706433:7433", insecure},
      {"http://127.0.0.1.example:7433", insecure},
      {"http://[::1]:7433/", insecure},
      {"ftp://tarve.example/", insecure},
      {"https://owner@tarve.example/", invalid},
      {"https://owner:pw@tarve.example/", invalid},
      {"https://:pw@tarve.example/", invalid},
      {"http://owner@127.0.0.1:7433/", invalid},
      {"http://127.0.0.1@tarve.example/", invalid},
      {"https://tarve.example/hub", invalid},
      {"http://127.0.0.1:7433/desktop", invalid},
      {"https://tarve.example//", invalid},
      {"https://tarve.example///", invalid},
      {"https://tarve.example/a/..", invalid},
      {"https://tarve.example/?", invalid},
      {"https://tarve.example/?a=1", invalid},
      {"https://tarve.example/#top", invalid},
      {"https://tarve.example\\@127.0.0.1/", invalid},
      {"https://tarve .example/", invalid},
      {"tarve.example", invalid},
      {"not a url", invalid},
      {"", invalid},
  };
  for (const auto& [address, want] : table) {
    const auto got = hub_url_refusal(address);
    EXPECT_EQ(got.value_or(""), want) << address;
  }
}

TEST_F(HubWireTest, RequestUrlUsesTheAddressAsWritten) {
  // The address's final slash is dropped before /desktop/v1 is added, so both spellings of an
  // address give a single slash there.
  EXPECT_EQ(hub_request_url("https://tarve.example/", "/hello?challenge=ab"),
            "https://tarve.example/desktop/v1/hello?challenge=ab");
  EXPECT_EQ(hub_request_url("https://tarve.example", "/tarve/status"), "https://tarve.example/desktop/v1/tarve/status");
  EXPECT_EQ(hub_request_url("http://127.0.0.1:7433", "/session/pair"), "http://127.0.0.1:7433/desktop/v1/session/pair");
  EXPECT_EQ(strip_trailing_slashes("https://tarve.example///"), "https://tarve.example");
}

TEST_F(HubWireTest, FingerprintAndSignaturesMatchIndependentVectors) {
  const auto v = vectors();
  EXPECT_EQ(fingerprint(v["hub_pubkey_b64"].get<std::string>()), v["hub_fingerprint"].get<std::string>());
  EXPECT_EQ(fingerprint("x").size(), 19u);

  auto seed = norvi::crypto::hex_decode(v["device_seed_hex"].get<std::string>());
  ASSERT_TRUE(seed.ok());
  // The call takes a bare pointer with no length, so the decoded seed must hold the 32 bytes of an
  // Ed25519 seed. Ed25519 signing is deterministic, which is why signatures can be compared byte
  // for byte below.
  auto kp = norvi::crypto::ed25519_from_seed(reinterpret_cast<const std::uint8_t*>(seed->data()));
  EXPECT_EQ(norvi::crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(kp.public_key.data()), 32)),
            v["device_pubkey_b64"].get<std::string>());
  for (const auto& r : v["signed_requests"]) {
    const std::string text = signed_text(r["method"].get<std::string>(), r["path"].get<std::string>(),
                                         r["ts"].get<std::string>(), r["body"].get<std::string>());
    // The text is compared before the signature, so a failure shows whether the signed bytes or
    // the signing itself differ.
    EXPECT_EQ(text, r["text"].get<std::string>());
    const auto sig = norvi::crypto::ed25519_sign(kp.secret_key, text);
    EXPECT_EQ(norvi::crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size())),
              r["sig"].get<std::string>());
  }
  // A GET signs the digest of the empty body.
  EXPECT_EQ(signed_text("GET", "/tarve/status", "1", ""), std::string("GET|/desktop/v1/tarve/status|1|") + kEmptySha256);

  // The fake hub's key and compact form agree with python's.
  fake_tarve::FakeTarve hub(fake_tarve::Options{});
  EXPECT_EQ(hub.pubkey_b64(), v["hub_pubkey_b64"].get<std::string>());
  // The signature covers the compact text byte for byte, so dump_compact must reproduce the same
  // key order and spacing from the parsed body, as the last check here requires.
  EXPECT_EQ(hub.sign_b64(v["credential"]["compact"].get<std::string>()), v["credential"]["tarve_sig"].get<std::string>());
  EXPECT_EQ(hub.sign_b64("velko-tarve-hello|" + v["tarve_id"].get<std::string>() + "|" + v["challenge"].get<std::string>()),
            v["hello_sig"].get<std::string>());
  EXPECT_EQ(norvi::dump_compact(v["credential"]["body"]), v["credential"]["compact"].get<std::string>());
}

// The fake hub's verifier accepts python's signatures (old stamps: "stale", which it judges only after the
// signature verified) and refuses a changed target or body.
TEST_F(HubWireTest, FakeHubVerifierAgreesWithIndependentSignatures) {
  const auto v = vectors();
  fake_tarve::FakeTarve hub(fake_tarve::Options{});
  ASSERT_GT(hub.start(), 0);
  // The hub gets only the public key; the signatures sent below come from the vectors and nothing
  // here signs.
  hub.register_device(v["device_id"].get<std::string>(), v["device_pubkey_b64"].get<std::string>());
  norvi::http::Agent agent;
  for (const auto& r : v["signed_requests"]) {
    for (int tamper = 0; tamper < 2; ++tamper) {
      norvi::http::Request req;
      req.method = r["method"].get<std::string>();
      std::string path = r["path"].get<std::string>();
      // Only the target changes while the signature stays, so the verdict must turn from "stale"
      // to "bad". A path that already has a query gets &x=1, which shows that the query is signed
      // as well.
      if (tamper) path += path.find('?') == std::string::npos ? "?x=1" : "&x=1";
      req.url = hub_request_url(hub.url(), path);
      req.headers = {{"X-Velko-Device", v["device_id"].get<std::string>()},
                     {"X-Velko-Ts", r["ts"].get<std::string>()},
                     {"X-Velko-Sig", r["sig"].get<std::string>()}};
      if (req.method == "POST") {
        req.body = r["body"].get<std::string>();
        req.headers.emplace_back("Content-Type", "application/json");
      }
      // ok() means only that an answer came back, whatever its status; the hub's verdict on the
      // signature is read from its log.
      ASSERT_TRUE(agent.perform(req).ok());
      EXPECT_EQ(hub.log().back().sig, tamper ? "bad" : "stale") << path;
    }
  }
}

TEST_F(HubWireTest, PathSafeIdsAndPageText) {
  for (const char* good : {"prop-1", "pair_0001", "a.b:c-D9"}) EXPECT_TRUE(path_safe_id(good)) << good;
  // An id becomes part of a request path, where a slash, ?, # or an escaped slash would change the
  // target. Two dots are refused even inside a name, as in a..b.
  for (const char* bad : {"", ".", "..", "a/b", "../status", "a..b", "a?b", "a#b", "a b", "a%2fb", "a\\b", "é"}) {
    EXPECT_FALSE(path_safe_id(bad)) << bad;
  }
  EXPECT_FALSE(path_safe_id(std::string(257, 'a')));

  EXPECT_EQ(hub_text_for_page("short body"), "short body");
  EXPECT_EQ(hub_text_for_page("bad \xff utf8"), "");
  // The two-byte é starts at the last byte under the cap, so a cut at exactly kHubTextCap would
  // split it. The cut moves back to kHubTextCap - 1 and the three-byte ellipsis follows, so a
  // capped text can be two bytes longer than the cap.
  const std::string long_text = std::string(kHubTextCap - 1, 'a') + "\xC3\xA9" + std::string(100, 'b');
  const std::string capped = hub_text_for_page(long_text);
  EXPECT_EQ(capped, std::string(kHubTextCap - 1, 'a') + "\xE2\x80\xA6");  // never splits a character
  EXPECT_EQ(hub_text_for_page(std::string(kHubTextCap, 'a')), std::string(kHubTextCap, 'a'));
}

TEST_F(HubWireTest, ChallengeIsFreshLowercaseHex) {
  auto a = random_hex(24);
  auto b = random_hex(24);
  ASSERT_TRUE(a.ok() && b.ok());
  // 24 random bytes give two hex digits each.
  EXPECT_EQ(a->size(), 48u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tarve_client
