// The file formats of the mail transfer: one strict JSON reader, the typed records of the passive spool, one family
// of compact JSON line encoders, the values derived from them, and the manifest's own check.
//
// Reading: every byte string the transfer and the recovered-mail store read back goes through
// `mail_transfer::strict_json_gate` (the platform's strict reader: no byte order mark, no repeated key, at most
// 127 nested levels, nothing after the value but white space; "-0" and integers beyond the 64-bit ranges read as
// floats, so that an integer field refuses them). Typed readers then take a record from the value, as an object of
// exactly its fields or as an array of its field values in field order; a float is never an integer.
//
// Writing: every JSON text the transfer writes or hashes is compact (no white space), holds its typed records'
// keys in field order and every other object's keys in ascending byte order, escapes only the quotation mark,
// the reverse solidus and control characters below U+0020 (short forms, else \u00xx in lower case), and ends in
// one line feed. A float has no written form here: an encoder given one fails. Every digest of the spool and the
// recovery root is taken over these exact bytes.
//
// Codes: "MAIL_TRANSFER_STRICT_JSON" (the gate), "MAIL_TRANSFER_SHAPE" (a typed reader), "MAIL_TRANSFER_JSON"
// (an encoder), and the manifest check's codes below. All functions are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/toolkit/journal_custody.hpp"
#include "mail/transfer/mail_transfer_data.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace mail_transfer {

// The byte string's one strict JSON value, or "MAIL_TRANSFER_STRICT_JSON" for any refusal.
norvi::Result<norvi::Json> strict_json_gate(std::string_view bytes);

}  // namespace mail_transfer

namespace mail_transfer_format {

using norvi::Json;
using norvi::Result;
using norvi::Status;
using SourceStamp = gmail_outgoing::journal::SourceStamp;

// ---- Reading ----

// The parser behind the gate, with its inner refusal (the platform reader's code); callers outside the gate never
// show it.
Result<Json> parse_strict_value(std::string_view bytes);

// How one field of a typed record is read.
enum class FieldKind {
  kText,  // a JSON string
  kU64,   // a non-negative integer up to 2^64-1
  kU32,   // a non-negative integer up to 2^32-1
  kI64,   // an integer within the signed 64-bit range
  kList,  // an array
  kAny,   // any value
};
struct FieldSpec {
  const char* name;
  FieldKind kind;
  bool optional = false;  // may be absent from the object form
};

// The values of a record's fields in field order (nullptr for an absent optional field): from an object holding
// exactly its fields (the optional ones may be missing), or from an array of exactly as many values in field order.
// Anything else, or a value of the wrong kind, is "MAIL_TRANSFER_SHAPE".
Result<std::vector<const Json*>> read_fields(const Json& value, std::span<const FieldSpec> fields);
// A field's value as read by `read_fields` (the kinds were checked there).
std::uint64_t u64_of(const Json& value);
std::int64_t i64_of(const Json& value);

// ---- The spool's records ----

inline constexpr const char* kSpoolSchema = "NORVI_PASSIVE_MAIL_SPOOL_V1";
inline constexpr const char* kManifestName = "00000000000000000000000000000000.json";
inline constexpr const char* kTarveReply = "TARVE_REPLY";
inline constexpr const char* kNativeGmailReply = "NATIVE_GMAIL_REPLY";
inline constexpr const char* kOutgoingAuthored = "OUTGOING_AUTHORED";
// The three variants in kind order (their positions in a manifest's proofs).
inline constexpr std::array<const char*, 3> kVariants = {kTarveReply, kNativeGmailReply, kOutgoingAuthored};
inline constexpr const char* kVerified = "VERIFIED";
inline constexpr const char* kAbsent = "ABSENT";

inline constexpr std::size_t kManifestLimit = 4194304;
inline constexpr std::size_t kItemLimit = 67108864;
inline constexpr std::size_t kMaxItems = 1124;
inline constexpr std::size_t kMaxDraftItems = 50;
inline constexpr std::size_t kMaxOutgoingItems = 1024;
// 1024 records of 64 MiB and two draft stores of 4 MiB.
inline constexpr std::uint64_t kSourceBudget = 68727865344ULL;

// One source file as the writer read it.
struct FileProof {
  std::string name;
  std::string sha256;
  SourceStamp generation;
};

// What the writer found in one source store: "VERIFIED" (read) or "ABSENT" (no files).
struct SourceProof {
  std::string kind;
  std::string status;
  std::vector<FileProof> files;
};

// One mail item and its file.
struct Item {
  std::string recovery_id;
  std::string filename;
  std::string variant;
  std::string origin_key;
  std::string payload_sha256;
  std::uint64_t bytes = 0;
  std::string source_state;
};

struct Manifest {
  std::string schema;
  std::string job_id;
  Json source_binding;
  Json destination_binding;
  std::string source_cut_sha256;
  std::vector<SourceProof> proofs;
  std::vector<Item> items;
  std::uint64_t source_bytes = 0;
  std::uint64_t payload_bytes = 0;
};

// The typed readers: the gate ("MAIL_TRANSFER_STRICT_JSON" passes through), then the record ("MAIL_TRANSFER_SHAPE").
Result<Manifest> parse_manifest(std::string_view bytes);
// An item's origin key: the value must be an array.
Result<Json::array_t> parse_origin_key(std::string_view bytes);
// The record forms read from an already parsed value (also inside other records).
Result<SourceStamp> read_stamp(const Json& value);
Result<Manifest> read_manifest(const Json& value);

// ---- Writing ----

// One compact JSON text being written; the first failure (text that is not UTF-8, a float) sticks and
// `finish` answers "MAIL_TRANSFER_JSON". Members and elements are separated as they come.
class JsonLine {
 public:
  JsonLine& begin_object();
  JsonLine& end_object();
  JsonLine& begin_array();
  JsonLine& end_array();
  JsonLine& key(std::string_view name);
  JsonLine& text(std::string_view value);
  JsonLine& u64(std::uint64_t value);
  JsonLine& i64(std::int64_t value);
  // Any JSON value, objects with their keys in ascending byte order at every depth.
  JsonLine& value(const Json& value);
  // The ten fields in the stamp's order: dev, ino, uid, mode, links, bytes, mt, mtn, ct, ctn.
  JsonLine& stamp(const SourceStamp& stamp);
  // The text followed by one line feed.
  Result<std::string> finish() &&;

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
  bool failed_ = false;
};

Result<std::string> encode_value(const Json& value);
// [tag, text]
Result<std::string> encode_payload_name_input(std::string_view tag, std::string_view text);
// [tag, five texts]
Result<std::string> encode_recovery_id_input(std::string_view tag, const std::array<std::string_view, 5>& texts);
Result<std::string> encode_proofs(const std::vector<SourceProof>& proofs);
Result<std::string> encode_manifest(const Manifest& manifest);
// The manifest as one value inside a record being written (the recovery root's header).
void write_manifest(JsonLine& line, const Manifest& manifest);
// [tag, stamp, stamp, text, [[name, stamp], ...]]
Result<std::string> encode_view_revision_input(std::string_view tag, const SourceStamp& first,
                                               const SourceStamp& second, std::string_view text,
                                               const std::vector<std::pair<std::string, SourceStamp>>& entries);

// ---- Derived values ----

// 64 lower-case hex digits.
bool is_hex64(std::string_view text);
// The digest of `encode_proofs`.
Result<std::string> source_cut_sha256(const std::vector<SourceProof>& proofs);
// The digest of ["NORVI_RECOVERED_MAIL_ID_V1", job id, source cut, variant, origin key, payload digest].
Result<std::string> recovery_id_of(std::string_view job_id, std::string_view source_cut, std::string_view variant,
                                   std::string_view origin_key, std::string_view payload_sha256);
// The first 32 digits of the digest of ["NORVI_RECOVERED_MAIL_PAYLOAD_V1", recovery id], then ".json".
Result<std::string> payload_file_name(std::string_view recovery_id);
// The sizes of every "transmit-drafts-v1.json" in any proof and of the OUTGOING_AUTHORED files named like
// records (longer than five characters, ending in ".json"); "MAIL_TRANSFER_BUDGET" above the source budget or on
// overflow.
Result<std::uint64_t> source_byte_total(const std::vector<SourceProof>& proofs);
// ".outgoing-owner-v1", ".outgoing-session-v1" or 32 lower-case hex digits and ".json".
bool is_outgoing_proof_name(std::string_view name);

// The manifest on its own (no file, no transfer): "MAIL_TRANSFER_MANIFEST_BINDING", "MAIL_TRANSFER_SOURCE_PROOF",
// "MAIL_TRANSFER_ITEM_VARIANT", "MAIL_TRANSFER_ITEM_SHAPE", "MAIL_TRANSFER_ITEM_ORIGIN", "MAIL_TRANSFER_ITEM_BINDING",
// "MAIL_TRANSFER_ITEM_STATE", "MAIL_TRANSFER_BUDGET", "MAIL_TRANSFER_ITEM_LIMIT", "MAIL_TRANSFER_JSON", or the
// origin key reader's codes.
Status validate_manifest(const Manifest& manifest);

}  // namespace mail_transfer_format
