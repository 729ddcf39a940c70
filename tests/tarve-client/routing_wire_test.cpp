/*
 * Checks the wire helpers for routing requests: compact JSON text, digests, identifiers, UTC
 * times, envelopes and request validation. Expected texts are written out literally, so a change
 * in the byte form fails here even if the helpers still agree with each other. The later tests
 * build on the earlier ones: an envelope carries a generated identifier and time, and the
 * validation table starts from envelopes and fixtures, changing one member in most rows.
 */
#include "desktop/tarve-client/src/routing_wire.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "tests/tarve-client/routing_fixtures.hpp"

namespace {

using norvi::Json;
namespace rw = tarve_client::routing_wire;

Json parse_wire(const std::string& text) {
  // A parse failure is recorded as non-fatal and a default Json is returned, so the failed result
  // is never dereferenced and the calling test runs on.
  auto r = norvi::parse_strict(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

using routing_fixtures::route;
using routing_fixtures::send_turn;

TEST(RoutingWire, CompactFormAndDigests) {
  // Members in byte order of the key whatever the insertion order; no white space.
  Json a = Json::object();
  a["b"] = 1;
  a["a"] = Json::array({true, nullptr});
  EXPECT_EQ(rw::compact(a), R"({"a":[true,null],"b":1})");
  Json b = parse_wire(R"({"a":[true,null],"b":1})");
  EXPECT_EQ(rw::json_digest(a), rw::json_digest(b));
  // The JSON digest is the digest of the compact text, so any change in member order or spacing
  // would change it.
  EXPECT_EQ(rw::json_digest(a), rw::digest(R"({"a":[true,null],"b":1})"));

  // The number type survives into the text: integer 1 is written as 1 and the double as 1.0, so
  // equal values give different digests.
  EXPECT_NE(rw::json_digest(Json(1)), rw::json_digest(Json(1.0)));
  EXPECT_EQ(rw::compact(Json(1.0)), "1.0");
  EXPECT_EQ(rw::compact(Json(-7)), "-7");

  // Escapes: only the quotation mark, the backslash and control characters.
  const std::string s = std::string("\t\"\x1f/\x7f") + "\u00e9\b\f\n\r" + std::string(1, '\0') + "\\";
  // Tab, backspace, form feed, newline and carriage return get two-character escapes; other
  // control bytes get four lowercase hex digits, as 0x1f does. The slash, 0x7f and the accented
  // letter pass through unchanged.
  EXPECT_EQ(rw::compact(Json(s)), std::string("\"\\t\\\"\\u001f/\x7f\u00e9\\b\\f\\n\\r\\u0000\\\\\""));

  EXPECT_EQ(rw::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(rw::digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RoutingWire, NewIdIsPrefixAndFortyEightHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = rw::new_id("req");
    // Three prefix characters, one hyphen and 48 digits make 52.
    ASSERT_EQ(id.size(), 52u);
    EXPECT_EQ(id.substr(0, 4), "req-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 100 means that no identifier repeated.
  EXPECT_EQ(seen.size(), 100u);
  // An empty prefix still gets its hyphen.
  EXPECT_EQ(rw::new_id("").substr(0, 1), "-");
}

TEST(RoutingWire, UtcText) {
  EXPECT_EQ(rw::utc_text(0), "1970-01-01T00:00:00Z");
  // A leap day in a century year: 11016 whole days after the epoch.
  EXPECT_EQ(rw::utc_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(rw::utc_text(1765533600), "2025-12-12T10:00:00Z");
  EXPECT_EQ(rw::utc_text(4102444799), "2099-12-31T23:59:59Z");
  const std::string now = rw::utc_now_text();
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
}

TEST(RoutingWire, EnvelopeOfEveryKind) {
  Json e = rw::envelope("RC_GET_STATE_V1");
  EXPECT_EQ(e.size(), 4u);
  EXPECT_EQ(e["schema"], "RC_GET_STATE_V1");
  EXPECT_EQ(e["norvi_person_id"], "norvi-ulvan");
  EXPECT_EQ(e["request_id"].get<std::string>().substr(0, 4), "req-");
  EXPECT_EQ(e["request_id"].get<std::string>().size(), 52u);
  EXPECT_EQ(e["sent_at_utc"].get<std::string>().size(), 20u);
  // Nothing added: the get-state envelope is a whole request.
  EXPECT_FALSE(rw::validate_request(e).has_value());
  // The envelope's time also passes the strict route-send time pattern.
  EXPECT_FALSE(rw::validate_definition("RC_GET_STATE_V1", e).has_value());
}

struct RequestCase {
  const char* name;
  Json request;
  const char* code;  // nullptr: passes
};

TEST(RoutingWire, ValidateRequestTable) {
  auto with = [](Json v, const char* key, Json x) {
    // The value is taken by copy, so each row alters its own request; a key that is absent, such
    // as note, is added.
    v[key] = std::move(x);
    return v;
  };
  Json changed_generation = route();
  changed_generation["route_generation"] = "gen-2";
  Json status = rw::envelope("RC_TURN_STATUS_V1");
  // Merges two members into the envelope and keeps its existing four.
  status.update({{"turn_id", "turn-1"}, {"payload_sha256", rw::digest("hello")}});

  const RequestCase cases[] = {
      {"send turn", send_turn(), nullptr},
      {"turn status", status, nullptr},
      {"unknown kind", with(send_turn(), "schema", "RC_PING_V1"), "RC_UNKNOWN_REQUEST"},
      {"the answer's name", with(rw::envelope("RC_GET_STATE_V1"), "schema", "RC_RESPONSE_V1"), "RC_UNKNOWN_REQUEST"},
      {"the receipt definition's name", with(rw::envelope("RC_GET_STATE_V1"), "schema", "receipt"),
       "RC_UNKNOWN_REQUEST"},
      {"schema not a string", with(send_turn(), "schema", 1), "RC_UNKNOWN_REQUEST"},
      {"no schema", Json::object(), "RC_UNKNOWN_REQUEST"},
      {"not an object", Json::array(), "RC_UNKNOWN_REQUEST"},
      {"stray member", with(send_turn(), "note", "x"), "RC_SCHEMA_MISMATCH:RC_SEND_TURN_V1"},
      {"identifier of 257 characters", with(send_turn(), "turn_id", std::string(257, 't')),
       "RC_SCHEMA_MISMATCH:RC_SEND_TURN_V1"},
      {"identifier of 256 characters", with(send_turn(), "turn_id", std::string(256, 't')), nullptr},
      {"uppercase payload digest", with(send_turn(), "payload_sha256", [] {
         std::string d = rw::digest("hello");
         // The cast keeps the argument in the range toupper accepts; digits stay as they are, so
         // only the letter case differs.
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return d;
       }()),
       "RC_SCHEMA_MISMATCH:RC_SEND_TURN_V1"},
      {"altered payload", with(send_turn(), "payload", "hello!"), "PAYLOAD_DIGEST_MISMATCH"},
      {"changed route generation", with(send_turn(), "expected_route", changed_generation),
       "CONSENT_ROUTE_MISMATCH"},
  };
  for (const auto& c : cases) {
    auto code = rw::validate_request(c.request);
    if (c.code == nullptr) {
      EXPECT_FALSE(code.has_value()) << c.name << ": " << code.value_or("");
    } else {
      // The fallback text makes a request that wrongly passes show up as a mismatch.
      EXPECT_EQ(code.value_or("passed"), c.code) << c.name;
    }
  }
}

}  // namespace
