/*
 * Turns a journal record into its stored JSON text and back, and decides whether a record may be
 * used. Reading has two stages: parse_record and read_frozen settle shape and types only, and
 * verify_record then judges the values, for which it also needs the owner binding and the file
 * name. Its costly part, rebuild_frozen, runs the message builder again over the stored inputs.
 * Writing goes through serialize_record, which takes the record as given and does not verify it.
 * The functions share no state; what ties them together is the key lists and the state and reason
 * names, on which reader and writer must agree.
 */
#include "mail/journal/journal_record.hpp"

#include <initializer_list>

#include "platform/json_buffers.hpp"
#include "platform/text.hpp"

namespace gmail_outgoing::core {

namespace {

using norvi::Json;

Status refuse_record(const char* code) { return Status::Error(code); }
Status invalid_record(std::string what) { return Status::Error(std::move(what)); }

// parse_record finds a state by trying this list, and a reason by the next one. An enumerator
// missing here would still be written by serialize_record but refused when read back.
constexpr DeliveryState kStates[] = {DeliveryState::PREPARED, DeliveryState::SENDING, DeliveryState::SENT,
                                     DeliveryState::UNKNOWN, DeliveryState::ABANDONED};
constexpr DeliveryReason kReasons[] = {DeliveryReason::TRANSPORT_AMBIGUOUS, DeliveryReason::TRANSPORT_PANIC,
                                       DeliveryReason::INTERRUPTED,         DeliveryReason::AUTHORITY_WITHDRAWN,
                                       DeliveryReason::INVALID_PROVIDER_RECEIPT,
                                       DeliveryReason::PERSISTENCE_UNCERTAIN};

bool known(std::string_view key, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (key == k) return true;
  }
  return false;
}

// Every key is one of `keys`, and every one of `required` is present.
Status check_keys(const Json& v, const char* what, std::initializer_list<const char*> keys,
                  std::initializer_list<const char*> required) {
  if (!v.is_object()) return invalid_record(std::string(what) + " is not an object");
  // An unknown key is refused rather than skipped, because serialize_record writes only the keys
  // it knows and a later rewrite would drop the rest.
  for (const auto& [key, _] : v.items()) {
    if (!known(key, keys)) return invalid_record(std::string(what) + " has the unknown key \"" + key + "\"");
  }
  for (const char* key : required) {
    if (!v.contains(key)) return invalid_record(std::string(what) + " lacks the key \"" + key + "\"");
  }
  return {};
}

bool absent_or_null(const Json& v, const char* key) { return !v.contains(key) || v.at(key).is_null(); }

// The key must be present: callers pass one that check_keys required or that absent_or_null has
// just found. On a wrong type `out` keeps its value.
Status text_of(const Json& v, const char* key, std::string& out) {
  const Json& value = v.at(key);
  if (!value.is_string()) return invalid_record(std::string("\"") + key + "\" is not a string");
  out = value.get<std::string>();
  return {};
}

// An absent or null key leaves `out` as it was, which is empty in a fresh Record. An empty string
// is set as a value, and verify_record refuses it later because it is no identifier.
Status optional_text_of(const Json& v, const char* key, std::optional<std::string>& out) {
  if (absent_or_null(v, key)) return {};
  std::string text;
  if (Status s = text_of(v, key, text); !s.ok()) return s;
  out = std::move(text);
  return {};
}

Status number_of(const Json& v, const char* key, std::uint64_t& out) {
  const auto n = norvi::json_unsigned(v.at(key));
  if (!n) return invalid_record(std::string("\"") + key + "\" is not a non-negative integer");
  out = *n;
  return {};
}

bool append_optional(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "null";
    return true;
  }
  return norvi::text::append_json_string(out, *value);
}

}  // namespace

// These names are the stored form: changing one makes records already on disk unreadable, since
// parse_record compares with them exactly.
const char* state_name(DeliveryState state) {
  switch (state) {
    case DeliveryState::PREPARED: return "PREPARED";
    case DeliveryState::SENDING: return "SENDING";
    case DeliveryState::SENT: return "SENT";
    case DeliveryState::UNKNOWN: return "UNKNOWN";
    case DeliveryState::ABANDONED: return "ABANDONED";
  }
  return "UNKNOWN";
}

const char* reason_name(DeliveryReason reason) {
  switch (reason) {
    case DeliveryReason::TRANSPORT_AMBIGUOUS: return "TRANSPORT_AMBIGUOUS";
    case DeliveryReason::TRANSPORT_PANIC: return "TRANSPORT_PANIC";
    case DeliveryReason::INTERRUPTED: return "INTERRUPTED";
    case DeliveryReason::AUTHORITY_WITHDRAWN: return "AUTHORITY_WITHDRAWN";
    case DeliveryReason::INVALID_PROVIDER_RECEIPT: return "INVALID_PROVIDER_RECEIPT";
    case DeliveryReason::PERSISTENCE_UNCERTAIN: return "PERSISTENCE_UNCERTAIN";
  }
  return "TRANSPORT_PANIC";
}

std::string record_file_name(std::string_view operation_id) { return std::string(operation_id) + ".json"; }

Status rebuild_frozen(const FrozenData& frozen) {
  // The outer result fails when the inputs no longer pass the builder's checks, and that code is
  // handed on; the inner bool says whether the rebuilt message matches.
  auto same = mime::rebuilds_to(frozen, mime::kRebuildBudget);
  if (!same) return same.status();
  if (*same) return {};
  // The builder writes only well-formed texts, so equal records are equal serialisations; the stored one is only
  // serialised to tell a corrupt message from one that cannot be written at all.
  if (!mime::serialize_frozen(frozen)) return refuse_record("SERIALIZE");
  return refuse_record("CORRUPT_FROZEN_MESSAGE");
}

// Returns the first failure. The cheap comparisons stand before rebuild_frozen, which encodes and
// hashes the whole message, and the state rules come last, when a REPLY is known to have a
// context.
Status verify_record(const Record& r, std::string_view owner_binding, std::string_view file_name) {
  if (r.schema != kRecordSchema || r.owner != owner_binding) return refuse_record("JOURNAL_RECORD_BINDING");
  if (!types::is_lower_hex(r.frozen.operation_id, 32)) return refuse_record("INVALID_OPERATION_ID");
  if (file_name != record_file_name(r.frozen.operation_id)) return refuse_record("JOURNAL_RECORD_BINDING");
  if (!types::is_lower_hex(r.session, 32) || !types::is_lower_hex(r.nonce, 32) || !types::is_identifier(r.window)) {
    return refuse_record("JOURNAL_RECORD_BINDING");
  }
  // The order test comes first so the unsigned subtraction cannot wrap. With created_at 1000, an
  // expires_at of 1300 passes, 1301 is too long and 1000 leaves no window.
  if (!(r.frozen.created_at < r.expires_at) || r.expires_at - r.frozen.created_at > kMaxExpirySeconds) {
    return refuse_record("JOURNAL_RECORD_BINDING");
  }
  if (Status s = rebuild_frozen(r.frozen); !s.ok()) return s;

  const bool no_reason = !r.reason.has_value();
  if (!r.provider_message_id) {
    if (r.provider_thread_id) return refuse_record("INVALID_STORED_RECEIPT");
    if (r.state == DeliveryState::SENT) return refuse_record("INVALID_STORED_STATE");
    // One comparison refuses two cases: UNKNOWN without a reason (true == true) and PREPARED,
    // SENDING or ABANDONED with one (false == false). SENT has already been refused above.
    if ((r.state == DeliveryState::UNKNOWN) == no_reason) return refuse_record("INVALID_STORED_STATE");
    return {};
  }
  if (!r.provider_thread_id || !types::is_identifier(*r.provider_message_id) ||
      !types::is_identifier(*r.provider_thread_id)) {
    return refuse_record("INVALID_STORED_RECEIPT");
  }
  if (r.state == DeliveryState::SENT) {
    if (!no_reason) return refuse_record("INVALID_STORED_STATE");
    if (r.frozen.draft.kind == types::Kind::REPLY &&
        (!r.frozen.context || *r.provider_thread_id != r.frozen.context->thread_id)) {
      return refuse_record("INVALID_STORED_THREAD");
    }
    return {};
  }
  // UNKNOWN with both ids is what send_operation writes when the receipt arrived but the final
  // write reported a failure.
  if (r.state == DeliveryState::UNKNOWN && !no_reason) return {};
  return refuse_record("INVALID_STORED_STATE");
}

Result<std::string> serialize_record(const Record& r) {
  // Room for the whole text at once: the message with its escaped line ends, every blob's base64, the texts.
  std::size_t room = r.frozen.mime.size() + r.frozen.mime.size() / 32 + 2 * r.frozen.draft.body.size() +
                     2 * r.frozen.preview.body.size() + 65536;
  // Base64 takes 4 characters for each 3 bytes begun: 100 bytes give 102 / 3 * 4 = 136. The 1024
  // is for the blob's other members.
  for (const types::BlobData& blob : r.frozen.blobs) room += (blob.bytes.size() + 2) / 3 * 4 + 1024;
  std::string out;
  out.reserve(room);
  // A large record's buffer is fresh memory: touched in huge pages, it is not faulted in 4 KiB at a time.
  norvi::json_buffers::advise_huge_pages(out.data(), out.capacity());
  // Once false it stays false, and the short circuit skips the later texts. The half-written `out`
  // is then discarded at the end, which saves a check after each member.
  bool ok = true;
  auto text = [&](const char* key, const std::string& value) {
    out += key;
    ok = ok && norvi::text::append_json_string(out, value);
  };
  text("{\"schema\":", r.schema);
  text(",\"owner\":", r.owner);
  out += ",\"frozen\":";
  ok = ok && mime::append_frozen(out, r.frozen);
  text(",\"session\":", r.session);
  text(",\"nonce\":", r.nonce);
  text(",\"window\":", r.window);
  out += ",\"expires_at\":" + std::to_string(r.expires_at);
  out += ",\"state\":\"" + std::string(state_name(r.state)) + "\"";
  out += ",\"provider_message_id\":";
  ok = ok && append_optional(out, r.provider_message_id);
  out += ",\"provider_thread_id\":";
  ok = ok && append_optional(out, r.provider_thread_id);
  out += ",\"reason\":";
  out += r.reason ? "\"" + std::string(reason_name(*r.reason)) + "\"" : std::string("null");
  out += '}';
  if (!ok) return refuse_record("SERIALIZE");
  return out;
}

// Checks the shape only; whether mime and preview_sha256 follow from the other members is left to
// rebuild_frozen. `context` is the one key that may be missing.
Result<FrozenData> read_frozen(const Json& v) {
  if (Status s = check_keys(v, "the frozen message",
                            {"account", "context", "draft", "blobs", "operation_id", "created_at", "preview", "mime",
                             "preview_sha256"},
                            {"account", "draft", "blobs", "operation_id", "created_at", "preview", "mime",
                             "preview_sha256"});
      !s.ok()) {
    return s;
  }
  FrozenData f;
  auto account = types::read_account(v.at("account"));
  if (!account) return account.status();
  f.account = std::move(*account);
  if (!absent_or_null(v, "context")) {
    auto context = types::read_context(v.at("context"));
    if (!context) return context.status();
    f.context = std::move(*context);
  }
  auto draft = types::read_draft(v.at("draft"));
  if (!draft) return draft.status();
  f.draft = std::move(*draft);
  const Json& blobs = v.at("blobs");
  if (!blobs.is_array()) return invalid_record("\"blobs\" is not an array");
  // The stored order is kept, since rebuilds_to compares the blobs by position.
  for (const Json& entry : blobs) {
    auto blob = types::read_blob(entry);
    if (!blob) return blob.status();
    f.blobs.push_back(std::move(*blob));
  }
  auto preview = types::read_preview(v.at("preview"));
  if (!preview) return preview.status();
  f.preview = std::move(*preview);
  // The braces run all four reads before the loop looks at the first result, so the failure
  // returned is the first in this order, not in the file's.
  for (Status s : {text_of(v, "operation_id", f.operation_id), number_of(v, "created_at", f.created_at),
                   text_of(v, "mime", f.mime), text_of(v, "preview_sha256", f.preview_sha256)}) {
    if (!s.ok()) return s;
  }
  return f;
}

// Gives a whole record or a failure, not a partly filled one. The caller must still run
// verify_record: a foreign owner or a contradictory state is not noticed here.
Result<Record> parse_record(std::string_view bytes) {
  auto parsed = norvi::parse_strict(bytes);
  if (!parsed) return parsed.status();
  const Json& v = *parsed;
  if (Status s = check_keys(v, "the record",
                            {"schema", "owner", "frozen", "session", "nonce", "window", "expires_at", "state",
                             "provider_message_id", "provider_thread_id", "reason"},
                            {"schema", "owner", "frozen", "session", "nonce", "window", "expires_at", "state"});
      !s.ok()) {
    return s;
  }
  Record r;
  for (Status s : {text_of(v, "schema", r.schema), text_of(v, "owner", r.owner), text_of(v, "session", r.session),
                   text_of(v, "nonce", r.nonce), text_of(v, "window", r.window),
                   number_of(v, "expires_at", r.expires_at),
                   optional_text_of(v, "provider_message_id", r.provider_message_id),
                   optional_text_of(v, "provider_thread_id", r.provider_thread_id)}) {
    if (!s.ok()) return s;
  }
  auto frozen = read_frozen(v.at("frozen"));
  if (!frozen) return frozen.status();
  r.frozen = std::move(*frozen);
  const Json& state = v.at("state");
  bool state_known = false;
  for (DeliveryState s : kStates) {
    // is_string guards get_ref, which needs a string. The match is exact, so "sent" is not a
    // state.
    if (state.is_string() && state.get_ref<const std::string&>() == state_name(s)) {
      r.state = s;
      state_known = true;
    }
  }
  if (!state_known) return invalid_record("\"state\" is not a delivery state");
  if (!absent_or_null(v, "reason")) {
    const Json& reason = v.at("reason");
    for (DeliveryReason x : kReasons) {
      if (reason.is_string() && reason.get_ref<const std::string&>() == reason_name(x)) r.reason = x;
    }
    if (!r.reason) return invalid_record("\"reason\" is not a delivery reason");
  }
  return r;
}

Json delivery_state_json(DeliveryState state) { return Json(state_name(state)); }

Json delivery_reason_json(const std::optional<DeliveryReason>& reason) {
  return reason ? Json(reason_name(*reason)) : Json(nullptr);
}

}  // namespace gmail_outgoing::core
