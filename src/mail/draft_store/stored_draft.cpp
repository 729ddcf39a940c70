/*
 * Decides whether a stored mail draft has exactly the expected members and values, and whether its
 * derived ids belong to its own account and message. Validation runs in stages: the set of keys,
 * then the form of each value, then a digest computed anew and compared with the stored ids. The
 * order matters, because each stage reads members without repeating the tests of the one before.
 * Every failure gives the same held status, so a caller cannot tell which rule was broken.
 */
#include "mail/draft_store/stored_draft.hpp"

#include <array>
#include <cstddef>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace transmit {

namespace {

// The array size is also the member count that validation requires. With fewer names than the
// size, the remaining entries would be null pointers passed to the key lookup.
constexpr std::array<const char*, 23> kKeys = {
    "id",          "source_ref",     "account_id",        "account_address",   "connected_at",
    "provider_message_id", "thread_id", "generation",      "source_revision",   "body_sha256",
    "projection_sha256",   "sender",    "received_at",     "subject",           "text",
    "recipient",   "message_id_header", "references",      "content_kind",      "body_available",
    "state",       "delivery_available", "send_default"};

// Covers the C0 range, DEL and the C1 range, so U+0085 is refused even in a body text.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A JSON text of min..max scalar values without control characters (but TAB, LF and CR when `body` is set).
bool text_rule(const norvi::Json& v, std::size_t min, std::size_t max, bool body = false) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const norvi::text::CodePoint c = norvi::text::decode_at(s, i);
    // A zero length has to end the loop, because the index would never advance. The limit counts
    // code points, not bytes: "é" counts once although it takes two bytes. The scan stops at the
    // first one over the limit.
    if (c.length == 0 || ++count > max) return false;
    if (is_control(c.value) && !(body && (c.value == '\t' || c.value == '\n' || c.value == '\r'))) return false;
    i += c.length;
  }
  return count >= min;
}

bool identifier_rule(const norvi::Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  // Bytes and characters agree here, since only ASCII passes the loop below.
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

bool hex64_rule(const norvi::Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

// A JSON integer of at least 0 (what the strict reader keeps as an integer: no fraction or exponent).
bool count_rule(const norvi::Json& v) {
  // The parser keeps a plain 5 as unsigned, but a value built in code from a signed integer is not
  // marked so and needs the sign test.
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

bool exact_text(const norvi::Json& v, const char* expected) { return v.is_string() && v == expected; }

bool exact_bool(const norvi::Json& v, bool expected) { return v.is_boolean() && v.get<bool>() == expected; }

// The body text: within its limits, and something besides white space.
bool body_rule(const norvi::Json& v) {
  // The rule on the left also proves that the value is a string, which the reference on the right
  // needs. A text of only tabs and newlines passes the left side and fails the right.
  return text_rule(v, 0, 16384, true) && !norvi::text::trim_white_space(v.get_ref<const std::string&>()).empty();
}

}  // namespace

std::string stored_draft_message_digest(std::string_view account_id, std::string_view provider_message_id) {
  // The message id cannot contain a bar once identifier_rule has passed it, so the last bar marks
  // the boundary even if the account id contains bars. Changing the prefix would make every stored
  // id fail validation.
  std::string input = "VELKO.NORVI/LOCAL_GMAIL/message/v1|";
  input.append(account_id);
  input.push_back('|');
  input.append(provider_message_id);
  return norvi::crypto::sha256_hex(input);
}

norvi::Status validate_stored_draft(const norvi::Json& value) {
  const norvi::Status held = norvi::Status::Error("TRANSMIT_STORED_DRAFT_HELD");
  // Equal size together with the presence of every listed key rules out extra members: one unknown
  // name among 23 means that a listed one is missing.
  if (!value.is_object() || value.size() != kKeys.size()) return held;
  for (const char* key : kKeys) {
    if (!value.contains(key)) return held;
  }
  const norvi::Json& d = value;
  // Indexing a const object with an absent key is undefined, so the key loop has to come first.
  // The three derived members "id", "projection_sha256" and "source_ref" are left to the
  // comparisons below.
  const bool fields_ok = text_rule(d["account_id"], 1, 128) && text_rule(d["account_address"], 1, 254) &&
                         count_rule(d["connected_at"]) && identifier_rule(d["provider_message_id"]) &&
                         identifier_rule(d["thread_id"]) && hex64_rule(d["generation"]) &&
                         hex64_rule(d["source_revision"]) && hex64_rule(d["body_sha256"]) &&
                         text_rule(d["sender"], 0, 254) && text_rule(d["received_at"], 0, 128) &&
                         text_rule(d["subject"], 0, 512) && body_rule(d["text"]) &&
                         text_rule(d["recipient"], 1, 254) && text_rule(d["message_id_header"], 1, 998) &&
                         text_rule(d["references"], 0, 4096) && exact_text(d["content_kind"], "GMAIL_FULL_TEXT") &&
                         exact_bool(d["body_available"], true) && exact_text(d["state"], "UNSENT") &&
                         exact_bool(d["delivery_available"], false) &&
                         exact_text(d["send_default"], "OWNER_REVIEW_REQUIRED");
  if (!fields_ok) return held;
  const std::string& account_id = d["account_id"].get_ref<const std::string&>();
  const std::string& message_id = d["provider_message_id"].get_ref<const std::string&>();
  const std::string digest = stored_draft_message_digest(account_id, message_id);
  // For a 64-digit digest the id is "mail-" followed by those digits, 69 characters in all.
  if (!exact_text(d["id"], ("mail-" + digest).c_str())) return held;
  if (!exact_text(d["projection_sha256"], digest.c_str())) return held;
  // Comparing through a C string would stop at a NUL, but the rules above have already refused one
  // in both ids.
  if (!exact_text(d["source_ref"], ("local-gmail-message:" + account_id + ":" + message_id).c_str())) return held;
  return {};
}

}  // namespace transmit
