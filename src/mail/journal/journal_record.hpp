// One operation of the outgoing journal (`gmail_outgoing::core::Record`): the frozen message, the binding of its
// confirmation (owner, session, nonce, window, expiry) and its delivery state, stored as one file
// "<operation id>.json" of the folder "outgoing-v1".
//
// The record is written as compact JSON in declared key order (`serialize_record`: the same record, the same
// bytes) and read strictly (`parse_record`: unknown, repeated or missing keys and wrong types fail; the provider
// ids, the reason and the frozen context may be absent, which reads as null). Every record is checked before use
// and before it is written (`verify_record`): binding, operation id and file name, expiry window, the frozen
// message rebuilt from its inputs and compared byte for byte (`rebuild_frozen`), and a valid combination of
// state, provider ids and reason. A record that fails is never used, changed or repaired.
//
//   state                         provider ids     reason
//   PREPARED, SENDING, ABANDONED  both null        null
//   SENT                          both set         null; a REPLY's thread is its context's
//   UNKNOWN                       both null or set set
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mail/journal/message_builder.hpp"

namespace gmail_outgoing::core {

using mime::FrozenData;
using norvi::Result;
using norvi::Status;

enum class DeliveryState { PREPARED, SENDING, SENT, UNKNOWN, ABANDONED };

enum class DeliveryReason {
  TRANSPORT_AMBIGUOUS,       // the send call failed: the message may or may not have been accepted
  TRANSPORT_PANIC,           // the attempt ended by an unexpected internal failure
  INTERRUPTED,               // an open found the record still SENDING
  AUTHORITY_WITHDRAWN,       // authority, account or reply source no longer held after SENDING was written
  INVALID_PROVIDER_RECEIPT,  // no usable ids, or a reply answered in another thread
  PERSISTENCE_UNCERTAIN,     // the session was taken over before the call, or the outcome could not be committed
};

const char* state_name(DeliveryState state);
const char* reason_name(DeliveryReason reason);

inline constexpr char kRecordSchema[] = "NORVI_OUTGOING_JOURNAL_V1";
inline constexpr std::uint64_t kMaxExpirySeconds = 300;

struct Record {
  std::string schema = kRecordSchema;
  std::string owner;  // the journal's owner binding
  FrozenData frozen;
  std::string session;  // the session id of the run that prepared it
  std::string nonce;
  std::string window;  // the confirmation scope
  std::uint64_t expires_at = 0;
  DeliveryState state = DeliveryState::PREPARED;
  std::optional<std::string> provider_message_id;
  std::optional<std::string> provider_thread_id;
  std::optional<DeliveryReason> reason;
  bool operator==(const Record&) const = default;
};

// The file name of an operation: its id followed by ".json".
std::string record_file_name(std::string_view operation_id);

Status verify_record(const Record& record, std::string_view owner_binding, std::string_view file_name);
Status rebuild_frozen(const FrozenData& frozen);

// The compact JSON of a record; "SERIALIZE" when a text is not well-formed UTF-8.
Result<std::string> serialize_record(const Record& record);
// The strict reader; its failure describes what is wrong (the engine reports "JOURNAL_RECORD_INVALID").
Result<Record> parse_record(std::string_view bytes);
Result<FrozenData> read_frozen(const norvi::Json& value);

// A state as the JSON string of its name; a reason likewise, or JSON null for none.
norvi::Json delivery_state_json(DeliveryState state);
norvi::Json delivery_reason_json(const std::optional<DeliveryReason>& reason);

}  // namespace gmail_outgoing::core
