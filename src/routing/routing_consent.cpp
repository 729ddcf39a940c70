// Consent scopes, grants and revocation: the owner-choice epoch, the minting of consent records, the armed Once
// and Keep-on-this-computer overrides, and the standing (FOREVER) and per-thread grants and their revocations,
// each confirmed by the hub's receipts before the store records it.
#include "routing/routing.hpp"

#include <algorithm>

#include "routing/routing_detail.hpp"

namespace routing {

using namespace detail;

namespace {

// Ties a grant receipt to the exact record that was sent: type, scope, route, record id and digest
// must all agree. It serves both FOREVER and THIS_SESSION grants, since the caller passes the
// scope.
bool has_standing_grant_receipt(const Json& receipts, const char* scope, const Json& route, const Json& record) {
  return first_receipt(receipts, [&](const Json& r) {
           return member(r, "receipt_type") == "ROUTE_CONSENT_GRANTED_V1" && member(r, "scope") == scope &&
                  eq(member(r, "route"), route) && eq(member(r, "consent_record_id"), member(record, "consent_record_id")) &&
                  eq(member(r, "consent_record_sha256"), member(record, "consent_record_sha256"));
         }) != nullptr;
}

// Revocation receipts carry their scope under `revoked_scope`, and they are matched on route and
// record id without comparing the digest.
bool has_revoke_receipt(const Json& receipts, const char* scope, const Json& route, const Json& record) {
  return first_receipt(receipts, [&](const Json& r) {
           return member(r, "receipt_type") == "ROUTE_CONSENT_REVOKED_V1" && member(r, "revoked_scope") == scope &&
                  eq(member(r, "route"), route) && eq(member(r, "consent_record_id"), member(record, "consent_record_id"));
         }) != nullptr;
}

}  // namespace

// Spends the ticket of the owner's choice and answers its number as the epoch for the rest of the
// command. With ticket 7 and counter 7 it answers 7 and sets choice_seen to 7; with ticket 7 and
// counter 8 it fails and leaves choice_seen alone.
Outcome take_choice_epoch(RoutingLocal& s) {
  auto ticket = s.choice_ticket;
  // Cleared before the comparison, so a refused ticket is spent as well and cannot be presented
  // again.
  s.choice_ticket.reset();
  if (!ticket || *ticket != s.counter()) return Outcome::fail(kNewerChoice);
  s.choice_seen = *ticket;
  return Outcome::ok(Json(*ticket));
}

// Repeated after each hub exchange in this file's grants and revocations, because the command
// fronts advance the counter without the routing lock and a newer choice can arrive while the hub
// is answering.
std::optional<std::string> check_choice_epoch(const RoutingLocal& s, std::uint64_t epoch) {
  if (s.counter() != epoch) return std::string(kNewerChoice);
  return std::nullopt;
}

// Answers a copy of the consent record itself, not the Proof around it. Grants that are PENDING,
// REVOKE_PENDING or REVOKED do not count, nor does an ACTIVE grant for another route.
std::optional<Json> thread_grant_for(const RoutingLocal& s, const std::string& thread_id, const Json& route) {
  for (const auto& g : s.thread_store.grants) {
    if (g.thread_id == thread_id && g.proof.status == "ACTIVE" && eq(member(g.proof.context, "route"), route)) {
      return g.proof.context;
    }
  }
  return std::nullopt;
}

namespace {

// Builds every consent record of this file. The result starts as PENDING and becomes ACTIVE only
// once a grant function has matched the hub's receipt.
Proof mint(const std::string& binding, const Json& route, const std::string& scope, Json session_generation,
           Json owner_generation) {
  // Any scope other than ONCE and THIS_SESSION falls through to OWNER_STORE; FOREVER takes that
  // path.
  const char* source = scope == "ONCE" ? "TURN_OVERRIDE" : scope == "THIS_SESSION" ? "SESSION_STATE" : "OWNER_STORE";
  Json record{{"version", 1},
              {"scope", scope},
              {"source", source},
              {"route", route},
              {"session_generation", std::move(session_generation)},
              {"consent_record_id", rw::new_id("consent")},
              {"owner_store_generation", std::move(owner_generation)}};
  // The digest covers the store binding and the record as it stands before this field is added.
  // Whoever recomputes it must leave consent_record_sha256 out, and the same record under another
  // binding gives another digest.
  record["consent_record_sha256"] = rw::json_digest(Json{{"binding", binding}, {"record", record}});
  return Proof{std::move(record), "PENDING"};
}

}  // namespace

// The session generation stays null here, and the owner generation is null too unless the caller
// gives one.
Proof new_consent_record(const RoutingLocal& s, const Json& route, const std::string& scope,
                         std::optional<std::uint64_t> owner_generation) {
  return mint(s.store_binding, route, scope, Json(), owner_generation ? Json(*owner_generation) : Json());
}

// The session generation is derived from the store binding and the thread id, not taken from
// s.session_generation, so the new session id that get_state makes on a held lease does not enter
// into it.
Proof new_thread_consent_record(const RoutingLocal& s, const Json& route, const std::string& thread_id) {
  return mint(s.store_binding, route, "THIS_SESSION", Json(thread_session_generation(s.store_binding, thread_id)),
              Json());
}

namespace {

// Refresh; on a stale route, arm a consent retry when the owner's choice is still current and the stores agree.
Outcome refresh_or_arm_retry(RoutingLocal& s, RoutingExchange& ex, const Json& route, std::uint64_t ticket,
                             bool arm) {
  Outcome r = refresh_tarve_state(s, ex, route);
  if (r.is_ok()) return r;
  // A retry is armed only for a stale route; any other refresh failure passes through unchanged.
  // `arm` carries the eligibility worked out before the ticket was spent, and the counter is
  // compared again because the refresh waited on the hub.
  if (r.error() == "ROUTE_STALE" && arm && ticket == s.counter() && !consent_hold_required(s) &&
      stores_match_disk(s)) {
    // The hold has to stay set along with the retry: retry_verified, which lets get_state move
    // Available to Verified, requires it.
    s.consent_hold = true;
    s.retry_epoch = ticket;
    s.retry_state = RetryState::Available;
  }
  return r;
}

// What a grant learns before it spends its ticket: whether a stale route may lead to a retry
// offer, and the text that ends the grant at once when the stores cannot carry it.
struct Preamble {
  bool eligible = false;
  std::optional<std::string> refusal;
};

// Must run before take_choice_epoch, because it reads the unspent ticket and the choice_seen of
// the previous choice, both of which that call changes.
Preamble consent_preamble(RoutingLocal& s, bool thread) {
  Preamble p;
  // A standing hold rules out a retry unless it came with an offer made for the last choice seen.
  // For example, retry_epoch 4 and choice_seen 4 with a new ticket 5 and counter 5 is eligible;
  // retry_epoch 3 is not.
  p.eligible = (!s.consent_hold || (s.retry_state != RetryState::None && s.retry_epoch == s.choice_seen)) &&
               s.choice_ticket && *s.choice_ticket == s.counter() && !consent_hold_required(s) &&
               stores_match_disk(s);
  // The old offer is used up by this attempt, and it may be cleared only now that eligibility has
  // been read from it.
  s.retry_state = RetryState::None;
  // A store file that no longer verifies marks the store as bad in memory, which makes the refusal
  // test below stop the grant.
  if (s.owner_store_ok && !owner_file_verifies(s)) {
    s.consent_hold = true;
    s.owner_store_ok = false;
  }
  // The thread file is verified here only for a thread grant; a standing grant does not write it.
  if (thread && s.thread_store_ok && !thread_file_verifies(s)) {
    s.thread_store_ok = false;
    s.consent_hold = true;
  }
  // Both stores are searched whichever kind of grant is asked for, so an unconfirmed thread
  // revocation also stops a new standing grant.
  const bool revoke_pending =
      std::any_of(s.owner_store.grants.begin(), s.owner_store.grants.end(),
                  [](const Proof& g) { return g.status == "REVOKE_PENDING"; }) ||
      std::any_of(s.thread_store.grants.begin(), s.thread_store.grants.end(),
                  [](const ThreadGrant& g) { return g.proof.status == "REVOKE_PENDING"; });
  // One refusal text covers all these causes, so a failed store or folder check reads the same as
  // a pending revocation. The ticket is still unspent when the caller returns it.
  if (revoke_pending || !s.turn_store_ok || !private_folder_ok(s.store_dir) || !s.owner_store_ok ||
      (thread && !s.thread_store_ok)) {
    p.refusal = "CONSENT_HOLD: revoke reconciliation required";
  }
  return p;
}

// Copies the minted record field by field, with null generations sent as explicit nulls. The
// fields read with [] must exist in the record, which mint ensures.
Json set_consent_request(const Proof& p) {
  Json req = rw::envelope("RC_SET_CONSENT_V1");
  const Json& c = p.context;
  req["scope"] = c["scope"];
  req["route"] = c["route"];
  req["session_generation"] = member(c, "session_generation");
  req["owner_store_generation"] = member(c, "owner_store_generation");
  req["consent_record_id"] = c["consent_record_id"];
  req["consent_record_sha256"] = c["consent_record_sha256"];
  return req;
}

Json revoke_request(const Json& route, const char* scope, const Json& record) {
  Json req = rw::envelope("RC_REVOKE_CONSENT_V1");
  req["route"] = route;
  req["revoked_scope"] = scope;
  req["consent_record_id"] = member(record, "consent_record_id");
  req["consent_record_sha256"] = member(record, "consent_record_sha256");
  return req;
}

// Removes the route's grants whatever their status, so that the push_back that follows leaves a
// single entry for the route.
void remove_owner_grants_for(RoutingLocal& s, const Json& route) {
  auto& g = s.owner_store.grants;
  g.erase(std::remove_if(g.begin(), g.end(), [&](const Proof& p) { return eq(member(p.context, "route"), route); }),
          g.end());
}

// Matches on the thread alone, not the route: a thread holds one grant, and a new route replaces
// the old one.
void remove_thread_grants_of(RoutingLocal& s, const std::string& thread_id) {
  auto& g = s.thread_store.grants;
  g.erase(std::remove_if(g.begin(), g.end(), [&](const ThreadGrant& t) { return t.thread_id == thread_id; }),
          g.end());
}

// Sends a pending grant's consent record. An accepted answer must name the route as active and carry the grant's
// receipt for `scope`; the owner's choice must still be current when the answer comes.
Outcome send_grant(const RoutingLocal& s, RoutingExchange& ex, const Proof& grant, const char* scope,
                   const Json& route, std::uint64_t epoch) {
  Outcome sent = send_checked(ex, set_consent_request(grant));
  if (!sent.is_ok()) return sent;
  // Failing here leaves the grant PENDING in the store and the hold set, although the hub may
  // already have accepted it.
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  const Json& answer = sent.value();
  // Only an accepted answer is held to the route and receipt. A refusal passes through as it is,
  // because the caller still has to decide whether it allows a retry.
  if (member(answer, "status") == "OK" &&
      (!eq(member(member(answer, "tarve_state"), "active_route"), route) ||
       !has_standing_grant_receipt(member(answer, "receipts"), scope, route, grant.context))) {
    return Outcome::fail("CONSENT_ACK_MISMATCH");
  }
  return sent;
}

// Sends the revocation of a grant's record. An accepted answer must carry the revocation's receipt for `scope`, and
// only then does a durability error kept from the REVOKE_PENDING write count; the owner's choice must still be
// current when the answer comes.
Outcome send_revoke(const RoutingLocal& s, RoutingExchange& ex, const Json& route, const char* scope,
                    const Json& record, std::uint64_t epoch, const std::optional<std::string>& kept) {
  Outcome sent = send_checked(ex, revoke_request(route, scope, record));
  if (!sent.is_ok()) return sent;
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  const Json& answer = sent.value();
  if (member(answer, "status") != "OK") return sent;
  // Without the matching receipt the callers leave the grant at REVOKE_PENDING, and
  // consent_preamble then refuses new grants.
  if (!has_revoke_receipt(member(answer, "receipts"), scope, route, record)) return Outcome::fail("REVOKE_ACK_MISMATCH");
  if (kept) return Outcome::fail(*kept);
  return sent;
}

// After a refused grant whose refusal allows a retry: the retry is offered when no hold is required.
void offer_retry(RoutingLocal& s, std::uint64_t epoch) {
  // consent_hold is left as the grant set it, since a later get_state can verify the offer only
  // while the hold stands.
  if (!consent_hold_required(s)) {
    s.retry_epoch = epoch;
    s.retry_state = RetryState::Available;
  }
}

// The durability error kept when the REVOKE_PENDING write failed.
std::optional<std::string> durability(const std::optional<std::string>& write, std::optional<std::string> rewrite) {
  // The first write's error is kept even when the rewrite succeeds. If both fail, with errors A
  // and B, the text is "A:REVOCATION_NOT_DURABLE:B".
  if (!write) return std::nullopt;
  if (!rewrite) return write;
  return *write + ":REVOCATION_NOT_DURABLE:" + *rewrite;
}

}  // namespace

Outcome arm_override(RoutingLocal& s, RoutingExchange& ex, const Json& request) {
  s.retry_state = RetryState::None;
  const Json& scope = member(request, "scope");
  const Json& route = member(request, "route");
  // Choosing to stay on this computer asks nothing of the hub and is not stopped by a consent
  // hold; only a current ticket is needed.
  if (scope == "LOCAL_PRIVATE") {
    Outcome e = take_choice_epoch(s);
    if (!e.is_ok()) return e;
    s.local_private_armed = true;
    s.once_override.reset();
    return Outcome::ok(Json{{"schema", "WEVRA_LOCAL_PRIVATE_V1"}, {"authority_effect", "NONE"}, {"cloud_bytes_sent", false}});
  }
  // Tested before the ticket is taken, so a refusal for a hold leaves the ticket unspent.
  if (consent_hold_required(s)) return Outcome::fail("CONSENT_HOLD");
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  const std::uint64_t epoch = epoch_of(e);
  // The earlier Once goes before the hub is asked, so a failed attempt cannot leave the old route
  // armed. An armed LOCAL_PRIVATE survives such a failure, because it is cleared only at the end.
  s.once_override.reset();
  Outcome r = refresh_tarve_state(s, ex, route);
  if (!r.is_ok()) return r;
  // Worked out again because the refresh can change the stores: get_state revokes thread grants
  // under a stopped lease and sets the hold if saving them fails.
  s.consent_hold = consent_hold_required(s);
  if (s.consent_hold) return Outcome::fail("CONSENT_HOLD");
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  // Arming keeps only the route; no consent record is minted here. The two overrides exclude each
  // other, so LOCAL_PRIVATE is dropped in the same step.
  s.once_override = route;
  s.local_private_armed = false;
  return Outcome::ok(Json{{"schema", "WEVRA_ONCE_ARMED_V1"}, {"route", route}, {"authority_effect", "NONE"}});
}

Outcome clear_overrides(RoutingLocal& s) {
  s.retry_state = RetryState::None;
  // A stale ticket ends the command with both overrides still as they were.
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  s.local_private_armed = false;
  s.once_override.reset();
  return Outcome::ok(
      Json{{"schema", "WEVRA_OVERRIDE_CLEARED_V1"}, {"authority_effect", "NONE"}, {"cloud_bytes_sent", false}});
}

// Writes the grant as PENDING, asks the hub, and writes it as ACTIVE only after the receipt
// matches. The hold is set early and lifted only on success, so every early return after that
// leaves it in place.
Outcome grant_standing_consent(RoutingLocal& s, RoutingExchange& ex, const Json& request) {
  const Json route = member(request, "route");
  Preamble p = consent_preamble(s, false);
  if (p.refusal) return Outcome::fail(*p.refusal);
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  const std::uint64_t epoch = epoch_of(e);
  s.consent_hold = true;
  s.once_override.reset();
  if (Outcome r = refresh_or_arm_retry(s, ex, route, epoch, p.eligible); !r.is_ok()) return r;
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  s.once_override.reset();
  s.local_private_armed = false;
  s.consent_hold = true;
  // An unsigned increment past the maximum would wrap to 0 and reuse old generation numbers, so
  // the grant stops here instead.
  if (s.owner_store.generation == std::numeric_limits<std::uint64_t>::max()) {
    return Outcome::fail("OWNER_GENERATION_EXHAUSTED");
  }
  // Raised before minting so that the record names the new generation: a store at 4 goes to 5 and
  // the record carries 5.
  s.owner_store.generation += 1;
  Proof grant = new_consent_record(s, route, "FOREVER", s.owner_store.generation);
  remove_owner_grants_for(s, route);
  s.owner_store.grants.push_back(grant);
  // The pending record must be saved before the hub hears of it; if the write fails, nothing is
  // sent.
  if (auto w = save_owner(s)) return Outcome::fail(*w);

  Outcome sent = send_grant(s, ex, grant, "FOREVER", route, epoch);
  if (!sent.is_ok()) return sent;
  const Json& answer = sent.value();
  if (member(answer, "status") == "OK") {
    remove_owner_grants_for(s, route);
    s.owner_store.grants.push_back(Proof{grant.context, "ACTIVE"});
    if (auto w = save_owner(s)) return Outcome::fail(*w);
    // The hold is not simply cleared: consent_hold_required may still find another reason to keep
    // it.
    s.consent_hold = consent_hold_required(s);
    return sent;
  }
  // A stale-route refusal with no receipts leaves nothing outstanding at the hub, so this
  // attempt's PENDING entry is closed as REVOKED before a retry is offered. After any other
  // refusal the entry stays PENDING and the hold stays set.
  if (p.eligible && stale_refusal_retryable(s, answer, route)) {
    for (auto& g : s.owner_store.grants) {
      if (g.status == "PENDING" && eq(g.context, grant.context)) g.status = "REVOKED";
    }
    if (auto w = save_owner(s)) return Outcome::fail(*w);
    offer_retry(s, epoch);
  }
  return sent;
}

Outcome revoke_standing_consent(RoutingLocal& s, RoutingExchange& ex, const Json& request) {
  const Json route = member(request, "route");
  s.retry_state = RetryState::None;
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  const std::uint64_t epoch = epoch_of(e);
  // The hold is set and both overrides are dropped before any write or request, so they take
  // effect here even if the hub cannot be reached.
  s.consent_hold = true;
  s.once_override.reset();
  s.local_private_armed = false;
  std::optional<Proof> chosen;
  // Takes the route's first grant whatever its status, so a PENDING grant whose answer was lost
  // can be revoked too.
  for (const auto& g : s.owner_store.grants) {
    if (eq(member(g.context, "route"), route)) {
      chosen = g;
      break;
    }
  }
  // With no stored grant a fresh record is minted under the current generation, so the hub can
  // still be asked to revoke the route.
  if (!chosen) chosen = new_consent_record(s, route, "FOREVER", s.owner_store.generation);
  chosen->status = "REVOKE_PENDING";
  remove_owner_grants_for(s, route);
  s.owner_store.grants.push_back(*chosen);
  std::optional<std::string> kept;
  // A failed save does not stop the revocation: the store is rewritten, the request still goes
  // out, and send_revoke reports the kept error after the hub's receipt.
  if (auto w = save_owner(s)) kept = durability(w, rewrite_owner_store(s));

  Outcome sent = send_revoke(s, ex, route, "FOREVER", chosen->context, epoch, kept);
  if (!sent.is_ok() || member(sent.value(), "status") != "OK") return sent;
  for (auto& g : s.owner_store.grants) {
    // The entry stays in the store as REVOKED rather than being erased.
    if (eq(member(g.context, "route"), route)) g.status = "REVOKED";
  }
  if (auto w = save_owner(s)) return Outcome::fail(*w);
  s.consent_hold = consent_hold_required(s);
  return sent;
}

// Follows the same steps as a standing grant, but in the thread store and keyed by the thread. An
// active standing grant for the route is revoked first, so that a narrower choice does not leave
// the FOREVER grant in force.
Outcome grant_thread_consent(RoutingLocal& s, RoutingExchange& ex, const Json& request) {
  const Json route = member(request, "route");
  const std::string thread_id = text_of(member(request, "thread_id"));
  Preamble p = consent_preamble(s, true);
  if (p.refusal) return Outcome::fail(*p.refusal);
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  const std::uint64_t epoch = epoch_of(e);
  s.consent_hold = true;
  s.once_override.reset();
  if (active_grant_for_route(s.owner_store.grants, route) != nullptr) {
    // The ticket was spent just above, and revoke_standing_consent takes one itself, so it is put
    // back. If the counter has moved on meanwhile, the nested call fails as a newer choice.
    s.choice_ticket = epoch;
    Outcome revoked = revoke_standing_consent(s, ex, Json{{"route", route}, {"scope", "FOREVER"}});
    if (!revoked.is_ok()) return revoked;
    // A revocation that the hub does not accept ends the grant, and its answer becomes the answer
    // of this command.
    if (member(revoked.value(), "status") != "OK") return revoked;
  }
  if (Outcome r = refresh_or_arm_retry(s, ex, route, epoch, p.eligible); !r.is_ok()) return r;
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  s.once_override.reset();
  s.local_private_armed = false;
  // Set again because a successful nested revocation may have lifted it.
  s.consent_hold = true;
  Proof grant = new_thread_consent_record(s, route, thread_id);
  remove_thread_grants_of(s, thread_id);
  s.thread_store.grants.push_back(ThreadGrant{thread_id, grant});
  if (auto w = save_threads(s)) return Outcome::fail(*w);

  Outcome sent = send_grant(s, ex, grant, "THIS_SESSION", route, epoch);
  if (!sent.is_ok()) return sent;
  const Json& answer = sent.value();
  if (member(answer, "status") == "OK") {
    for (auto& g : s.thread_store.grants) {
      if (g.thread_id == thread_id) g.proof = Proof{grant.context, "ACTIVE"};
    }
    if (auto w = save_threads(s)) return Outcome::fail(*w);
    s.consent_hold = consent_hold_required(s);
    return sent;
  }
  if (p.eligible && stale_refusal_retryable(s, answer, route)) {
    for (auto& g : s.thread_store.grants) {
      // Comparing the whole record limits the change to the entry this attempt wrote.
      if (g.thread_id == thread_id && g.proof.status == "PENDING" && eq(g.proof.context, grant.context)) {
        g.proof.status = "REVOKED";
      }
    }
    if (auto w = save_threads(s)) return Outcome::fail(*w);
    offer_retry(s, epoch);
  }
  return sent;
}

Outcome revoke_thread_consent(RoutingLocal& s, RoutingExchange& ex, const Json& request) {
  const std::string thread_id = text_of(member(request, "thread_id"));
  s.retry_state = RetryState::None;
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  const std::uint64_t epoch = epoch_of(e);
  s.consent_hold = true;
  s.once_override.reset();
  s.local_private_armed = false;
  const ThreadGrant* first = nullptr;
  for (const auto& g : s.thread_store.grants) {
    if (g.thread_id == thread_id) {
      first = &g;
      break;
    }
  }
  // Unlike a standing revocation, no record is minted when none is stored. The hold set above is
  // worked out afresh, since there is no revocation left to wait for, but the overrides stay
  // cleared.
  if (first == nullptr) {
    s.consent_hold = consent_hold_required(s);
    return Outcome::fail("RC_BAD_REVOKE_THREAD_NONE");
  }
  // `first` points into the vector, so the grant is copied before the entries are changed. The
  // route comes from this stored record, not from the request.
  const Proof grant = first->proof;
  const Json route = member(grant.context, "route");
  for (auto& g : s.thread_store.grants) {
    if (g.thread_id == thread_id) g.proof.status = "REVOKE_PENDING";
  }
  std::optional<std::string> kept;
  if (auto w = save_threads(s)) kept = durability(w, rewrite_thread_store(s));

  Outcome sent = send_revoke(s, ex, route, "THIS_SESSION", grant.context, epoch, kept);
  // On a failure or refusal the thread's entries stay REVOKE_PENDING and the hold stays set.
  if (!sent.is_ok() || member(sent.value(), "status") != "OK") return sent;
  for (auto& g : s.thread_store.grants) {
    if (g.thread_id == thread_id) g.proof.status = "REVOKED";
  }
  if (auto w = save_threads(s)) return Outcome::fail(*w);
  s.consent_hold = consent_hold_required(s);
  return sent;
}

}  // namespace routing
