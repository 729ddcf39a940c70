// Prepare and confirm: "outgoing_prepare" turns the owner's draft, the held blobs (or those of a resumed prepared
// operation) and, for a reply or forward, the source message read afresh into a PREPARED operation of the outgoing
// journal and answers its exact preview, digest and a confirmation token valid for 300 s; "outgoing_confirm"
// re-checks the account, the window, the source message and the token, takes a fresh access token and hands the
// operation to the journal's send, which records SENDING before Gmail is asked and ends SENT or UNKNOWN.
//
// Both first open the journal (once per process), record the journal's three fixed files in the request's source
// context (from then on a change of any of them stops the request) and bind the operation to the window digest.
// The access token lives in a zeroing buffer from the moment it is copied out of the account access until the
// send ends; no reply or failure text carries it.
#pragma once

#include <string>

#include "gmail/gmail_setup.hpp"
#include "mail/journal/journal_engine.hpp"
#include "mail/sending/outgoing_requests.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_delivery {

inline constexpr char kJournalHeld[] = "TRANSMIT_OUTGOING_JOURNAL_HELD";
inline constexpr char kKindChanged[] = "TRANSMIT_OUTGOING_KIND_CHANGED";
inline constexpr char kOutgoingSourceUnavailable[] = "TRANSMIT_OUTGOING_SOURCE_UNAVAILABLE";
inline constexpr char kBlobUnavailable[] = "TRANSMIT_OUTGOING_BLOB_UNAVAILABLE";
inline constexpr char kBlobChanged[] = "TRANSMIT_OUTGOING_BLOB_CHANGED";
inline constexpr std::uint64_t kConfirmLifetime = 300;

// The summary as the replies write it.
norvi::Json operation_summary_json(const gmail_outgoing::core::OperationSummary& summary);
// SHA-256 hex of "NORVI_OUTGOING_WINDOW_V1|" + window text + "|" + binding digest.
std::string window_digest(const OutgoingSourceContext& context);

// "outgoing_prepare" and "outgoing_confirm".
norvi::Result<norvi::Json> handle_send_request(const norvi::Json& request, OutgoingSourceContext& context);

}  // namespace gmail_delivery
