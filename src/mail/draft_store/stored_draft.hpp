// One stored reply draft of the Transmit window (`StoredDraft`): its validator, shared by the draft store's
// document checks, the Transmit window back end, the Gmail read of the window and the recovered-mail checks.
//
// A stored draft is a JSON object with exactly 23 keys, each with its type and limit; texts count Unicode scalar
// values, refuse control characters (U+0000..U+001F, U+007F..U+009F; "text" allows TAB, LF and CR) and the draft's
// "id", "projection_sha256" and "source_ref" must all derive from its account id and provider message id.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace transmit {

// Success or "TRANSMIT_STORED_DRAFT_HELD".
norvi::Status validate_stored_draft(const norvi::Json& value);

// The lower-case hex SHA-256 of "VELKO.NORVI/LOCAL_GMAIL/message/v1|" + account id + "|" + provider message id:
// ties a draft to one received message of one connected account.
std::string stored_draft_message_digest(std::string_view account_id, std::string_view provider_message_id);

}  // namespace transmit
