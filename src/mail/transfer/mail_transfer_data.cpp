/*
 * Builds and checks the passive data object of one recovered mail item, and derives its origin key
 * and source state. The builder wraps a variant's data in an envelope with fixed flags; the
 * validator tests this envelope first and then hands the data to the checker of its variant. The
 * checks of outgoing mail run in a fixed order, so the first broken rule decides the code, and the
 * key set is tested before members are read. The functions share no changing state. Building does
 * not validate, so a built object still has to pass the validator.
 */
#include "mail/transfer/mail_transfer_data.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "mail/transfer/mail_transfer_format.hpp"
#include "mail/journal/outgoing_records.hpp"
#include "mail/draft_store/stored_draft.hpp"
#include "mail/toolkit/syntax.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace mail_transfer_format {

namespace {

using norvi::Json;
using norvi::Status;

Status data_code(const char* c) { return Status::Error(c); }

constexpr std::uint64_t kLatestCreatedAt = 253402300799ULL;  // 9999-12-31T23:59:59Z
constexpr std::size_t kMaxEmlBytes = 33554432;
constexpr std::size_t kMaxAttachments = 16;
// The padded base64 length of the largest attachment: 8388608 bytes fill 2796203 groups of three,
// the last one partly, at 4 characters each.
constexpr std::size_t kMaxBase64Bytes = 11184812;
constexpr std::size_t kMaxAttachmentBytes = 8388608;
constexpr std::size_t kMaxAttachmentTotal = 16777216;
constexpr std::size_t kMaxPreviewBody = 67108864;
constexpr std::size_t kMaxContextBody = 262144;

bool is_text(const Json& v, const char* expected) {
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}
bool is_false(const Json& v) { return v.is_boolean() && !v.get<bool>(); }
bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }
// The value must already be known to be a string, because get_ref throws on another type; callers
// test the type first.
const std::string& text_of(const Json& v) { return v.get_ref<const std::string&>(); }

bool one_of(const Json& v, std::initializer_list<const char*> words) {
  if (!v.is_string()) return false;
  for (const char* w : words) {
    if (v.get_ref<const std::string&>() == w) return true;
  }
  return false;
}

// The limit of both tests counts characters. A line refuses line breaks and tabs, a block allows
// them; the empty text passes either.
bool line(const Json& v, std::size_t max) { return is_bounded_text(v, max, false); }
bool block(const Json& v, std::size_t max) { return is_bounded_text(v, max, true); }
bool non_empty_line(const Json& v, std::size_t max) { return line(v, max) && !text_of(v).empty(); }
bool non_blank(const Json& v) { return v.is_string() && !norvi::text::trim_white_space(text_of(v)).empty(); }
// The parser may hold a non-negative number as signed or unsigned, and both are accepted. Passing
// this test is also what makes u64_of on the value correct.
bool non_negative(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

Status check_tarve_row(const Json& d) {
  // The key test has to come first: && stops there on a missing key, and indexing a const object
  // with an absent key is undefined. "received_at" may be left out, but null in its place is
  // refused, since line needs a string.
  const bool ok =
      has_exact_keys(d,
                     {"id", "account_id", "sender", "recipient", "source_ref", "subject", "text", "body_sha256",
                      "projection_sha256", "source_revision", "generation", "state", "delivery_available",
                      "send_default"},
                     "received_at") &&
      d["id"].is_string() && gmail_outgoing::types::is_mail_id(text_of(d["id"])) &&
      non_empty_line(d["account_id"], 128) && line(d["sender"], 254) && line(d["recipient"], 254) &&
      line(d["source_ref"], 256) && line(d["subject"], 512) && block(d["text"], 16384) && non_blank(d["text"]) &&
      is_sha256_hex(d["body_sha256"]) && is_sha256_hex(d["projection_sha256"]) &&
      is_sha256_hex(d["source_revision"]) && is_sha256_hex(d["generation"]) && is_text(d["state"], "UNSENT") &&
      is_false(d["delivery_available"]) && is_text(d["send_default"], "OWNER_REVIEW_REQUIRED") &&
      (!d.contains("received_at") || line(d["received_at"], 128));
  return ok ? Status() : data_code("MAIL_TRANSFER_TARVE_ROW");
}

Status check_outgoing_data(const Json& d) {
  // This tests the key set and the plain members only. The recipients, histories, attachments and
  // preview are left to the later checks, which index the object relying on this key set. The
  // subject and text limits count characters, the eml limit counts bytes.
  const bool ok =
      has_exact_keys(d, {"origin_operation_id", "kind", "to", "cc", "bcc", "subject", "text", "origin_blob_ids",
                         "account_history", "source_history", "attachments", "saved_preview", "eml", "created_at",
                         "source_delivery_state", "source_reason", "source_provider_message_id",
                         "source_provider_thread_id"}) &&
      d["origin_operation_id"].is_string() &&
      gmail_outgoing::types::is_lower_hex(text_of(d["origin_operation_id"]), 32) &&
      one_of(d["kind"], {"REPLY", "COMPOSE", "FORWARD"}) && line(d["subject"], 512) && block(d["text"], 16384) &&
      non_blank(d["text"]) && non_negative(d["created_at"]) &&
      u64_of(d["created_at"]) <= kLatestCreatedAt && d["eml"].is_string() &&
      text_of(d["eml"]).size() <= kMaxEmlBytes;
  return ok ? Status() : data_code("MAIL_TRANSFER_OUTGOING_DATA");
}

Status check_account_history(const Json& a) {
  const bool ok = has_exact_keys(a, {"id", "address", "connected_at", "generation"}) && line(a["id"], 512) &&
                  a["address"].is_string() && gmail_outgoing::types::is_valid_address(text_of(a["address"])) &&
                  non_negative(a["connected_at"]) && is_sha256_hex(a["generation"]);
  return ok ? Status() : data_code("MAIL_TRANSFER_OUTGOING_HISTORY");
}

Status check_recipients(const Json& d) {
  const Status bad = data_code("MAIL_TRANSFER_RECIPIENTS");
  std::set<std::string> seen;
  for (const char* list : {"to", "cc", "bcc"}) {
    const Json& members = d[list];
    if (!members.is_array()) return bad;
    for (const Json& m : members) {
      if (!m.is_string() || !gmail_outgoing::types::is_valid_address(text_of(m))) return bad;
      std::string lowered = text_of(m);
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (!seen.insert(std::move(lowered)).second) return bad;
    }
  }
  // A single list may be empty, but together they must name 1 to 100 addresses.
  if (seen.empty() || seen.size() > 100) return bad;
  return {};
}

Status check_context(const Json& h) {
  // Null is a valid context and stands for having none; an object must pass every test below.
  if (h.is_null()) return {};
  // The body is bounded twice with the same number, first in characters and then in bytes. A body
  // of 262144 "€" signs passes the first test but takes 786432 bytes and fails the second.
  const bool ok = has_exact_keys(h, {"provider_id", "thread_id", "source_revision", "sender", "reply_to",
                                     "message_id", "references", "subject", "body"}) &&
                  line(h["provider_id"], 512) && line(h["thread_id"], 512) && is_sha256_hex(h["source_revision"]) &&
                  line(h["sender"], 998) && line(h["reply_to"], 254) && line(h["message_id"], 998) &&
                  h["references"].is_array() &&
                  gmail_outgoing::types::check_references(h["references"].get_ref<const Json::array_t&>()) &&
                  line(h["subject"], 512) && block(h["body"], kMaxContextBody) &&
                  text_of(h["body"]).size() <= kMaxContextBody;
  return ok ? Status() : data_code("MAIL_TRANSFER_OUTGOING_CONTEXT");
}

// Each attachment is tested from cheap to costly: keys and fields, then the size worked out from
// the encoded text, then decoding and the digest. The ids gathered on the way are compared with
// "origin_blob_ids" at the end.
Status check_attachments(const Json& d) {
  const Status bad = data_code("MAIL_TRANSFER_ATTACHMENTS");
  const Json& list = d["attachments"];
  if (!list.is_array() || list.size() > kMaxAttachments) return bad;
  std::set<std::string> ids;
  std::size_t total = 0;
  for (const Json& a : list) {
    if (!has_exact_keys(a, {"origin_blob_id", "filename", "media_type", "data_base64", "sha256"})) return bad;
    if (!line(a["origin_blob_id"], 512) || !line(a["filename"], 180) || !line(a["media_type"], 100) ||
        !is_sha256_hex(a["sha256"]) || !ids.insert(text_of(a["origin_blob_id"])).second) {
      return bad;
    }
    const Json& encoded = a["data_base64"];
    if (!encoded.is_string() || text_of(encoded).size() > kMaxBase64Bytes) return bad;
    // The size padded base64 decodes to, known before the (slow, constant-time) decoding.
    const std::string& text = text_of(encoded);
    if (text.size() % 4 != 0) return bad;
    // Each group of 4 characters gives 3 bytes, less one for each "=" at the end. "TWE=" gives 4 /
    // 4 * 3 - 1 = 2 bytes, "TQ==" gives 1, and the empty text gives 0.
    const std::size_t padding = text.size() >= 2 && text.compare(text.size() - 2, 2, "==") == 0 ? 2
                                : !text.empty() && text.back() == '='                      ? 1
                                                                                           : 0;
    const std::size_t size = text.size() / 4 * 3 - padding;
    if (size > kMaxAttachmentBytes || total + size > kMaxAttachmentTotal) return bad;
    auto content = norvi::crypto::base64_decode(text);
    // The limits were applied to the computed size, so the decoded content must have exactly that
    // size for them to hold.
    if (!content || content->size() != size) return bad;
    total += size;
    if (norvi::crypto::sha256_hex(*content) != text_of(a["sha256"])) return bad;
  }
  const Json& named = d["origin_blob_ids"];
  // Equal counts here and equal sets below together rule out duplicates: for attachments a and b,
  // the list [a, a] has the right count but yields the set {a}. The order of the list does not
  // matter.
  if (!named.is_array() || named.size() != ids.size()) return bad;
  std::set<std::string> listed;
  for (const Json& id : named) {
    if (!id.is_string()) return bad;
    listed.insert(text_of(id));
  }
  if (listed != ids) return bad;
  return {};
}

// The saved preview reads as the journal's Preview record, its body within bounds.
Status check_preview(const Json& d) {
  auto preview = gmail_outgoing::types::deserialize_preview(d["saved_preview"]);
  if (!preview || preview->body.size() > kMaxPreviewBody) return data_code("MAIL_TRANSFER_PREVIEW");
  return {};
}

// Checks that delivery state, reason and provider ids fit together. The words are tested first,
// then the combination; both kinds of failure give the same code.
Status check_history(const Json& d) {
  const Json& state = d["source_delivery_state"];
  const Json& reason = d["source_reason"];
  const Json& message = d["source_provider_message_id"];
  const Json& thread = d["source_provider_thread_id"];
  const bool state_ok = one_of(state, {"PREPARED", "SENDING", "SENT", "UNKNOWN", "ABANDONED"});
  const bool reason_ok =
      reason.is_null() || one_of(reason, {"INTERRUPTED", "TRANSPORT_PANIC", "TRANSPORT_AMBIGUOUS",
                                          "AUTHORITY_WITHDRAWN", "PERSISTENCE_UNCERTAIN", "INVALID_PROVIDER_RECEIPT"});
  // The two provider ids come as a pair: both null or both non-empty. One without the other is
  // refused whatever the state.
  const bool absent = message.is_null() && thread.is_null();
  const bool present = non_empty_line(message, 512) && non_empty_line(thread, 512);
  if (!state_ok || !reason_ok || !(absent || present)) return data_code("MAIL_TRANSFER_HISTORICAL_STATE");
  // Reading the state as text relies on state_ok, which holds only for a string.
  const std::string& s = text_of(state);
  bool fits = false;
  if (s == "SENT") {
    fits = reason.is_null() && present;
  } else if (s == "UNKNOWN") {
    // An unknown outcome must carry a reason, while the provider ids may be present or absent.
    fits = !reason.is_null();
  } else {  // PREPARED, SENDING, ABANDONED
    fits = reason.is_null() && absent;
  }
  return fits ? Status() : data_code("MAIL_TRANSFER_HISTORICAL_STATE");
}

Status check_outgoing(const Json& d) {
  // This check must stay first, because the ones after it index members of the object without
  // testing that they exist.
  if (Status s = check_outgoing_data(d); !s.ok()) return s;
  if (Status s = check_account_history(d["account_history"]); !s.ok()) return s;
  if (Status s = check_recipients(d); !s.ok()) return s;
  if (Status s = check_context(d["source_history"]); !s.ok()) return s;
  if (Status s = check_attachments(d); !s.ok()) return s;
  if (Status s = check_preview(d); !s.ok()) return s;
  return check_history(d);
}

}  // namespace

RecoveredMailData build_recovered_mail_data(std::string_view variant, const Json& data) {
  Json object = Json::object();
  object["schema"] = kRecoveredMailSchema;
  object["variant"] = std::string(variant);
  object["data"] = data;
  object["source_current_verified"] = false;
  object["requires_fresh_review"] = true;
  object["delivery_available"] = false;
  object["retry_available"] = false;
  return object;
}

Status validate_recovered_mail_data(const Json& value) {
  if (!has_exact_keys(value, {"schema", "variant", "data", "source_current_verified", "requires_fresh_review",
                              "delivery_available", "retry_available"}) ||
      !is_text(value["schema"], kRecoveredMailSchema) || !is_false(value["source_current_verified"]) ||
      !is_true(value["requires_fresh_review"]) || !is_false(value["delivery_available"]) ||
      !is_false(value["retry_available"])) {
    return data_code("MAIL_TRANSFER_PASSIVE_SHAPE");
  }
  const Json& variant = value["variant"];
  const Json& data = value["data"];
  // A variant that is not a string matches none of the three and ends at the last code. The
  // stored-draft variant is judged by the draft store's own validator, whose code is passed on
  // unchanged.
  if (is_text(variant, kTarveReply)) return check_tarve_row(data);
  if (is_text(variant, kNativeGmailReply)) return transmit::validate_stored_draft(data);
  if (is_text(variant, kOutgoingAuthored)) return check_outgoing(data);
  return data_code("MAIL_TRANSFER_VARIANT");
}

norvi::Result<RecoveredMailData> validated_recovered_mail_data(Json value) {
  if (Status s = validate_recovered_mail_data(value); !s.ok()) return s;
  return value;
}

// The order of the members is part of the key: the key is compared as text and hashed into the
// recovery id, so reordering a list here would change the ids of the same mail. check_items
// expects the matching lengths 3, 2 and 1.
norvi::Result<std::string> origin_key_of(std::string_view variant, const Json& data) {
  static const std::vector<const char*> kTarve = {"id", "generation", "source_revision"};
  static const std::vector<const char*> kNative = {"id", "source_revision"};
  static const std::vector<const char*> kOutgoing = {"origin_operation_id"};
  const std::vector<const char*>* members = nullptr;
  if (variant == kTarveReply) {
    members = &kTarve;
  } else if (variant == kNativeGmailReply) {
    members = &kNative;
  } else if (variant == kOutgoingAuthored) {
    members = &kOutgoing;
  } else {
    return data_code("MAIL_TRANSFER_VARIANT");
  }
  Json key = Json::array();
  for (const char* m : *members) {
    const bool present = data.is_object() && data.contains(m);
    // A missing member becomes null instead of an error here; check_items later refuses an origin
    // key with a member that is not a string.
    key.push_back(present ? data.at(m) : Json(nullptr));
  }
  auto line = encode_value(key);
  // Writing fails when a member has no written form, such as a float.
  if (!line) return data_code("MAIL_TRANSFER_ORIGIN");
  line->pop_back();  // the key is the array alone, without the line feed
  return std::move(*line);
}

std::string source_state_of(std::string_view variant, const Json& data) {
  // Any variant other than the outgoing one gives "UNSENT", without a look at the data.
  if (variant != kOutgoingAuthored) return "UNSENT";
  if (!data.is_object()) return "";
  auto it = data.find("source_delivery_state");
  return it != data.end() && it->is_string() ? it->get<std::string>() : "";
}

bool is_bounded_text(const Json& value, std::size_t max, bool block) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const norvi::text::CodePoint c = norvi::text::decode_at(s, i);
    // The count is of decoded characters, not bytes. A length of 0 ends the test, so the loop
    // moves forward on each round.
    if (c.length == 0 || ++count > max) return false;
    if (norvi::text::is_control(c.value) && !(block && (c.value == '\t' || c.value == '\n' || c.value == '\r'))) {
      return false;
    }
    i += c.length;
  }
  return true;
}

// Works by counting: an object's keys are unique, so when every listed key is present and the size
// equals the expected count, no other key can be there. Three listed keys plus a present optional
// one expect a size of 4. The listed names must be distinct and must not include the optional one.
bool has_exact_keys(const Json& value, std::initializer_list<const char*> keys, const char* optional) {
  if (!value.is_object()) return false;
  std::size_t expected = keys.size();
  for (const char* k : keys) {
    if (!value.contains(k)) return false;
  }
  if (optional != nullptr && value.contains(optional)) ++expected;
  return value.size() == expected;
}

bool is_sha256_hex(const Json& value) { return value.is_string() && is_hex64(value.get_ref<const std::string&>()); }

}  // namespace mail_transfer_format
