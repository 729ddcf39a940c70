// The outgoing blob store's two doors: "outgoing_blob" (a file the page uploads, taken only in its canonical
// standard base64) and "outgoing_blob_import" (an attachment of a message the Transmit window read, re-read from
// Gmail and proven the same). Both end in `admit_blob`, which holds the bytes in the store of `GmailSetup` behind
// its outgoing lock: at most 16 blobs and 16 MiB together, each for 300 s on the monotonic clock (a blob older
// than 299 whole seconds is removed by the next admission). Blobs never reach the disk.
#pragma once

#include <string>

#include "mail/sending/outgoing_requests.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_delivery {

inline constexpr char kBlobLimit[] = "TRANSMIT_OUTGOING_BLOB_LIMIT";
inline constexpr char kOutgoingBusy[] = "TRANSMIT_OUTGOING_BUSY";
inline constexpr std::size_t kMaxBlobs = 16;
inline constexpr std::size_t kMaxBlobBytes = 5242880;
inline constexpr std::size_t kMaxBlobTotal = 16777216;
inline constexpr long kBlobMaxAgeSeconds = 299;

norvi::Result<norvi::Json> upload_blob(const norvi::Json& request, const OutgoingSourceContext& context);
norvi::Result<norvi::Json> import_attachment_blob(const norvi::Json& request, const OutgoingSourceContext& context);
// Holds the bytes for the context's account, binding digest and window; the reply, or a refusal that holds nothing.
norvi::Result<norvi::Json> admit_blob(std::string bytes, const std::string& filename, const std::string& mime_type,
                                      const norvi::Json& action, const OutgoingSourceContext& context);
// Whole seconds since `created` on the setup's monotonic clock (0 for an instant ahead of it).
long blob_age_seconds(gmail_oauth::GmailSetup& setup, std::chrono::steady_clock::time_point created);

}  // namespace gmail_delivery
