/*
 * Carries a routing command from the app's command layer to the dispatcher and turns the outcome
 * into one reply or one error record. The front step checks the input before any lock and gives
 * each consent-changing command a ticket from the shared choice counter. The body then takes the
 * hub client's lock and, inside it, the routing state's lock, checks the thread, binds the state
 * to the current owner and dispatches. Successful outcomes go through assemble and error texts
 * through map_error, which both read the hub answers and the hold gathered in the command's
 * RoutingExchange.
 */
#include "routing/routing_api.hpp"

#include <set>
#include <string_view>

#include "app/tarve_state.hpp"
#include "desktop/tarve-client/src/journal_thread.hpp"
#include "desktop/tarve-client/src/routing_schemas.hpp"

namespace routing_api {
namespace {

namespace rw = tarve_client::routing_wire;
using routing::Outcome;
using routing::RoutingExchange;
using routing::RoutingLocal;

using norvi::member;
bool contains(std::string_view t, std::string_view p) { return t.find(p) != std::string_view::npos; }

RoutingError error(std::string code, std::string message, bool retry = false, bool ambiguous = false) {
  return RoutingError{std::move(code), std::move(message), retry, ambiguous};
}

constexpr char kIdentifierSentence[] = "A required routing identifier is missing or invalid.";
constexpr char kUnverified[] = "Tarve routing could not be verified. Your draft stays here.";
constexpr char kUnconfirmed[] = "Delivery is unconfirmed. Check this turn's status before sending again.";
constexpr char kInternal[] = "Routing state could not be verified. Your draft stays here.";

// The length limit counts Unicode scalar values, not bytes: 256 characters of three bytes each
// pass although they take 768 bytes.
bool is_identifier(const Json& v) {
  if (!v.is_string()) return false;
  const std::size_t n = routing::char_count(v.get_ref<const std::string&>());
  return n >= 1 && n <= 256;
}

// Only the two lookups are offered for a retry, since repeating one of the other commands could
// send or change something twice.
bool reply_retry(const std::string& command) {
  return command == "norvi_turn_status_get" || command == "norvi_routing_state_get";
}

// These commands take an owner-choice ticket in the front step. The others run without one, so
// verified_dispatch skips its stale-ticket test for them.
bool consent_changing(const std::string& command) {
  return command == "norvi_session_end" || command == "norvi_routing_consent_set" ||
         command == "norvi_routing_consent_revoke";
}

// These commands must pass journal_thread::require_thread before the routing state is touched. The
// remaining three accept no thread_id field at all.
bool thread_scoped(const std::string& command) {
  return command == "norvi_turn_send" || command == "norvi_routing_state_get" ||
         command == "norvi_routing_consent_set" || command == "norvi_routing_consent_revoke";
}

// The word "current" is a well-formed identifier but is refused here, because a thread grant is
// stored under its thread id and needs one that keeps its meaning.
std::optional<RoutingError> thread_choice(const Json& input) {
  const Json& t = member(input, "thread_id");
  if (!is_identifier(t)) return invalid_input(kIdentifierSentence);
  if (t == "current") return invalid_input("THIS_THREAD requires a stable thread id.");
  return std::nullopt;
}

// A missing or malformed receipts member reads as an empty array, so callers can loop without a
// test. The result is a copy, and pointers into it last only as long as that copy.
Json receipts_of(const Json& answer) {
  const Json& r = member(answer, "receipts");
  return r.is_array() ? r : Json::array();
}

// Builds the reply from the final answer, which is either a hub answer or a local object, together
// with the hub answers recorded on the way. It also serves map_error, which passes a hub answer
// whose status is not OK.
RoutingReply assemble(const std::string& command, RoutingLocal& state, const RoutingExchange& ex,
                      const Json& input, const Json& answer) {
  RoutingReply reply;
  // The schema tells a hub answer from a local object. Hub state and failure details come from
  // base: the answer itself if it is the hub's, else the last recorded hub answer, else nothing.
  const bool hub_flag = member(answer, "schema") == "RC_RESPONSE_V1";
  const bool any_hub = !ex.hub_answers.empty();
  Json base;
  if (hub_flag) {
    base = answer;
  } else if (any_hub) {
    base = ex.hub_answers.back();
  }
  reply.tarve_state = member(base, "tarve_state");
  reply.value = routing::panel_fields(
      state, reply.tarve_state.is_null() ? std::nullopt : std::optional<Json>(reply.tarve_state), any_hub);
  if (command == "norvi_routing_state_get") reply.value["turn_bindings"] = routing::turn_bindings(state);

  // A hub status is taken as it stands. A local answer needs one derived: a turn kept private is
  // BLOCKED, a state lookup uses the hub status nested in its answer or HELD if there is none, and
  // other local results are OK.
  if (hub_flag && member(answer, "status").is_string()) {
    reply.status = member(answer, "status").get<std::string>();
  } else if (command == "norvi_turn_send" && member(answer, "schema") == "WEVRA_LOCAL_PRIVATE_V1") {
    reply.status = "BLOCKED";
  } else if (command == "norvi_routing_state_get") {
    const Json& s = member(member(answer, "tarve_response"), "status");
    reply.status = s.is_string() ? s.get<std::string>() : "HELD";
  } else {
    reply.status = "OK";
  }
  // Overrides what panel_fields worked out, so cloud choices are off under these statuses whatever
  // the local state says.
  if (reply.status == "HELD" || reply.status == "BLOCKED" || reply.status == "FAILED_OPEN") {
    reply.value["cloud_choices_enabled"] = false;
  }
  // A local object serves as its own receipt. The state lookup is left out because its answer is a
  // view, not the record of an action.
  if (!hub_flag && command != "norvi_routing_state_get") reply.local_receipts.push_back(answer);

  if (command == "norvi_turn_send" || command == "norvi_turn_status_get") {
    Json& v = reply.value;
    v["turn_result"] = hub_flag ? member(answer, "turn_result") : Json();
    // A send is looked up by its client message id, a status check by its turn id, as these are
    // the identifiers each command's input carries.
    std::optional<Json> binding =
        command == "norvi_turn_send"
            ? routing::turn_binding_by_message(state, member(input, "client_message_id").is_string()
                                                          ? member(input, "client_message_id").get<std::string>()
                                                          : std::string())
            : routing::turn_binding_by_turn(
                  state, member(input, "turn_id").is_string() ? member(input, "turn_id").get<std::string>() : std::string());
    // Binding fields replace keys of the same name already in the value. The assignments after
    // this loop come later on purpose: they have the last word over the binding.
    if (binding) {
      for (auto it = binding->begin(); it != binding->end(); ++it) v[it.key()] = it.value();
    }
    // A definite false is given only when the turn was blocked with no hub answer recorded.
    // Otherwise the value is whatever the answer's failure states, and it is not guessed when that
    // is absent.
    v["cloud_bytes_sent"] = (reply.status == "BLOCKED" && !any_hub) ? Json(false)
                                                                    : member(member(answer, "failure"), "cloud_bytes_sent");
    // The receipts are held in a named copy because terminal points into it and is used down to
    // the end of this block.
    const Json receipts = receipts_of(answer);
    const Json* terminal = find_terminal_receipt(receipts);
    const Json observed = terminal ? member(*terminal, "provider_observed_model_id") : Json();
    v["provider_observed_model_id"] = observed;
    const Json expected = terminal ? member(member(*terminal, "route"), "model_id") : Json();
    // A mismatch needs two model ids that are both strings and differ. If the observed id is
    // missing, the field is null, so a lack of evidence is not shown as a wrong model.
    v["model_route_mismatch"] = (expected.is_string() && observed.is_string() && expected != observed)
                                    ? Json{{"expected_model_id", expected}, {"observed_model_id", observed}}
                                    : Json();
    // Either source is enough to mark the outcome unknown, so a definite turn result cannot hide a
    // terminal receipt that says otherwise.
    v["dispatch_outcome_unknown"] = member(member(answer, "turn_result"), "dispatch_outcome") == "UNKNOWN" ||
                                    (terminal != nullptr && terminal_outcome_unknown(*terminal));
    v["draft_retained"] = reply.status == "BLOCKED" && !any_hub;
  }

  // Collects receipts from all recorded answers in order, keeping the first with each id. Answers
  // with ids a, b and then b, c give a, b, c.
  std::vector<Json> kept_ids;
  for (const auto& a : ex.hub_answers) {
    for (const auto& r : receipts_of(a)) {
      const Json& id = member(r, "receipt_id");
      bool seen = false;
      for (const auto& k : kept_ids) seen = seen || norvi::strict_equal(k, id);
      if (seen) continue;
      kept_ids.push_back(id);
      reply.tarve_receipts.push_back(r);
    }
  }

  // A send that reaches this point with no recorded hub answer gets the fixed private-draft texts.
  // In other cases the failure is read from base, which may be an earlier hub answer than the
  // final local object, and only string members are copied.
  if (command == "norvi_turn_send" && !any_hub) {
    reply.failure_code = "LOCAL_PRIVATE";
    reply.safe_detail = "This draft stays on this device and was not sent.";
  } else {
    const Json& failure = member(base, "failure");
    if (member(failure, "code").is_string()) reply.failure_code = member(failure, "code").get<std::string>();
    if (member(failure, "safe_detail").is_string()) reply.safe_detail = member(failure, "safe_detail").get<std::string>();
  }
  reply.retry_allowed = reply_retry(command);
  return reply;
}

// Turns an error text into a reply or an error, and the order of the tests matters: replies that
// can still show hub or local state come first, then unknown delivery, then a recorded hold, and
// last the text itself.
RoutingResult map_error(const std::string& command, RoutingLocal& state, const RoutingExchange& ex,
                        const Json& input, const std::string& text) {
  RoutingResult out;
  // The hub did answer, only not with OK, so its answer is shown as a full reply with its own
  // status instead of being reduced to an error.
  if (text == "TARVE_ROUTING_HOLD" && !ex.hub_answers.empty() && status_not_ok(ex.hub_answers.back())) {
    out.reply = assemble(command, state, ex, input, ex.hub_answers.back());
    return out;
  }
  // With the hub plainly unreachable the state lookup still succeeds, as HELD, so the owner keeps
  // the local turn bindings needed for later status checks.
  if (command == "norvi_routing_state_get" && ex.hold && ex.hold->code == "TARVE_UNAVAILABLE" &&
      !ex.hold->ambiguous) {
    RoutingReply r;
    r.status = "HELD";
    r.value = routing::panel_fields(state, std::nullopt, false);
    // These values replace the panel's own, so a standing grant in the local stores cannot appear
    // usable while the hub is away.
    r.value["tarve_state"] = nullptr;
    r.value["current_consent"] = "CONSENT_HOLD";
    r.value["consent_hold"] = true;
    r.value["turn_bindings"] = routing::turn_bindings(state);
    r.tarve_state = nullptr;
    r.failure_code = "TARVE_UNAVAILABLE";
    r.safe_detail = "Tarve is unavailable. Cloud sending is held; native turn IDs remain available for status checks.";
    r.retry_allowed = true;
    out.reply = std::move(r);
    return out;
  }
  // Tested before the hold, because a turn that may have been delivered must be reported as
  // ambiguous and not under the hold's code, which could invite a second send.
  if (text.rfind("TURN_OUTCOME_AMBIGUOUS", 0) == 0 || contains(text, "TURN_DISPATCH_OUTCOME_UNKNOWN") ||
      contains(text, "TURN_LEASE_PRECONDITION_UNKNOWN")) {
    out.error = error("SEND_OUTCOME_UNKNOWN", kUnconfirmed, false, true);
    return out;
  }
  // The hold's code is passed on with a fixed sentence. A retry is offered only for a lookup that
  // found the hub unavailable.
  if (ex.hold) {
    const bool retry = reply_retry(command) && ex.hold->code == "TARVE_UNAVAILABLE";
    out.error = error(ex.hold->code, kUnverified, retry, ex.hold->ambiguous);
    return out;
  }
  // The first matching fragment wins, so narrow ones precede broad ones: CONSENT_ACK also contains
  // CONSENT and would end as CONSENT_HOLD if tested later. The text "CONSENT_HOLD: newer owner
  // choice is in effect" matches nothing earlier and becomes CONSENT_HOLD; a text without a known
  // fragment stays INTERNAL.
  std::string code = "INTERNAL";
  if (contains(text, "ONCE_ATTEMPT_CLOSED") || contains(text, "ONCE_INVALIDATED_ROUTE_CHANGED")) {
    code = "TURN_ATTEMPT_CLOSED";
  } else if (contains(text, "ROUTE_STALE")) {
    code = "ROUTE_STALE";
  } else if (contains(text, "UNKNOWN_NATIVE_TURN")) {
    code = "UNKNOWN_TURN_ID";
  } else if (contains(text, "TARGET_ALREADY_ACTIVE")) {
    code = "TARGET_ALREADY_ACTIVE";
  } else if (contains(text, "CONSENT_ACK")) {
    code = "CONSENT_ACK_MISSING";
  } else if (contains(text, "REVOKE_ACK")) {
    code = "REVOKE_ACK_MISSING";
  } else if (contains(text, "STORE_HOLD") || contains(text, "GENERATION_EXHAUSTED")) {
    code = "OWNER_STORE_UNAVAILABLE";
  } else if (contains(text, "TURN_STATUS_AMBIGUOUS")) {
    code = "RECEIPT_INVALID";
  } else if (contains(text, "CONSENT") || contains(text, "TARVE_ROUTING_HOLD")) {
    code = "CONSENT_HOLD";
  } else if (contains(text, "TURN_ID_REUSE") || contains(text, "RC_BAD")) {
    code = "INVALID_INPUT";
  }
  // A missing acknowledgement is ambiguous only if a state-changing request was attempted, since
  // the hub may then have applied it.
  const bool ambiguous =
      ex.state_changing_attempted && (code == "CONSENT_ACK_MISSING" || code == "REVOKE_ACK_MISSING");
  out.error = error(code, routing::owner_message(text), false, ambiguous);
  return out;
}

RoutingResult internal_error() {
  RoutingResult r;
  r.error = error("INTERNAL", kInternal);
  return r;
}

// A reply takes precedence over an error, and a result holding neither is rejected as an internal
// error, so the caller gets an answer in each case.
velko_norvi::BodyResult to_body(const RoutingResult& r) {
  if (r.reply) return velko_norvi::BodyResult::resolve_record(r.reply->to_json());
  return velko_norvi::BodyResult::reject((r.error ? *r.error : *internal_error().error).to_json());
}

}  // namespace

Json RoutingError::to_json() const {
  return Json{{"code", code}, {"message", message}, {"retry_allowed", retry_allowed},
              {"outcome_ambiguous", outcome_ambiguous}};
}

// Top-level members keep the order in which they are set here. Nested values pass through text
// because they are held in the other JSON type. An absent failure code or detail is written as
// null, so both keys are present in every reply.
OrderedJson RoutingReply::to_json() const {
  OrderedJson o = OrderedJson::object();
  auto ordered = [](const Json& v) { return OrderedJson::parse(norvi::dump_compact(v)); };
  o["status"] = status;
  o["value"] = ordered(value);
  o["tarve_state"] = ordered(tarve_state);
  o["tarve_receipts"] = ordered(tarve_receipts);
  o["local_receipts"] = ordered(local_receipts);
  o["failure_code"] = failure_code ? OrderedJson(*failure_code) : OrderedJson();
  o["safe_detail"] = safe_detail ? OrderedJson(*safe_detail) : OrderedJson();
  o["retry_allowed"] = retry_allowed;
  return o;
}

RoutingError invalid_input(const std::string& sentence) { return error("INVALID_INPUT", sentence); }

// The field list is closed: one unknown key refuses the whole input. Each command runs this first,
// which also settles that the input is an object before its members are read.
std::optional<RoutingError> check_allowed_fields(const Json& input, std::initializer_list<const char*> allowed) {
  if (!input.is_object()) return invalid_input("Routing input must be an object.");
  for (auto it = input.begin(); it != input.end(); ++it) {
    bool known = false;
    for (const char* k : allowed) known = known || it.key() == k;
    if (!known) return invalid_input("Routing input contains fields this command does not accept.");
  }
  return std::nullopt;
}

std::optional<RoutingError> require_identifier(const Json& input, const char* key) {
  if (!is_identifier(member(input, key))) return invalid_input(kIdentifierSentence);
  return std::nullopt;
}

// validate_definition yields a value when the route is malformed. This checks the shape only;
// whether the route is still the active one is not decided here.
std::optional<RoutingError> check_expected_route(const Json& input) {
  if (rw::validate_definition("route", member(input, "expected_route"))) {
    return error("INVALID_ROUTE", "Review the current model route before choosing consent.");
  }
  return std::nullopt;
}

// Returns the first rule the input breaks, or nothing if it is accepted. It reads no routing
// state, so it can run before any lock is taken.
std::optional<RoutingError> parse_routing_input(const std::string& command, const Json& input) {
  if (command == "norvi_turn_send") {
    if (auto e = check_allowed_fields(input, {"thread_id", "client_message_id", "payload"})) return e;
    if (auto e = require_identifier(input, "thread_id")) return e;
    if (auto e = require_identifier(input, "client_message_id")) return e;
    const Json& p = member(input, "payload");
    if (!p.is_string() || p.get_ref<const std::string&>().empty()) {
      return invalid_input("A turn needs a nonempty text payload.");
    }
    return std::nullopt;
  }
  if (command == "norvi_session_end") {
    if (auto e = check_allowed_fields(input, {"reason"})) return e;
    if (member(input, "reason") != "END_SESSION") {
      return error("UI_MAY_ONLY_REQUEST_END_SESSION", "The app may request End session only.");
    }
    return std::nullopt;
  }
  if (command == "norvi_brain_rotate") {
    if (auto e = check_allowed_fields(input, {"target_brain"})) return e;
    const Json& t = member(input, "target_brain");
    if (t != "SONNET_5_5" && t != "SOL") return invalid_input("Unknown target brain.");
    return std::nullopt;
  }
  if (command == "norvi_turn_status_get") {
    if (auto e = check_allowed_fields(input, {"turn_id"})) return e;
    return require_identifier(input, "turn_id");
  }
  if (command == "norvi_routing_state_get") {
    if (auto e = check_allowed_fields(input, {"thread_id"})) return e;
    // The thread is optional here, but a key that is present must hold a valid identifier; an
    // explicit null is refused.
    if (input.contains("thread_id")) return require_identifier(input, "thread_id");
    return std::nullopt;
  }
  if (command == "norvi_routing_consent_set") {
    if (auto e = check_allowed_fields(input, {"choice", "expected_route", "clear_override", "thread_id"})) return e;
    if (input.contains("thread_id")) {
      if (auto e = require_identifier(input, "thread_id")) return e;
    }
    const Json& choice = member(input, "choice");
    if (!choice.is_string()) return invalid_input("Choose a consent scope.");
    if (choice != "ONCE" && choice != "FOREVER" && choice != "THIS_THREAD" && choice != "LOCAL_PRIVATE") {
      return invalid_input("Unknown consent choice.");
    }
    if (choice == "THIS_THREAD") {
      if (auto e = thread_choice(input)) return e;
    }
    // Presence counts, not just the value: clear_override set to false is refused instead of being
    // read as absent. A clear is accepted only with ONCE or LOCAL_PRIVATE.
    const bool clear = input.contains("clear_override");
    if (clear && (member(input, "clear_override") != true || (choice != "ONCE" && choice != "LOCAL_PRIVATE"))) {
      return invalid_input("Clear applies only to a turn override.");
    }
    // LOCAL_PRIVATE and the clearing of ONCE need no route, but one that is given must still be
    // valid. So ONCE with clear_override true passes without a route, while a plain ONCE goes to
    // the route check.
    const bool optional_route = choice == "LOCAL_PRIVATE" || (choice == "ONCE" && clear);
    if (!optional_route || !member(input, "expected_route").is_null()) return check_expected_route(input);
    return std::nullopt;
  }
  if (command == "norvi_routing_consent_revoke") {
    if (auto e = check_allowed_fields(input, {"scope", "expected_route", "thread_id"})) return e;
    if (input.contains("thread_id")) {
      if (auto e = require_identifier(input, "thread_id")) return e;
    }
    const Json& scope = member(input, "scope");
    // Turn overrides are not revoked through this command; they are cleared through the consent
    // command with clear_override.
    if (scope != "FOREVER" && scope != "THIS_THREAD") {
      return invalid_input("Revocation requires a standing consent scope.");
    }
    if (scope == "THIS_THREAD") {
      if (auto e = thread_choice(input)) return e;
    }
    return check_expected_route(input);
  }
  return invalid_input("Unknown routing command.");
}

// An answer with no status counts as not OK.
bool status_not_ok(const Json& answer) { return member(answer, "status") != "OK"; }

// Returns the first terminal receipt as a pointer into the caller's array, so the array must
// outlive its use. Null means there is none.
const Json* find_terminal_receipt(const Json& receipts) {
  if (!receipts.is_array()) return nullptr;
  for (const auto& r : receipts) {
    if (member(r, "receipt_type") == "ROUTE_TURN_TERMINAL_V1") return &r;
  }
  return nullptr;
}

bool terminal_outcome_unknown(const Json& receipt) {
  return member(receipt, "terminal_class") == "DISPATCH_OUTCOME_UNKNOWN";
}

RoutingResult route_command(const std::string& command, RoutingLocal& state, const routing::SignedSender& sender,
                            Json input, std::optional<std::uint64_t> ticket) {
  // The thread is remembered before the dispatch and stays remembered if that fails. A command
  // without a thread id leaves the earlier one in place.
  if (member(input, "thread_id").is_string()) state.current_thread_id = member(input, "thread_id").get<std::string>();
  // A fresh exchange for each command keeps answers and holds of an earlier command out of this
  // reply.
  RoutingExchange ex;
  ex.sender = sender;
  Outcome r = routing::verified_dispatch(state, ticket, command, ex, input);
  if (!r.is_ok()) return map_error(command, state, ex, input, r.error());
  RoutingResult out;
  out.reply = assemble(command, state, ex, input, r.value());
  return out;
}

HubView hub_view(tarve_client::Desktop& desktop) {
  HubView view;
  const tarve_client::Store& record = desktop.store();
  view.device_id = record.device_id;
  view.tarve_id = record.tarve_id;
  view.tarve_pubkey_b64 = record.tarve_pubkey_b64;
  // The sender refers to the hub client by reference, so it may be called only while that client
  // is alive and its lock is held, which tarve_hub_locker ensures for the length of the body.
  view.sender = [&desktop](std::string_view method, std::string_view path,
                           const std::optional<Json>& body) -> rw::HubAnswer {
    auto answer = desktop.send_signed(method, path, body);
    if (answer.ok()) return rw::HubAnswer(std::move(answer).value());
    const tarve_client::TarveError e = tarve_client::TarveError::from(answer.status());
    // The two error kinds list the same variants in the same order.
    return rw::HubAnswer(rw::HubFailure{static_cast<rw::HubFailure::Kind>(e.kind()), e.detail()});
  };
  return view;
}

// Expects the hub client's lock to be held already and takes the routing state's lock second. Keep
// that order, as taking them the other way round elsewhere could deadlock.
RoutingResult routing_command_body(const std::string& command, Json input, std::optional<std::uint64_t> ticket,
                                   const HubView& hub, norvi::Poisonable<RoutingLocal>& local) {
  auto guard = local.lock();
  if (guard.poisoned()) {
    RoutingResult r;
    r.error = error("LOCAL_STATE_POISONED", kPoisoned);
    return r;
  }
  // The thread is checked before the rebind, so a command refused here leaves the routing state as
  // it was.
  if (thread_scoped(command)) {
    if (auto code = journal_thread::require_thread(command, input, hub.tarve_id, hub.tarve_pubkey_b64)) {
      RoutingResult r;
      r.error = error(*code, kThreadUnverified);
      return r;
    }
  }
  RoutingLocal& state = *guard;
  // Runs on each command, before anything reads the stores, because the device or the paired hub
  // may have changed since the last one.
  routing::rebind_owner(state, routing::owner_binding_digest(hub.device_id, hub.tarve_id));
  state.command_bound = true;
  return route_command(command, state, hub.sender, std::move(input), ticket);
}

// Stands in where there is no hub client: it does not call the body it is given, and commands that
// pass the input rules end in the internal error.
HubLocker no_hub_client() {
  return [](norvi::AppHost&, const std::function<RoutingResult(const HubView&)>&) { return internal_error(); };
}

HubLocker tarve_hub_locker() {
  return [](norvi::AppHost& app, const std::function<RoutingResult(const HubView&)>& with) -> RoutingResult {
    auto tarve = app.states().state<velko_norvi::Tarve>();
    if (!tarve.ok()) return internal_error();
    // The guard lives until the callback has returned, so the hub view and its sender are used
    // entirely under this lock.
    auto guard = velko_norvi::lock_tarve(**tarve);
    if (!guard) {
      RoutingResult r;
      r.error = error("LOCAL_STATE_POISONED", kPoisoned);
      return r;
    }
    return with(hub_view(**guard));
  };
}

void register_routing_commands(velko_norvi::CommandLayer& layer, HubLocker hub_locker) {
  using velko_norvi::BodyResult;
  using velko_norvi::CommandCall;
  for (const char* name : {"norvi_turn_send", "norvi_turn_status_get", "norvi_routing_state_get",
                           "norvi_routing_consent_set", "norvi_routing_consent_revoke", "norvi_session_end",
                           "norvi_brain_rotate"}) {
    // The name is copied into both callbacks because they are kept by the layer and run long after
    // this loop has ended.
    const std::string command = name;
    // On the runtime, before any lock: the input rules, then the owner-choice ticket.
    layer.set_front(command, [command](CommandCall& call) -> std::optional<BodyResult> {
      const Json& input = call.args["input"];
      if (auto e = parse_routing_input(command, input)) return BodyResult::reject(e->to_json());
      if (consent_changing(command)) {
        auto shared = call.app->states().state<RoutingShared>();
        if (!shared.ok()) return to_body(internal_error());
        // The ticket is the counter's new value: from 4 it becomes 5, and the body is accepted
        // while the counter still reads 5. Taking it here fixes the order of choices before they
        // wait for locks, and a refused input has already returned without using one.
        call.front_data = (*shared)->choice_counter->fetch_add(1, std::memory_order_seq_cst) + 1;
      }
      return std::nullopt;
    });
    layer.set_body(command, [command, hub_locker](const CommandCall& call) -> BodyResult {
      auto shared = call.app->states().state<RoutingShared>();
      if (!shared.ok() || !hub_locker) return to_body(internal_error());
      std::optional<std::uint64_t> ticket;
      // Front data is set only for consent-changing commands; for the rest the ticket stays empty.
      if (call.front_data.is_number_unsigned()) ticket = call.front_data.get<std::uint64_t>();
      Json input = call.args["input"];
      RoutingShared& routing_state = **shared;
      return to_body(hub_locker(*call.app, [&](const HubView& hub) {
        return routing_command_body(command, input, ticket, hub, routing_state.local);
      }));
    });
  }
}

}  // namespace routing_api
