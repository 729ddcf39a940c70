// The constructors, checks and fingerprints of the outgoing records; their encoding and readers are in
// outgoing_record_codecs.cpp.
#include "mail/journal/outgoing_records.hpp"

#include <cstring>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace gmail_outgoing::types {

namespace {

using norvi::text::CodePoint;
using norvi::text::decode_at;

Status refuse(const char* code) { return Status::Error(code); }

// At most `max` characters of well-formed UTF-8 and no control character but those `allowed` names.
bool characters_within(std::string_view text, std::size_t max, std::string_view allowed) {
  // Characters are counted, not bytes, and the count rises before it is compared, so with a max of
  // 998 the 998th character passes and the 999th fails. A zero length is how malformed UTF-8
  // shows. An empty text passes, which is why check_context tests the sender for emptiness itself.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = decode_at(text, i);
    if (c.length == 0 || ++count > max) return false;
    if (norvi::text::is_control(c.value) && allowed.find(static_cast<char>(c.value)) == std::string_view::npos) {
      return false;
    }
    i += c.length;
  }
  return true;
}

// Marks, embeddings, overrides and isolates are invisible and reorder the text around them, so a
// file name holding one could read differently from what it really is.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The reserved device stems, compared after the transformation of the file-name rule.
bool is_reserved_stem(const std::string& stem) {
  static constexpr const char* kStems[] = {"CON",  "PRN",  "AUX",  "NUL",    "COM1",   "COM2",   "COM3", "COM4",
                                           "COM5", "COM6", "COM7", "COM8",   "COM9",   "LPT1",   "LPT2", "LPT3",
                                           "LPT4", "LPT5", "LPT6", "LPT7",   "LPT8",   "LPT9",   "CLOCK$",
                                           "CONIN$", "CONOUT$"};
  // The comparison is exact and on the whole stem: "CON" is refused, "CONSOLE" and "con" are not,
  // so the argument must come from device_stem.
  for (const char* s : kStems) {
    if (stem == s) return true;
  }
  return false;
}

// Needs well-formed UTF-8: the loop moves on by the decoded length and has no exit for a zero one.
// For example "com¹ .txt" is cut to "com¹ ", loses its space and comes out as "COM1".
std::string device_stem(std::string_view name) {
  std::string_view part = name.substr(0, name.find('.'));
  while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
  std::string stem;
  for (std::size_t i = 0; i < part.size();) {
    const CodePoint c = decode_at(part, i);
    // Windows reads superscript one, two and three as digits in the COM and LPT names, so they are
    // folded before the comparison.
    if (c.value == 0x00B9) {
      stem.push_back('1');
    } else if (c.value == 0x00B2) {
      stem.push_back('2');
    } else if (c.value == 0x00B3) {
      stem.push_back('3');
    } else if (c.value >= 'a' && c.value <= 'z') {
      stem.push_back(static_cast<char>(c.value - 'a' + 'A'));
    } else {
      stem.append(part.substr(i, c.length));
    }
    i += c.length;
  }
  return stem;
}

bool is_media_token(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // The NUL test comes first because strchr also finds the terminator of its list and would let
    // a zero byte through.
    if (!alnum && (c == '\0' || std::strchr("!#$&^_.+-", c) == nullptr)) return false;
  }
  return true;
}

// The empty text stands for a record without an encoding. It fails the 64-digit test of
// check_context and check_blob, so nothing can be bound to such an account.
std::string fingerprint_of(const std::optional<std::string>& encoding) {
  return encoding ? journal::sha256_hex_of(*encoding) : std::string();
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::COMPOSE: return "COMPOSE";
    case Kind::REPLY: return "REPLY";
    case Kind::FORWARD: return "FORWARD";
  }
  // Reached only by a value that is none of the three enumerators.
  return "COMPOSE";
}

bool is_valid_account(const AccountData& account) {
  return is_identifier(account.id) && is_valid_address(account.address) && is_lower_hex(account.generation, 64);
}

Result<AccountData> new_native_account(std::string id, std::string address, std::uint64_t connected_at,
                                       std::string generation) {
  AccountData account{std::move(id), std::move(address), connected_at, std::move(generation)};
  if (!is_valid_account(account)) return refuse(kInvalidNativeAccount);
  return account;
}

Result<ContextData> new_reply_context(const AccountData& account, std::string provider_id, std::string thread_id,
                                      std::string source_revision, std::string sender,
                                      std::optional<std::string> reply_to, std::optional<std::string> message_id,
                                      std::vector<std::string> references, std::string subject, std::string body) {
  // An absent reply_to or message_id and one given as empty text end up the same, and so give the
  // same context fingerprint.
  ContextData context{account_fingerprint(account),
                      std::move(provider_id),
                      std::move(thread_id),
                      std::move(source_revision),
                      std::move(sender),
                      std::move(reply_to).value_or(std::string()),
                      std::move(message_id).value_or(std::string()),
                      std::move(references),
                      std::move(subject),
                      std::move(body)};
  if (Status s = check_context(context); !s.ok()) return s;
  return context;
}

Status check_context(const ContextData& c) {
  // The body's byte size is tested before its characters are walked, so an oversized body is
  // refused without a scan. A text never has more characters than bytes, so the count limit in
  // that scan cannot be what fails.
  const bool ok = is_lower_hex(c.account_fingerprint, 64) && is_identifier(c.provider_id) &&
                  is_identifier(c.thread_id) && is_lower_hex(c.source_revision, 64) && !c.sender.empty() &&
                  characters_within(c.sender, 998, "") && (c.reply_to.empty() || is_valid_address(c.reply_to)) &&
                  (c.message_id.empty() || is_message_id(c.message_id)) && check_reference_texts(c.references) &&
                  is_bounded_text(c.subject, 512) && c.body.size() <= kMaxContextBody &&
                  characters_within(c.body, kMaxContextBody, "\t\n\r");
  return ok ? Status() : refuse(kInvalidNativeContext);
}

bool is_valid_filename(std::string_view name) {
  // The limit is in bytes: 60 three-byte characters fit, 61 make 183 and do not. The UTF-8 test
  // must stay ahead of the loop below and of device_stem, since neither checks for a zero length.
  if (name.empty() || name.size() > 180 || !norvi::text::valid_utf8(name)) return false;
  if (norvi::text::trim_white_space(name).size() != name.size()) return false;
  if (name.back() == '.') return false;
  for (std::size_t i = 0; i < name.size();) {
    const CodePoint c = decode_at(name, i);
    if (norvi::text::is_control(c.value) || is_bidi_control(c.value)) return false;
    // Without the range test the cast would cut a larger code point down to its low byte: U+013C
    // would be taken for "<" (0x3C). U+0000 was already refused as a control, so strchr never gets
    // to match its terminator.
    if (c.value < 0x80 && std::strchr("<>:\"/\\|?*", static_cast<char>(c.value)) != nullptr) return false;
    i += c.length;
  }
  return !is_reserved_stem(device_stem(name));
}

bool is_valid_media_type(std::string_view text) {
  if (text.size() > 100) return false;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  // Only the first slash splits. A second one lands in the subtype and fails there, as does a
  // parameter, since neither "/" nor ";" is a token character.
  return is_media_token(text.substr(0, slash)) && is_media_token(text.substr(slash + 1));
}

Status check_blob(const BlobData& b) {
  // The digest is recomputed last, so bytes over the limit are never hashed. The stored sha256
  // must match it exactly; empty bytes are allowed with their own digest.
  const bool ok = is_lower_hex(b.account_fingerprint, 64) && is_identifier(b.id) && is_valid_filename(b.filename) &&
                  is_valid_media_type(b.media_type) && b.bytes.size() <= kMaxBlobBytes && is_lower_hex(b.sha256, 64) &&
                  b.sha256 == journal::sha256_hex_of(b.bytes);
  return ok ? Status() : refuse(kInvalidNativeBlob);
}

// Every field counts, connected_at and generation included, so the same address connected again
// with a new generation gets another fingerprint.
std::string account_fingerprint(const AccountData& account) { return fingerprint_of(encode_record(account)); }

// The encoding includes the account fingerprint, so the same message read for another account
// connection gives a different result.
std::string context_fingerprint(const ContextData& context) { return fingerprint_of(encode_record(context)); }

}  // namespace gmail_outgoing::types

namespace gmail_outgoing {

norvi::Result<types::BlobData> new_blob_data(const types::AccountData& account, std::string id, std::string filename,
                                      std::string media_type, std::string bytes, std::string sha256) {
  // The caller's sha256 is kept as given, and check_blob then compares it with the bytes, so a
  // digest of other content refuses the blob.
  types::BlobData blob{types::account_fingerprint(account), std::move(id),    std::move(filename),
                       std::move(media_type),               std::move(bytes), std::move(sha256)};
  if (norvi::Status s = types::check_blob(blob); !s.ok()) return s;
  return blob;
}

}  // namespace gmail_outgoing
