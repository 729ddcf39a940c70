// The routing panel's fields, added to every routing command's reply: where turns may go now and why not, the
// pending grant or revocation, and the bindings of the frozen turns by message and by native turn id.
#include "routing/routing.hpp"

#include "routing/routing_detail.hpp"

namespace routing {

using namespace detail;

namespace {

Json binding_object(const Frozen& t) {
  return Json{{"turn_id", t.turn_id},
              {"payload_sha256", t.payload_sha256},
              {"client_message_id", t.client_message_id},
              {"thread_id", t.thread_id}};
}

}  // namespace

// Reads the state and also changes it: a supplied tarve_state replaces last_tarve_state, and a
// call without one reports the last one stored. A null tarve_state in the reply means that neither
// was there.
Json panel_fields(RoutingLocal& s, const std::optional<Json>& tarve_state, bool tarve_available) {
  Json hub;
  if (tarve_state) {
    s.last_tarve_state = *tarve_state;
    hub = *tarve_state;
  } else if (s.last_tarve_state) {
    hub = *s.last_tarve_state;
  }
  bool retry_available = false;
  if (s.retry_state != RetryState::None) {
    // A retry that can no longer be verified is dropped from the state, not just hidden, so a
    // later call does not offer it again unless it is set anew.
    if (!tarve_available || !retry_verified(s, hub)) {
      s.retry_state = RetryState::None;
    } else {
      // The epoch ties the retry to the choice it was made under. With retry_epoch 4 and
      // choice_seen 5 the answer is false, though the retry state itself stays.
      retry_available = s.retry_state == RetryState::Verified && s.retry_epoch == s.choice_seen;
    }
  }
  const bool held = consent_held(s);
  const Json active = member(hub, "active_route");
  std::string current = "CONSENT_HOLD";
  if (!held) {
    current = standing_consent(s, active);
    // A FOREVER grant wins over a thread grant. standing_consent checks the hold again and may
    // itself return CONSENT_HOLD, so only NONE goes on to the thread grants.
    if (current == "NONE" && s.current_thread_id && thread_grant_for(s, *s.current_thread_id, active)) {
      current = "THIS_THREAD";
    }
  }
  // Worked out apart from the hold: this can say ACTIVE while current_consent says CONSENT_HOLD.
  std::string thread_consent = "NONE";
  if (s.current_thread_id) {
    bool other = false;
    for (const auto& g : s.thread_store.grants) {
      if (g.thread_id != *s.current_thread_id || g.proof.status != "ACTIVE") continue;
      if (eq(member(g.proof.context, "route"), active)) {
        thread_consent = "ACTIVE";
        other = false;
        break;
      }
      // An active grant for another route is only remembered, as a later one may still match. With
      // grants for routes A and B and B active, the result is ACTIVE; with A alone it is
      // ROUTE_CHANGED.
      other = true;
    }
    if (thread_consent != "ACTIVE" && other) thread_consent = "ROUTE_CHANGED";
  }
  std::string next = "NONE";
  if (s.local_private_armed) {
    next = "LOCAL_PRIVATE";
  } else if (s.once_override) {
    next = "ONCE";
  }
  Json pending;
  for (const auto& g : s.thread_store.grants) {
    // Only the first unsettled grant is reported, and thread grants come before owner grants.
    if (unsettled(g.proof.status)) {
      pending = Json{{"scope", "THIS_THREAD"},
                     {"thread_id", g.thread_id},
                     {"expected_route", member(g.proof.context, "route")},
                     {"reason", g.proof.status == "PENDING" ? "GRANT_PENDING" : "REVOKE_PENDING"}};
      break;
    }
  }
  if (pending.is_null()) {
    for (const auto& g : s.owner_store.grants) {
      if (unsettled(g.status) && member(g.context, "scope") == "FOREVER") {
        pending = Json{{"scope", "FOREVER"},
                       {"expected_route", member(g.context, "route")},
                       {"reason", g.status == "PENDING" ? "GRANT_PENDING" : "REVOKE_PENDING"}};
        break;
      }
    }
  }
  return Json{{"tarve_state", hub},
              {"tarve_available", tarve_available},
              {"current_consent", current},
              {"next_send_override", next},
              {"session_generation", s.session_generation},
              {"thread_id", s.current_thread_id ? Json(*s.current_thread_id) : Json()},
              {"thread_consent", thread_consent},
              {"consent_hold", held},
              {"pending_revocation", pending},
              {"consent_retry_available", retry_available},
              {"cloud_choices_enabled", !held && tarve_available && can_route_now(hub)}};
}

std::optional<Json> turn_binding_by_message(const RoutingLocal& s, const std::string& client_message_id) {
  auto it = s.turn_map.find(client_message_id);
  if (it == s.turn_map.end()) return std::nullopt;
  return binding_object(it->second);
}

std::optional<Json> turn_binding_by_turn(const RoutingLocal& s, const std::string& turn_id) {
  // The map is keyed by client message id, so a lookup by turn id has to scan it.
  for (const auto& [k, t] : s.turn_map) {
    if (t.turn_id == turn_id) return binding_object(t);
  }
  return std::nullopt;
}

Json turn_bindings(const RoutingLocal& s) {
  Json out = Json::array();
  for (const auto& [k, t] : s.turn_map) out.push_back(binding_object(t));
  return out;
}

}  // namespace routing
