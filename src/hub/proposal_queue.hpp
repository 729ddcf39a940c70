// The open-proposal queue: which of the hub's proposals still wait for the owner's decision, derived afresh from
// the proposal events of the conversation journal on every call. Pure: no input or output, no clock, no
// randomness; any thread. Hub data is read defensively: an event of the wrong shape is skipped or closes its
// proposal, and nothing here throws on odd hub values (it runs under the hub client's lock).
#pragma once

#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace proposal_queue {

inline constexpr const char* kQueueSchema = "velko.norvi.desktop.open-proposals.v1";
inline constexpr const char* kPlanningSchema = "velko.norvi.rc-proposal.v1";
inline constexpr const char* kPlanningPlanSchema = "velko.norvi.rc-proposal-plan.v1";

// Whether a journal event is kept for the approval pane: an object whose "type" is a text beginning "marlit." or
// equal to "desktop.route.consent".
bool kept_event(const norvi::Json& event);

// The open proposal records, in the order their ids first appeared in a valid created event. A record is either
// the plain record {"payload", "payload_sha256" (computed here), "proposal_id"} or the planning record of
// fourteen members copied from the created event. An id that any closing event names, whose created events
// disagree, or whose created event is malformed, stays out, wherever it comes in the journal.
std::vector<norvi::Json> open_proposals(const std::vector<norvi::Json>& events);

}  // namespace proposal_queue
