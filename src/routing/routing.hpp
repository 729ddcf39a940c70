// Routing and consent: the owner's decision where each conversation turn may go.
//
// The three owner-private stores (owner FOREVER grants, per-thread grants, frozen turns), the routing state
// that holds them in memory with the flags that say which stores may still be trusted, the checked exchange
// with the hub and the checks its answers must pass, the consent grants and revocations, the turn send with
// its write-ahead, and the panel fields the page shows.
//
// The definitions live by concern: the records and their checks (routing_records.cpp), the state and its files
// (routing_store.cpp), the hub exchange (routing_exchange.cpp), consent (routing_consent.cpp), turns
// (routing_turns.cpp), the panel (routing_panel.cpp) and the dispatcher (routing.cpp).
//
// Every operation runs inside a routing command, with the hub client's lock and then the routing state's lock
// held for the whole command. Operations answer a JSON value (a checked hub answer or a local object) or an
// error text (a code, some with a detail after a colon).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "platform/json.hpp"

namespace routing {

using norvi::Json;

inline constexpr char kOwnerFile[] = "routing_owner_v1.json";
inline constexpr char kThreadFile[] = "routing_threads_v1.json";
inline constexpr char kTurnFile[] = "routing_turns_v1.json";
inline constexpr char kOwnerSchema[] = "WEVRA_OWNER_CONSENT_V1";
inline constexpr char kThreadSchema[] = "WEVRA_THREAD_CONSENT_V1";
inline constexpr char kTurnSchema[] = "WEVRA_ROUTING_TURNS_V1";
inline constexpr char kNewerChoice[] = "CONSENT_HOLD: newer owner choice is in effect";

// A JSON answer or an error text.
class Outcome {
 public:
  static Outcome ok(Json value) { return Outcome(true, std::move(value), {}); }
  static Outcome fail(std::string text) { return Outcome(false, Json(), std::move(text)); }
  bool is_ok() const { return ok_; }
  const Json& value() const { return value_; }
  Json& value() { return value_; }
  const std::string& error() const { return error_; }

 private:
  Outcome(bool ok, Json value, std::string error) : ok_(ok), value_(std::move(value)), error_(std::move(error)) {}
  bool ok_;
  Json value_;
  std::string error_;
};

// ---- Records ----

struct Proof {
  Json context;        // the consent record
  std::string status;  // PENDING, ACTIVE, REVOKE_PENDING, REVOKED
};

struct OwnerFile {
  std::string schema = kOwnerSchema;
  std::string binding;
  std::uint64_t generation = 0;
  std::vector<Proof> grants;
};

struct ThreadGrant {
  std::string thread_id;
  Proof proof;
};

struct ThreadFile {
  std::string schema = kThreadSchema;
  std::string binding;
  std::vector<ThreadGrant> grants;
};

struct Frozen {
  std::string client_message_id;
  std::string turn_id;
  std::string thread_id;
  std::string payload_sha256;
  Json context;
  std::optional<Json> expected_lease_id;  // absent: the lease precondition is unknown
};

struct ClosedOnceAttempt {
  std::string client_message_id;
  std::string thread_id;
  std::string payload_sha256;
};

// JSON values of the records (object keys in byte order: the full-save form).
Json to_json(const Proof& p);
Json to_json(const OwnerFile& f);
Json to_json(const ThreadGrant& g);
Json to_json(const ThreadFile& f);
Json to_json(const Frozen& t);
Json to_json(const ClosedOnceAttempt& a);

// The compact form the in-place rewrite writes: top-level fields in declaration order, consent records sorted.
std::string rewrite_text(const OwnerFile& f);
std::string rewrite_text(const ThreadFile& f);

// Strict readers of the three files (exact keys, no repeats, the schema id of the file). No binding check.
std::optional<OwnerFile> parse_owner_file(std::string_view text);
std::optional<ThreadFile> parse_thread_file(std::string_view text);
struct TurnFileRecord {
  std::string schema;
  std::string binding;
  std::vector<Frozen> turns;
  std::vector<ClosedOnceAttempt> closed_once_attempts;
};
std::optional<TurnFileRecord> parse_turn_file(std::string_view text);

// ---- Pure checks and identifiers ----

bool verify_consent_record(const Json& record, const std::string& binding);
bool verify_thread_grant(const ThreadGrant& grant, const std::string& binding);
bool owner_grant_valid(const Proof& grant, const std::string& binding);
bool closed_attempt_valid(const ClosedOnceAttempt& a);
bool frozen_valid(const Frozen& t, const std::string& binding);
std::string thread_session_generation(const std::string& binding, const std::string& thread_id);
std::string turn_id_for(const std::string& binding, const std::string& client_message_id);
bool owner_grant_unsettled(const std::vector<Proof>& grants);
bool thread_grant_unsettled(const std::vector<ThreadGrant>& grants);
// Unicode scalar values of a UTF-8 text.
std::size_t char_count(std::string_view text);

// Owner-private tests, without following links: a folder owned by the effective user giving nothing to group
// or others; a regular single-link file of the same kind inside such a folder.
bool private_folder_ok(const std::string& dir);
bool private_file_ok(const std::string& dir, const std::string& name);

// The owner binding: json_digest([device_id, tarve_id or null]).
std::string owner_binding_digest(const std::string& device_id, const std::optional<std::string>& tarve_id);

// ---- Routing state ----

enum class RetryState { None, Available, Verified };

using ChoiceCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct RoutingLocal {
  std::optional<std::uint64_t> choice_ticket;
  std::string store_dir;
  std::string store_binding;
  OwnerFile owner_store;
  std::string session_generation;
  ThreadFile thread_store;
  std::optional<std::string> current_thread_id;
  std::uint64_t retry_epoch = 0;
  RetryState retry_state = RetryState::None;
  std::optional<Json> once_override;
  std::optional<Json> last_tarve_state;
  ChoiceCounter choice_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::map<std::string, Frozen> turn_map;
  std::map<std::string, ClosedOnceAttempt> closed_once_map;
  std::uint64_t choice_seen = 0;
  bool local_private_armed = false;
  bool consent_hold = false;
  bool owner_store_ok = false;
  bool turn_store_ok = false;
  bool thread_store_ok = false;
  bool command_bound = false;  // a routing command has bound this state (kept across a reload)

  std::uint64_t counter() const { return choice_counter->load(std::memory_order_seq_cst); }
};

// Builds the state from the three files; never fails (what cannot be trusted ends in the flags).
RoutingLocal load_stores(const std::string& store_dir, const std::string& binding);
// Rebuilds the state for another binding, keeping the shared counter (which advances by one).
void rebind_owner(RoutingLocal& state, const std::string& binding);

bool consent_hold_required(const RoutingLocal& state);
bool consent_held(const RoutingLocal& state);
bool owner_file_verifies(const RoutingLocal& state);
bool thread_file_verifies(const RoutingLocal& state);
bool file_matches_value(const std::string& dir, const std::string& name, const Json& expected, bool empty);
bool stores_match_disk(const RoutingLocal& state);
std::string standing_consent(const RoutingLocal& state, const Json& route);
Json turn_store_value(const RoutingLocal& state);

// Full saves through the owner-record writer; in-place rewrites while a revocation is pending.
std::optional<std::string> save_owner(RoutingLocal& state);
std::optional<std::string> save_threads(RoutingLocal& state);
std::optional<std::string> save_turns(RoutingLocal& state);
// `before_replace`, when given, runs inside the rewrite once the new text is written and flushed, before it
// takes the file's place (the program passes none; tests stop there to see what an interrupted rewrite leaves).
std::optional<std::string> rewrite_owner_store(RoutingLocal& state, const std::function<void()>& before_replace = {});
std::optional<std::string> rewrite_thread_store(RoutingLocal& state, const std::function<void()>& before_replace = {});

// ---- Hub exchange ----

// The routing exchange with the hub: the request goes to "/routing-consent" through the hub client's signed
// sender. Empty when the hub client has no paired hub.
using SignedSender = tarve_client::routing_wire::SignedSender;

struct Hold {
  std::string code;
  bool ambiguous = false;
};

struct RoutingExchange {
  std::vector<Json> hub_answers;
  std::optional<Hold> hold;
  bool state_changing_attempted = false;
  SignedSender sender;
};

// The exchange with the hub. Failures are given as the system's own texts only: a wire check's code after
// "PROTOCOL: ", or the kind of the hub client's failure ("TARVE_OFFLINE", "REFUSED", "REVOKED", …). Text the
// hub sent never becomes part of an error text, so it can never select a hold code or an owner sentence.
Outcome tarve_routing_request(const SignedSender& sender, const Json& request);
Outcome send_checked(RoutingExchange& ex, const Json& request);
Outcome send_and_record(RoutingExchange& ex, const Json& request);
std::optional<std::string> check_answer(const Json& request, const Json& answer);

Outcome get_state(RoutingLocal& state, RoutingExchange& ex);
Outcome refresh_tarve_state(RoutingLocal& state, RoutingExchange& ex, const std::optional<Json>& expected_route);
bool can_route_now(const Json& tarve_state);
bool active_route_differs(const Json& tarve_state, const Json& route);
bool stale_refusal_retryable(const RoutingLocal& state, const Json& answer, const Json& route);
bool retry_verified(const RoutingLocal& state, const Json& tarve_state);
std::string owner_message(std::string_view text);

// ---- Consent ----

Outcome take_choice_epoch(RoutingLocal& state);  // the epoch as an unsigned integer
std::optional<std::string> check_choice_epoch(const RoutingLocal& state, std::uint64_t epoch);
std::optional<Json> thread_grant_for(const RoutingLocal& state, const std::string& thread_id, const Json& route);
Proof new_consent_record(const RoutingLocal& state, const Json& route, const std::string& scope,
                         std::optional<std::uint64_t> owner_generation);
Proof new_thread_consent_record(const RoutingLocal& state, const Json& route, const std::string& thread_id);
Outcome arm_override(RoutingLocal& state, RoutingExchange& ex, const Json& request);
Outcome clear_overrides(RoutingLocal& state);
Outcome grant_standing_consent(RoutingLocal& state, RoutingExchange& ex, const Json& request);
Outcome grant_thread_consent(RoutingLocal& state, RoutingExchange& ex, const Json& request);
Outcome revoke_thread_consent(RoutingLocal& state, RoutingExchange& ex, const Json& request);
Outcome revoke_standing_consent(RoutingLocal& state, RoutingExchange& ex, const Json& request);

// ---- Turns ----

Outcome send_turn(RoutingLocal& state, RoutingExchange& ex, const Json& input);
Outcome turn_status(RoutingExchange& ex, const Frozen& turn);
std::optional<std::string> check_turn_outcome(const Frozen& turn, const Json& answer);
Outcome turn_status_lookup(RoutingLocal& state, RoutingExchange& ex, const std::string& turn_id);

// ---- Dispatcher ----

Outcome dispatch(const std::string& command, RoutingExchange& ex, const Json& input, RoutingLocal& state);
Outcome verified_dispatch(RoutingLocal& state, std::optional<std::uint64_t> ticket, const std::string& command,
                          RoutingExchange& ex, const Json& input);

// ---- Panel ----

Json panel_fields(RoutingLocal& state, const std::optional<Json>& tarve_state, bool tarve_available);
std::optional<Json> turn_binding_by_message(const RoutingLocal& state, const std::string& client_message_id);
std::optional<Json> turn_binding_by_turn(const RoutingLocal& state, const std::string& turn_id);
Json turn_bindings(const RoutingLocal& state);

}  // namespace routing
