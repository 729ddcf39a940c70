// The routing dispatcher: the one entry through which a routing command reaches its body. It checks the command's
// owner-choice ticket, re-reads and re-verifies the three stores, and runs the body the command names (the
// session end and brain rotation bodies live here; consent, turns and the routing state have files of their
// own).
#include "routing/routing.hpp"

#include "routing/routing_detail.hpp"

namespace routing {

using namespace detail;

namespace {

// Saves the old session id before replacing it, because the hub is asked to end that one. The
// overrides are dropped and the consent hold raised before the request goes out, so a failed send
// returns with the hold still on.
Outcome end_session(RoutingLocal& s, RoutingExchange& ex, const Json& input) {
  s.retry_state = RetryState::None;
  const std::string previous = s.session_generation;
  s.session_generation = rw::new_id("session");
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  const std::uint64_t epoch = epoch_of(e);
  s.once_override.reset();
  s.local_private_armed = false;
  s.consent_hold = true;
  Json req = rw::envelope("RC_END_SESSION_V1");
  req["session_generation"] = previous;
  req["reason"] = member(input, "reason");
  Outcome sent = send_checked(ex, req);
  if (!sent.is_ok()) return sent;
  // If the choice check fails after the exchange, this answer may not lift the hold. Otherwise an
  // OK status lets consent_hold_required decide whether it is still needed.
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  if (member(sent.value(), "status") == "OK") s.consent_hold = consent_hold_required(s);
  return sent;
}

// Works from the hub state the refresh returns. The active brain and lease read there go into the
// request as its expected values, tying the rotation to that state.
Outcome rotate_brain(RoutingLocal& s, RoutingExchange& ex, const Json& input) {
  s.retry_state = RetryState::None;
  Outcome refreshed = refresh_tarve_state(s, ex, std::nullopt);
  if (!refreshed.is_ok()) return refreshed;
  const Json& hub = refreshed.value();
  const Json& active_brain = member(member(hub, "active_route"), "brain");
  if (eq(member(input, "target_brain"), active_brain)) return Outcome::fail("TARGET_ALREADY_ACTIVE");
  Json req = rw::envelope("RC_ROTATE_BRAIN_V1");
  req["target_brain"] = member(input, "target_brain");
  req["expected_active_brain"] = active_brain;
  req["expected_lease_id"] = member(member(hub, "lease"), "lease_id");
  req["rotate_request_id"] = rw::new_id("rotate");
  return send_checked(ex, req);
}

}  // namespace

Outcome dispatch(const std::string& command, RoutingExchange& ex, const Json& input, RoutingLocal& s) {
  if (command == "norvi_turn_send") return send_turn(s, ex, input);
  if (command == "norvi_turn_status_get") return turn_status_lookup(s, ex, text_of(member(input, "turn_id")));
  if (command == "norvi_routing_state_get") return get_state(s, ex);
  if (command == "norvi_routing_consent_set") {
    const Json& choice = member(input, "choice");
    // Clearing is tested before the scope, so a clear with choice ONCE does not arm the very
    // override it should remove.
    if (member(input, "clear_override") == true) return clear_overrides(s);
    if (choice == "ONCE" || choice == "LOCAL_PRIVATE") {
      return arm_override(s, ex, Json{{"scope", choice}, {"route", member(input, "expected_route")}});
    }
    if (choice == "THIS_THREAD") {
      return grant_thread_consent(s, ex, Json{{"thread_id", member(input, "thread_id")}, {"route", member(input, "expected_route")}});
    }
    return grant_standing_consent(s, ex, Json{{"scope", choice}, {"route", member(input, "expected_route")}});
  }
  if (command == "norvi_routing_consent_revoke") {
    if (member(input, "scope") == "THIS_THREAD") {
      return revoke_thread_consent(s, ex,
                                   Json{{"thread_id", member(input, "thread_id")}, {"route", member(input, "expected_route")}});
    }
    return revoke_standing_consent(s, ex, Json{{"scope", member(input, "scope")}, {"route", member(input, "expected_route")}});
  }
  if (command == "norvi_session_end") return end_session(s, ex, input);
  if (command == "norvi_brain_rotate") return rotate_brain(s, ex, input);
  return Outcome::fail("RC_BAD_COMMAND");
}

Outcome verified_dispatch(RoutingLocal& s, std::optional<std::uint64_t> ticket, const std::string& command,
                          RoutingExchange& ex, const Json& input) {
  // A ticket is stale once the shared counter has moved past it. If two quick choices took 5 and
  // 6, the body holding 5 finds the counter at 6 and is refused, whichever body runs first.
  if (ticket && *ticket != s.counter()) {
    s.retry_state = RetryState::None;
    return Outcome::fail(kNewerChoice);
  }
  if (ticket) s.choice_ticket = ticket;
  {
    // This second load supplies only its flags; the state in memory is not replaced. The checks
    // below only lower store flags and raise the hold. The command is dispatched even when one
    // fails, so its body must honour them.
    const RoutingLocal scratch = load_stores(s.store_dir, s.store_binding);
    if (!(scratch.owner_store_ok && owner_file_verifies(s))) {
      s.consent_hold = true;
      s.owner_store_ok = false;
    }
    // Thread grants are compared with the disk only when memory holds some; with none, the fresh
    // load's own flag decides.
    if (!scratch.thread_store_ok || (!s.thread_store.grants.empty() && !thread_file_verifies(s))) {
      s.thread_store_ok = false;
      s.consent_hold = true;
    }
    bool turn_file_missing = false;
    // A missing turn file counts against the store only if memory holds turns or closed attempts
    // that belong in it.
    if (!s.turn_map.empty() || !s.closed_once_map.empty()) {
      turn_file_missing = look_in(s.store_dir, kTurnFile, false).entry != Entry::Present;
    }
    if (turn_file_missing || !scratch.turn_store_ok) {
      s.turn_store_ok = false;
      s.consent_hold = true;
    }
  }
  Outcome r = dispatch(command, ex, input, s);
  // The ticket belongs to this command alone; left in place, a later command that took none would
  // still see it.
  s.choice_ticket.reset();
  return r;
}

}  // namespace routing
