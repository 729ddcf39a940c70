// The message builder (`gmail_outgoing::mime`): the one function every outgoing message passes through before the
// journal holds it. `build_preview` validates the account, the operation, the authored draft, the reply or
// forward context and the attachments (the first failure is its one bare code, in the order of the table below),
// builds the RFC 5322 text that is later handed to Gmail unchanged, the `Preview` the owner is shown, and seals
// both in the preview object "NORVI_OUTGOING_PREVIEW_V1" whose SHA-256 (`preview_sha256`) a confirmation binds to.
//
// It is a pure function of its arguments (no clock, locale or randomness): the Date field comes from created_at,
// the Message-ID and the multipart boundary from the operation id, so building twice gives identical bytes. The
// journal relies on that: every stored operation is rebuilt from its frozen inputs and compared byte for byte.
//
// Codes, in the order they are tested: INVALID_NATIVE_ACCOUNT, INVALID_OPERATION, INVALID_AUTHORED_CONTENT,
// INVALID_RECIPIENT, CONTEXT_REQUIRED_OR_UNEXPECTED, INVALID_NATIVE_CONTEXT, SOURCE_ACCOUNT_MISMATCH,
// REPLY_TARGET_MISMATCH, ATTACHMENT_LIMIT, INVALID_BLOB_REFERENCE, MISSING_NATIVE_BLOB, AMBIGUOUS_NATIVE_BLOB,
// INVALID_NATIVE_BLOB, ATTACHMENT_LIMIT_OR_SCOPE, SERIALIZE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/journal/outgoing_records.hpp"

namespace gmail_outgoing::mime {

using norvi::Result;
using norvi::Status;
using types::AccountData;
using types::BlobData;
using types::ContextData;
using types::DraftInput;
using types::Preview;

// The domain of every Message-ID this system writes. Stored operations are rebuilt and compared byte for byte, so
// changing it makes every journal record fail its check: it never changes.
inline constexpr char kMessageIdDomain[] = "outgoing.velko-norvi.invalid";
inline constexpr char kPreviewTag[] = "NORVI_OUTGOING_PREVIEW_V1";
// created_at must be below the first second of the year 10000 (four-digit years in the Date field).
inline constexpr std::uint64_t kFirstInvalidTime = 253402300800;
inline constexpr std::size_t kMaxRecipients = 100;
inline constexpr std::size_t kMaxSubjectCharacters = 512;
inline constexpr std::size_t kMaxBodyCharacters = 16384;
inline constexpr std::size_t kMaxSuppliedBlobs = 16;

struct AttachmentBudget {
  std::uint64_t max_count = 0;  // most blob ids a draft may name
  std::uint64_t max_each = 0;   // largest attachment, bytes
  std::uint64_t max_total = 0;  // largest sum of attachments, bytes
};
// What a prepare request allows, and the wider rule of the journal's rebuild check (so anything prepared rebuilds).
inline constexpr AttachmentBudget kPrepareBudget{16, 5242880, 16777216};
inline constexpr AttachmentBudget kRebuildBudget{16, 8388608, 16777216};

// The frozen message: the immutable content of one journal operation.
struct FrozenData {
  AccountData account;
  std::optional<ContextData> context;
  DraftInput draft;
  std::vector<BlobData> blobs;  // exactly the blobs draft.blob_ids names, in that order
  std::string operation_id;
  std::uint64_t created_at = 0;
  Preview preview;
  std::string mime;            // the complete message handed to Gmail
  std::string preview_sha256;  // the digest a confirmation binds to
  bool operator==(const FrozenData&) const = default;
};

// Validates and builds. The draft is taken over; of the supplied blobs only those the draft names are kept.
Result<FrozenData> build_preview(const AccountData& account, const std::optional<ContextData>& context,
                                 DraftInput draft, std::vector<BlobData> blobs, const AttachmentBudget& budget,
                                 const std::string& operation_id, std::uint64_t created_at);

// Whether build_preview, given the frozen message's own inputs and this budget, would give exactly that frozen
// message: its code when the build fails, else true or false. The frozen blobs are read in place and the message
// text is compared as it is written, so nothing of the size of the message is copied.
Result<bool> rebuilds_to(const FrozenData& frozen, const AttachmentBudget& budget);

// The message text of an already validated preview (a REPLY always comes with its context).
std::string build_message(const Preview& preview, const std::optional<ContextData>& context,
                          const std::vector<BlobData>& attachments, const std::string& operation_id,
                          std::uint64_t created_at);

// "Name: item, item" folded before 78 columns (an item is never split); empty for an empty list.
std::string fold_address_header(std::string_view name, const std::vector<std::string>& items,
                                std::string_view separator);
// Standard base64 in lines of 76 characters, each ended by CR LF; empty for empty input.
std::string base64_lines(std::string_view bytes);
// Letters, digits, "-", "." and "_" as they are, every other byte as "%XX" (upper-case hex).
std::string percent_encode(std::string_view bytes);
// A character in U+0000..U+001F other than TAB, LF and CR, or in U+007F..U+009F (or text that is not UTF-8).
bool has_disallowed_control(std::string_view text);
// "Thu, 01 Jan 1970 00:00:00 +0000" for 0; created_at must be below kFirstInvalidTime.
std::string date_field(std::uint64_t created_at);

// The compact JSON of a FrozenData in its declared key order; "SERIALIZE" when a text is not well-formed UTF-8.
Result<std::string> serialize_frozen(const FrozenData& frozen);
bool append_frozen(std::string& out, const FrozenData& frozen);

}  // namespace gmail_outgoing::mime
