/*
 * Carries a queue job through its dealings with the hub: a planned intent is tied to it, it is
 * cancelled, or the result of a run is written to it. The id, hash and plan that queue_intent
 * stores on the job are what apply_execution_result later compares with the hub's answer, so the
 * binding comes first and the approval in between. Each path finishes its checks before it changes
 * the stored job, and a completed result must also pass verify_execution_receipt against the
 * stored plan.
 */
#include "family/queue_jobs.hpp"

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "family/checks.hpp"
#include "family/ledger.hpp"
#include "family/review_queue.hpp"
#include "family/store.hpp"

namespace family {

namespace {

// The first queue job whose "id" equals `job_id`.
Json* find_job(Json& ledger, const Json& job_id) {
  for (Json& job : collection(ledger, "queue")) {
    if (json_equal(member(job, "id"), job_id)) return &job;
  }
  return nullptr;
}

bool equal_members(const Json& a, std::string_view a_key, const Json& b, std::string_view b_key) {
  return json_equal(member(a, a_key), member(b, b_key));
}

// Gives Ok only when the intent's id, its plan_hash and the digest of its immutable part are the
// same text, and that part names this job's account, message and mail scope and the owner's
// device. The digest ties the id to the content: an immutable part edited after planning no longer
// fits its id.
Status check_intent_binding(const Json& job, const Json& intent, std::string_view owner) {
  const Json& immutable = member(intent, "immutable");
  const Json& intent_id = member(intent, "id");
  const bool bound =
      is_text(member(job, "status"), "AWAITING_REVIEW") && is_text(member(intent, "state"), "PLANNED") &&
      equal_members(intent, "id", intent, "plan_hash") &&
      is_text(intent_id, tarve_client::routing_wire::json_digest(immutable)) &&
      equal_members(immutable, "account_id", job, "account_id") &&
      equal_members(immutable, "message_id", job, "message_id") &&
      equal_members(immutable, "scope", job, "mail_scope") && is_text(member(immutable, "device_id"), owner);
  if (!bound) return error("INTENT_BINDING");
  // BLACKLIST is a mail action in is_mail_action but has no hub action here, so hub_action stays
  // empty and the answer is ACTION.
  const Json& action = member(job, "action");
  std::string_view hub_action;
  if (is_text(action, "JUNK")) hub_action = "move_junk";
  if (is_text(action, "AUTO_REPLY") || is_text(action, "WRITE_EMAIL")) hub_action = "reply";
  if (hub_action.empty()) return error("ACTION");
  if (!is_text(member(immutable, "action"), hub_action)) return error("INTENT_BINDING");
  // A reply must also carry the text and recipient the job holds; otherwise the owner would review
  // one mail and the hub send another.
  if (hub_action == "reply") {
    const Json& payload = member(immutable, "payload");
    if (!json_equal(member(payload, "text"), member(member(job, "payload"), "text")) ||
        !json_equal(member(payload, "recipient"), member(job, "recipient"))) {
      return error("INTENT_BINDING");
    }
  }
  return Status::Ok();
}

}  // namespace

bool is_mail_action(std::string_view action) {
  return action == "JUNK" || action == "BLACKLIST" || action == "AUTO_REPLY" || action == "WRITE_EMAIL";
}

Result<Json> queue_intent(std::string_view root, std::string_view owner, const Json& job_id, const Json& intent) {
  return run_transaction(root, owner, [&](Transaction& tx) -> Result<Json> {
    Json* stored = find_job(tx.ledger(), job_id);
    if (!stored) return error("JOB");
    Json job = *stored;
    if (Status s = check_intent_binding(job, intent, owner); !s) return s;
    // The token is a digest over the whole job, so the old one has to go before the new one is
    // computed, and the three intent fields must be in place by then. A page still holding the old
    // token gets REVIEW_CHANGED from approve.
    job.erase("approval_token");
    job["intent_id"] = member(intent, "id");
    job["plan_hash"] = member(intent, "plan_hash");
    job["review_plan"] = member(intent, "immutable");
    job["approval_token"] = approval_token(owner, job);
    *stored = job;
    auto reply = tx.save();
    if (reply) (*reply)["queued"] = std::move(job);
    return reply;
  });
}

Result<Json> cancel_job(std::string_view root, std::string_view owner, const Json& request,
                        const HubCancel& hub_cancel) {
  return run_transaction(root, owner, [&](Transaction& tx) -> Result<Json> {
    if (Status s = check_known_fields(request, {"op", "id", "expected_generation"}); !s) return s;
    if (!is_text(member(request, "op"), "cancel")) return error("OP");
    if (!json_equal(member(request, "expected_generation"), member(tx.ledger(), "generation"))) {
      return error("STALE_GENERATION");
    }
    auto id = require_id(member(request, "id"));
    if (!id) return id.status();
    Json* job = find_by_id(collection(tx.ledger(), "queue"), *id);
    if (!job) return error("JOB");
    const Json& status = member(*job, "status");
    // Only the two waiting states can be cancelled; a completed, INVALID_SCOPE or already
    // CANCELLED job answers JOB_STATE and the hub is not asked.
    if (!is_text(status, "AWAITING_REVIEW") && !is_text(status, "APPROVED_NEEDS_CONNECTOR")) {
      return error("JOB_STATE");
    }
    // The hub is asked before the status changes, so a job becomes CANCELLED only after the hub
    // has agreed. The callback gets its own copy and cannot alter the ledger entry.
    if (Status s = hub_cancel(Json(*job)); !s) return s;
    (*job)["status"] = "CANCELLED";
    (*job)["retry_available"] = false;
    return tx.save();
  });
}

Result<Json> apply_execution_result(std::string_view root, std::string_view owner, const Json& job_id,
                                    const Json& result) {
  return run_transaction(root, owner, [&](Transaction& tx) -> Result<Json> {
    Json* job = find_job(tx.ledger(), job_id);
    if (!job) return error("JOB");
    if (!is_text(member(*job, "status"), "APPROVED_NEEDS_CONNECTOR")) return error("JOB_STATE");
    Json updated = *job;
    if (member(result, "ok") == true) {
      const Json& intent = member(result, "intent");
      const Json& plan = member(updated, "review_plan");
      const Json& intent_id = member(updated, "intent_id");
      // An absent field reads as null and null equals null, so without these type and emptiness
      // tests a job that never got an intent would match an answer that lacks one too.
      if (!intent_id.is_string() || intent_id.get_ref<const std::string&>().empty() || !plan.is_object() ||
          !equal_members(intent, "id", updated, "intent_id") ||
          !equal_members(intent, "plan_hash", updated, "plan_hash") ||
          !json_equal(member(intent, "immutable"), plan)) {
        return error("INTENT_BINDING");
      }
      const Json& state = member(intent, "state");
      if (!state.is_string()) return error("RESULT_STATE");
      const std::string& word = state.get_ref<const std::string&>();
      if (word == "COMPLETED") {
        auto receipt = verify_execution_receipt(intent, plan);
        if (!receipt) return receipt.status();
        updated["execution_status"] = "COMPLETED";
        updated["retry_available"] = false;
        updated["last_code"] = member(intent, "last_code");
        updated["status"] = "COMPLETED_MARLIT";
        updated["receipt"] = std::move(*receipt);
      } else {
        // Other states leave the status at APPROVED_NEEDS_CONNECTOR, so a later result can still
        // be recorded. PENDING, for example, sets retry_available to true and retry then hands the
        // job out; a state outside the three listed sets it to false.
        updated["execution_status"] = word;
        updated["retry_available"] = word == "PENDING" || word == "RECEIPT_PENDING" || word == "APPROVED";
        updated["last_code"] = member(intent, "last_code");
      }
    } else {
      updated["execution_status"] = "HOLD";
      updated["retry_available"] = false;
      updated["last_code"] = member(result, "error");
    }
    *job = std::move(updated);
    return tx.save();
  });
}

Result<Json> verify_execution_receipt(const Json& intent, const Json& review_plan) {
  const Json& receipt = member(intent, "receipt");
  if (receipt.is_null()) return error("RECEIPT_REQUIRED");
  const Json& body = member(receipt, "body");
  const Json& execution = member(member(body, "execution_receipt"), "body");
  const Json& approval_id = member(member(member(intent, "approval"), "body"), "approval_id");
  const Json& plan = review_plan;
  // The outer body and the execution body inside it must both name the intent's approval id, the
  // intent's id as plan_hash and the plan's device. The approval id must be non-empty text,
  // because two missing ids would compare equal as null.
  bool bound = body.is_object() && execution.is_object() &&
               is_text(member(body, "schema"), "velko.norvi.mail-tarve-receipt.v1") &&
               is_text(member(execution, "schema"), "velko.norvi.mail-execution-receipt.v1") &&
               approval_id.is_string() && !approval_id.get_ref<const std::string&>().empty() &&
               json_equal(member(body, "approval_id"), approval_id) &&
               json_equal(member(execution, "approval_id"), approval_id) &&
               equal_members(body, "plan_hash", intent, "id") && equal_members(execution, "plan_hash", intent, "id") &&
               equal_members(body, "device_id", plan, "device_id") &&
               equal_members(execution, "device_id", plan, "device_id");
  for (const char* key : {"owner_hash", "account_id", "action", "fixture_mode"}) {
    bound = bound && equal_members(body, key, plan, key);
  }
  for (const char* key : {"action", "fixture_mode"}) bound = bound && equal_members(execution, key, plan, key);
  bound = bound && is_text(member(execution, "status"), "SUCCEEDED");
  if (!bound) return error("RECEIPT_BINDING");
  Json expected;
  if (is_text(member(plan, "action"), "reply")) {
    expected = Json{{"delivered", true}};
  } else if (is_text(member(plan, "action"), "move_junk")) {
    expected = Json{{"moved", true}};
  } else {
    return error("ACTION");
  }
  // The whole result object is compared: {"delivered": true} passes for a reply, while
  // {"delivered": false} or an object with an extra field gives RECEIPT_BINDING.
  if (!json_equal(member(execution, "result"), expected)) return error("RECEIPT_BINDING");
  return receipt;
}

}  // namespace family
