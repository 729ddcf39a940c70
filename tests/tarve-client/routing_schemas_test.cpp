/*
 * Tests the JSON Schema validator and the two built-in schema documents it checks routing messages
 * against. The first tests pin the texts and the shape of the parsed registry, the middle ones
 * drive schema_accepts with small schemas, and the last ones call validate_definition on realistic
 * messages. Helper functions build a valid route, request, receipt or decision context, and table
 * rows change a copy of one and state whether the result still passes. A passing value yields no
 * code, while a refused one yields a code ending in the definition's name. The cases share the
 * built-in registry and build their message values afresh, so the tests need no order among
 * themselves.
 */
#include "desktop/tarve-client/src/routing_schemas.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "platform/crypto.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace {

using norvi::Json;
using tarve_client::routing_wire::is_rfc3339_date_time;
using tarve_client::routing_wire::schema_accepts;
using tarve_client::routing_wire::schema_registry;
using tarve_client::routing_wire::validate_definition;

// Parses both schema and instance texts. A parse error is recorded without stopping the test,
// because ASSERT macros cannot be used in a function that returns a value; the caller then goes on
// with a default Json, so look for this failure first when a case also reports a wrong verdict.
Json parse_schema(const std::string& text) {
  auto r = norvi::parse_strict(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

// The length is right for a SHA-256 in hex, so only the character decides the verdict: 'a' or a
// digit passes, while 'A' and 'g' are refused.
std::string sha(char c) { return std::string(64, c); }

// Complete as it stands: the route definition refuses one more member, such as "note".
Json schema_route() {
  return {{"brain", "SOL"}, {"provider", "anthro"}, {"model_id", "m-1"}, {"route_generation", "gen-1"}};
}

// These four members are all that RC_GET_STATE_V1 needs, while RC_SET_CONSENT_V1 needs more added.
// The kind goes into "schema" and must match the definition checked: base("RC_TURN_STATUS_V1") is
// refused as RC_GET_STATE_V1.
Json base(const char* kind) {
  return {{"schema", kind}, {"request_id", "req-1"}, {"norvi_person_id", "norvi-ulvan"},
          {"sent_at_utc", "2026-12-12T10:00:00Z"}};
}

TEST(RoutingSchemas, BuiltInTextsAreTheDataFilesByteForByte) {
  // The digests of the two texts as the program carried them when they were still string literals in the code:
  // moving them to data files must not change one byte.
  EXPECT_EQ(norvi::crypto::sha256_hex(tarve_client::routing_wire::builtin_adapter_schema_text()),
            "dd3d81bf2c58309a6a916efc85c449aa6c67b174ea6fb49138250189872311c5");
  EXPECT_EQ(norvi::crypto::sha256_hex(tarve_client::routing_wire::builtin_send_receipts_schema_text()),
            "a9d64415291a869dc2a1e197b4dcaa3a43d2067787b33881f82677fce7ee2a7d");
  // The digests above compare the texts with fixed values, and this comparison ties them to the
  // files on disk. An intended edit to a schema therefore needs its digest renewed as well.
  // NORVI_SCHEMA_DIR has to be defined by the build.
  const std::string dir = std::string(NORVI_SCHEMA_DIR) + "/";
  EXPECT_EQ(tarve_client::routing_wire::builtin_adapter_schema_text(),
            test_support::slurp(dir + "routing-consent-adapter-v1.2.json"));
  EXPECT_EQ(tarve_client::routing_wire::builtin_send_receipts_schema_text(),
            test_support::slurp(dir + "route-send-receipts-v1.2.json"));
}

TEST(RoutingSchemas, RegistryHoldsBothBuiltInDocumentsWithTheirDefinitions) {
  const auto& registry = schema_registry();
  // A wrong count ends the test here, before the lookups by id. The ids are the same strings that
  // a "$ref" carries in front of its '#', so renaming one breaks the references to that document.
  ASSERT_EQ(registry.size(), 2u);
  const Json& adapter = registry.at("urn:velko:norvi:wevra-tarve-routing-consent-adapter:v1.2");
  const Json& send = registry.at("urn:velko:norvi:route-send-receipts:v1.2");
  EXPECT_EQ(adapter["title"], "NORVI_WEVRA_TARVE_ROUTING_CONSENT_ADAPTER_V1_2");
  EXPECT_EQ(send["title"], "NORVI_ROUTE_SEND_RECEIPTS_V1_2");
  EXPECT_EQ(adapter["$schema"], "https://json-schema.org/draft/2020-12/schema");

  // Sets make the comparison independent of the order in the documents, and comparing whole sets
  // catches an added definition as well as a missing one.
  std::set<std::string> adapter_defs, send_defs;
  for (auto it = adapter["$defs"].begin(); it != adapter["$defs"].end(); ++it) adapter_defs.insert(it.key());
  for (auto it = send["$defs"].begin(); it != send["$defs"].end(); ++it) send_defs.insert(it.key());
  EXPECT_EQ(adapter_defs,
            (std::set<std::string>{"sha256", "id", "brain", "route", "requestBase", "decisionContext",
                                   "RC_GET_STATE_V1", "RC_SET_CONSENT_V1", "RC_REVOKE_CONSENT_V1", "RC_SEND_TURN_V1",
                                   "RC_ROTATE_BRAIN_V1", "RC_END_SESSION_V1", "RC_TURN_STATUS_V1", "leaseState",
                                   "tarveState", "failure", "receiptEnvelope", "ROUTE_CONSENT_GRANTED_V1",
                                   "ROUTE_CONSENT_REVOKED_V1", "ROUTE_SEND_AUTHORIZED_V1", "ROUTE_SEND_BLOCKED_V1",
                                   "ROUTE_DISPATCH_INTENT_V1", "ROUTE_DISPATCH_V1", "ROUTE_TURN_TERMINAL_V1",
                                   "BRAIN_LEASE_START_V1", "BRAIN_LEASE_END_V1", "BRAIN_HANDOFF_V1",
                                   "BRAIN_ROTATION_DEFERRED_V1", "BRAIN_ROTATION_QUEUED_V1",
                                   "OWNER_ROTATE_REQUESTED_V1", "NORVI_STOP_OBSERVED_V1", "NORVI_RESTORED_V1",
                                   "receipt", "RC_RESPONSE_V1"}));
  EXPECT_EQ(send_defs, (std::set<std::string>{"id", "sha256", "brain", "scope", "route", "ROUTE_SEND_AUTHORIZED_V1",
                                              "ROUTE_DISPATCH_INTENT_V1", "ROUTE_DISPATCH_V1",
                                              "ROUTE_TURN_TERMINAL_V1"}));
  // The adapter document holds only a pointer here, so the rules for this receipt live in the send
  // document and must be changed there.
  EXPECT_EQ(adapter["$defs"]["ROUTE_DISPATCH_V1"],
            Json({{"$ref", "urn:velko:norvi:route-send-receipts:v1.2#/$defs/ROUTE_DISPATCH_V1"}}));
  // The names compared above would not show a branch lost from one of these lists, so their sizes
  // are pinned too. The 15 receipt branches equal the number of receipt definitions listed above,
  // from ROUTE_CONSENT_GRANTED_V1 to NORVI_RESTORED_V1.
  EXPECT_EQ(adapter["oneOf"].size(), 9u);
  EXPECT_EQ(adapter["$defs"]["receipt"]["oneOf"].size(), 15u);
  EXPECT_EQ(adapter["$defs"]["failure"]["properties"]["code"]["enum"].size(), 24u);
  EXPECT_EQ(send["$defs"]["ROUTE_TURN_TERMINAL_V1"]["allOf"].size(), 11u);
}

// The validator's own rules, on small schemas of their own.
struct RuleCase {
  const char* name;
  const char* schema;
  // Kept as JSON text rather than a value so that a row controls how a number is written: "2" and
  // "2.0" parse to different number kinds, and several rows depend on that.
  const char* instance;
  bool accepted;
};

// Unknown names fail closed: an unfamiliar type, pattern or format refuses the value. Malformed
// keyword values are not treated alike: an enum of "x", a maxLength of -1 or a format of 1 is
// ignored, but a type of {} or a required list holding 1 refuses.
TEST(RoutingSchemas, ValidatorRules) {
  // Some rows differ on purpose from draft 2020-12, where 2.0 counts as an integer, 1 equals 1.0,
  // "else" applies and keywords beside "$ref" still count. Here number kinds stay apart for type,
  // enum and const, though minimum compares by value, so 2.0 passes a minimum of 1. Lengths count
  // characters, not bytes. With oneOf, 3 matches both integer and number, and two matches refuse.
  // A "$ref" that leads back to itself must end in a refusal rather than run on.
  const RuleCase cases[] = {
      {"integer accepts 2", R"({"type":"integer"})", "2", true},
      {"integer refuses 2.0", R"({"type":"integer"})", "2.0", false},
      {"number accepts 2.0", R"({"type":"number"})", "2.0", true},
      {"minimum compares 2.0 to 1", R"({"minimum":1})", "2.0", true},
      {"minimum refuses 0", R"({"minimum":1})", "0", false},
      {"unknown type name", R"({"type":"text"})", R"("x")", false},
      {"type array picks any", R"({"type":["boolean","null"]})", "null", true},
      {"type array ignores non-strings", R"({"type":[1,"string"]})", R"("x")", true},
      {"empty type array", R"({"type":[]})", "null", false},
      {"type of another form", R"({"type":{}})", "null", false},
      {"empty enum", R"({"enum":[]})", "null", false},
      {"enum not an array is ignored", R"({"enum":"x"})", "1", true},
      {"enum keeps number kinds apart", R"({"enum":[1]})", "1.0", false},
      {"const keeps number kinds apart", R"({"const":1})", "1.0", false},
      {"empty anyOf", R"({"anyOf":[]})", "null", false},
      {"empty oneOf", R"({"oneOf":[]})", "null", false},
      {"empty allOf", R"({"allOf":[]})", "null", true},
      {"oneOf with two matches", R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", "3", false},
      {"if without then", R"({"if":{"const":1}})", "1", true},
      {"else is ignored", R"({"if":{"const":1},"then":{"const":1},"else":{"const":2}})", "5", true},
      {"then applies when if holds", R"({"if":{"type":"integer"},"then":{"minimum":10}})", "5", false},
      {"one character of two bytes fits maxLength 1", R"({"maxLength":1,"minLength":1})", "\"\u00e9\"", true},
      {"four-byte character is one", R"({"maxLength":1})", "\"\U0001F600\"", true},
      {"negative maxLength is ignored", R"({"maxLength":-1})", R"("abc")", true},
      {"fractional maxLength is ignored", R"({"maxLength":1.0})", R"("abc")", true},
      {"unknown pattern rejects even a match", R"({"pattern":"^a$"})", R"("a")", false},
      {"unknown format", R"({"format":"email"})", R"("a@b.c")", false},
      {"format not a string is ignored", R"({"format":1})", R"("x")", true},
      {"empty properties with additionalProperties false", R"({"properties":{},"additionalProperties":false})",
       R"({"a":1})", false},
      {"empty object passes empty properties", R"({"properties":{},"additionalProperties":false})", "{}", true},
      {"additionalProperties false alone", R"({"additionalProperties":false})", R"({"a":1})", true},
      {"additionalProperties schema ignored", R"({"properties":{},"additionalProperties":{"type":"null"}})",
       R"({"a":1})", true},
      {"required non-string", R"({"required":[1]})", "{}", false},
      {"required missing", R"({"required":["a"]})", R"({"b":1})", false},
      {"items each", R"({"items":{"type":"integer"}})", "[1,2,3.5]", false},
      {"items empty array", R"({"items":{"type":"integer"}})", "[]", true},
      {"self reference ends in no", R"({"$defs":{"loop":{"$ref":"#/$defs/loop"}},"$ref":"#/$defs/loop"})", "1",
       false},
      {"reference without #", R"({"$ref":"urn:velko:norvi:route-send-receipts:v1.2"})", "1", false},
      {"reference to an unknown document", R"({"$ref":"urn:other#/x"})", "1", false},
      {"reference to nothing", R"({"$ref":"#/nothing"})", "1", false},
      {"reference replaces siblings", R"({"$defs":{"any":{}},"$ref":"#/$defs/any","type":"string"})", "1", true},
      {"reference to another document resolves there",
       R"({"$ref":"urn:velko:norvi:route-send-receipts:v1.2#/$defs/scope"})", R"("ONCE")", true},
  };
  for (const auto& c : cases) {
    const Json schema = parse_schema(c.schema);
    // The schema is passed twice: first as the document in which references starting with '#' are
    // looked up, then as the schema to apply. That is how "#/$defs/loop" finds the $defs of its
    // own row. The registry serves references that name another document.
    EXPECT_EQ(schema_accepts(schema_registry(), schema, schema, parse_schema(c.instance), 0), c.accepted) << c.name;
  }
}

TEST(RoutingSchemas, NestingBeyondSixtyFourLevelsIsRefused) {
  // Wraps an empty schema, which accepts everything, in one-element allOf lists: nested(2) is
  // {"allOf":[{"allOf":[{}]}]}. No layer can refuse a value by itself, so a refusal can only come
  // from the depth.
  auto nested = [](int levels) {
    Json schema = Json::object();
    for (int i = 0; i < levels; ++i) schema = Json{{"allOf", Json::array({schema})}};
    return schema;
  };
  // The two calls sit on either side of the limit: 64 wrappers still pass and one more is refused.
  // The document argument can be empty because the nested schema holds no references.
  EXPECT_TRUE(schema_accepts(schema_registry(), Json::object(), nested(64), Json(1), 0));
  EXPECT_FALSE(schema_accepts(schema_registry(), Json::object(), nested(65), Json(1), 0));
}

TEST(RoutingSchemas, KnownPatternsAreMatchedExactly) {
  // The doubled backslashes are C++ escapes, so the schema sees \d. The text has to match a
  // pattern the validator knows: ValidatorRules shows that an unknown one refuses even a value it
  // would match. Changing a pattern in a schema file therefore means changing the validator with
  // it.
  const std::string t = "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$";
  const Json time_schema = {{"pattern", t}};
  const Json sha_schema = {{"pattern", "^[0-9a-f]{64}$"}};
  struct Case {
    // Points at one of the two local schemas above, which outlive the array, so rows can share
    // them without copies.
    const Json* schema;
    // An owning string, because the rows built with sha() hand over temporaries that a plain
    // character pointer would outlive.
    std::string text;
    bool accepted;
  } cases[] = {
      {&time_schema, "2026-12-12T10:00:00Z", true},
      {&time_schema, "2026-12-12T10:00:00.1Z", true},
      {&time_schema, "2026-12-12T10:00:00.123456789Z", true},
      {&time_schema, "2026-12-12T10:00:00.1234567890Z", false},
      {&time_schema, "2026-12-12T10:00:00.Z", false},
      {&time_schema, "2026-12-12T10:00:00+00:00", false},
      {&time_schema, "2026-12-12t10:00:00Z", false},
      {&time_schema, "2026-12-12T10:00:0aZ", false},
      {&sha_schema, sha('a'), true},
      {&sha_schema, sha('A'), false},
      {&sha_schema, sha('a') + "0", false},
      {&sha_schema, sha('g'), false},
  };
  for (const auto& c : cases) {
    // Json(c.text) wraps the text as a JSON string directly, so unlike in ValidatorRules no quotes
    // or parsing are involved.
    EXPECT_EQ(schema_accepts(schema_registry(), *c.schema, *c.schema, Json(c.text), 0), c.accepted) << c.text;
  }
}

TEST(RoutingSchemas, Rfc3339DateTime) {
  // This check is wider than the time pattern above in taking offsets such as +05:30, but it also
  // knows the calendar: 29 February passes in 2024 and fails in 2026. Second 60 passes at 23:59:60
  // for a leap second, while hour 24 is refused. An offset is required, needs its colon and must
  // stay below 24 hours, and nothing may follow it.
  const std::pair<const char*, bool> cases[] = {
      {"2026-12-12T10:00:00Z", true},
      {"2026-12-12T10:00:00.5+05:30", true},
      {"2026-12-12T10:00:00-00:00", true},
      {"2024-02-29T00:00:00Z", true},
      {"2016-12-31T23:59:60Z", true},
      {"2026-02-29T00:00:00Z", false},
      {"2026-13-01T00:00:00Z", false},
      {"2026-12-12T24:00:00Z", false},
      {"2026-12-12T10:00:00", false},
      {"2026-12-12 10:00:00Z", false},
      {"2026-12-12T10:00:00+0000", false},
      {"2026-12-12T10:00:00+24:00", false},
      {"2026-12-12T10:00:00.Z", false},
      {"2026-12-12T10:00:00ZZ", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_rfc3339_date_time(text), ok) << text;
}

// Each member is well formed, but whether the whole passes depends on the class. TIMEOUT passes
// unchanged. ANSWER is refused while reply_committed is false, DISPATCH_OUTCOME_UNKNOWN is refused
// with a dispatch receipt present, and SESSION_EXHAUSTED is refused without a lease change.
Json terminal(const char* terminal_class) {
  return {{"receipt_id", "r-term"},
          {"receipt_type", "ROUTE_TURN_TERMINAL_V1"},
          {"journal_seq", 5},
          {"occurred_at_utc", "2026-12-12T10:00:00Z"},
          {"authority_effect", "NONE"},
          {"turn_id", "turn-1"},
          {"route", schema_route()},
          {"scope_used", "ONCE"},
          {"payload_sha256", sha('1')},
          {"receipt_sha256", sha('2')},
          {"authorization_receipt_id", "r-auth"},
          {"dispatch_intent_receipt_id", "r-intent"},
          {"dispatch_receipt_id", "r-dispatch"},
          {"dispatch_attempt_id", "att-1"},
          {"terminal_class", terminal_class},
          {"reply_committed", false},
          {"provider_code", nullptr},
          {"provider_response_sha256", nullptr},
          {"provider_observed_model_id", nullptr},
          {"lease_changed", false},
          {"lease_change_receipt_id", nullptr}};
}

// A receipt whose rules are in the adapter document, used as the contrast to terminal(): it takes
// a time ending in +00:00 or with ten fraction digits, and a null route, all of which the terminal
// receipt refuses.
Json lease_end() {
  return {{"receipt_id", "r-lease"},
          {"receipt_type", "BRAIN_LEASE_END_V1"},
          {"journal_seq", 7},
          {"occurred_at_utc", "2026-12-12T10:00:00Z"},
          {"authority_effect", "NONE"},
          {"receipt_sha256", sha('3')},
          {"lease_id", "lease-1"},
          {"brain", "SOL"},
          {"reason", "SESSION_EXHAUSTED"}};
}

// Leaves out session_generation and owner_store_generation, which ONCE allows to be absent or null
// but not set. Rows for the other scopes have to change scope and source together and add the
// matching generation.
Json decision_context() {
  return {{"version", 1},        {"scope", "ONCE"},   {"source", "TURN_OVERRIDE"},
          {"route", schema_route()},    {"consent_record_id", "consent-1"}, {"consent_record_sha256", sha('c')}};
}

// One row per case: the definition, a change to a valid value, and whether the result passes.
struct DefinitionCase {
  const char* name;
  // Selects the rules to apply and also forms the end of the code expected on refusal.
  const char* definition;
  // Holds the finished value; the changes are made while the table is being built.
  Json value;
  bool accepted;
};

TEST(RoutingSchemas, DefinitionTable) {
  // Takes the value by copy, so the shared bases stay intact and calls can be nested, the
  // innermost change coming first. It adds the key if it is absent and replaces it otherwise.
  auto with = [](Json v, const char* key, Json x) {
    v[key] = std::move(x);
    return v;
  };
  // Removing a member is not the same as setting it to null: set_consent passes with a null
  // session_generation but is refused when the member is gone.
  auto without = [](Json v, const char* key) {
    v.erase(key);
    return v;
  };
  // Valid for FOREVER, where 0 is a real generation and null in its place is refused. Under
  // THIS_SESSION it is the other way round: a generation of 0 is refused, and null passes once
  // session_generation is "s-1".
  Json set_consent = base("RC_SET_CONSENT_V1");
  set_consent.update({{"route", schema_route()},
                      {"scope", "FOREVER"},
                      {"session_generation", nullptr},
                      {"owner_store_generation", 0},
                      {"consent_record_id", "consent-1"},
                      {"consent_record_sha256", sha('c')}});
  // The permitted cloud_bytes_sent depends on the code. REPLY_COMMIT_FAILED takes true and refuses
  // false, DISPATCH_OUTCOME_UNKNOWN takes null and refuses false, and PROVIDER_TIMEOUT refuses
  // null.
  Json failure = {{"code", "REPLY_COMMIT_FAILED"}, {"cloud_bytes_sent", true}};
  // The receipts list starts empty, and rows put a lease_end() in it to show that receipts inside
  // an answer are checked too: a journal_seq of 7.0 or -1 sinks the whole answer. The contents of
  // turn_result, by contrast, are left open.
  Json answer = {{"schema", "RC_RESPONSE_V1"},
                 {"request_id", "req-1"},
                 {"status", "OK"},
                 {"receipts", Json::array()},
                 {"tarve_state",
                  {{"active_route", schema_route()},
                   {"lease",
                    {{"state", "NONE"}, {"lease_id", nullptr}, {"started_at_utc", nullptr}, {"deadline_at_utc", nullptr}}},
                   {"target_brain", "SOL"},
                   {"target_available", true},
                   {"guard_state", "LIVE"},
                   {"flash_state", "OFF"},
                   {"hands_state", "CLOSED"},
                   {"model_id_verified", true}}}};
  // terminal("ANSWER") alone describes an uncommitted reply, which is refused, so these members
  // are set to give the rows a valid base.
  Json answer_term = terminal("ANSWER");
  answer_term.update({{"reply_committed", true}, {"provider_response_sha256", sha('4')}});

  // Each scope goes with one source and one generation: ONCE with TURN_OVERRIDE and none,
  // THIS_SESSION with SESSION_STATE and session_generation, FOREVER with OWNER_STORE and
  // owner_store_generation. To trace one: decision_context() is given scope FOREVER, then source
  // OWNER_STORE, then generation 0, and passes; with -1, or with session_generation "s-1" added,
  // it is refused. When adding a refused row, change one thing from a row that passes, or it will
  // not show which rule did the refusing.
  const DefinitionCase cases[] = {
      {"id of 256 characters", "id", Json(std::string(256, 'x')), true},
      {"id of 257 characters", "id", Json(std::string(257, 'x')), false},
      {"empty id", "id", Json(""), false},
      {"id of 256 non-ASCII characters", "id", Json([] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\u00e9";
         return s;
       }()),
       true},
      {"lowercase sha256", "sha256", Json(sha('a')), true},
      {"uppercase sha256", "sha256", Json(sha('A')), false},
      {"route with a stray member", "route", with(schema_route(), "note", "x"), false},
      {"route with an unknown brain", "route", with(schema_route(), "brain", "GPT"), false},
      // Decision contexts.
      {"ONCE from a turn override", "decisionContext", decision_context(), true},
      {"ONCE with null generations", "decisionContext",
       with(with(decision_context(), "session_generation", nullptr), "owner_store_generation", nullptr), true},
      {"ONCE from session state", "decisionContext", with(decision_context(), "source", "SESSION_STATE"), false},
      {"ONCE with a session generation", "decisionContext", with(decision_context(), "session_generation", "s-1"),
       false},
      {"ONCE with an owner store generation", "decisionContext",
       with(decision_context(), "owner_store_generation", 0), false},
      {"THIS_SESSION with its generation", "decisionContext",
       with(with(with(decision_context(), "scope", "THIS_SESSION"), "source", "SESSION_STATE"), "session_generation",
            "s-1"),
       true},
      {"THIS_SESSION without its generation", "decisionContext",
       with(with(decision_context(), "scope", "THIS_SESSION"), "source", "SESSION_STATE"), false},
      {"THIS_SESSION with a null generation", "decisionContext",
       with(with(with(decision_context(), "scope", "THIS_SESSION"), "source", "SESSION_STATE"), "session_generation",
            nullptr),
       false},
      {"THIS_SESSION from the owner store", "decisionContext",
       with(with(with(decision_context(), "scope", "THIS_SESSION"), "source", "OWNER_STORE"), "session_generation",
            "s-1"),
       false},
      {"FOREVER with generation 0", "decisionContext",
       with(with(with(decision_context(), "scope", "FOREVER"), "source", "OWNER_STORE"), "owner_store_generation", 0),
       true},
      {"FOREVER without its generation", "decisionContext",
       with(with(decision_context(), "scope", "FOREVER"), "source", "OWNER_STORE"), false},
      {"FOREVER with a negative generation", "decisionContext",
       with(with(with(decision_context(), "scope", "FOREVER"), "source", "OWNER_STORE"), "owner_store_generation",
            -1),
       false},
      {"FOREVER with a session generation too", "decisionContext",
       with(with(with(with(decision_context(), "scope", "FOREVER"), "source", "OWNER_STORE"),
                 "owner_store_generation", 0),
            "session_generation", "s-1"),
       false},
      {"decision context version 2", "decisionContext", with(decision_context(), "version", 2), false},
      {"decision context version 1.0", "decisionContext", with(decision_context(), "version", 1.0), false},
      // Requests.
      {"get state", "RC_GET_STATE_V1", base("RC_GET_STATE_V1"), true},
      {"get state with a stray note", "RC_GET_STATE_V1", with(base("RC_GET_STATE_V1"), "note", "x"), false},
      {"get state named as another kind", "RC_GET_STATE_V1", base("RC_TURN_STATUS_V1"), false},
      {"get state sent with an offset", "RC_GET_STATE_V1",
       with(base("RC_GET_STATE_V1"), "sent_at_utc", "2026-12-12T10:00:00+00:00"), true},
      {"get state sent at no date-time", "RC_GET_STATE_V1",
       with(base("RC_GET_STATE_V1"), "sent_at_utc", "yesterday"), false},
      {"set consent FOREVER generation 0", "RC_SET_CONSENT_V1", set_consent, true},
      {"set consent FOREVER generation null", "RC_SET_CONSENT_V1",
       with(set_consent, "owner_store_generation", nullptr), false},
      {"set consent THIS_SESSION generation 0", "RC_SET_CONSENT_V1",
       with(with(set_consent, "scope", "THIS_SESSION"), "session_generation", "s-1"), false},
      {"set consent THIS_SESSION", "RC_SET_CONSENT_V1",
       with(with(with(set_consent, "scope", "THIS_SESSION"), "session_generation", "s-1"), "owner_store_generation",
            nullptr),
       true},
      {"set consent ONCE", "RC_SET_CONSENT_V1", with(set_consent, "scope", "ONCE"), false},
      {"set consent without its session_generation member", "RC_SET_CONSENT_V1",
       without(set_consent, "session_generation"), false},
      // Answers and failures.
      {"answer", "RC_RESPONSE_V1", answer, true},
      {"answer with a stray member", "RC_RESPONSE_V1", with(answer, "extra", 1), false},
      {"answer with any turn result", "RC_RESPONSE_V1", with(answer, "turn_result", {{"anything", {1, 2}}}), true},
      {"answer with a flash state on", "RC_RESPONSE_V1",
       with(answer, "tarve_state", with(answer["tarve_state"], "flash_state", "ON")), false},
      {"answer with a fractional journal_seq", "RC_RESPONSE_V1",
       with(answer, "receipts", Json::array({with(lease_end(), "journal_seq", 7.0)})), false},
      {"answer with a negative journal_seq", "RC_RESPONSE_V1",
       with(answer, "receipts", Json::array({with(lease_end(), "journal_seq", -1)})), false},
      {"reply commit failure with bytes sent", "failure", failure, true},
      {"reply commit failure without bytes sent", "failure", with(failure, "cloud_bytes_sent", false), false},
      {"unknown dispatch outcome with null", "failure",
       with(with(failure, "code", "DISPATCH_OUTCOME_UNKNOWN"), "cloud_bytes_sent", nullptr), true},
      {"unknown dispatch outcome with false", "failure",
       with(with(failure, "code", "DISPATCH_OUTCOME_UNKNOWN"), "cloud_bytes_sent", false), false},
      {"provider timeout with null", "failure",
       with(with(failure, "code", "PROVIDER_TIMEOUT"), "cloud_bytes_sent", nullptr), false},
      {"unknown failure code", "failure", with(failure, "code", "OOPS"), false},
      // Receipts.
      {"adapter receipt with a zero offset", "receipt",
       with(lease_end(), "occurred_at_utc", "2026-12-12T10:00:00+00:00"), true},
      {"route-send receipt with a zero offset", "receipt",
       with(answer_term, "occurred_at_utc", "2026-12-12T10:00:00+00:00"), false},
      {"route-send receipt with nine fraction digits", "receipt",
       with(answer_term, "occurred_at_utc", "2026-12-12T10:00:00.123456789Z"), true},
      {"route-send receipt with ten fraction digits", "receipt",
       with(answer_term, "occurred_at_utc", "2026-12-12T10:00:00.1234567890Z"), false},
      {"adapter receipt with ten fraction digits", "receipt",
       with(lease_end(), "occurred_at_utc", "2026-12-12T10:00:00.1234567890Z"), true},
      {"terminal ANSWER", "receipt", answer_term, true},
      {"terminal ANSWER not committed", "receipt", with(answer_term, "reply_committed", false), false},
      {"terminal ANSWER without a dispatch", "receipt", with(answer_term, "dispatch_receipt_id", nullptr), false},
      {"terminal TIMEOUT with a dispatch", "receipt", terminal("TIMEOUT"), true},
      {"terminal TIMEOUT without a dispatch", "receipt", with(terminal("TIMEOUT"), "dispatch_receipt_id", nullptr),
       true},
      {"terminal REFUSED without a dispatch", "receipt", with(terminal("REFUSED"), "dispatch_receipt_id", nullptr),
       false},
      {"terminal TIMEOUT with a response digest", "receipt",
       with(terminal("TIMEOUT"), "provider_response_sha256", sha('5')), false},
      {"terminal unknown outcome with a dispatch", "receipt", terminal("DISPATCH_OUTCOME_UNKNOWN"), false},
      {"terminal lease changed without a receipt id", "receipt", with(answer_term, "lease_changed", true), false},
      {"terminal SESSION_EXHAUSTED without a lease change", "receipt", terminal("SESSION_EXHAUSTED"), false},
      {"terminal with a stray member", "receipt", with(answer_term, "note", "x"), false},
      {"terminal missing scope_used", "receipt", without(answer_term, "scope_used"), false},
      {"terminal with a null route", "receipt", with(answer_term, "route", nullptr), false},
      {"lease end with a null route", "receipt", with(lease_end(), "route", nullptr), true},
      {"lease end of another type name", "receipt", with(lease_end(), "receipt_type", "BRAIN_LEASE_START_V1"),
       false},
  };
  for (const auto& c : cases) {
    // This form takes no registry and works on the built-in documents; the result is empty when
    // the value passes.
    auto code = validate_definition(c.definition, c.value);
    if (c.accepted) {
      EXPECT_FALSE(code.has_value()) << c.name << ": " << code.value_or("");
    } else {
      // The code names the definition but not the rule that failed, so a value refused for the
      // wrong reason still satisfies this check. The word "passed" stands in for an empty result,
      // to make a value that slipped through readable in the failure message.
      EXPECT_EQ(code.value_or("passed"), std::string("RC_SCHEMA_MISMATCH:") + c.definition) << c.name;
    }
  }
}

TEST(RoutingSchemas, UnknownDefinitionAndMissingDocuments) {
  // An unknown definition name gives the same kind of code as a value that does not fit, so a
  // caller cannot tell a misspelt name from a bad message by the code.
  EXPECT_EQ(validate_definition("noSuchDefinition", Json(1)).value_or(""), "RC_SCHEMA_MISMATCH:noSuchDefinition");
  tarve_client::routing_wire::SchemaRegistry only_adapter;
  only_adapter.emplace("urn:velko:norvi:wevra-tarve-routing-consent-adapter:v1.2",
                       schema_registry().at("urn:velko:norvi:wevra-tarve-routing-consent-adapter:v1.2"));
  // The adapter document does define "id", yet the call fails: both documents must be present
  // before a value is checked, even where the definition asked for is at hand.
  EXPECT_EQ(validate_definition(only_adapter, "id", Json("x")).value_or(""), "RC_SCHEMA_UNRESOLVED:send");
  // With both documents absent the adapter is the one reported, so the code names one missing
  // document and not the full list.
  EXPECT_EQ(validate_definition(tarve_client::routing_wire::SchemaRegistry{}, "id", Json("x")).value_or(""),
            "RC_SCHEMA_UNRESOLVED:adapter");
}

}  // namespace
