/*
 * Tests the canonical JSON form and receipt hash, the rules that tie a send chain to its frozen
 * turn, the checks on a whole response, and the exchange that applies them around a sender. The
 * tables start from valid fixtures, apply one change per case and compare the returned code, where
 * nullptr means the checks must pass. Receipts are hashed after a change, so that a case reaches
 * the rule it is about and does not stop at a stale hash. The exchange tests use a fake sender
 * that records what it was given and returns a chosen answer.
 */
#include "desktop/tarve-client/src/routing_receipts.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "tests/tarve-client/routing_fixtures.hpp"

namespace {

using norvi::Json;
namespace rr = tarve_client::routing_receipts;
namespace rw = tarve_client::routing_wire;
using namespace routing_fixtures;

// On a parse failure the test is marked failed and continues with a null value, so the text at
// fault is printed without a crash.
Json parse(const std::string& text) {
  auto r = norvi::parse_strict(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

// jcs returns a code only on failure, and the streamed *code is evaluated only when the
// expectation fails. With omit set, the top-level receipt_sha256 is left out.
std::string canonical(const Json& v, bool omit = false) {
  std::string out;
  auto code = rr::jcs(v, out, omit, 0);
  EXPECT_FALSE(code.has_value()) << *code;
  return out;
}

// Starts with text already in the output, so a partly written result would show up. A success
// returns "passed", which makes an unexpected pass readable in the failure message.
std::string jcs_code(const Json& v) {
  std::string out = "kept";
  auto code = rr::jcs(v, out, false, 0);
  if (code) {
    EXPECT_EQ(out, "kept");  // nothing is left behind after a failure
  }
  return code.value_or("passed");
}

TEST(RoutingJcs, KeysSortByUtf16CodeUnits) {
  // B is 0x42 and a is 0x61, so capitals come first, and a key that is a prefix of another, like a
  // and aa, comes before it.
  EXPECT_EQ(canonical(parse(R"({"a":1,"b":2,"B":3,"aa":4})")), R"({"B":3,"a":1,"aa":4,"b":2})");
  // A character above U+FFFF sorts by its surrogate pair, so before U+FFFD (byte order would put it after).
  EXPECT_EQ(canonical(parse(R"({"\ufffd":1,"\ud83d\ude00":2})")), "{\"\U0001F600\":2,\"\uFFFD\":1}");
}

TEST(RoutingJcs, Rfc8785PublishedExamples) {
  // Sorting of properties (RFC 8785, 3.2.3).
  EXPECT_EQ(canonical(parse(R"({
      "\u20ac": "Euro Sign",
      "\r": "Carriage Return",
      "\ufb33": "Hebrew Letter Dalet With Dagesh",
      "1": "One",
      "\ud83d\ude00": "Emoji: Grinning Face",
      "\u0080": "Control",
      "\u00f6": "Latin Small Letter O With Diaeresis"
    })")),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\u0080\":\"Control\",\"\u00f6\":\"Latin Small Letter O "
            "With Diaeresis\",\"\u20ac\":\"Euro Sign\",\"\U0001F600\":\"Emoji: Grinning Face\",\"\uFB33\":\"Hebrew "
            "Letter Dalet With Dagesh\"}");
  // Serialization of strings (RFC 8785, 3.2.2.2).
  EXPECT_EQ(canonical(parse(R"({"string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/"})")),
            "{\"string\":\"\u20ac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
  // Literals (RFC 8785, 3.2.2.1).
  EXPECT_EQ(canonical(parse(R"({"literals": [null, true, false]})")), R"({"literals":[null,true,false]})");
}

TEST(RoutingJcs, NumbersAndDepth) {
  // 9007199254740991 is 2^53 - 1, the last value in the run of integers that a double holds
  // without two of them sharing one representation. Both ends of the range are accepted, and one
  // step further is refused.
  EXPECT_EQ(canonical(parse("[9007199254740991,-9007199254740991,0,-1]")),
            "[9007199254740991,-9007199254740991,0,-1]");
  EXPECT_EQ(jcs_code(parse("[9007199254740992]")), "RC_JCS_UNSUPPORTED_NUMBER");
  EXPECT_EQ(jcs_code(parse("[-9007199254740992]")), "RC_JCS_UNSUPPORTED_NUMBER");
  // Whole in value but written as a fraction, so it is refused; the check also reaches nested
  // values.
  EXPECT_EQ(jcs_code(parse(R"({"a":{"b":1.0}})")), "RC_JCS_UNSUPPORTED_NUMBER");
  // This is 2^64 - 1, which fits only an unsigned integer. A range check made after conversion to
  // a signed 64-bit type would see -1 and let it pass.
  EXPECT_EQ(jcs_code(parse("18446744073709551615")), "RC_JCS_UNSUPPORTED_NUMBER");

  // Wraps the number 1 in the given count of arrays, so nested(2) is [[1]] and the number sits at
  // depth 2.
  auto nested = [](int levels) {
    Json v = 1;
    for (int i = 0; i < levels; ++i) v = Json::array({v});
    return v;
  };
  EXPECT_EQ(jcs_code(nested(64)), "passed");  // the innermost value sits at depth 64
  EXPECT_EQ(jcs_code(nested(65)), "RC_JCS_DEPTH");

  EXPECT_EQ(jcs_code(Json(std::string("\xff"))), "RC_JCS_STRING");
  // C0 80 is an overlong form of U+0000 and not valid UTF-8. Here it stands in a key, so keys are
  // checked as well as values.
  EXPECT_EQ(jcs_code(Json{{std::string("\xc0\x80"), 1}}), "RC_JCS_STRING");
}

TEST(RoutingJcs, ReceiptHash) {
  // Independent vectors: canonical form by python3 (keys sorted by their UTF-16BE bytes, json.dumps with
  // ensure_ascii off), hashed with hashlib.sha256.
  const Json first = parse(
      R"({"receipt_id":"r-granted","receipt_type":"ROUTE_CONSENT_GRANTED_V1","journal_seq":10,)"
      R"("occurred_at_utc":"2026-12-12T10:00:00Z","authority_effect":"NONE","turn_id":"turn-1",)"
      R"("route":{"brain":"SOL","provider":"anthro","model_id":"m-1","route_generation":"gen-1"},"scope":"ONCE",)"
      R"("consent_record_id":"consent-1",)"
      R"("consent_record_sha256":"5f4dcc3b5aa765d61d8327deb882cf995f4dcc3b5aa765d61d8327deb882cf99",)"
      R"("receipt_sha256":"0000000000000000000000000000000000000000000000000000000000000000"})");
  // The expected digest was made outside this code, so an error shared by seal() and
  // check_receipt_hash() would still show here.
  EXPECT_EQ(rr::receipt_sha256(first).value(), "1662508381f402a3bf69ceab460890ade67496e9f799caad9820d453d8d8cc84");
  const Json second = parse(
      R"({"receipt_sha256":"ignored","z":{"receipt_sha256":"kept","\ud83d\ude00":1,"\ufffd":2},)"
      R"("a\u0001\"\\/\u007f":[-9007199254740991,9007199254740991,true,null],"\u00e9":"tab\there"})");
  // DEL, 0x7f, is written raw because only characters below 0x20, the quote and the backslash are
  // escaped. The nested receipt_sha256 stays in the text.
  EXPECT_EQ(canonical(second, true),
            "{\"a\\u0001\\\"\\\\/\x7f\":[-9007199254740991,9007199254740991,true,null],"
            "\"z\":{\"receipt_sha256\":\"kept\",\"\U0001F600\":1,\"\uFFFD\":2},\"\u00e9\":\"tab\\there\"}");
  EXPECT_EQ(rr::receipt_sha256(second).value(), "add5740e33552119f0b2180469b54c8a6003c0f38fa700c3d20fe75220cb8033");

  // Only the top-level receipt_sha256 is left out.
  Json other_hash = first;
  other_hash["receipt_sha256"] = std::string(64, 'f');
  EXPECT_EQ(rr::receipt_sha256(other_hash).value(), rr::receipt_sha256(first).value());
  Json nested_change = second;
  nested_change["z"]["receipt_sha256"] = "changed";
  EXPECT_NE(rr::receipt_sha256(nested_change).value(), rr::receipt_sha256(second).value());
  Json changed = first;
  changed["route"]["route_generation"] = "gen-2";
  EXPECT_NE(rr::receipt_sha256(changed).value(), rr::receipt_sha256(first).value());

  // A value that is not an object gets its own code, while a failure in the canonical form, as in
  // the next check, is passed on unchanged.
  EXPECT_EQ(rr::receipt_sha256(Json::array()).status().code(), "RC_RECEIPT_OBJECT_REQUIRED");
  EXPECT_EQ(rr::receipt_sha256(Json{{"n", 1.5}}).status().code(), "RC_JCS_UNSUPPORTED_NUMBER");

  EXPECT_FALSE(rr::check_receipt_hash(seal(first)).has_value());
  EXPECT_EQ(rr::check_receipt_hash(first).value_or(""), "RC_RECEIPT_HASH_MISMATCH");
  Json no_hash = first;
  // A receipt with no hash is reported as a mismatch, not under a separate code.
  no_hash.erase("receipt_sha256");
  EXPECT_EQ(rr::check_receipt_hash(no_hash).value_or(""), "RC_RECEIPT_HASH_MISMATCH");
  Json upper = seal(first);
  std::string h = upper["receipt_sha256"];
  // The digits still mean the same number, but the comparison is by text and the expected form is
  // lowercase. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["receipt_sha256"] = h;
  EXPECT_EQ(rr::check_receipt_hash(upper).value_or(""), "RC_RECEIPT_HASH_MISMATCH");
}

// Finds a receipt of the chain by id.
Json& receipt(std::vector<Json>& receipts, const std::string& id) {
  // The reference points into the vector, so an insert or erase can invalidate it. Use it up or
  // copy the receipt before changing the vector's size.
  for (auto& r : receipts) {
    if (r["receipt_id"] == id) return r;
  }
  ADD_FAILURE() << "no receipt " << id;
  // Gives the caller something valid to refer to after a failed lookup, so the test fails with a
  // message instead of crashing.
  static Json none;
  return none;
}

struct ChainCase {
  const char* name;
  // Changes the request and the receipts; every receipt is sealed afterwards unless `reseal` is false.
  std::function<void(Json& request, std::vector<Json>& receipts)> change;
  const char* code;  // nullptr: the chain passes
  // Set to false only where the stale hash is itself the subject.
  bool reseal = true;
};

// Changes the terminal alone. The dispatch receipt stays in the chain, so the caller must erase it
// to get a valid timeout.
void as_timeout_without_dispatch(Json&, std::vector<Json>& rs) {
  Json& t = receipt(rs, "r-terminal");
  t.update({{"terminal_class", "TIMEOUT"}, {"dispatch_receipt_id", nullptr}, {"reply_committed", false},
            {"provider_response_sha256", nullptr}, {"provider_observed_model_id", nullptr}});
}

void as_new_lease(Json&, std::vector<Json>& rs) {
  // Done before the insert, which could invalidate the reference.
  receipt(rs, "r-terminal").update({{"lease_changed", true}, {"lease_change_receipt_id", "r-lease"}});
  // Position 4 is just before the terminal, and number 15 fits between 13 and 20. Afterwards the
  // lease receipt is at 4 and the terminal at 5.
  rs.insert(rs.begin() + 4, lease_start());
}

// Builds the valid exhaustion: the turn expected lease-1, that lease ends, and the work is handed
// to the other brain. The lease end lands at 4, the hand-off at 5 and the terminal at 6.
void as_exhausted(Json& request, std::vector<Json>& rs) {
  request["expected_lease_id"] = "lease-1";
  receipt(rs, "r-terminal").update({{"terminal_class", "SESSION_EXHAUSTED"}, {"reply_committed", false},
                                    {"lease_changed", true}, {"lease_change_receipt_id", "r-lease"}});
  rs.insert(rs.begin() + 4, lease_end());
  rs.insert(rs.begin() + 5, handoff());
}

// The links to the dispatch and the false lease_changed stay as they were, so a refusal after a
// dispatch is itself a valid chain.
void as_refused(Json&, std::vector<Json>& rs) {
  receipt(rs, "r-terminal").update({{"terminal_class", "REFUSED"}, {"reply_committed", false},
                                    {"provider_response_sha256", nullptr}});
}

TEST(RoutingReceiptChain, FiveReceiptChainAndItsMutations) {
  // An empty receipt list and an absent payload both pass: the chain rules apply to receipts that
  // are there, and the payload digest is compared only when there is a payload.
  const ChainCase cases[] = {
      {"valid chain", [](Json&, std::vector<Json>&) {}, nullptr},
      {"no receipts at all", [](Json&, std::vector<Json>& rs) { rs.clear(); }, nullptr},
      // Frozen turn.
      {"no expected_lease_id", [](Json& q, std::vector<Json>&) { q.erase("expected_lease_id"); },
       "RC_FROZEN_LEASE_MISSING"},
      {"expected_lease_id empty", [](Json& q, std::vector<Json>&) { q["expected_lease_id"] = ""; },
       "RC_SCHEMA_MISMATCH:id"},
      {"turn id not an id", [](Json& q, std::vector<Json>&) { q.erase("turn_id"); }, "RC_SCHEMA_MISMATCH:id"},
      {"payload digest uppercase",
       [](Json& q, std::vector<Json>&) { q["payload_sha256"] = std::string(64, 'A'); }, "RC_SCHEMA_MISMATCH:sha256"},
      {"decision context changed scope",
       [](Json& q, std::vector<Json>&) { q["decision_context"]["scope"] = "FOREVER"; },
       "RC_SCHEMA_MISMATCH:decisionContext"},
      {"route generation changed after freezing",
       [](Json& q, std::vector<Json>&) { q["expected_route"]["route_generation"] = "gen-2"; },
       "RC_FROZEN_ROUTE_MISMATCH"},
      {"payload altered", [](Json& q, std::vector<Json>&) { q["payload"] = "hello?"; }, "PAYLOAD_DIGEST_MISMATCH"},
      {"payload absent", [](Json& q, std::vector<Json>&) { q.erase("payload"); }, nullptr},
      // Each receipt.
      {"unknown receipt type", [](Json&, std::vector<Json>& rs) { rs[0]["receipt_type"] = "ROUTE_MAYBE_V1"; },
       "RC_SCHEMA_MISMATCH:receipt"},
      {"stale receipt hash", [](Json&, std::vector<Json>& rs) { rs[2] = seal(rs[2]); rs[2]["dispatch_attempt_id"] = "x"; },
       "RC_RECEIPT_HASH_MISMATCH", false},
      {"equal journal_seq", [](Json&, std::vector<Json>& rs) { rs[2]["journal_seq"] = 11; }, "RC_RECEIPT_ORDER"},
      {"duplicate receipt id", [](Json&, std::vector<Json>& rs) { rs[3]["receipt_id"] = "r-intent"; },
       "RC_DUPLICATE_RECEIPT_ID"},
      {"send receipt of another scope", [](Json&, std::vector<Json>& rs) { rs[1]["scope_used"] = "FOREVER"; },
       "RC_RECEIPT_FROZEN_MISMATCH"},
      {"send receipt of another turn", [](Json&, std::vector<Json>& rs) { rs[4]["turn_id"] = "turn-2"; },
       "RC_RECEIPT_FROZEN_MISMATCH"},
      {"consent of another record", [](Json&, std::vector<Json>& rs) { rs[0]["consent_record_id"] = "consent-2"; },
       "RC_RECEIPT_CONSENT_MISMATCH"},
      {"ONCE consent for another turn", [](Json&, std::vector<Json>& rs) { rs[0]["turn_id"] = "turn-2"; },
       "RC_RECEIPT_CONSENT_MISMATCH"},
      {"two terminals",
       [](Json&, std::vector<Json>& rs) {
         Json second = terminal();
         // The new id and the number 21 keep the duplicate-id and order checks quiet, leaving the
         // second terminal as the only fault.
         second.update({{"receipt_id", "r-terminal-2"}, {"journal_seq", 21}});
         rs.push_back(second);
       },
       "RC_MULTIPLE_SEND_RECEIPTS"},
      // Links.
      {"authorisation names no consent", [](Json&, std::vector<Json>& rs) { rs[1]["consent_receipt_id"] = "r-none"; },
       "RC_RECEIPT_LINK_MISSING:consent_receipt_id"},
      {"intent names the consent as its authorisation",
       [](Json&, std::vector<Json>& rs) { rs[2]["authorization_receipt_id"] = "r-granted"; },
       "RC_RECEIPT_LINK_TYPE:authorization_receipt_id"},
      {"dispatch before its intent",
       [](Json&, std::vector<Json>& rs) {
         // Numbers and positions are both exchanged, so the list still rises as 10, 11, 12, 13,
         // 20. Only the link now points forward, from the dispatch at 12 to its intent at 13.
         rs[2]["journal_seq"] = 13;
         rs[3]["journal_seq"] = 12;
         std::swap(rs[2], rs[3]);
       },
       "RC_RECEIPT_LINK_ORDER:dispatch_intent_receipt_id"},
      {"dispatch of another attempt", [](Json&, std::vector<Json>& rs) { rs[3]["dispatch_attempt_id"] = "att-2"; },
       "RC_RECEIPT_CHAIN_MISMATCH:dispatch_attempt_id"},
      {"dispatch of another request size", [](Json&, std::vector<Json>& rs) { rs[3]["provider_request_bytes"] = 513; },
       "RC_RECEIPT_CHAIN_MISMATCH:provider_request_bytes"},
      {"terminal of another attempt", [](Json&, std::vector<Json>& rs) { rs[4]["dispatch_attempt_id"] = "att-2"; },
       "RC_RECEIPT_CHAIN_MISMATCH:dispatch_attempt_id"},
      // Dispatch conflict.
      {"timeout without dispatch beside a dispatch", as_timeout_without_dispatch, "RC_DISPATCH_LINK_CONFLICT"},
      {"timeout without dispatch and none sent",
       [](Json& q, std::vector<Json>& rs) {
         as_timeout_without_dispatch(q, rs);
         // Position 3 is the dispatch; with it gone, the terminal's null dispatch link no longer
         // contradicts the chain.
         rs.erase(rs.begin() + 3);
       },
       nullptr},
      // Lease start.
      {"answer that started a lease", as_new_lease, nullptr},
      {"new lease on a turn that expected one",
       [](Json& q, std::vector<Json>& rs) {
         as_new_lease(q, rs);
         // The fixture's null means no lease was expected, and only such a turn may start one.
         q["expected_lease_id"] = "lease-1";
       },
       "RC_LEASE_START_MISMATCH"},
      {"new lease for another first turn",
       [](Json& q, std::vector<Json>& rs) {
         as_new_lease(q, rs);
         // A lease must begin with the turn that is being answered, here turn-1.
         receipt(rs, "r-lease")["first_turn_id"] = "turn-0";
       },
       "RC_LEASE_START_MISMATCH"},
      {"new lease beside a hand-off",
       [](Json& q, std::vector<Json>& rs) {
         as_new_lease(q, rs);
         // Position 5 lies between the lease start and the terminal, and the numbers 15, 16, 20
         // still rise, so the order check does not answer first.
         rs.insert(rs.begin() + 5, handoff());
       },
       "RC_LEASE_START_MISMATCH"},
      {"new lease on another brain",
       [](Json& q, std::vector<Json>& rs) {
         as_new_lease(q, rs);
         // The receipt's route still says SOL, so the lease's brain now disagrees with the frozen
         // route.
         receipt(rs, "r-lease")["brain"] = "SONNET_5_5";
       },
       "RC_LEASE_EVIDENCE_MISMATCH"},
      {"new lease before the dispatch",
       [](Json& q, std::vector<Json>& rs) {
         as_new_lease(q, rs);
         // A copy, because the erase on the next line would destroy the receipt that the reference
         // points to.
         Json lease = receipt(rs, "r-lease");
         rs.erase(rs.begin() + 4);
         // Number 5 at the front keeps the list rising as 5, 10, 11, 12, 13, 20, so the fault is
         // only that the lease comes before the dispatch it should follow.
         lease["journal_seq"] = 5;
         rs.insert(rs.begin(), lease);
       },
       "RC_LEASE_EVIDENCE_MISMATCH"},
      {"lease change linked to a lease end",
       [](Json& q, std::vector<Json>& rs) {
         as_new_lease(q, rs);
         // The replacement has the same id and number, so the link is found and only the type is
         // wrong.
         rs[4] = lease_end();
       },
       "RC_RECEIPT_LINK_TYPE:lease_change_receipt_id"},
      {"lease receipt although no lease change",
       [](Json&, std::vector<Json>& rs) { rs.insert(rs.begin() + 4, lease_start()); }, "RC_UNLINKED_LEASE_CHANGE"},
      // Exhaustion hand-off.
      {"exhausted lease handed to the other brain", as_exhausted, nullptr},
      {"exhausted lease without a hand-off",
       [](Json& q, std::vector<Json>& rs) {
         as_exhausted(q, rs);
         // Position 5 is the hand-off. An exhausted lease may end without one, so the chain still
         // passes.
         rs.erase(rs.begin() + 5);
       },
       nullptr},
      {"hand-off to the same brain",
       [](Json& q, std::vector<Json>& rs) {
         as_exhausted(q, rs);
         receipt(rs, "r-handoff")["to_brain"] = "SOL";
       },
       "RC_EXHAUSTION_HANDOFF_MISMATCH"},
      {"hand-off from another brain",
       [](Json& q, std::vector<Json>& rs) {
         as_exhausted(q, rs);
         // Both ends are changed so that they still differ; the fault is that the hand-off does
         // not start from SOL, the brain whose lease ended.
         receipt(rs, "r-handoff").update({{"from_brain", "SONNET_5_5"}, {"to_brain", "SOL"}});
       },
       "RC_EXHAUSTION_HANDOFF_MISMATCH"},
      {"hand-off before the lease end",
       [](Json& q, std::vector<Json>& rs) {
         as_exhausted(q, rs);
         std::swap(rs[4], rs[5]);
         // Renumbered after the swap so that the list keeps rising: the hand-off is now 15 and the
         // lease end 16.
         rs[4]["journal_seq"] = 15;
         rs[5]["journal_seq"] = 16;
       },
       "RC_EXHAUSTION_HANDOFF_MISMATCH"},
      {"two hand-offs",
       [](Json& q, std::vector<Json>& rs) {
         as_exhausted(q, rs);
         // A separate id and the number 17 give 13, 15, 16, 17, 20, so neither the duplicate-id
         // nor the order check fires before the count of hand-offs.
         rs.insert(rs.begin() + 6, handoff("r-handoff-2", 17));
       },
       "RC_MULTIPLE_HANDOFF_RECEIPTS"},
      {"a lease other than the expected one ended",
       [](Json& q, std::vector<Json>& rs) {
         as_exhausted(q, rs);
         // Overrides the lease-1 set by as_exhausted, which is still the lease that the receipt
         // ends.
         q["expected_lease_id"] = "lease-0";
       },
       "RC_LEASE_END_MISMATCH"},
      {"a lease ended by its owner",
       [](Json& q, std::vector<Json>& rs) {
         as_exhausted(q, rs);
         // The terminal says SESSION_EXHAUSTED, so a lease ended for another reason cannot be its
         // evidence.
         receipt(rs, "r-lease")["reason"] = "OWNER_REQUESTED";
       },
       "RC_LEASE_END_MISMATCH"},
      // Temporary failure lease change.
      {"refused", as_refused, nullptr},
      {"refused beside a lease end",
       [](Json& q, std::vector<Json>& rs) {
         as_refused(q, rs);
         // The terminal keeps lease_changed false, so this receipt is unlinked as well; for a
         // refusal the temporary-failure rule is the one reported.
         rs.insert(rs.begin() + 4, lease_end());
       },
       "RC_TEMPORARY_FAILURE_LEASE_CHANGE"},
      {"refused beside a hand-off",
       [](Json& q, std::vector<Json>& rs) {
         as_refused(q, rs);
         // A hand-off alone, with no lease receipt, is enough to break the rule for a refused
         // turn.
         rs.insert(rs.begin() + 4, handoff());
       },
       "RC_TEMPORARY_FAILURE_LEASE_CHANGE"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one change cannot leak into the next.
    Json request = send_turn();
    std::vector<Json> receipts = chain();
    c.change(request, receipts);
    Json list = Json::array();
    // Sealing comes after the change, so an edited receipt has a correct hash and the case gets
    // past the hash check.
    for (auto& r : receipts) list.push_back(c.reseal ? seal(r) : r);
    // Built from the changed request. The response-level checks are not run here; the next call
    // looks only at the request and its receipts.
    const Json answer = answer_to(request, list);
    auto code = rw::validate_send_receipts(request, answer);
    if (c.code == nullptr) {
      EXPECT_FALSE(code.has_value()) << c.name << ": " << code.value_or("");
    } else {
      EXPECT_EQ(code.value_or("passed"), c.code) << c.name;
    }
  }
}

TEST(RoutingReceiptChain, ReceiptsMustBeAnArray) {
  Json request = send_turn();
  Json answer = answer_to(request);
  // An absent member differs from an empty array, which the table above accepts.
  answer.erase("receipts");
  EXPECT_EQ(rw::validate_send_receipts(request, answer).value_or(""), "RC_RECEIPTS_MISSING");
}

struct ResponseCase {
  const char* name;
  // Nothing is sealed after this runs, so a case that needs a valid hash has to seal the receipt
  // itself.
  std::function<void(Json& request, Json& answer)> change;
  const char* code;
};

TEST(RoutingResponse, ValidateResponseTable) {
  // A turn-status request carries a turn but no chain check.
  auto status_request = [] {
    // With a turn_id the receipts' turns can still be compared, and without the chain check a
    // single receipt can be tested on its own.
    Json r = rw::envelope("RC_TURN_STATUS_V1");
    r.update({{"turn_id", "turn-1"}, {"payload_sha256", rw::digest("hello")}});
    return r;
  };
  auto forever_grant = [] {
    Json g = granted();
    // Names turn-9 while the request names turn-1. That is accepted for FOREVER, but the same
    // change with scope ONCE is refused.
    g.update({{"scope", "FOREVER"}, {"turn_id", "turn-9"}});
    return seal(g);
  };
  // BLOCKED is accepted only when cloud_bytes_sent is false; the cases with null and true both
  // conflict with it.
  const Json refusal = {{"code", "GUARD_REFUSED"}, {"cloud_bytes_sent", false}};
  const ResponseCase cases[] = {
      {"plain answer", [](Json&, Json&) {}, nullptr},
      {"stray member", [](Json&, Json& a) { a["note"] = 1; }, "RC_SCHEMA_MISMATCH:RC_RESPONSE_V1"},
      {"answer to another request", [](Json&, Json& a) { a["request_id"] = "req-other"; }, "RC_ACK_REQUEST_MISMATCH"},
      {"blocked without failure", [](Json&, Json& a) { a["status"] = "BLOCKED"; }, "RC_FAILURE_MISSING"},
      {"failed open without failure member",
       [](Json&, Json& a) {
         a["status"] = "FAILED_OPEN";
         // Removes the member altogether, where the case above leaves it null. Both count as a
         // missing failure.
         a.erase("failure");
       },
       "RC_FAILURE_MISSING"},
      {"blocked with bytes unknown",
       [](Json&, Json& a) {
         a["status"] = "BLOCKED";
         a["failure"] = {{"code", "DISPATCH_OUTCOME_UNKNOWN"}, {"cloud_bytes_sent", nullptr}};
       },
       "RC_BLOCKED_DISPATCH_CONFLICT"},
      {"blocked with bytes sent",
       [](Json&, Json& a) {
         a["status"] = "BLOCKED";
         a["failure"] = {{"code", "GUARD_REFUSED"}, {"cloud_bytes_sent", true}};
       },
       "RC_BLOCKED_DISPATCH_CONFLICT"},
      {"blocked with nothing sent",
       [refusal](Json&, Json& a) {
         a["status"] = "BLOCKED";
         a["failure"] = refusal;
       },
       nullptr},
      {"route-send receipt with a stale hash",
       [](Json&, Json& a) {
         Json t = seal(terminal());
         // Changed after sealing, so the stored hash belongs to the earlier content.
         t["provider_code"] = "late";
         a["receipts"] = {t};
       },
       "RC_RECEIPT_HASH_MISMATCH"},
      {"other receipt types are not hashed here", [](Json&, Json& a) { a["receipts"] = {lease_end()}; }, nullptr},
      {"two receipts with the same journal_seq",
       [](Json&, Json& a) {
         Json second = lease_end();
         // The ids differ, which leaves the shared number 15 as the only fault: numbers must
         // strictly rise.
         second["receipt_id"] = "r-lease-2";
         a["receipts"] = {lease_end(), second};
       },
       "RC_RECEIPT_ORDER"},
      {"ONCE grant for another turn",
       [](Json&, Json& a) {
         Json g = granted();
         // Edited before sealing, so the hash is right and the turn comparison decides.
         g["turn_id"] = "turn-9";
         a["receipts"] = {seal(g)};
       },
       "RC_RECEIPT_TURN_MISMATCH"},
      {"FOREVER grant naming another turn", [forever_grant](Json&, Json& a) { a["receipts"] = {forever_grant()}; },
       nullptr},
      {"receipt of another turn without a turn in the request",
       [](Json& q, Json& a) {
         q = rw::envelope("RC_GET_STATE_V1");
         // The answer was built for the request just replaced, so its id must be carried over or
         // the acknowledgement check would fail first. The new request has no turn to compare, so
         // turn-9 passes.
         a["request_id"] = q["request_id"];
         Json l = lease_end();
         l["turn_id"] = "turn-9";
         a["receipts"] = {l};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    Json request = status_request();
    // Unlike in the chain table, the answer is built before the change, so a case can edit both
    // sides separately.
    Json answer = answer_to(request);
    c.change(request, answer);
    auto code = rw::validate_response(request, answer);
    if (c.code == nullptr) {
      EXPECT_FALSE(code.has_value()) << c.name << ": " << code.value_or("");
    } else {
      EXPECT_EQ(code.value_or("passed"), c.code) << c.name;
    }
  }
}

TEST(RoutingResponse, SendTurnAnswerIsCheckedWithItsChain) {
  Json request = send_turn();
  // For a send turn, validate_response also runs the chain rules, as the link code expected below
  // shows.
  EXPECT_FALSE(rw::validate_response(request, answer_to(request, sealed_receipts(chain()))).has_value());
  std::vector<Json> rs = chain();
  rs[2]["authorization_receipt_id"] = "r-granted";
  EXPECT_EQ(rw::validate_response(request, answer_to(request, sealed_receipts(rs))).value_or(""),
            "RC_RECEIPT_LINK_TYPE:authorization_receipt_id");
}

// The routing exchange over a fake signed sender.
struct FakeSender {
  int calls = 0;
  std::string method, path;
  std::optional<Json> body;
  // Must be set before the sender is called, because calling an empty std::function throws.
  std::function<rw::HubAnswer(const Json&)> reply;

  // The returned function keeps a pointer to this object, so the fake must outlive it. It reads
  // reply at the time of the call and dereferences the body, so it suits only requests that have
  // one.
  rw::SignedSender sender() {
    return [this](std::string_view m, std::string_view p, const std::optional<Json>& b) {
      ++calls;
      // Copies the text, as the views may not stay valid after the call.
      method = m;
      path = p;
      body = b;
      return reply(*b);
    };
  }
};

TEST(RoutingExchange, ChecksSendsAndChecksTheAnswer) {
  FakeSender fake;
  const Json request = send_turn();
  // Built from the request as sent, so the ids match even if the test changes its request.
  fake.reply = [](const Json& sent) { return rw::HubAnswer(answer_to(sent, sealed_receipts(chain()))); };
  rw::HubAnswer ok = rw::routing_exchange(fake.sender(), request);
  ASSERT_TRUE(ok.ok()) << ok.failure().text();
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(fake.method, "POST");
  EXPECT_EQ(fake.path, "/routing-consent");
  // The request has to reach the sender with nothing added, dropped or changed.
  EXPECT_TRUE(norvi::strict_equal(*fake.body, request));
  EXPECT_EQ(ok.value()["receipts"].size(), 5u);

  // A refused request is never sent.
  Json bad = request;
  // The digest still belongs to the old payload, so the check before sending refuses it.
  bad["payload"] = "changed";
  rw::HubAnswer refused = rw::routing_exchange(fake.sender(), bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().kind, rw::HubFailure::Kind::Protocol);
  EXPECT_EQ(refused.failure().text(), "PROTOCOL: PAYLOAD_DIGEST_MISMATCH");
  // Still one call, from the first exchange, so the refused request never reached the sender.
  EXPECT_EQ(fake.calls, 1);

  // The sender's failure comes back unchanged.
  fake.reply = [](const Json&) { return rw::HubAnswer(rw::HubFailure{rw::HubFailure::Kind::Offline, "timed out"}); };
  rw::HubAnswer offline = rw::routing_exchange(fake.sender(), request);
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.failure().text(), "TARVE_OFFLINE: timed out");
  fake.reply = [](const Json&) { return rw::HubAnswer(rw::HubFailure{rw::HubFailure::Kind::Revoked, ""}); };
  // With an empty detail the text is the bare kind, without a colon.
  EXPECT_EQ(rw::routing_exchange(fake.sender(), request).failure().text(), "REVOKED");

  // An answer that fails its checks is a protocol failure.
  fake.reply = [](const Json& sent) {
    std::vector<Json> rs = chain();
    // Changed before sealing, so the hashes are right and the fault is only that the dispatch
    // names another attempt than its intent.
    rs[3]["dispatch_attempt_id"] = "att-2";
    return rw::HubAnswer(answer_to(sent, sealed_receipts(rs)));
  };
  EXPECT_EQ(rw::routing_exchange(fake.sender(), request).failure().text(),
            "PROTOCOL: RC_RECEIPT_CHAIN_MISMATCH:dispatch_attempt_id");
  // An object of another shape fails the schema check before its receipts matter.
  fake.reply = [](const Json&) { return rw::HubAnswer(Json{{"ok", true}}); };
  EXPECT_EQ(rw::routing_exchange(fake.sender(), request).failure().text(),
            "PROTOCOL: RC_SCHEMA_MISMATCH:RC_RESPONSE_V1");
}

}  // namespace
