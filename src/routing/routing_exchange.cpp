// The exchange with the hub: one checked routing request and its answer filed in the command's exchange (or the
// hold its failure leaves), the checks every answer must pass beyond the wire format, the hub's routing state
// with its effects on the local state, and the owner's sentence for a routing error text.
#include "routing/routing.hpp"

#include "routing/routing_detail.hpp"

namespace routing {

using namespace detail;

namespace {

// Turns a transport failure into the text that send_and_record sorts. Only the Protocol word has
// the "PROTOCOL:" prefix and becomes TARVE_RESPONSE_INVALID; the others end as TARVE_UNAVAILABLE.
const char* failure_word(const rw::HubFailure& f) {
  using K = rw::HubFailure::Kind;
  switch (f.kind) {
    case K::Offline: return "TARVE_OFFLINE";
    case K::FakeTarve: return "FAKE_TARVE";
    case K::Revoked: return "REVOKED";
    case K::RepairRequired: return "REPAIR_REQUIRED";
    case K::Refused: return "REFUSED";
    case K::Protocol: return "PROTOCOL: TARVE_ANSWER_UNREADABLE";
    case K::Local: return "LOCAL";
  }
  return "LOCAL";
}

bool has_part(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool starts_with(std::string_view text, std::string_view part) { return text.substr(0, part.size()) == part; }

// Any schema but these two counts as state-changing, including a missing one.
bool read_only_request(const Json& request) {
  const Json& schema = member(request, "schema");
  return schema == "RC_TURN_STATUS_V1" || schema == "RC_GET_STATE_V1";
}

bool receipt_requires_route(const Json& type) {
  return type == "ROUTE_CONSENT_GRANTED_V1" || type == "ROUTE_CONSENT_REVOKED_V1" ||
         type == "ROUTE_SEND_AUTHORIZED_V1" || type == "ROUTE_DISPATCH_INTENT_V1" || type == "ROUTE_DISPATCH_V1" ||
         type == "ROUTE_SEND_BLOCKED_V1" || type == "ROUTE_TURN_TERMINAL_V1";
}

// The route-bearing types without the two consent receipts, which are not tied to a turn by their
// type alone.
bool is_turn_receipt(const Json& type) {
  return type == "ROUTE_SEND_AUTHORIZED_V1" || type == "ROUTE_DISPATCH_INTENT_V1" || type == "ROUTE_DISPATCH_V1" ||
         type == "ROUTE_SEND_BLOCKED_V1" || type == "ROUTE_TURN_TERMINAL_V1";
}

}  // namespace

// The request is validated before the pairing is looked at, so a malformed request reports
// PROTOCOL even when no hub is paired. The answer is then validated against the request it belongs
// to.
Outcome tarve_routing_request(const SignedSender& sender, const Json& request) {
  if (auto code = rw::validate_request(request)) return Outcome::fail("PROTOCOL: " + *code);
  if (!sender) return Outcome::fail("TARVE_UNPAIRED");
  rw::HubAnswer answer = sender("POST", rw::kRoutingConsentPath, std::optional<Json>(request));
  if (!answer.ok()) return Outcome::fail(failure_word(answer.failure()));
  if (auto code = rw::validate_response(request, answer.value())) return Outcome::fail("PROTOCOL: " + *code);
  return Outcome::ok(std::move(answer.value()));
}

// Answers the first broken rule as a code, or nothing when the answer passes. The RC_RECEIPT
// prefix matters, because send_and_record tells receipt faults from other faults by it.
std::optional<std::string> check_answer(const Json& request, const Json& answer) {
  if (member(answer, "status") == "HELD" && member(answer, "failure").is_null()) return std::string("RC_FAILURE_MISSING");
  const Json& receipts = member(answer, "receipts");
  if (!receipts.is_array()) return std::nullopt;
  const Json& kind = member(request, "schema");
  for (const Json& r : receipts) {
    const Json& type = member(r, "receipt_type");
    if (receipt_requires_route(type) && !passes("route", member(r, "route"))) return std::string("RC_RECEIPT_ROUTE_MISSING");
    if (is_turn_receipt(type) && !passes("id", member(r, "turn_id"))) {
      // A blocked-send receipt may have a null turn id when the request was not about a turn. In
      // answer to RC_SET_CONSENT_V1 it passes; in answer to RC_SEND_TURN_V1 it gives
      // RC_RECEIPT_TURN_MISSING.
      const bool may_lack = type == "ROUTE_SEND_BLOCKED_V1" && kind != "RC_TURN_STATUS_V1" &&
                            kind != "RC_SEND_TURN_V1" && member(r, "turn_id").is_null();
      if (!may_lack) return std::string("RC_RECEIPT_TURN_MISSING");
    }
    // A grant receipt normally needs no turn id, but a ONCE grant belongs to one turn and must
    // name it.
    if (type == "ROUTE_CONSENT_GRANTED_V1" && member(r, "scope") == "ONCE" && !passes("id", member(r, "turn_id"))) {
      return std::string("RC_RECEIPT_TURN_MISSING");
    }
  }
  return std::nullopt;
}

Outcome send_and_record(RoutingExchange& ex, const Json& request) {
  const bool changing = !read_only_request(request);
  // Set before sending, so that a request whose answer is lost still counts as attempted.
  if (changing) ex.state_changing_attempted = true;
  Outcome r = tarve_routing_request(ex.sender, request);
  if (!r.is_ok()) {
    const std::string& e = r.error();
    std::string code = "TARVE_UNAVAILABLE";
    // The specific codes are tested first because they also match the general test. "PROTOCOL:
    // RC_ACK_REQUEST_MISMATCH" must give REQUEST_CORRELATION_MISMATCH, not TARVE_RESPONSE_INVALID.
    if (has_part(e, "RC_ACK_REQUEST_MISMATCH")) {
      code = "REQUEST_CORRELATION_MISMATCH";
    } else if (has_part(e, "RC_RECEIPT")) {
      code = "RECEIPT_INVALID";
    } else if (starts_with(e, "PROTOCOL:") || has_part(e, "RC_") || has_part(e, "$: ") || has_part(e, "$.")) {
      code = "TARVE_RESPONSE_INVALID";
    }
    ex.hold = Hold{code, changing};
    return r;
  }
  if (auto c = check_answer(request, r.value())) {
    ex.hold = Hold{has_part(*c, "RC_RECEIPT") ? "RECEIPT_INVALID" : "TARVE_RESPONSE_INVALID", changing};
    return Outcome::fail(*c);
  }
  // Only an answer that passed both the wire validation and check_answer is filed; a failed one
  // leaves a hold instead.
  ex.hub_answers.push_back(r.value());
  return r;
}

// Validating here first means that a malformed request fails without leaving a hold or marking a
// state change as attempted.
Outcome send_checked(RoutingExchange& ex, const Json& request) {
  if (auto code = rw::validate_request(request)) return Outcome::fail(*code);
  return send_and_record(ex, request);
}

// A missing model_id_verified or guard_state counts as a no, while a missing lease state does not
// block.
bool can_route_now(const Json& ts) {
  return member(ts, "model_id_verified") == true && member(ts, "guard_state") == "LIVE" &&
         !has_lease_state(ts, {"HOLD", "STOPPED"});
}

bool active_route_differs(const Json& ts, const Json& route) { return !eq(member(ts, "active_route"), route); }

// An offered retry holds only while the hold is still set, no other reason for a hold exists and
// the owner has chosen nothing newer: choice_seen 5 with counter 6 fails.
bool retry_verified(const RoutingLocal& s, const Json& ts) {
  return s.consent_hold && !consent_hold_required(s) && s.choice_seen == s.counter() &&
         member(ts, "model_id_verified") == true && member(ts, "guard_state") == "LIVE" &&
         !has_lease_state(ts, {"HOLD", "STOPPED"}) && stores_match_disk(s);
}

// Accepts a refusal as harmless to repeat only when it says that no cloud bytes were sent, has an
// empty receipt list and no turn result, and shows an active route that really differs from the
// requested one.
bool stale_refusal_retryable(const RoutingLocal& s, const Json& answer, const Json& route) {
  const Json& failure = failure_of(answer);
  const Json& receipts = member(answer, "receipts");
  return member(answer, "status") == "BLOCKED" && member(failure, "code") == "ROUTE_STALE" &&
         member(failure, "cloud_bytes_sent") == false && member(failure, "cloud_bytes_sent").is_boolean() &&
         receipts.is_array() && receipts.empty() && member(answer, "turn_result").is_null() &&
         active_route_differs(member(answer, "tarve_state"), route) && stores_match_disk(s);
}

// More than a read: the answer also settles an offered retry, ends the session on a held or
// stopped lease and revokes thread grants on a stopped one. These effects come before the panel is
// built, so the panel shows their result.
Outcome get_state(RoutingLocal& s, RoutingExchange& ex) {
  Outcome r = send_checked(ex, rw::envelope("RC_GET_STATE_V1"));
  if (!r.is_ok()) {
    s.retry_state = RetryState::None;
    return r;
  }
  const Json& answer = r.value();
  const Json ts = member(answer, "tarve_state");
  // An offer does not outlive a state read unverified: it becomes Verified under the epoch last
  // seen, or it is withdrawn.
  if (s.retry_state != RetryState::None) {
    if (member(answer, "status") == "OK" && retry_verified(s, ts)) {
      s.retry_epoch = s.choice_seen;
      s.retry_state = RetryState::Verified;
    } else {
      s.retry_state = RetryState::None;
    }
  }
  s.last_tarve_state = ts;
  if (has_lease_state(ts, {"HOLD", "STOPPED"})) {
    s.once_override.reset();
    s.session_generation = rw::new_id("session");
  }
  // Only STOPPED reaches the thread grants; HOLD just ends the Once and the session. The standing
  // grants are not changed in either case.
  if (has_lease_state(ts, {"STOPPED"})) {
    bool changed = false;
    for (auto& g : s.thread_store.grants) {
      if (g.proof.status == "ACTIVE") {
        g.proof.status = "REVOKED";
        changed = true;
      }
    }
    // save_threads answers an error text on failure, so a revocation that could not be written
    // sets the consent hold.
    if (changed && save_threads(s)) s.consent_hold = true;
  }
  std::string override_word = "NONE";
  if (s.local_private_armed) {
    override_word = "LOCAL_PRIVATE";
  } else if (s.once_override) {
    override_word = "ONCE_ARMED";
  }
  Json panel{{"schema", "ROUTING_PANEL_STATE_V1"},
             {"tarve_response", answer},
             {"standing_consent", standing_consent(s, member(ts, "active_route"))},
             {"turn_override", override_word},
             {"session_generation", s.session_generation},
             {"cloud_choices_enabled", member(answer, "status") == "OK" && !consent_held(s) && can_route_now(ts)}};
  return Outcome::ok(std::move(panel));
}

// Without an expected route, any routable state succeeds. Otherwise the hub's active route must
// equal it strictly.
Outcome refresh_tarve_state(RoutingLocal& s, RoutingExchange& ex, const std::optional<Json>& expected_route) {
  Outcome r = get_state(s, ex);
  if (!r.is_ok()) return r;
  const Json& response = member(r.value(), "tarve_response");
  Json hub = member(response, "tarve_state");
  // Routability is judged before the route, so a hub on another route with its lease on HOLD gives
  // TARVE_ROUTING_HOLD, not ROUTE_STALE, and no consent retry is armed.
  if (member(response, "status") == "OK" && can_route_now(hub)) {
    if (expected_route && active_route_differs(hub, *expected_route)) {
      s.once_override.reset();
      return Outcome::fail("ROUTE_STALE");
    }
    return Outcome::ok(std::move(hub));
  }
  return Outcome::fail("TARVE_ROUTING_HOLD");
}

// The first match wins, so the order carries meaning: CONSENT_REQUIRED must come before the
// general CONSENT test, which would otherwise report unverified consent. CONSENT_HOLD does reach
// that general sentence.
std::string owner_message(std::string_view t) {
  if (has_part(t, "TURN_OUTCOME_AMBIGUOUS") || has_part(t, "TURN_STATUS_AMBIGUOUS")) {
    return "Delivery is unconfirmed. Check this turn's status before sending again.";
  }
  if (has_part(t, "CONSENT_REQUIRED")) return "Choose where this turn may go. Nothing was sent.";
  if (has_part(t, "ONCE_ATTEMPT_CLOSED") || has_part(t, "ONCE_INVALIDATED_ROUTE_CHANGED")) {
    return "This Once attempt is closed. Save a new draft and choose consent before sending it.";
  }
  if (has_part(t, "ROUTE_STALE")) return "The model route changed. Review it again. Your draft stays here.";
  if (has_part(t, "CONSENT") || has_part(t, "STORE_HOLD")) {
    return "Consent state could not be verified. No new turn was sent.";
  }
  return "The Tarve routing adapter is unavailable or returned an invalid response. Your draft stays here.";
}

}  // namespace routing
