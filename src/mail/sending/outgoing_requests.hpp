// The Transmit window's outgoing requests (`gmail_delivery`): the strict check every request object passes before
// anything else is looked at (`decode_request`: its key set per action and every field's form, one code for every
// defect), the check of an authored draft, the two base reply objects, the resolved source of one request
// (`OutgoingSourceContext`) and the live source guard that every outgoing step runs before and after it waits.
//
// The source context lives for one request. Its setup-file readings (the outgoing journal's fixed files) are a
// set-once cell: published with release ordering, read with acquire ordering, so the guard sees no list or the
// whole list. The guard changes nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gmail/gmail_records.hpp"
#include "gmail/gmail_setup.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "gmail/request_context.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_delivery {

inline constexpr char kRequestHeld[] = "TRANSMIT_OUTGOING_REQUEST_HELD";
inline constexpr char kOutgoingSourceChanged[] = "TRANSMIT_OUTGOING_SOURCE_CHANGED";
inline constexpr char kJournalChanged[] = "TRANSMIT_OUTGOING_JOURNAL_CHANGED";
inline constexpr char kOutgoingSchema[] = "NORVI_TRANSMIT_OUTGOING_V1";
inline constexpr std::size_t kMaxDataBase64 = 6990508;

// Whether a request object is well formed for its action; kRequestHeld for every defect.
norvi::Status decode_request(const norvi::Json& request);
// The authored draft's shape: the seven keys, the recipient, subject, body and blob id bounds.
bool parse_draft_input(const norvi::Json& draft);
// Every element a string "blob-" + 64 lowercase hex digits (true for none).
bool is_blob_id(const norvi::Json& values);
// A string of 1 to `max` characters without a control character.
bool valid_text_field(const norvi::Json& value, std::size_t max);
bool valid_mime_type(std::string_view text);
bool valid_subject(std::string_view text);
bool valid_body(std::string_view text);
bool has_exact_keys(const norvi::Json& value, const std::vector<std::string>& required,
                    const std::vector<std::string>& optional);
bool is_prefixed_hex(const norvi::Json& value, std::string_view prefix, std::size_t digits);
bool valid_reply_source(const norvi::Json& source);
// Drops any failure: kRequestHeld.
norvi::Status request_held(const norvi::Status& dropped = {});
// Lowercase hex only, exactly `digits` of them.
bool is_lower_hex(std::string_view text, std::size_t digits);

// {"schema","ok","source","action","delivery_available":true}.
norvi::Json outgoing_reply_base(const norvi::Json& action);
// The same with "delivery_available" false and the four owner-local flags.
norvi::Json local_reply_base(const norvi::Json& action);

// The resolved source of one prepare, confirm or blob request (made by resolve_account).
class OutgoingSourceContext {
 public:
  OutgoingSourceContext(std::string binding_digest, std::string scope_digest, gmail_oauth::Account account,
                        std::shared_ptr<gmail_oauth::GmailSetup> setup, TransmitRequestContext request);
  OutgoingSourceContext(const OutgoingSourceContext&) = delete;
  OutgoingSourceContext& operator=(const OutgoingSourceContext&) = delete;

  const std::string& binding_digest() const { return binding_digest_; }
  const std::string& scope_digest() const { return scope_digest_; }
  const gmail_oauth::Account& account() const { return account_; }
  gmail_oauth::GmailSetup& setup() const { return *setup_; }
  const TransmitRequestContext& request() const { return request_; }

  // Records the readings once: false (nothing changed) when they were recorded before.
  bool record_readings(std::vector<gmail_oauth::SetupFileReading> readings);
  // The recorded readings, or none yet.
  const std::vector<gmail_oauth::SetupFileReading>* readings() const {
    return readings_.load(std::memory_order_acquire);
  }

 private:
  std::string binding_digest_;
  std::string scope_digest_;
  gmail_oauth::Account account_;
  std::shared_ptr<gmail_oauth::GmailSetup> setup_;
  TransmitRequestContext request_;
  std::unique_ptr<std::vector<gmail_oauth::SetupFileReading>> storage_;
  std::atomic<const std::vector<gmail_oauth::SetupFileReading>*> readings_{nullptr};
};

// The owner authority, the live binding digest equal to the context's, the recorded readings unchanged, the owner
// authority again: success, the owner's or the digest reader's text, kOutgoingSourceChanged or kJournalChanged.
norvi::Status check_live_source(const OutgoingSourceContext& context);
// Nothing, or "LIVE_AUTHORITY_WITHDRAWN".
norvi::Status live_authority_reason(const OutgoingSourceContext& context);

}  // namespace gmail_delivery
