// The review queue ops of `family::dispatch`: "queue" makes a job that waits for the owner, "approve" carries a
// local job out inside the ledger (or blacklists a sender) and hands a mail job on to the hub connector, "retry"
// gives an approved mail job back for another hub run without saving.
//
// A job is bound by its approval token to exactly what was queued, and a mail job to its observed message and to
// the policy in force when it was queued: an approval after either changed is refused.
#pragma once

#include "family/store.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace family {

Result<Json> queue(Transaction& tx, const Json& request);
Result<Json> approve(Transaction& tx, const Json& request);
Result<Json> retry(Transaction& tx, const Json& request);

// json_digest of ["family-review-v1", owner tag, job] for a job without its "approval_token".
std::string approval_token(std::string_view owner, const Json& job);
// The observed mail is no more than 300 s old (and no more than 30 s ahead) and has a scope.
bool mail_is_fresh(const Json& ledger);

}  // namespace family
