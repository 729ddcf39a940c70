// Reading one local message: `read_local_message` fetches one message of a saved Gmail account in full through
// the account access, converts it (`gmail_message`), binds it to the account with identifiers and content hashes,
// lists its attachments and records one `AttachmentHandle` per attachment in the setup state, so that a later
// request can name an attachment by its id and prove by its revisions that it still means the same bytes.
//
// The read is the same for every caller but for its guard (a check of no arguments): the Transmit reads pass their
// binding's currency check, the outgoing steps their live source check. It takes the setup lock itself (twice in
// the account access, once to replace the message's handles) and never across a call to Google; a failed read
// leaves the handle table as it was. Attachment bytes are never fetched here.
#pragma once

#include <string>
#include <string_view>

#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_setup.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kLocalMessagePrefix[] = "local-gmail-message:";
inline constexpr char kAttachmentIdPrefix[] = "attachment-";

// The 24-key full local message (keys in byte order, each attachment carrying its revision), or: kMessageHeld
// (the Gmail id is not 1 to 128 of [A-Za-z0-9_-]: nothing read), current_binding_digest's texts, the account
// access's, the guard's and the transport's texts, the conversion's codes, kAttachmentHeld, kSourceChanged (the
// binding digest moved during the read), kSetupBusyText.
norvi::Result<norvi::Json> read_local_message(GmailSetup& setup, std::string_view account_id,
                                              std::string_view gmail_message_id, const CallerCheck& guard);

}  // namespace gmail_oauth
