// The queue job's life beside the hub: binding a hub-reviewed mail intent to a waiting job, cancelling a job (at
// the hub too, through the caller's callback, while the ledger stays locked), and recording what the hub reported
// after running an approved intent, with its signed receipt chain checked against the reviewed plan.
//
// Each of the three is one ledger transaction; on every refusal nothing is saved. Comparisons are JSON value
// equality, an absent field reading as null.
#pragma once

#include <functional>
#include <string_view>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace family {

// Exactly "JUNK", "BLACKLIST", "AUTO_REPLY" and "WRITE_EMAIL".
bool is_mail_action(std::string_view action);

// Binds the hub's planned intent to the waiting job with this id and gives the save's reply with "queued": the
// job, which now carries "intent_id", "plan_hash", "review_plan" and a new "approval_token".
norvi::Result<norvi::Json> queue_intent(std::string_view root, std::string_view owner, const norvi::Json& job_id,
                                        const norvi::Json& intent);

// The hub cancel of a job: given a copy of the job, it gives success or the error text to answer with.
using HubCancel = std::function<norvi::Status(const norvi::Json& job)>;

// Cancels the job the request ({"op": "cancel", "id", "expected_generation"}) names. The callback runs inside the
// transaction; when it fails, nothing is saved and its error is the answer.
norvi::Result<norvi::Json> cancel_job(std::string_view root, std::string_view owner, const norvi::Json& request,
                                      const HubCancel& hub_cancel);

// Records a hub dispatch answer ({"ok": true, "intent": …}) or a failed approval or dispatch ({"ok": false,
// "error": text}) on the approved job with this id.
norvi::Result<norvi::Json> apply_execution_result(std::string_view root, std::string_view owner,
                                                  const norvi::Json& job_id, const norvi::Json& result);

// Checks the receipt chain of a completed intent against the reviewed plan; gives a copy of the receipt.
norvi::Result<norvi::Json> verify_execution_receipt(const norvi::Json& intent, const norvi::Json& review_plan);

}  // namespace family
