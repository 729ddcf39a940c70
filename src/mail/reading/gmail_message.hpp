// Gmail message conversion: one message as the Gmail API returns it in format "full" becomes the local message
// record the Transmit window shows and replies are built from (`import_message`), and its attachments are listed
// without their bytes (`list_attachments`).
//
// Pure: no state, no input or output. It reads the headers that matter, walks the MIME tree for one body text
// (plain text preferred, HTML converted to text in one linear pass), and refuses what it cannot represent
// faithfully (encrypted or nested messages, other text types, foreign character sets, malformed or oversized
// parts) with one code of the table below. Every walk is bounded before work is done on a part: 16 levels, 256
// parts per walk, 40 attachments; body data is length-checked before it is decoded. White space is Unicode
// White_Space and control characters are C0, DEL and C1, as `platform/text` defines them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_message {

// Codes.
inline constexpr char kBodyUnsupported[] = "TRANSMIT_LOCAL_GMAIL_BODY_UNSUPPORTED";
inline constexpr char kBodyTooLarge[] = "TRANSMIT_LOCAL_GMAIL_BODY_TOO_LARGE";
inline constexpr char kAttachmentNameHeld[] = "TRANSMIT_ATTACHMENT_NAME_HELD";
inline constexpr char kAttachmentMimeHeld[] = "TRANSMIT_ATTACHMENT_MIME_HELD";
inline constexpr char kAttachmentSizeChanged[] = "TRANSMIT_ATTACHMENT_SIZE_CHANGED";
inline constexpr char kAttachmentHeld[] = "TRANSMIT_ATTACHMENT_HELD";
inline constexpr char kAttachmentTooLarge[] = "TRANSMIT_ATTACHMENT_TOO_LARGE";

// Limits.
inline constexpr int kMaxDepth = 16;
inline constexpr int kMaxParts = 256;
inline constexpr std::size_t kMaxAttachments = 40;
inline constexpr std::size_t kMaxHeaderBytes = 4096;
inline constexpr std::size_t kMaxEncodedBody = 349533;
inline constexpr std::size_t kMaxBodyBytes = 262144;
inline constexpr std::size_t kMaxFromBytes = 254;
inline constexpr std::size_t kMaxSubjectChars = 512;
inline constexpr std::size_t kMaxDateBytes = 128;
inline constexpr std::size_t kMaxMessageIdBytes = 998;
inline constexpr std::size_t kMaxNameBytes = 720;
inline constexpr std::size_t kMaxNameChars = 180;
inline constexpr std::size_t kMaxMimeBytes = 127;
inline constexpr std::uint64_t kMaxListedSize = 1073741824;
inline constexpr std::size_t kMaxInlineData = 6990514;
inline constexpr std::uint64_t kMaxAttachmentBytes = 5242880;
inline constexpr char kContentKind[] = "GMAIL_FULL_TEXT";
inline constexpr char kUnnamedAttachment[] = "Unnamed attachment";

// One attachment found in a message; it carries no bytes that were not already in the message.
struct AttachmentPart {
  std::string part_path;  // "0" for the payload, "0.1" for its second child, ...
  std::string filename;   // "Unnamed attachment" when the part has none
  std::string mime_type;  // ASCII-lowercased
  std::optional<std::string> attachment_id;
  std::optional<std::string> data;  // the base64url text as received
  std::uint64_t size = 0;
};

// The two lists of body texts a walk collects.
struct BodyTexts {
  std::vector<std::string> plain;
  std::vector<std::string> html;  // already converted to text
};

// The twelve-key local message (keys in byte order), or a code.
norvi::Result<norvi::Json> import_message(const norvi::Json& message, std::string_view requested_id);

// The attachments in walk order, or a code. `collect_attachments` is one step of the walk.
norvi::Result<std::vector<AttachmentPart>> list_attachments(const norvi::Json& message);
norvi::Status collect_attachments(const norvi::Json& part, const std::string& part_path, int depth, int& counter,
                                  std::vector<AttachmentPart>& out);

// The body texts below a part at `depth`, counting parts in `counter`, or a code.
norvi::Result<BodyTexts> collect_body(const norvi::Json& part, int depth, int& counter);

// Every entry of a header list whose text "name" equals `name` ASCII case-insensitively, in list order.
std::vector<const norvi::Json*> matching_headers(const norvi::Json& headers, std::string_view name);
// The one header's value as it stands ("" when absent), or kBodyUnsupported (repeated, not a text, over 4,096
// bytes, a control character).
norvi::Result<std::string> header_value(const norvi::Json& headers, std::string_view name);
// The one normalised mailbox a reply goes to (Reply-To when not blank, else From), or nothing.
std::optional<std::string> header_address(std::string_view from, std::string_view reply_to);
// "<" id-left "@" id-right ">" of printable ASCII, 1 to 998 bytes.
bool message_id_well_formed(std::string_view value);

// Plain text of an HTML text (linear; entity lookahead of at most 17 bytes), or a code.
norvi::Result<std::string> html_to_text(std::string_view html);

bool valid_attachment_name(std::string_view name);
// The decoded bytes of base64url data (unpadded, else canonically padded) of the expected size, or
// kAttachmentTooLarge, kAttachmentHeld, kAttachmentSizeChanged.
norvi::Result<std::string> check_attachment_size(std::string_view data, std::uint64_t size);

// A non-empty run of A-Z, a-z, 0-9 and "!#$&^_.+-".
bool is_mime_token(std::string_view text);
// At most 262,144 bytes of UTF-8 whose characters are TAB, LF, CR or at least U+0020 and not U+007F to U+009F.
bool is_clean_body_text(std::string_view text);

// The local message digest: SHA-256 hex of "VELKO.NORVI/LOCAL_GMAIL/message/v1|" account "|" Gmail id.
std::string message_digest(std::string_view account_id, std::string_view provider_message_id);
// "mail-" + message_digest.
std::string local_message_id(std::string_view account_id, std::string_view provider_message_id);

// base64url without padding ("=" refused), else with canonical padding; unused bits zero in both.
norvi::Result<std::string> decode_base64url_any(std::string_view text);
// 1 to `max` bytes of A-Z, a-z, 0-9, "_" and "-".
bool is_gmail_id(std::string_view text, std::size_t max);

}  // namespace gmail_message
