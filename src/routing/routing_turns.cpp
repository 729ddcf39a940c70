// Turns and their send rules: a conversation turn is identified by its message, bound to its text, frozen in the
// turn store before it is sent (write-ahead between two owner-choice checks), sent under the consent record that
// allows it, and its outcome accepted only with the full chain of receipts; a repeat of the same message asks
// after the frozen turn instead of sending it again.
#include "routing/routing.hpp"

#include "routing/routing_detail.hpp"

namespace routing {

using namespace detail;

namespace {

bool has_reason(const Json& receipts, std::initializer_list<const char*> reasons) {
  return first_receipt(receipts, [&](const Json& r) {
           for (const char* w : reasons) {
             if (member(r, "reason") == w) return true;
           }
           return false;
         }) != nullptr;
}

bool has_terminal_class(const Json& receipts, const char* cls) {
  return first_receipt(receipts, [&](const Json& r) { return member(r, "terminal_class") == cls; }) != nullptr;
}

bool seq_after(const Json& later, const Json& earlier) {
  const Json& a = member(later, "journal_seq");
  const Json& b = member(earlier, "journal_seq");
  if (!is_unsigned(a)) return false;
  if (!is_unsigned(b)) return true;
  return as_unsigned(a) > as_unsigned(b);
}

const Json* find_consent_receipt(const Json& receipts, const Frozen& t) {
  const Json& ctx = t.context;
  const Json& scope = member(ctx, "scope");
  return first_receipt(receipts, [&](const Json& r) {
    return member(r, "receipt_type") == "ROUTE_CONSENT_GRANTED_V1" && eq(member(r, "route"), member(ctx, "route")) &&
           (scope != "ONCE" || is_text(member(r, "turn_id"), t.turn_id)) && eq(member(r, "scope"), scope) &&
           eq(member(r, "consent_record_id"), member(ctx, "consent_record_id")) &&
           eq(member(r, "consent_record_sha256"), member(ctx, "consent_record_sha256"));
  });
}

const Json* find_authorization_receipt(const Json& receipts, const Frozen& t, const Json& consent) {
  const Json& ctx = t.context;
  return first_receipt(receipts, [&](const Json& r) {
    return is_text(member(r, "turn_id"), t.turn_id) && eq(member(r, "route"), member(ctx, "route")) &&
           member(r, "receipt_type") == "ROUTE_SEND_AUTHORIZED_V1" && eq(member(r, "scope_used"), member(ctx, "scope")) &&
           eq(member(r, "consent_receipt_id"), member(consent, "receipt_id")) && seq_after(r, consent);
  });
}

const Json* find_dispatch_receipt(const Json& receipts, const Frozen& t, const Json& authorization) {
  const Json& ctx = t.context;
  return first_receipt(receipts, [&](const Json& r) {
    return is_text(member(r, "turn_id"), t.turn_id) && eq(member(r, "route"), member(ctx, "route")) &&
           member(r, "receipt_type") == "ROUTE_DISPATCH_V1" && eq(member(r, "scope_used"), member(ctx, "scope")) &&
           eq(member(r, "authorization_receipt_id"), member(authorization, "receipt_id")) &&
           is_text(member(r, "payload_sha256"), t.payload_sha256) && seq_after(r, authorization);
  });
}

}  // namespace

namespace {

using Check = std::optional<std::string>;

// A turn's answer as the outcome checks read it: the turn, its decision context, the answer's status and failure,
// and its receipts sorted by type; each check is one of its members.
struct TurnAnswer {
  const Frozen& t;
  const Json& ctx;
  const Json& route;
  const Json& scope;
  const Json& receipts;
  const Json& status;
  const Json& failure;
  const Json& sent_bytes;
  std::vector<const Json*> intents, dispatches, authorizations, grants, terminals, blocks, lease_ends, handoffs;

  Check check_receipt_bindings() const;
  Check check_dispatch_chain() const;
  Check check_failure_agreement() const;
  Check check_rotation() const;
  Check check_send_evidence(const Json*& found_dispatch) const;
  Check check_terminals(const Json* found_dispatch) const;
};

// The answer's own binding to the turn, before any receipt is read.
Check check_answer_binding(const Frozen& t, const Json& answer) {
  const Json& ctx = t.context;
  Json binding{{"turn_id", t.turn_id},
               {"payload_sha256", t.payload_sha256},
               {"expected_route", member(ctx, "route")},
               {"decision_context", ctx},
               {"expected_lease_id", *t.expected_lease_id}};
  if (auto c = rw::validate_send_receipts(binding, answer)) return c;
  const Json& tr = member(answer, "turn_result");
  if (!tr.is_object() || !is_text(member(tr, "turn_id"), t.turn_id) || !is_text(member(tr, "payload_sha256"), t.payload_sha256)) {
    return std::string("TURN_BINDING_MISMATCH");
  }
  return std::nullopt;
}

void sort_receipts(TurnAnswer& a) {
  for (const auto& r : a.receipts) {
    const Json& type = member(r, "receipt_type");
    if (type == "ROUTE_DISPATCH_INTENT_V1") a.intents.push_back(&r);
    else if (type == "ROUTE_DISPATCH_V1") a.dispatches.push_back(&r);
    else if (type == "ROUTE_SEND_AUTHORIZED_V1") a.authorizations.push_back(&r);
    else if (type == "ROUTE_CONSENT_GRANTED_V1") a.grants.push_back(&r);
    else if (type == "ROUTE_TURN_TERMINAL_V1") a.terminals.push_back(&r);
    else if (type == "ROUTE_SEND_BLOCKED_V1") a.blocks.push_back(&r);
    else if (type == "BRAIN_LEASE_END_V1") a.lease_ends.push_back(&r);
    else if (type == "BRAIN_HANDOFF_V1") a.handoffs.push_back(&r);
  }
}

// Each receipt bound to this turn, its route, scope, consent record and payload.
Check TurnAnswer::check_receipt_bindings() const {
  for (const auto& r : receipts) {
    const Json& type = member(r, "receipt_type");
    if (type == "BRAIN_LEASE_START_V1" || type == "BRAIN_HANDOFF_V1" || type == "BRAIN_LEASE_END_V1") continue;
    const Json& tid = member(r, "turn_id");
    const bool exempt = type == "ROUTE_CONSENT_GRANTED_V1" && member(r, "scope") != "ONCE";
    if (!tid.is_null() && !exempt && !is_text(tid, t.turn_id)) return std::string("TURN_RECEIPT_BINDING_MISMATCH");
    const bool send_kind = type == "ROUTE_DISPATCH_V1" || type == "ROUTE_SEND_BLOCKED_V1" ||
                           type == "ROUTE_TURN_TERMINAL_V1" || type == "ROUTE_SEND_AUTHORIZED_V1" ||
                           type == "ROUTE_DISPATCH_INTENT_V1";
    if (send_kind && (!is_text(tid, t.turn_id) || !eq(member(r, "route"), route))) {
      return std::string("TURN_RECEIPT_BINDING_MISMATCH");
    }
    if (type == "ROUTE_CONSENT_REVOKED_V1" && !eq(member(r, "route"), route)) {
      return std::string("TURN_RECEIPT_BINDING_MISMATCH");
    }
    if (send_kind && type != "ROUTE_SEND_BLOCKED_V1" && !eq(member(r, "scope_used"), scope)) {
      return std::string("TURN_SCOPE_MISMATCH");
    }
    if (type == "ROUTE_CONSENT_GRANTED_V1" &&
        (!eq(member(r, "route"), route) || !eq(member(r, "scope"), scope) ||
         !eq(member(r, "consent_record_id"), member(ctx, "consent_record_id")) ||
         !eq(member(r, "consent_record_sha256"), member(ctx, "consent_record_sha256")))) {
      return std::string("TURN_CONSENT_MISMATCH");
    }
    if (type == "ROUTE_DISPATCH_V1" && !is_text(member(r, "payload_sha256"), t.payload_sha256)) {
      return std::string("TURN_PAYLOAD_MISMATCH");
    }
  }
  return std::nullopt;
}

// At most one dispatch, and that one authorized by one authorization under one consent grant.
Check TurnAnswer::check_dispatch_chain() const {
  if (dispatches.size() >= 2) return std::string("MULTIPLE_DISPATCH_RECEIPTS");
  if (dispatches.size() == 1) {
    const Json& d = *dispatches[0];
    const Json* auth = nullptr;
    std::size_t n = 0;
    for (const Json* candidate : authorizations) {
      if (eq(member(*candidate, "receipt_id"), member(d, "authorization_receipt_id")) && seq_after(d, *candidate)) {
        auth = candidate;
        ++n;
      }
    }
    if (n != 1) return std::string("DISPATCH_AUTHORIZATION_MISSING");
    n = 0;
    for (const Json* g : grants) {
      if (eq(member(*g, "receipt_id"), member(*auth, "consent_receipt_id")) && seq_after(*auth, *g)) ++n;
    }
    if (n != 1) return std::string("DISPATCH_CONSENT_MISSING");
  }
  return std::nullopt;
}

// The failure, the terminal classes and the status agree with what was dispatched or blocked.
Check TurnAnswer::check_failure_agreement() const {
  if (!failure.is_null()) {
    if (member(failure, "code") == "DISPATCH_OUTCOME_UNKNOWN") {
      if (!dispatches.empty() || !sent_bytes.is_null() || !has_terminal_class(receipts, "DISPATCH_OUTCOME_UNKNOWN")) {
        return std::string("DISPATCH_OUTCOME_CONFLICT");
      }
    } else if (!sent_bytes.is_boolean() || sent_bytes.get<bool>() != !dispatches.empty()) {
      return std::string("DISPATCH_OUTCOME_CONFLICT");
    }
  }

  for (const Json* term : terminals) {
    const Json& cls = member(*term, "terminal_class");
    if ((cls == "REPLY_COMMIT_FAILED" || cls == "DISPATCH_OUTCOME_UNKNOWN") &&
        (status != "FAILED_OPEN" || !eq(member(failure, "code"), cls))) {
      return std::string("TERMINAL_FAILURE_CODE_CONFLICT");
    }
  }
  if (status == "BLOCKED" && blocks.empty()) return std::string("BLOCKED_RECEIPT_MISSING");
  return std::nullopt;
}

// A brain rotation (a lease end or a hand-off) agrees with the failure and terminal classes, and an exhausted
// session shows all its evidence.
Check TurnAnswer::check_rotation() const {
  const bool rotation = !lease_ends.empty() || !handoffs.empty();
  if (rotation) {
    static const char* kProviderCodes[] = {"PROVIDER_5XX",        "GUARD_REFUSED",        "PROVIDER_REFUSED",
                                           "PROVIDER_TIMEOUT",    "PROVIDER_AUTH_FAILED", "PROVIDER_UNAVAILABLE",
                                           "PRIVATE_CLASS_REFUSED", "PROVIDER_RATE_LIMITED", "PROVIDER_RESPONSE_INVALID"};
    for (const char* c : kProviderCodes) {
      if (member(failure, "code") == c) return std::string("PROVIDER_FAILURE_ROTATION_CONFLICT");
    }
    if (has_reason(receipts, {"PRIVATE_CLASS_REFUSED", "GUARD_REFUSED"})) return std::string("REFUSAL_ROTATION_CONFLICT");
  }
  for (const Json* le : lease_ends) {
    if (member(*le, "reason") == "SESSION_EXHAUSTED" && !eq(member(*le, "brain"), member(route, "brain"))) {
      return std::string("EXHAUSTION_BRAIN_MISMATCH");
    }
  }
  const bool exhausted_reason = has_reason(receipts, {"SESSION_EXHAUSTED"});
  const bool exhausted_terminal = has_terminal_class(receipts, "SESSION_EXHAUSTED");
  for (const Json* term : terminals) {
    const Json& cls = member(*term, "terminal_class");
    if (rotation) {
      for (const char* c : {"REFUSED", "TIMEOUT", "AUTH_FAILED", "PROVIDER_5XX", "RATE_LIMITED", "CANCELLED_BY_STOP",
                            "MALFORMED_RESPONSE", "REPLY_COMMIT_FAILED", "PROVIDER_UNAVAILABLE",
                            "DISPATCH_OUTCOME_UNKNOWN"}) {
        if (cls == c) return std::string("PROVIDER_FAILURE_ROTATION_CONFLICT");
      }
    }
    if (cls == "SESSION_EXHAUSTED" && !exhausted_reason) return std::string("EXHAUSTION_LEASE_END_MISSING");
  }
  if (exhausted_reason && !exhausted_terminal) return std::string("EXHAUSTION_TERMINAL_MISSING");
  if (rotation && member(failure, "code") == "PROVIDER_SESSION_EXHAUSTED" && !(exhausted_reason && exhausted_terminal)) {
    return std::string("EXHAUSTION_EVIDENCE_MISSING");
  }
  return std::nullopt;
}

// Evidence of a send comes with its consent, authorization and dispatch receipts and no block of this turn;
// `found_dispatch` is the dispatch found for it.
Check TurnAnswer::check_send_evidence(const Json*& found_dispatch) const {
  const bool evidence = !dispatches.empty() || sent_bytes == true || has_terminal_class(receipts, "ANSWER");
  if (evidence && (status == "BLOCKED" || (sent_bytes.is_boolean() && !sent_bytes.get<bool>()))) {
    return std::string("DISPATCH_OUTCOME_CONFLICT");
  }
  if (evidence || status == "OK") {
    for (const Json* b : blocks) {
      if (is_text(member(*b, "turn_id"), t.turn_id) && eq(member(*b, "route"), route)) {
        return std::string("ACCEPTANCE_BLOCKED_CONFLICT");
      }
    }
    const Json* consent = find_consent_receipt(receipts, t);
    if (!consent) return std::string("DISPATCH_CONSENT_MISSING");
    const Json* auth = find_authorization_receipt(receipts, t, *consent);
    if (!auth) return std::string("DISPATCH_AUTHORIZATION_MISSING");
    if (evidence) {
      found_dispatch = find_dispatch_receipt(receipts, t, *auth);
      if (!found_dispatch) return std::string("DISPATCH_RECEIPT_MISSING");
    }
  }
  return std::nullopt;
}

// Each terminal receipt agrees with the dispatch, the status and the reply.
Check TurnAnswer::check_terminals(const Json* found_dispatch) const {
  if ((status == "FAILED_OPEN" || status == "TERMINAL") && terminals.empty()) {
    return std::string("TERMINAL_RECEIPT_MISSING");
  }
  for (const Json* term : terminals) {
    const Json& cls = member(*term, "terminal_class");
    if (dispatches.empty() && cls != "TIMEOUT" && cls != "CANCELLED_BY_STOP" && cls != "PROVIDER_UNAVAILABLE" &&
        cls != "DISPATCH_OUTCOME_UNKNOWN") {
      return std::string("TERMINAL_DISPATCH_MISSING");
    }
    if (found_dispatch && !seq_after(*term, *found_dispatch)) return std::string("TERMINAL_ORDER_CONFLICT");
    if (cls == "ANSWER" && !(status == "TERMINAL" && member(*term, "reply_committed") == true)) {
      return std::string("ANSWER_OUTCOME_CONFLICT");
    }
    if (cls != "ANSWER" && cls != "CANCELLED_BY_STOP" && status != "FAILED_OPEN") {
      return std::string("TERMINAL_STATUS_CONFLICT");
    }
  }
  return std::nullopt;
}

}  // namespace

// The outcome checks in the order they run: the answer's binding, the receipts' bindings, the dispatch chain,
// the failure's agreement, the rotation, the evidence of a send, the terminals.
std::optional<std::string> check_turn_outcome(const Frozen& t, const Json& answer) {
  if (!t.expected_lease_id) return std::string("TURN_LEASE_PRECONDITION_UNKNOWN");
  if (auto c = check_answer_binding(t, answer)) return c;
  const Json& receipts = member(answer, "receipts");
  if (!receipts.is_array()) return std::string("TURN_RECEIPTS_MISSING");
  const Json failure = failure_of(answer);
  TurnAnswer a{t, t.context, member(t.context, "route"), member(t.context, "scope"), receipts, member(answer, "status"),
               failure, member(failure, "cloud_bytes_sent")};
  sort_receipts(a);
  if (!a.intents.empty() && a.dispatches.empty() && a.terminals.empty()) {
    return std::string("TURN_DISPATCH_OUTCOME_UNKNOWN");
  }
  if (auto c = a.check_receipt_bindings()) return c;
  if (auto c = a.check_dispatch_chain()) return c;
  if (auto c = a.check_failure_agreement()) return c;
  if (auto c = a.check_rotation()) return c;
  const Json* found_dispatch = nullptr;
  if (auto c = a.check_send_evidence(found_dispatch)) return c;
  return a.check_terminals(found_dispatch);
}

Outcome turn_status(RoutingExchange& ex, const Frozen& t) {
  Json req = rw::envelope("RC_TURN_STATUS_V1");
  req["turn_id"] = t.turn_id;
  req["payload_sha256"] = t.payload_sha256;
  Outcome r = send_checked(ex, req);
  if (!r.is_ok()) return r;
  if (auto c = check_turn_outcome(t, r.value())) return Outcome::fail("TURN_STATUS_AMBIGUOUS:" + *c);
  return r;
}

namespace {

Outcome status_of_frozen(RoutingExchange& ex, const Frozen& t) {
  Outcome st = turn_status(ex, t);
  if (!st.is_ok()) return Outcome::fail("TURN_OUTCOME_AMBIGUOUS:" + st.error());
  return st;
}

}  // namespace

Outcome send_turn(RoutingLocal& s, RoutingExchange& ex, const Json& input) {
  const std::uint64_t remembered_epoch = s.retry_epoch;
  const RetryState remembered_state = s.retry_state;
  s.retry_state = RetryState::None;
  if (s.local_private_armed) {
    return Outcome::ok(Json{{"schema", "WEVRA_LOCAL_PRIVATE_V1"},
                            {"authority_effect", "NONE"},
                            {"cloud_bytes_sent", false},
                            {"draft_retained", true}});
  }
  const std::string cmid = text_of(member(input, "client_message_id"));
  const std::string thread_id = text_of(member(input, "thread_id"));
  const std::string payload = text_of(member(input, "payload"));
  const std::string sha = rw::digest(payload);

  // A message already bound to a turn is never sent again, and asking after it spends no armed Once: only a new
  // send attempt takes the Once.
  if (auto it = s.turn_map.find(cmid); it != s.turn_map.end()) {
    if (it->second.payload_sha256 == sha && it->second.thread_id == thread_id) return status_of_frozen(ex, it->second);
    return Outcome::fail("TURN_ID_REUSE_MISMATCH");
  }
  if (auto it = s.closed_once_map.find(cmid); it != s.closed_once_map.end()) {
    if (it->second.payload_sha256 == sha && it->second.thread_id == thread_id) {
      return Outcome::fail("ROUTE_STALE:ONCE_ATTEMPT_CLOSED");
    }
    return Outcome::fail("TURN_ID_REUSE_MISMATCH");
  }

  std::optional<Json> once = std::move(s.once_override);
  s.once_override.reset();
  if (once) {
    s.closed_once_map[cmid] = ClosedOnceAttempt{cmid, thread_id, sha};
    if (auto w = save_turns(s)) return Outcome::fail(*w);
  }
  if (consent_held(s)) {
    if (remembered_state != RetryState::None && !once && remembered_epoch == s.choice_seen && s.last_tarve_state &&
        retry_verified(s, *s.last_tarve_state)) {
      s.retry_epoch = remembered_epoch;
      s.retry_state = remembered_state;
    }
    return Outcome::fail("CONSENT_HOLD");
  }
  Outcome refreshed = refresh_tarve_state(s, ex, std::nullopt);
  if (!refreshed.is_ok()) return refreshed;
  const Json hub = refreshed.value();
  const Json active = member(hub, "active_route");

  Json context;
  if (once) {
    if (!eq(*once, active)) return Outcome::fail("ROUTE_STALE:ONCE_INVALIDATED_ROUTE_CHANGED");
    context = new_consent_record(s, active, "ONCE", std::nullopt).context;
  } else if (standing_consent(s, active) == "FOREVER") {
    context = active_grant_for_route(s.owner_store.grants, active)->context;
  } else if (auto record = thread_grant_for(s, thread_id, active)) {
    context = *record;
  } else {
    return Outcome::fail("CONSENT_REQUIRED");
  }

  Frozen frozen;
  frozen.client_message_id = cmid;
  frozen.turn_id = turn_id_for(s.store_binding, cmid);
  frozen.thread_id = thread_id;
  frozen.payload_sha256 = sha;
  frozen.context = context;
  frozen.expected_lease_id = member(member(hub, "lease"), "lease_id");
  Json req = rw::envelope("RC_SEND_TURN_V1");
  req["turn_id"] = frozen.turn_id;
  req["client_message_id"] = cmid;
  req["thread_id"] = thread_id;
  req["payload"] = payload;
  req["payload_sha256"] = sha;
  req["expected_route"] = active;
  req["expected_lease_id"] = *frozen.expected_lease_id;
  req["decision_context"] = context;
  if (auto code = rw::validate_request(req)) return Outcome::fail(*code);

  // Write-ahead between two owner-choice checks.
  if (auto c = check_choice_epoch(s, s.choice_seen)) return Outcome::fail(*c);
  s.closed_once_map.erase(cmid);
  s.turn_map[cmid] = frozen;
  if (auto w = save_turns(s)) return Outcome::fail(*w);
  if (auto c = check_choice_epoch(s, s.choice_seen)) return Outcome::fail(*c);

  Outcome sent = send_checked(ex, req);
  if (!sent.is_ok()) {
    Outcome st = turn_status(ex, frozen);
    if (st.is_ok()) return st;
    return Outcome::fail("TURN_OUTCOME_AMBIGUOUS:" + sent.error() + "; " + st.error());
  }
  if (!check_turn_outcome(frozen, sent.value())) return sent;
  return status_of_frozen(ex, frozen);
}

Outcome turn_status_lookup(RoutingLocal& s, RoutingExchange& ex, const std::string& turn_id) {
  for (const auto& [k, t] : s.turn_map) {
    if (t.turn_id == turn_id) return turn_status(ex, t);
  }
  return Outcome::fail("UNKNOWN_NATIVE_TURN");
}

}  // namespace routing
