// The codecs of the records that the Gmail connection, the outgoing mail and the routing stores keep or exchange:
// the client registration file (`Bundle`, `Installed`), a saved Gmail connection (`Account`), an outgoing
// attachment line (`AttachmentPreview`) and blob (`BlobData`, whose bytes travel as canonical standard base64),
// and the consent proof writer. Each record is read by the shared record reader (object or array form, exact
// keys, required fields); text values are taken as given, for their owners to judge. Beside them, two small list
// steps of the mail subsystems: the check of a Gmail message's folder label ids, and a sequence of bounded setup
// file readings.
//
// A refusal is the reader's Status (code "DECODE", or the strict JSON reader's code) with its message; the blob
// reader's own messages are "native blob size limit" and "invalid native blob encoding". What a refusal means is
// the owner's. Nothing here holds state or takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gmail/gmail_records.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"
#include "routing/routing.hpp"

namespace mail_record_codecs {

using norvi::Json;
using norvi::Result;

// The client registration file (`Bundle` holding `Installed`) and a saved Gmail connection (`Account`) are the
// Gmail setup records themselves; these codecs read and write the same structures.
using gmail_oauth::Account;
using gmail_oauth::Bundle;
using gmail_oauth::Installed;

// One attachment line of an outgoing preview.
struct AttachmentPreview {
  std::string id;
  std::string filename;
  std::string media_type;
  std::uint64_t size = 0;
  std::string sha256;
};

// One attachment blob of a frozen outgoing message.
struct BlobData {
  std::string account_fingerprint;
  std::string id;
  std::string filename;
  std::string media_type;
  std::string bytes;  // the decoded native blob
  std::string sha256;
};

inline constexpr std::size_t kMaxNativeBlobText = 11184812;  // the standard base64 length of 8 MiB
inline constexpr const char* kBlobSizeLimit = "native blob size limit";
inline constexpr const char* kBlobEncoding = "invalid native blob encoding";
inline constexpr const char* kFoldersHeld = "TRANSMIT_FOLDERS_HELD";
inline constexpr std::size_t kMaxLabelIdBytes = 128;

// ---- Decoding from JSON text ----
Result<Bundle> decode_bundle(std::string_view text);
Result<Installed> decode_installed(std::string_view text);
Result<Account> decode_account(std::string_view text);
Result<AttachmentPreview> decode_attachment_preview(std::string_view text);
Result<BlobData> decode_blob_data(std::string_view text);

// ---- Decoding a value already read (inside an enclosing record) ----
Result<Bundle> bundle_of(const Json& v);
Result<Installed> installed_of(const Json& v);
Result<Account> account_of(const Json& v);
Result<AttachmentPreview> attachment_preview_of(const Json& v);
Result<BlobData> blob_data_of(const Json& v);

// Lists, in input order, or the first refusal: the "attachments" of an outgoing preview, the "blobs" of a frozen
// outgoing message, and every list of texts of these and the outgoing-mail records.
Result<std::vector<AttachmentPreview>> attachment_previews_of(const Json& v);
Result<std::vector<BlobData>> blobs_of(const Json& v);
Result<std::vector<std::string>> texts_of(const Json& v);

// The native blob: a JSON string of canonical standard base64, at most kMaxNativeBlobText characters.
Result<std::string> native_blob_of(const Json& v);
std::string native_blob_text(std::string_view bytes);

// ---- Encoding ----
Json encode_installed(const Installed& installed);  // absent optional fields are left out
Json encode_bundle(const Bundle& bundle);           // {"installed": ...}
Json encode_proof(const routing::Proof& proof);     // {"context": ..., "status": ...}

// The folder label ids of a Gmail message (the "labelIds" array, already bounded by its caller): each a string of
// at most 128 bytes whose every character is at least U+0020 and outside U+007F..U+009F. The texts in order, or
// the Status code TRANSMIT_FOLDERS_HELD.
Result<std::vector<std::string>> check_label_ids(const Json& label_ids);

// ---- A sequence of bounded setup file readings ----

// What a setup file reader gives: its reading record and the contents it read.
template <typename Reading>
struct SetupFileRead {
  Reading reading;
  norvi::crypto::SecretBytes contents;
};

// (file path, byte limit) -> the reading, or a failure.
template <typename Reading>
using SetupFileReader = std::function<Result<SetupFileRead<Reading>>(const std::string& path, std::size_t limit)>;

struct FileLimit {
  std::string name;
  std::size_t limit = 0;
};

// Reads each (name, limit) of `files` in order from `folder` with `read`; each reading's contents are zeroed and
// released at once. The readings in order, or the first failure (nothing read before it is kept).
template <typename Reading>
Result<std::vector<Reading>> read_file_sequence(const std::string& folder, const std::vector<FileLimit>& files,
                                                const SetupFileReader<Reading>& read) {
  std::vector<Reading> readings;
  readings.reserve(files.size());
  for (const FileLimit& file : files) {
    const std::string path = folder.empty() || folder.back() == '/' ? folder + file.name : folder + "/" + file.name;
    Result<SetupFileRead<Reading>> one = read(path, file.limit);
    if (!one.ok()) return one.status();
    one->contents.clear();
    readings.push_back(std::move(one->reading));
  }
  return readings;
}

}  // namespace mail_record_codecs
