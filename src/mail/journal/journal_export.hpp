// The authored-record export of the outgoing journal: one verified record turned into the data object that the
// edition migration carries over as an authored message (its members kept and written in ascending key order).
// It reads and checks only the bytes it is given; the caller holds the lock of the journal they come from.
#pragma once

#include <string_view>

#include "mail/journal/journal_record.hpp"
#include "platform/json.hpp"

namespace gmail_outgoing::core {

// The bytes must read as a Record ("JOURNAL_RECORD_INVALID") and pass verify_record against the owner binding and
// file name (its codes pass through). Answers an object with origin_operation_id, kind, to, cc, bcc, subject,
// text, origin_blob_ids, account_history, source_history (null without a reply context), attachments
// ({origin_blob_id, filename, media_type, data_base64, sha256} per frozen blob), saved_preview, eml, created_at,
// source_delivery_state, source_reason, source_provider_message_id and source_provider_thread_id.
Result<norvi::Json> export_authored_record(std::string_view record_bytes, std::string_view owner_binding,
                                           std::string_view file_name);

// The same object from a record already read and verified.
norvi::Json authored_record_of(const Record& record);

}  // namespace gmail_outgoing::core
