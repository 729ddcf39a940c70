#include "family/family_command.hpp"

#include "app/tarve_state.hpp"
#include "app/told_refusal.hpp"
#include "desktop/tarve-client/src/routing_wire.hpp"
#include "family/family_commands.hpp"
#include "family/mail_interests.hpp"
#include "family/queue_jobs.hpp"
#include "family/records.hpp"
#include "routing/routing_api.hpp"

namespace velko_norvi {

namespace {

using norvi::Result;
using norvi::Status;
using norvi::member;

constexpr const char* kSourceChanged = "FAMILY_SOURCE_CHANGED";

bool op_is(const Json& request, const char* op) {
  const Json& value = member(request, "op");
  return value.is_string() && value.get_ref<const std::string&>() == op;
}

Status failed(std::string text) { return Status::Error(std::move(text)); }

std::string hub_text(const Status& status) { return tarve_error_text(tarve_client::TarveError::from(status)); }

// One request's run: the ledger place, the hub, the counters and what the body has learnt so far.
class FamilyRun {
 public:
  FamilyRun(const Json& request, FamilyHub& hub, const FamilyLedgerPlace& place, const FamilySource& source)
      : request_(request), hub_(hub), place_(place), source_(source) {}

  Result<Json> run();

 private:
  Status source_check() const { return source_.current() ? Status::Ok() : failed(kSourceChanged); }
  FamilyHub::Authority authority() const {
    const FamilySource source = source_;
    return [source] { return source.current(); };
  }
  // The mail orbit, or {"availability": "UNAVAILABLE"} when the hub could not give one.
  Json orbit_or_unavailable();
  Result<Json> read_or_learn(const std::string& op);
  Result<Json> queue_after_step(Json reply);
  Result<Json> execution_after_step(Json reply, bool approve);
  Result<Json> policy_after_step(Json reply);
  Result<Json> sync_family_policy(const Json& local_policy);
  Status cancel_hub_intent(const Json& job);

  const Json& request_;
  FamilyHub& hub_;
  const FamilyLedgerPlace& place_;
  const FamilySource source_;
};

Json FamilyRun::orbit_or_unavailable() {
  auto orbit = hub_.mail_orbit();
  if (!orbit || !orbit->is_object()) return Json{{"availability", "UNAVAILABLE"}};
  return std::move(*orbit);
}

Result<Json> FamilyRun::run() {
  const std::string op = member(request_, "op").is_string() ? member(request_, "op").get<std::string>() : "";
  auto view = family::dispatch(place_.root, place_.owner, Json{{"op", "get"}});
  if (!view) return view.status();
  const Json pre_op_job = find_queue_job(request_, member(member(*view, "data"), "queue"));
  const bool mail_action = family_commands::is_mail_action_op(op, request_, pre_op_job);

  if (op == "get" || op == "learn_mail") return read_or_learn(op);

  if (mail_action) {
    const Json orbit = orbit_or_unavailable();
    if (Status s = family::refresh_observed_mail(place_.root, place_.owner, orbit); !s) return s;
  }
  if (Status s = source_check(); !s) return s;
  if (op == "cancel") {
    return family::cancel_job(place_.root, place_.owner, request_,
                              [this](const Json& job) { return cancel_hub_intent(job); });
  }
  auto reply = family::dispatch(place_.root, place_.owner, request_);
  if (!reply) return reply;

  if (op == "policy_put") return policy_after_step(std::move(*reply));
  if (op == "queue") {
    const Json& action = member(request_, "action");
    if (action == "JUNK" || action == "AUTO_REPLY" || action == "WRITE_EMAIL") {
      return queue_after_step(std::move(*reply));
    }
    return reply;
  }
  if (op == "retry" || op == "approve") {
    auto executed = execution_after_step(std::move(*reply), op == "approve");
    if (!executed) return executed;
    if (op == "approve" && member(pre_op_job, "action") == "BLACKLIST") return policy_after_step(std::move(*executed));
    return executed;
  }
  return reply;
}

Result<Json> FamilyRun::read_or_learn(const std::string& op) {
  for (auto it = request_.begin(); it != request_.end(); ++it) {
    if (it.key() != "op" && it.key() != "expected_generation") return failed("FAMILY_UNKNOWN_FIELD");
  }
  if (Status s = source_check(); !s) return s;
  if (op == "get") return family::dispatch(place_.root, place_.owner, request_);
  const Json orbit = orbit_or_unavailable();
  if (orbit.is_object() && member(orbit, "availability") == "READY") {
    return family::learn_mail_interests(place_.root, place_.owner, orbit);
  }
  auto invalidated = family::invalidate_mail_scope(place_.root, place_.owner);
  if (!invalidated) return invalidated.status();
  return failed("FAMILY_MAIL_UNAVAILABLE");
}

Result<Json> FamilyRun::queue_after_step(Json reply) {
  const Json& action = member(request_, "action");
  const bool junk = action == "JUNK";
  Json plan = {{"op", "plan"},
               {"account_id", member(request_, "account_id")},
               {"message_id", member(request_, "message_id")},
               {"action", junk ? "move_junk" : "reply"},
               {"payload", junk ? Json::object() : member(request_, "payload")}};
  auto planned = hub_.mail_work(plan);
  if (!planned) {
    reply["connector_hold"] = hub_text(planned.status());
    return reply;
  }
  return family::queue_intent(place_.root, place_.owner, member(member(reply, "queued"), "id"),
                              member(*planned, "intent"));
}

Result<Json> FamilyRun::execution_after_step(Json reply, bool approve) {
  const Json job = find_queue_job(request_, member(member(reply, "data"), "queue"));
  if (member(job, "status") != "APPROVED_NEEDS_CONNECTOR" || member(job, "intent_id").is_null()) return reply;
  if (Status s = source_check(); !s) return s;
  Result<Json> approval = Json{{"ok", true}};
  if (approve) {
    approval = hub_.mail_work_guarded(Json{{"op", "approve"},
                                           {"intent_id", member(job, "intent_id")},
                                           {"plan_hash", member(job, "plan_hash")},
                                           {"nonce", tarve_client::routing_wire::new_id("native-mail-review")}},
                                      authority());
  }
  if (Status s = source_check(); !s) return s;
  Json result;
  if (approval) {
    auto dispatched = hub_.mail_work_guarded(Json{{"op", "dispatch"}, {"intent_id", member(job, "intent_id")}},
                                             authority());
    result = dispatched ? std::move(*dispatched) : hub_failure_result(hub_text(dispatched.status()));
  } else {
    result = hub_failure_result(hub_text(approval.status()));
  }
  return family::apply_execution_result(place_.root, place_.owner, member(request_, "id"), result);
}

Result<Json> FamilyRun::policy_after_step(Json reply) {
  auto synced = sync_family_policy(member(member(reply, "data"), "policy"));
  if (Status s = source_check(); !s) return s;
  reply["policy_sync"] = synced ? Json{{"status", "TARVE_COMMITTED"}, {"evidence", std::move(*synced)}}
                                : Json{{"status", "HOLD"}, {"error", synced.status().text()}};
  return reply;
}

Result<Json> FamilyRun::sync_family_policy(const Json& local_policy) {
  auto status = hub_.mail_work(Json{{"op", "status"}});
  if (!status) return failed(hub_text(status.status()));
  const Json& hub_policy = member(member(*status, "data"), "policy");
  // The hub's policy is an object, or absent; anything else has no rules to carry over, and is a failed sync
  // rather than a failure of the body.
  if (!hub_policy.is_object() && !hub_policy.is_null()) {
    return failed(tarve_client::TarveError::protocol("the hub's mail policy is not an object").text());
  }
  Json rules = hub_policy.is_null() ? Json::object() : hub_policy;
  rules["revision"] = tarve_client::routing_wire::new_id("family-policy");
  rules["blacklist"] = member(local_policy, "blacklist");
  if (member(local_policy, "auto_reply") != true) rules["auto_replies"] = Json::array();
  auto put = hub_.mail_work_guarded(Json{{"op", "policy_put"},
                                         {"rules", std::move(rules)},
                                         {"expected_revision", member(hub_policy, "revision")},
                                         {"nonce", tarve_client::routing_wire::new_id("native-policy-review")}},
                                    authority());
  if (!put) return failed(hub_text(put.status()));
  return put;
}

Status FamilyRun::cancel_hub_intent(const Json& job) {
  if (Status s = source_check(); !s) return s;
  if (member(job, "intent_id").is_null()) return Status::Ok();
  auto cancelled = hub_.mail_work_guarded(Json{{"op", "cancel"}, {"intent_id", member(job, "intent_id")}},
                                          authority());
  if (!cancelled) return failed(hub_text(cancelled.status()));
  return Status::Ok();
}

}  // namespace

bool FamilySource::current() const {
  return family->load(std::memory_order_acquire) == family_snapshot &&
         routing->load(std::memory_order_acquire) == routing_snapshot;
}

FamilySource read_family_source(const Json& request, std::atomic<std::uint64_t>& family,
                                const std::atomic<std::uint64_t>& routing) {
  FamilySource source;
  source.routing = &routing;
  source.routing_snapshot = routing.load(std::memory_order_acquire);
  if (op_is(request, "cancel") || op_is(request, "approve") || op_is(request, "policy_put") ||
      op_is(request, "account_remove")) {
    family.fetch_add(1, std::memory_order_seq_cst);
  }
  source.family = &family;
  source.family_snapshot = family.load(std::memory_order_acquire);
  return source;
}

Json find_queue_job(const Json& request, const Json& queue) {
  if (!queue.is_array()) return nullptr;
  const Json& id = member(request, "id");
  for (const Json& job : queue) {
    if (norvi::strict_equal(member(job, "id"), id)) return job;
  }
  return nullptr;
}

Json hub_failure_result(const std::string& error_text) { return Json{{"ok", false}, {"error", error_text}}; }

Result<Json> run_family_request(const Json& request, FamilyHub& hub, const FamilyLedgerPlace& place,
                                const FamilySource& source) {
  return FamilyRun(request, hub, place, source).run();
}

Result<Json> family_body(const Json& request, Tarve& tarve, const FamilyHubFor& hub_for,
                         const FamilySource& source) {
  auto guard = lock_tarve(tarve);
  if (!guard) return failed(routing_api::kPoisoned);
  tarve_client::Desktop& desktop = **guard;
  const FamilyLedgerPlace place{desktop.directory_path(), desktop.store().device_id};
  std::unique_ptr<FamilyHub> hub = hub_for(desktop);
  return run_family_request(request, *hub, place, source);
}

void register_family_command(CommandLayer& layer, FamilyHubFor hub_for) {
  // On the runtime, after the window check: the counters are read (and the family one raised) in the order the
  // requests arrive, before any of them waits for the hub lock.
  layer.set_front("norvi_family", [](CommandCall& call) -> std::optional<BodyResult> {
    auto family = call.app->states().state<FamilyCommandState>();
    auto routing = call.app->states().state<routing_api::RoutingShared>();
    if (!family.ok() || !routing.ok()) return BodyResult::reject(Json("FAMILY_REQUEST_FAILED"));
    const FamilySource source = read_family_source(member(call.args, "request"), (*family)->value,
                                                   *(*routing)->choice_counter);
    call.front_data = Json{{"family", source.family_snapshot}, {"routing", source.routing_snapshot}};
    return std::nullopt;
  });
  layer.set_body("norvi_family", [hub_for = std::move(hub_for)](const CommandCall& call) -> BodyResult {
    auto tarve = call.app->states().state<Tarve>();
    auto family = call.app->states().state<FamilyCommandState>();
    auto routing = call.app->states().state<routing_api::RoutingShared>();
    if (!tarve.ok() || !family.ok() || !routing.ok()) return BodyResult::reject(Json("FAMILY_REQUEST_FAILED"));
    FamilySource source;
    source.family = &(*family)->value;
    source.family_snapshot = member(call.front_data, "family").get<std::uint64_t>();
    source.routing = (*routing)->choice_counter.get();
    source.routing_snapshot = member(call.front_data, "routing").get<std::uint64_t>();
    auto result = family_body(member(call.args, "request"), **tarve, hub_for, source);
    // A refusal about a file or folder of the ledger's names it with what mends it (app/told_refusal.hpp).
    if (!result) return BodyResult::reject(rejection_of(result.status()));
    return BodyResult::resolve(std::move(*result));
  });
}

}  // namespace velko_norvi
