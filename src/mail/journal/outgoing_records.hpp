// The records of one outgoing message (`gmail_outgoing::types`): the sending account (`AccountData`), the received
// message a reply or forward is built from (`ContextData`), what the owner wrote (`DraftInput`), one attached file
// staged for one account (`BlobData`), and what the owner is shown and confirms (`Preview`, `AttachmentPreview`).
//
// The constructors validate every field and answer the record or one bare code ("INVALID_NATIVE_ACCOUNT",
// "INVALID_NATIVE_CONTEXT", "INVALID_NATIVE_BLOB"); which field failed is never said. Two fingerprints (SHA-256
// of the record encoding) bind attachments, reply contexts and confirmations to exactly the account connection and
// the source message they were made from.
//
// The record encoding is the stored and hashed form: one compact JSON object, every field in declared key order,
// texts escaped as `norvi::text::append_json_string` does (quotation mark, reverse solidus and characters below
// U+0020 only), unsigned integers in plain decimal, byte strings as one canonical standard base64 text. The same
// bytes always come out of the same record; fingerprints, the preview digest and the journal records are built
// from them. The strict readers refuse an unknown, repeated or missing key, a wrong type, a kind in any other
// spelling, and a blob whose base64 is longer than 11,184,812 bytes ("native blob size limit", checked before
// decoding) or not canonical ("invalid native blob encoding"); they do not apply the constructor checks.
//
// The value-tree forms (`serialize_preview`, `serialize_draft_input`) are for page replies and transfer data: the
// same keys and values in a `norvi::Json`, whose keys come out sorted. No digest is ever taken over them.
//
// Everything here is a pure function of its arguments: any thread, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/toolkit/syntax.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_outgoing::types {

using norvi::Result;
using norvi::Status;

enum class Kind { COMPOSE, REPLY, FORWARD };

// "COMPOSE", "REPLY" or "FORWARD".
const char* kind_name(Kind kind);

// The connected Gmail account that sends.
struct AccountData {
  std::string id;                  // 1..128 identifier characters
  std::string address;             // the address syntax
  std::uint64_t connected_at = 0;  // stored as the caller gives it
  std::string generation;          // 64 lower-case hex digits
  bool operator==(const AccountData&) const = default;
};

// The received message a reply or forward is built from. A missing reply-to or message id is the empty text.
struct ContextData {
  std::string account_fingerprint;  // account_fingerprint of the sending account
  std::string provider_id;          // the provider's id of the source message
  std::string thread_id;
  std::string source_revision;      // 64 lower-case hex digits naming the source message's revision
  std::string sender;               // 1..998 characters, no control character
  std::string reply_to;             // empty or an address
  std::string message_id;           // empty or a message id
  std::vector<std::string> references;
  std::string subject;              // at most 512 characters, no control character
  std::string body;                 // at most 262,144 bytes; TAB, LF and CR are the only controls allowed
  bool operator==(const ContextData&) const = default;
};

// What the owner wrote; its content limits are the message builder's.
struct DraftInput {
  Kind kind = Kind::COMPOSE;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  std::vector<std::string> blob_ids;
  bool operator==(const DraftInput&) const = default;
};

// One attached file, staged for one account connection.
struct BlobData {
  std::string account_fingerprint;
  std::string id;
  std::string filename;
  std::string media_type;
  std::string bytes;   // at most 8 MiB
  std::string sha256;  // sha256_hex_of(bytes)
  bool operator==(const BlobData&) const = default;
};

struct AttachmentPreview {
  std::string id;  // the blob id
  std::string filename;
  std::string media_type;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const AttachmentPreview&) const = default;
};

struct Preview {
  Kind kind = Kind::COMPOSE;
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  std::vector<AttachmentPreview> attachments;
  bool operator==(const Preview&) const = default;
};

inline constexpr char kInvalidNativeAccount[] = "INVALID_NATIVE_ACCOUNT";
inline constexpr char kInvalidNativeContext[] = "INVALID_NATIVE_CONTEXT";
inline constexpr char kInvalidNativeBlob[] = "INVALID_NATIVE_BLOB";
// The two reader errors of a blob's bytes.
inline constexpr char kBlobSizeLimit[] = "native blob size limit";
inline constexpr char kBlobEncoding[] = "invalid native blob encoding";

inline constexpr std::size_t kMaxBlobBytes = 8388608;
// The base64 length of kMaxBlobBytes: a longer text is refused before it is decoded.
inline constexpr std::size_t kMaxBlobBase64 = 11184812;
inline constexpr std::size_t kMaxContextBody = 262144;

// ---- Constructors and checks ----

// id, address, generation in that order; "INVALID_NATIVE_ACCOUNT".
Result<AccountData> new_native_account(std::string id, std::string address, std::uint64_t connected_at,
                                       std::string generation);
// The account check alone (the engine applies it to the accounts its callers give).
bool is_valid_account(const AccountData& account);
// Sets account_fingerprint from the account, an absent reply_to or message_id to the empty text, then
// check_context; "INVALID_NATIVE_CONTEXT".
Result<ContextData> new_reply_context(const AccountData& account, std::string provider_id, std::string thread_id,
                                      std::string source_revision, std::string sender,
                                      std::optional<std::string> reply_to, std::optional<std::string> message_id,
                                      std::vector<std::string> references, std::string subject, std::string body);
Status check_context(const ContextData& context);
Status check_blob(const BlobData& blob);
// The file-name rules of a blob: 1..180 bytes of well-formed UTF-8, no leading or trailing White_Space, no final
// ".", no control, bidirectional mark, embedding, override or isolate, none of < > : " / \ | ? *, and no reserved
// device stem (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CLOCK$, CONIN$, CONOUT$, compared after the part before the
// first "." loses its trailing spaces, is upper-cased in ASCII and has superscript digits made plain).
bool is_valid_filename(std::string_view name);
// type "/" subtype, both non-empty, of ASCII letters, digits and ! # $ & ^ _ . + -, at most 100 bytes in all.
bool is_valid_media_type(std::string_view text);

// ---- Fingerprints ----

// The SHA-256 of the record encoding, 64 lower-case hex digits. A record whose texts are not well-formed UTF-8 has
// no encoding and gives the empty text, which equals no fingerprint (the checks refuse such records first).
std::string account_fingerprint(const AccountData& account);
std::string context_fingerprint(const ContextData& context);

// ---- The record encoding ----

// Each appends the record's encoding and answers true, or appends nothing and answers false when a text is not
// well-formed UTF-8.
bool append_record(std::string& out, const AccountData& account);
bool append_record(std::string& out, const ContextData& context);
bool append_record(std::string& out, const DraftInput& draft);
bool append_record(std::string& out, const BlobData& blob);
bool append_record(std::string& out, const AttachmentPreview& attachment);
bool append_record(std::string& out, const Preview& preview);
// A JSON array of texts in the same escapes.
bool append_text_list(std::string& out, const std::vector<std::string>& list);

// The encoding as one text (nothing when a text is not well-formed UTF-8).
template <typename T>
std::optional<std::string> encode_record(const T& record) {
  std::string out;
  if (!append_record(out, record)) return std::nullopt;
  return out;
}

// ---- Strict readers (from a strictly parsed JSON value) ----
//
// A failure's code is the reader's description of what is wrong (kBlobSizeLimit, kBlobEncoding, or a sentence of
// its own naming the record and the key); the calling step decides which code it reports.

Result<AccountData> read_account(const norvi::Json& value);
Result<ContextData> read_context(const norvi::Json& value);
Result<DraftInput> read_draft(const norvi::Json& value);
Result<BlobData> read_blob(const norvi::Json& value);
Result<AttachmentPreview> read_attachment_preview(const norvi::Json& value);
Result<Preview> read_preview(const norvi::Json& value);
// The three names exactly as written.
Result<Kind> read_kind(const norvi::Json& value);

// ---- Value-tree forms ----

norvi::Json kind_value(Kind kind);
norvi::Json serialize_attachment_preview(const AttachmentPreview& attachment);
norvi::Json serialize_preview(const Preview& preview);
norvi::Json serialize_draft_input(const DraftInput& draft);
// The readers of the value-tree forms, as strict as the record readers.
Result<Preview> deserialize_preview(const norvi::Json& value);
Result<Kind> deserialize_kind(const norvi::Json& value);

}  // namespace gmail_outgoing::types

namespace gmail_outgoing {

// Sets account_fingerprint from the account, then check_blob; "INVALID_NATIVE_BLOB".
norvi::Result<types::BlobData> new_blob_data(const types::AccountData& account, std::string id, std::string filename,
                                      std::string media_type, std::string bytes, std::string sha256);

}  // namespace gmail_outgoing
