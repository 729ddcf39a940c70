/*
 * Plays the routing side of the hub for tests: answer takes one request, holds the mutex for the
 * whole call, and picks the reply by the request's schema. Consents given earlier are stored by
 * record id and checked again when a turn is sent. A turn that was not blocked is stored by turn
 * id, so repeats and status queries get its receipts back without a new dispatch. Receipts get
 * running numbers and a hash of their own content, and faults spoil chosen points of an otherwise
 * regular answer.
 */
#include "tests/fake_tarve/fake_routing.hpp"

#include <sodium.h>

namespace fake_tarve {
namespace {

using Json = nlohmann::json;

std::string routing_sha256_hex(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// The contains test is needed: reading an absent key of a const object is undefined. The shared
// null lets a chain such as scope within decision_context be read when either is absent.
const Json& at(const Json& o, const char* k) {
  static const Json kNull;
  if (!o.is_object() || !o.contains(k)) return kNull;
  return o[k];
}

Json default_route() {
  return {{"brain", "SOL"}, {"provider", "anthro"}, {"model_id", "sol-m-1"}, {"route_generation", "gen-1"}};
}

}  // namespace

FakeRouting::FakeRouting() : route_(default_route()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
}

std::string FakeRouting::receipt_digest(const Json& receipt) {
  // The hash cannot cover itself, so it is taken out of a copy first; a receipt that has none yet
  // gives the same digest.
  Json bare = receipt;
  bare.erase("receipt_sha256");
  // Keys are ASCII, so byte order is the canonical order; receipts hold only integers and texts.
  return routing_sha256_hex(bare.dump(-1, ' ', false, Json::error_handler_t::strict));
}

void FakeRouting::set_fault(const std::string& fault, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (on) faults_.insert(fault);
  else faults_.erase(fault);
}

void FakeRouting::clear_faults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

void FakeRouting::set_active_route(Json route) {
  std::lock_guard<std::mutex> lock(mu_);
  // Stored consents keep the route they were given for, so after a change to a different route
  // they no longer permit a send.
  route_ = std::move(route);
}

Json FakeRouting::active_route() const {
  std::lock_guard<std::mutex> lock(mu_);
  return route_;
}

void FakeRouting::set_lease(const std::string& state, const Json& lease_id) {
  std::lock_guard<std::mutex> lock(mu_);
  lease_state_ = state;
  lease_id_ = lease_id;
}

void FakeRouting::set_guard(const std::string& guard) {
  std::lock_guard<std::mutex> lock(mu_);
  guard_ = guard;
}

std::map<std::string, int> FakeRouting::dispatch_counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dispatched_;
}

std::vector<Json> FakeRouting::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t FakeRouting::count(const std::string& schema) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  // Repeats and blocked requests count too, as answer_locked records each request before looking
  // at it.
  for (const auto& r : requests_) n += at(r, "schema") == schema ? 1 : 0;
  return n;
}

// Caller holds mu_. It is read when a response is built, so it shows the route as that request
// left it.
Json FakeRouting::state_locked() const {
  return {{"active_route", route_},
          {"lease",
           {{"state", lease_state_}, {"lease_id", lease_id_}, {"started_at_utc", nullptr}, {"deadline_at_utc", nullptr}}},
          {"target_brain", at(route_, "brain")},
          {"target_available", true},
          {"guard_state", guard_},
          {"flash_state", "OFF"},
          {"hands_state", "CLOSED"},
          {"model_id_verified", true}};
}

// Caller holds mu_. The id and the journal number both advance on each call, so the order of calls
// is the journal order. The hash comes last, since the given fields may add to or replace the
// common ones.
Json FakeRouting::receipt(const std::string& type, const Json& fields) {
  Json r = {{"receipt_id", "rcpt-" + std::to_string(next_id_++)},
            {"receipt_type", type},
            {"journal_seq", ++seq_},
            {"occurred_at_utc", "2026-12-12T10:00:00Z"},
            {"authority_effect", "NONE"}};
  r.update(fields);
  r["receipt_sha256"] = receipt_digest(r);
  return r;
}

Json FakeRouting::response(const Json& request, const std::string& status, Json receipts, Json failure,
                           Json turn_result) {
  Json out = {{"schema", "RC_RESPONSE_V1"},
              {"request_id", at(request, "request_id")},
              {"status", status},
              {"tarve_state", state_locked()},
              {"receipts", std::move(receipts)},
              {"failure", std::move(failure)}};
  if (!turn_result.is_null()) out["turn_result"] = std::move(turn_result);
  return out;
}

// Checks route, then guard, then consent, and the first that fails decides the reason. A send that
// passes yields a chain of grant, authorization, intent, dispatch and terminal receipts; from the
// authorization on, each names ids of earlier ones, so they must be made in this order. A turn_id
// that is absent or not text makes get throw.
Json FakeRouting::send_turn(const Json& request) {
  const std::string turn_id = at(request, "turn_id").get<std::string>();
  const Json& ctx = at(request, "decision_context");
  const Json& route = at(request, "expected_route");
  const Json& sha = at(request, "payload_sha256");
  const Json& scope = at(ctx, "scope");
  Json turn_result = {{"turn_id", turn_id}, {"payload_sha256", sha}};

  // A blocked send still leaves a journal receipt, and both it and the failure state that no bytes
  // went out. The receipt's reason and the failure's code can be different words for one cause,
  // such as ROUTE_CHANGED and ROUTE_STALE.
  auto blocked = [&](const char* reason, const char* code) {
    Json receipts = Json::array({receipt("ROUTE_SEND_BLOCKED_V1", {{"turn_id", turn_id},
                                                                  {"route", route},
                                                                  {"reason", reason},
                                                                  {"cloud_bytes_sent", false}})});
    turn_result["dispatch_outcome"] = "NOT_DISPATCHED";
    return response(request, "BLOCKED", std::move(receipts), {{"code", code}, {"cloud_bytes_sent", false}},
                    turn_result);
  };
  // The whole route is compared, so a new route_generation alone is enough to block.
  if (route != route_) return blocked("ROUTE_CHANGED", "ROUTE_STALE");
  if (guard_ != "LIVE") return blocked("TARVE_HOLD", "TARVE_HOLD");

  // The consent the turn travels under.
  const std::string record_id = at(ctx, "consent_record_id").get<std::string>();
  Json grant;
  if (scope == "ONCE") {
    // Consent for one turn is granted on the spot and not stored, so it cannot serve another send.
    grant = receipt("ROUTE_CONSENT_GRANTED_V1", {{"turn_id", turn_id},
                                                 {"route", route},
                                                 {"scope", "ONCE"},
                                                 {"consent_record_id", record_id},
                                                 {"consent_record_sha256", at(ctx, "consent_record_sha256")}});
  } else {
    auto it = consents_.find(record_id);
    // The record must still be active and agree in scope, route and hash with what the turn
    // claims; a revoked one stays in the map and fails here.
    if (it == consents_.end() || it->second["active"] != true || it->second["scope"] != scope ||
        it->second["route"] != route || it->second["sha"] != at(ctx, "consent_record_sha256")) {
      return blocked("CONSENT_REQUIRED", "CONSENT_INVALID");
    }
    grant = it->second["receipt"];
  }
  dispatched_[turn_id] += 1;
  const Json send_fields = {{"turn_id", turn_id}, {"route", route}, {"scope_used", scope}, {"payload_sha256", sha}};
  Json auth_fields = send_fields;
  auth_fields.update({{"consent_receipt_id", grant["receipt_id"]},
                      {"route_check_1", "PASS"},
                      {"route_check_2", "PASS"},
                      {"guard_result", "PASS"},
                      {"dispatch_allowed", true}});
  Json auth = receipt("ROUTE_SEND_AUTHORIZED_V1", auth_fields);
  // Reads the counter without advancing it, so the attempt shares its number with the intent
  // receipt made next: if the authorization is rcpt-7, the attempt is att-8 and the intent rcpt-8.
  const std::string attempt = "att-" + std::to_string(next_id_);
  const std::string provider_sha = routing_sha256_hex("provider request " + turn_id);
  Json intent_fields = send_fields;
  intent_fields.update({{"authorization_receipt_id", auth["receipt_id"]},
                        {"dispatch_attempt_id", attempt},
                        {"provider_request_sha256", provider_sha},
                        {"provider_request_bytes", 512},
                        {"cloud_bytes_sent", false}});
  Json intent = receipt("ROUTE_DISPATCH_INTENT_V1", intent_fields);
  // Ends after the intent, with no dispatch receipt and no dispatch_outcome, so the answer does
  // not tell whether the turn went out.
  if (faults_.count("intent_only")) {
    return response(request, "OK", Json::array({grant, auth, intent}), nullptr, turn_result);
  }
  Json dispatch_fields = send_fields;
  dispatch_fields.update({{"authorization_receipt_id", auth["receipt_id"]},
                          {"dispatch_intent_receipt_id", intent["receipt_id"]},
                          {"dispatch_attempt_id", attempt},
                          {"provider_request_sha256", provider_sha},
                          {"provider_request_bytes", 512},
                          {"cloud_bytes_sent", true},
                          {"transport_result", "HANDED_OFF"},
                          {"provider_request_id", nullptr}});
  Json dispatch = receipt("ROUTE_DISPATCH_V1", dispatch_fields);
  Json terminal_fields = send_fields;
  terminal_fields.update({{"authorization_receipt_id", auth["receipt_id"]},
                          {"dispatch_intent_receipt_id", intent["receipt_id"]},
                          {"dispatch_receipt_id", dispatch["receipt_id"]},
                          {"dispatch_attempt_id", attempt},
                          {"terminal_class", "ANSWER"},
                          {"reply_committed", true},
                          {"provider_code", nullptr},
                          {"provider_response_sha256", routing_sha256_hex("provider response " + turn_id)},
                          {"provider_observed_model_id", at(route, "model_id")},
                          {"lease_changed", false},
                          {"lease_change_receipt_id", nullptr}});
  Json terminal = receipt("ROUTE_TURN_TERMINAL_V1", terminal_fields);
  Json receipts = Json::array({grant, auth, intent, dispatch});
  if (faults_.count("duplicate_dispatch")) {
    // Same attempt and content, but with its own id, journal number and hash, so the copy is valid
    // by itself and the fault lies in there being two. The terminal receipt names the first.
    Json second = dispatch;
    second["receipt_id"] = "rcpt-" + std::to_string(next_id_++);
    second["journal_seq"] = ++seq_;
    second["receipt_sha256"] = receipt_digest(second);
    receipts.push_back(second);
  }
  receipts.push_back(terminal);
  turn_result["dispatch_outcome"] = "DISPATCHED";
  turn_result["reply_text"] = "Answer to " + turn_id;
  return response(request, "TERMINAL", std::move(receipts), nullptr, turn_result);
}

Json FakeRouting::answer(const Json& request, bool& transport_failure) {
  std::lock_guard<std::mutex> lock(mu_);
  transport_failure = false;
  Json out = answer_locked(request, transport_failure);
  // Done to the outgoing copy after the turn is stored, so turns_ keeps the right hash. The 64
  // letters have the form of a SHA-256 in hex but do not fit the receipt.
  if (faults_.count("bad_receipt_hash") && out["receipts"].is_array() && !out["receipts"].empty()) {
    out["receipts"][out["receipts"].size() - 1]["receipt_sha256"] = std::string(64, 'a');
  }
  return out;
}

Json FakeRouting::answer_locked(const Json& request, bool& transport_failure) {
  requests_.push_back(request);
  const Json& schema = at(request, "schema");
  if (schema == "RC_GET_STATE_V1" || schema == "RC_END_SESSION_V1") {
    return response(request, "OK", Json::array(), nullptr, nullptr);
  }
  if (schema == "RC_SET_CONSENT_V1") {
    const Json& route = at(request, "route");
    if (route != route_) {
      return response(request, "BLOCKED", Json::array(), {{"code", "ROUTE_STALE"}, {"cloud_bytes_sent", false}},
                      nullptr);
    }
    const std::string id = at(request, "consent_record_id").get<std::string>();
    Json grant = receipt("ROUTE_CONSENT_GRANTED_V1", {{"turn_id", nullptr},
                                                      {"route", route},
                                                      {"scope", at(request, "scope")},
                                                      {"consent_record_id", id},
                                                      {"consent_record_sha256", at(request, "consent_record_sha256")}});
    // Giving consent again under the same id replaces the old record and makes a revoked one
    // active.
    consents_[id] = {{"scope", at(request, "scope")},
                     {"route", route},
                     {"sha", at(request, "consent_record_sha256")},
                     {"active", true},
                     {"receipt", grant}};
    Json receipts = faults_.count("grant_no_receipt") ? Json::array() : Json::array({grant});
    Json out = response(request, "OK", std::move(receipts), nullptr, nullptr);
    if (faults_.count("grant_other_route")) {
      out["tarve_state"]["active_route"]["model_id"] = "other-model";
    }
    return out;
  }
  if (schema == "RC_REVOKE_CONSENT_V1") {
    const std::string id = at(request, "consent_record_id").get<std::string>();
    if (auto it = consents_.find(id); it != consents_.end()) it->second["active"] = false;
    Json revoked = receipt("ROUTE_CONSENT_REVOKED_V1", {{"turn_id", nullptr},
                                                        {"route", at(request, "route")},
                                                        {"revoked_scope", at(request, "revoked_scope")},
                                                        {"consent_record_id", id}});
    return response(request, "OK", Json::array({revoked}), nullptr, nullptr);
  }
  if (schema == "RC_SEND_TURN_V1") {
    const std::string turn_id = at(request, "turn_id").get<std::string>();
    auto known = turns_.find(turn_id);
    if (known != turns_.end()) {
      // A repeated send gets the first answer with its receipts and the state of that time; only
      // the request_id is new.
      Json again = known->second;
      again["request_id"] = at(request, "request_id");
      return again;
    }
    Json out = send_turn(request);
    // Blocked turns are not stored, so the same turn_id can be sent again once the cause is gone.
    // Storing comes before the simulated transport failure, so a client that got no answer can
    // still learn the outcome by RC_TURN_STATUS_V1.
    if (out["status"] != "BLOCKED") turns_[turn_id] = out;
    if (faults_.count("send_unanswered")) transport_failure = true;
    return out;
  }
  if (schema == "RC_TURN_STATUS_V1") {
    const std::string turn_id = at(request, "turn_id").get<std::string>();
    auto known = turns_.find(turn_id);
    if (known == turns_.end()) {
      return response(request, "HELD", Json::array(),
                      {{"code", "UNKNOWN_ROUTING_FAILURE"}, {"cloud_bytes_sent", false}}, nullptr);
    }
    Json again = known->second;
    again["request_id"] = at(request, "request_id");
    // Unlike a repeated send, a status query shows the present state beside the old receipts.
    again["tarve_state"] = state_locked();
    return again;
  }
  if (schema == "RC_ROTATE_BRAIN_V1") {
    route_["brain"] = at(request, "target_brain");
    // Provider and model stay as they are, but the new generation makes the route differ, so turns
    // expecting the old route and consents given for it are blocked.
    route_["route_generation"] = "gen-" + std::to_string(next_id_++);
    return response(request, "OK", Json::array(), nullptr, nullptr);
  }
  return response(request, "HELD", Json::array(), {{"code", "UNKNOWN_ROUTING_FAILURE"}, {"cloud_bytes_sent", false}},
                  nullptr);
}

}  // namespace fake_tarve
