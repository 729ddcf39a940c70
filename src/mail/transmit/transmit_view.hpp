// The answers of an accepted Transmit read: the read-only mailbox view "NORVI_TRANSMIT_MAIL_V1" (the held previews
// filtered by account and query, newest first, one page of 40, with the read's folders and inventory) and the three
// reply-draft operations ("drafts", "draft_save", "draft_discard") over the draft store, which bind each stored
// draft to the held preview of its message before it is shown, replaced or discarded.
//
// Both run under the session's lock after `handle_request` accepted the snapshot and replaced the held previews;
// neither throws on the shape of a row or of a stored draft.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "mail/transmit/transmit.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace transmit {

// The mailbox view of `request` over the held previews and the read's contents.
norvi::Json mailbox_view(const TransmitState& state, const norvi::Json& request, const ReadSnapshot::Contents& contents,
                         const std::optional<std::string>& principal_label);

// A draft request ("drafts", "draft_save" or "draft_discard") over the store the snapshot's configuration names:
// its reply, or a code (a failed save leaves the store and the held maps as they were after the drafts were bound).
// `gone` names the store keys of drafts whose Gmail message is gone: "drafts" lists them apart ("gone_drafts",
// beside the reply's own members) and "draft_discard" may take one out by its id.
norvi::Result<norvi::Json> draft_request(TransmitState& state, const norvi::Json& request, ReadSnapshot& snapshot,
                                         const std::set<std::string>& gone);

}  // namespace transmit
