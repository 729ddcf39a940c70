/*
 * Takes a job from the request to the owner's decision. queue stores the job with a token and, for
 * mail, a snapshot of what it rests on; approve asks for that token, compares the snapshot with
 * the present ledger, and either finishes the work locally or marks the job for the hub. retry
 * only reads: it hands out an approved job whose last result allowed another run. All three work
 * in a transaction that the caller has opened.
 */
#include "family/review_queue.hpp"

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "family/checks.hpp"
#include "family/ledger.hpp"
#include "family/queue_jobs.hpp"

namespace family {

namespace {

// The largest blacklist "policy_put" accepts: an approval never grows it past what the policy can be saved with.
constexpr std::size_t kMaxBlacklist = 1000;

// Null means that the action has no local collection; approve turns that into ACTION.
const char* local_collection(std::string_view action) {
  if (action == "CALENDAR_EVENT") return "events";
  if (action == "FILE_MEMORY") return "memories";
  if (action == "MOBILE_SYNC") return "mobile";
  return nullptr;
}

Result<Json> with_key(Result<Json> reply, const char* key, Json value) {
  if (reply) (*reply)[key] = std::move(value);
  return reply;
}

}  // namespace

// The job must not hold a token yet, because the digest covers the job as passed in. queue and
// queue_intent therefore set the token last.
std::string approval_token(std::string_view owner, const Json& job) {
  return tarve_client::routing_wire::json_digest(Json::array({"family-review-v1", owner_tag(owner), job}));
}

// With the clock at 1000, mail observed from 700 to 1030 counts as fresh; 699 is too old and 1031
// too far ahead. A missing time reads as 0, and without a mail scope nothing is fresh.
bool mail_is_fresh(const Json& ledger) {
  const Json& observed_value = member(ledger, "mail_observed_at");
  const std::uint64_t observed = observed_value.is_number_unsigned() ? observed_value.get<std::uint64_t>() : 0;
  if (member(ledger, "mail_scope").is_null()) return false;
  const std::uint64_t now = now_seconds();  // 0 before 1970: only the first bound is tested then
  if (observed > now + 30) return false;
  if (now > 0 && observed + 300 < now) return false;  // observed <= now + 30 here, so the sum cannot wrap
  return true;
}

Result<Json> queue(Transaction& tx, const Json& request) {
  auto action = clean_line(member(request, "action"), 40);
  if (!action) return action.status();
  auto payload = action_payload(*action, member(request, "payload"));
  if (!payload) return payload.status();
  Json& ledger = tx.ledger();
  Json job = {{"id", tarve_client::routing_wire::new_id("family-work")},
              {"action", *action},
              {"payload", std::move(*payload)},
              {"created_at", now_seconds()},
              {"status", "AWAITING_REVIEW"}};
  if (is_mail_action(*action)) {
    if (!mail_is_fresh(ledger)) return error("MAIL_STALE");
    auto account_id = require_id(member(request, "account_id"));
    if (!account_id) return account_id.status();
    auto message_id = require_id(member(request, "message_id"));
    if (!message_id) return message_id.status();
    const Json* message = find_by_id_and_account(collection(ledger, "messages"), *message_id, *account_id);
    if (!message) return error("MESSAGE_BINDING");
    job["account_id"] = *account_id;
    job["message_id"] = *message_id;
    // Scope, digest and recipient come from the ledger, not from the request, and approve compares
    // each of them again, so a change after queueing is noticed.
    job["mail_scope"] = member(ledger, "mail_scope");
    job["message_digest"] = member(*message, "digest");
    job["recipient"] = member(*message, "recipient");
    job["policy_digest"] = tarve_client::routing_wire::json_digest(member(ledger, "policy"));
  }
  job["approval_token"] = approval_token(tx.owner(), job);
  if (Status s = upsert_by_id(ledger, "queue", job); !s) return s;
  return with_key(tx.save(), "queued", std::move(job));
}

Result<Json> approve(Transaction& tx, const Json& request) {
  auto id = require_id(member(request, "id"));
  if (!id) return id.status();
  Json& ledger = tx.ledger();
  Json& jobs = collection(ledger, "queue");
  // The index stays valid until the write at the end, because the code in between adds only to the
  // policy or to events, memories or mobile, not to the queue.
  auto position = position_by_id(jobs, *id);
  if (!position) return error("JOB");
  Json job = jobs[*position];
  if (!is_text(member(job, "status"), "AWAITING_REVIEW")) return error("JOB_STATE");
  // Fails when the job got a new token after the page showed it, as happens when queue_intent
  // binds a plan.
  if (!json_equal(member(request, "token"), member(job, "approval_token"))) return error("REVIEW_CHANGED");
  const Json& action_value = member(job, "action");
  if (!action_value.is_string()) return error("ACTION");
  const std::string action = action_value.get<std::string>();
  const std::uint64_t now = now_seconds();

  if (is_mail_action(action)) {
    if (!mail_is_fresh(ledger) || !json_equal(member(job, "mail_scope"), member(ledger, "mail_scope"))) {
      return error("MAIL_STALE");
    }
    const Json* message = find_by_message_and_account(collection(ledger, "messages"), job);
    if (!message) return error("MESSAGE_BINDING");
    if (!json_equal(member(*message, "digest"), member(job, "message_digest")) ||
        !json_equal(member(*message, "recipient"), member(job, "recipient"))) {
      return error("MESSAGE_CHANGED");
    }
    const Json& policy_digest = member(job, "policy_digest");
    // The digest covers the whole policy, so approving a BLACKLIST job that adds an address makes
    // mail jobs queued before it answer POLICY_CHANGED.
    if (!policy_digest.is_string() ||
        policy_digest.get_ref<const std::string&>() !=
            tarve_client::routing_wire::json_digest(member(ledger, "policy"))) {
      return error("POLICY_CHANGED");
    }
    if (action == "BLACKLIST") {
      Json& policy = ledger["policy"];
      auto blacklist = policy.find("blacklist");
      if (blacklist == policy.end() || !blacklist->is_array()) return error("POLICY");
      const Json recipient = member(*message, "recipient");
      bool present = false;
      for (const Json& entry : *blacklist) present = present || json_equal(entry, recipient);
      // An address already listed completes the job even when the list is full. Otherwise 999
      // entries may grow to 1000, and at 1000 the answer is LIMIT.
      if (!present) {
        if (blacklist->size() >= kMaxBlacklist) return error("LIMIT");
        blacklist->push_back(recipient);
      }
      job["status"] = "COMPLETED_LOCAL";
    } else {
      job["status"] = "APPROVED_NEEDS_CONNECTOR";
    }
  } else {
    const char* target = local_collection(action);
    if (!target) return error("ACTION");
    // The payload itself becomes the local entry and takes the job's id, which links the two
    // records.
    Json entry = member(job, "payload");
    if (!entry.is_object()) entry = Json::object();
    entry["id"] = member(job, "id");
    entry["created_at"] = now;
    if (Status s = upsert_by_id(ledger, target, std::move(entry)); !s) return s;
    job["status"] = "COMPLETED_LOCAL";
  }
  job["reviewed_at"] = now;
  collection(ledger, "queue")[*position] = std::move(job);
  return tx.save();
}

Result<Json> retry(Transaction& tx, const Json& request) {
  if (Status s = check_known_fields(request, {"op", "id", "expected_generation"}); !s) return s;
  auto id = require_id(member(request, "id"));
  if (!id) return id.status();
  const Json* job = find_by_id(collection(tx.ledger(), "queue"), *id);
  if (!job) return error("JOB");
  const Json& intent_id = member(*job, "intent_id");
  // queue does not set retry_available, so on an approved job without a recorded result it reads
  // as null and the job is held, as is one whose last result was a failure.
  if (!is_text(member(*job, "status"), "APPROVED_NEEDS_CONNECTOR") || member(*job, "retry_available") != true ||
      !intent_id.is_string() || intent_id.get_ref<const std::string&>().empty()) {
    return error("RETRY_HELD");
  }
  Json copy = *job;
  Json reply = tx.unchanged_reply();
  reply["retry"] = std::move(copy);
  return reply;
}

}  // namespace family
