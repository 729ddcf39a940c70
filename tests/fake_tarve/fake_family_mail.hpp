// The family side of the fake hub's mail: what the family ledger needs of the hub beyond the mail checks of the
// desktop. An orbit made from a list of messages (sender, preview, recipient, list_unsubscribe), replies planned to
// the message's recipient, execution receipts that carry their schema, the hub's mail policy with its revision,
// and per-operation switches.
//
// Script ("mail.json", beside the mail side's own members):
//   "message_list": [{"sender", "preview", "recipient", "list_unsubscribe", …}, …]
//                       the orbit holds one message for each, its members added to the generated entry
//   knobs:
//     "refuse": ["plan" | "approve" | "dispatch" | "cancel" | "status" | "policy_put", …]
//                       those operations are answered {"ok": false}, attested as usual
//     "dispatch_state" text  a dispatch leaves the intent in that state without a receipt ("RECEIPT_PENDING")
//     "policy_shape" value   the status answer's "data"."policy" is that value instead of the hub's policy
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace fake_tarve::family_mail {

using Json = nlohmann::json;

inline constexpr const char* kExecutionSchema = "velko.norvi.mail-execution-receipt.v1";
inline constexpr const char* kFirstPolicyRevision = "hub-policy-1";

// The hub's policy as a new hub holds it.
Json first_policy();

// Adds the members of a listed message to a generated orbit entry (before its canonical text is made).
void add_listed_fields(Json& entry, const Json& listed);

// The payload a planned reply carries: the request's text and the recipient of the planned message.
Json reply_payload(const Json& request_payload, const Json& source);

// Whether the "refuse" knob names this operation.
bool refused(const std::map<std::string, Json>& knobs, const std::string& op);

// The "data" of a status answer.
Json status_data(const Json& policy, std::size_t intents, const std::map<std::string, Json>& knobs);

// A policy_put: refused when the request names another expected revision than the policy's; otherwise an object
// of rules becomes the policy. Gives the answer's "data", or null when refused.
Json put_policy(Json& policy, const Json& request);

}  // namespace fake_tarve::family_mail
