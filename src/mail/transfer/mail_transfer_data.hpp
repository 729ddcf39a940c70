// The recovered mail data object (`RecoveredMailData`): the content of one recovered mail item, as a spool item
// file and a data file of the recovered-mail root hold it.
//
// One JSON object of seven keys: "schema" ("NORVI_RECOVERED_MAIL_DATA_V1"), "variant" ("TARVE_REPLY",
// "NATIVE_GMAIL_REPLY" or "OUTGOING_AUTHORED"), "data" (the variant's source row or record) and four fixed flags
// that mark it as passive history: never verified against its source (false), always needing a fresh review by
// the owner (true), never deliverable (false) and never retryable (false). Every writer and reader passes the
// object through `validate_recovered_mail_data`; the first failing rule decides the code. All functions are pure.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace mail_transfer_format {

using RecoveredMailData = norvi::Json;

inline constexpr const char* kRecoveredMailSchema = "NORVI_RECOVERED_MAIL_DATA_V1";

// The schema, the variant, a copy of the data and the four flags; neither fails nor validates.
RecoveredMailData build_recovered_mail_data(std::string_view variant, const norvi::Json& data);

// Nothing, or the code of the first rule broken: "MAIL_TRANSFER_PASSIVE_SHAPE", "MAIL_TRANSFER_VARIANT",
// "MAIL_TRANSFER_TARVE_ROW", "TRANSMIT_STORED_DRAFT_HELD", "MAIL_TRANSFER_OUTGOING_DATA",
// "MAIL_TRANSFER_OUTGOING_HISTORY", "MAIL_TRANSFER_RECIPIENTS", "MAIL_TRANSFER_OUTGOING_CONTEXT",
// "MAIL_TRANSFER_ATTACHMENTS", "MAIL_TRANSFER_PREVIEW" or "MAIL_TRANSFER_HISTORICAL_STATE".
norvi::Status validate_recovered_mail_data(const norvi::Json& value);
// The value unchanged when it passes, else the code.
norvi::Result<RecoveredMailData> validated_recovered_mail_data(norvi::Json value);

// The variant's origin members taken from the data (null for a missing one) as one compact JSON array, without a
// line feed: [id, generation, source_revision] for TARVE_REPLY, [id, source_revision] for NATIVE_GMAIL_REPLY,
// [origin_operation_id] for OUTGOING_AUTHORED. "MAIL_TRANSFER_VARIANT" for another variant,
// "MAIL_TRANSFER_ORIGIN" when the array cannot be written.
norvi::Result<std::string> origin_key_of(std::string_view variant, const norvi::Json& data);
// "UNSENT" for the draft variants; for OUTGOING_AUTHORED the data's "source_delivery_state" when it is a text,
// else the empty text.
std::string source_state_of(std::string_view variant, const norvi::Json& data);

// The field tests of the validator.
// A JSON string of at most `max` characters without a control character (U+0000-U+001F, U+007F-U+009F); a block
// text may hold TAB, LF and CR.
bool is_bounded_text(const norvi::Json& value, std::size_t max, bool block = false);
// An object holding every listed key and no other, besides `optional` when given.
bool has_exact_keys(const norvi::Json& value, std::initializer_list<const char*> keys,
                    const char* optional = nullptr);
// A JSON string of exactly 64 lower-case hex digits.
bool is_sha256_hex(const norvi::Json& value);

}  // namespace mail_transfer_format
