// Shared routing values for the hub client's tests: a route, a send-turn request, a hub state, and a valid
// five-receipt send chain (consent granted, authorised, intent, dispatch, terminal answer).
#pragma once

#include <string>
#include <vector>

#include "desktop/tarve-client/src/routing_receipts.hpp"
#include "desktop/tarve-client/src/routing_wire.hpp"
#include "platform/json.hpp"

namespace routing_fixtures {

using norvi::Json;

// Each call builds a fresh value, so a test can alter one copy, such as expected_route, and leave
// the others as they were to produce a mismatch.
inline Json route() {
  return {{"brain", "SOL"}, {"provider", "anthro"}, {"model_id", "m-1"}, {"route_generation", "gen-1"}};
}

// The digest is taken from the same literal as payload, so the two agree until a test edits one of
// them. expected_lease_id is present as null, meaning the turn expects no lease; leaving the
// member out is a different case, which the chain check refuses.
inline Json send_turn() {
  namespace rw = tarve_client::routing_wire;
  // The envelope also supplies request_id, which answer_to copies into the answer.
  Json r = rw::envelope("RC_SEND_TURN_V1");
  // The consent record id and digest here must equal those in granted(), and scope must equal its
  // scope, or the chain no longer matches the frozen turn.
  r.update({{"turn_id", "turn-1"},
            {"thread_id", "thread-1"},
            {"client_message_id", "cm-1"},
            {"payload", "hello"},
            {"payload_sha256", rw::digest("hello")},
            {"expected_route", route()},
            {"expected_lease_id", nullptr},
            {"decision_context",
             {{"version", 1},
              {"scope", "ONCE"},
              {"source", "TURN_OVERRIDE"},
              {"route", route()},
              {"consent_record_id", "consent-1"},
              {"consent_record_sha256", rw::digest("consent")}}}});
  return r;
}

// With no lease the three detail members stay in the object as null instead of being left out.
inline Json tarve_state() {
  return {{"active_route", route()},
          {"lease",
           {{"state", "NONE"}, {"lease_id", nullptr}, {"started_at_utc", nullptr}, {"deadline_at_utc", nullptr}}},
          {"target_brain", "SOL"},
          {"target_available", true},
          {"guard_state", "LIVE"},
          {"flash_state", "OFF"},
          {"hands_state", "CLOSED"},
          {"model_id_verified", true}};
}

// Echoes the request's id, without which the answer counts as one to another request. The receipts
// go in as given, so they must be sealed beforehand.
inline Json answer_to(const Json& request, Json receipts = Json::array()) {
  return {{"schema", "RC_RESPONSE_V1"},
          {"request_id", request["request_id"]},
          {"status", "OK"},
          {"tarve_state", tarve_state()},
          {"receipts", std::move(receipts)},
          {"failure", nullptr}};
}

// Sets receipt_sha256 to the receipt's own digest.
inline Json seal(Json receipt) {
  // A filler only: the digest leaves out the top-level receipt_sha256, so what stands here does
  // not change the result. Sealing has to come after the last edit, as a later change makes the
  // stored hash stale.
  receipt["receipt_sha256"] = std::string(64, '0');
  receipt["receipt_sha256"] = tarve_client::routing_receipts::receipt_sha256(receipt).value();
  return receipt;
}

// Numbers across the fixtures must rise within a chain. The send chain uses 10 to 13 and then 20,
// which leaves room for a lease receipt at 15 and a hand-off at 16 before the terminal.
inline Json envelope_of(const char* type, const char* id, int seq) {
  return {{"receipt_id", id},
          {"receipt_type", type},
          {"journal_seq", seq},
          {"occurred_at_utc", "2026-12-12T10:00:00Z"},
          {"authority_effect", "NONE"},
          {"receipt_sha256", std::string(64, '0')}};
}

// The route-send members every receipt of the chain shares with the frozen turn.
inline Json send_envelope(const char* type, const char* id, int seq) {
  Json r = envelope_of(type, id, seq);
  // Send receipts call the member scope_used, while the consent receipt calls it scope.
  r.update({{"turn_id", "turn-1"},
            {"route", route()},
            {"scope_used", "ONCE"},
            {"payload_sha256", tarve_client::routing_wire::digest("hello")}});
  return r;
}

// Starts from envelope_of and not send_envelope, because a consent carries neither scope_used nor
// a payload digest.
inline Json granted() {
  Json r = envelope_of("ROUTE_CONSENT_GRANTED_V1", "r-granted", 10);
  r.update({{"turn_id", "turn-1"},
            {"route", route()},
            {"scope", "ONCE"},
            {"consent_record_id", "consent-1"},
            {"consent_record_sha256", tarve_client::routing_wire::digest("consent")}});
  return r;
}

inline Json authorized() {
  Json r = send_envelope("ROUTE_SEND_AUTHORIZED_V1", "r-auth", 11);
  r.update({{"consent_receipt_id", "r-granted"},
            {"route_check_1", "PASS"},
            {"route_check_2", "PASS"},
            {"guard_result", "PASS"},
            {"dispatch_allowed", true}});
  return r;
}

// The attempt id, request digest and request size set here have to come back unchanged in
// dispatch(). No bytes have left yet, so cloud_bytes_sent is false here and true there.
inline Json intent() {
  Json r = send_envelope("ROUTE_DISPATCH_INTENT_V1", "r-intent", 12);
  r.update({{"authorization_receipt_id", "r-auth"},
            {"dispatch_attempt_id", "att-1"},
            {"provider_request_sha256", tarve_client::routing_wire::digest("provider request")},
            {"provider_request_bytes", 512},
            {"cloud_bytes_sent", false}});
  return r;
}

inline Json dispatch() {
  Json r = send_envelope("ROUTE_DISPATCH_V1", "r-dispatch", 13);
  r.update({{"authorization_receipt_id", "r-auth"},
            {"dispatch_intent_receipt_id", "r-intent"},
            {"dispatch_attempt_id", "att-1"},
            {"provider_request_sha256", tarve_client::routing_wire::digest("provider request")},
            {"provider_request_bytes", 512},
            {"cloud_bytes_sent", true},
            {"transport_result", "HANDED_OFF"},
            {"provider_request_id", nullptr}});
  return r;
}

// Links back to the authorisation, intent and dispatch by receipt id. A lease_changed of false
// goes with a null lease_change_receipt_id.
inline Json terminal() {
  Json r = send_envelope("ROUTE_TURN_TERMINAL_V1", "r-terminal", 20);
  r.update({{"authorization_receipt_id", "r-auth"},
            {"dispatch_intent_receipt_id", "r-intent"},
            {"dispatch_receipt_id", "r-dispatch"},
            {"dispatch_attempt_id", "att-1"},
            {"terminal_class", "ANSWER"},
            {"reply_committed", true},
            {"provider_code", nullptr},
            {"provider_response_sha256", tarve_client::routing_wire::digest("provider response")},
            {"provider_observed_model_id", "m-1"},
            {"lease_changed", false},
            {"lease_change_receipt_id", nullptr}});
  return r;
}

// Lease and hand-off receipts for the lease-change rows.
inline Json lease_start() {
  // Has the same id and number as lease_end(), so a test can swap one for the other in place and
  // the link by id still resolves.
  Json r = envelope_of("BRAIN_LEASE_START_V1", "r-lease", 15);
  r.update({{"turn_id", "turn-1"}, {"route", route()}, {"lease_id", "lease-2"}, {"brain", "SOL"},
            {"first_turn_id", "turn-1"}});
  return r;
}

// Ends lease-1, so a request that accepts this receipt must set expected_lease_id to lease-1.
inline Json lease_end() {
  Json r = envelope_of("BRAIN_LEASE_END_V1", "r-lease", 15);
  r.update({{"turn_id", "turn-1"}, {"route", route()}, {"lease_id", "lease-1"}, {"brain", "SOL"},
            {"reason", "SESSION_EXHAUSTED"}});
  return r;
}

// The id serves as both receipt_id and handoff_id. A second hand-off in one chain needs its own id
// and a higher number.
inline Json handoff(const char* id = "r-handoff", int seq = 16) {
  Json r = envelope_of("BRAIN_HANDOFF_V1", id, seq);
  r.update({{"turn_id", "turn-1"}, {"handoff_id", id}, {"generation", 2}, {"from_brain", "SOL"},
            {"to_brain", "SONNET_5_5"}});
  return r;
}

// Tests edit by position: 0 consent, 1 authorisation, 2 intent, 3 dispatch, 4 terminal. The
// receipts are still unsealed.
inline std::vector<Json> chain() { return {granted(), authorized(), intent(), dispatch(), terminal()}; }

// Seals copies, so the caller's receipts stay as they were.
inline Json sealed_receipts(const std::vector<Json>& receipts) {
  Json out = Json::array();
  for (const auto& r : receipts) out.push_back(seal(r));
  return out;
}

}  // namespace routing_fixtures
