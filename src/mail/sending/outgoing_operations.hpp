// The outgoing actions that neither prepare nor send: the status of journaled sends, the saved drafts of the
// outgoing journal with their exports, abandoning a prepared send, and read-only access to the Transmit draft store
// with the two-step owner approval that takes an unbound, older store over (prepare a recovery: its count, digest,
// expiry and a token; confirm it within 120 s on the monotonic clock from the same window binding).
//
// No account is resolved and Google is never called here. A journal code C reaches the page as
// "TRANSMIT_OUTGOING_" + C; the owner check's and the setup folder's texts pass unchanged. The pending recovery
// lives in the outgoing lock's slot; any confirm takes it out, whatever its outcome.
#pragma once

#include <memory>
#include <string>

#include "gmail/gmail_setup.hpp"
#include "gmail/request_context.hpp"
#include "mail/journal/journal_engine.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_delivery {

inline constexpr char kLegacyFolder[] = "transmit-native-drafts";
inline constexpr char kStorageCustody[] = "TRANSMIT_STORAGE_CUSTODY";
inline constexpr char kStorageChanged[] = "TRANSMIT_STORAGE_CHANGED";
inline constexpr char kLegacyImportRequired[] = "TRANSMIT_LEGACY_IMPORT_REQUIRED";
inline constexpr char kLegacyImportNotRequired[] = "TRANSMIT_LEGACY_IMPORT_NOT_REQUIRED";
inline constexpr char kLegacyDraftHeld[] = "TRANSMIT_LEGACY_DRAFT_HELD";
inline constexpr char kLegacyExportTooLarge[] = "TRANSMIT_LEGACY_EXPORT_TOO_LARGE";
inline constexpr char kLegacyConfirmHeld[] = "TRANSMIT_LEGACY_CONFIRM_HELD";
inline constexpr char kAccountChanged[] = "TRANSMIT_OUTGOING_ACCOUNT_CHANGED";
inline constexpr char kNativeOwnerRequired[] = "TRANSMIT_OUTGOING_NATIVE_OWNER_REQUIRED";
inline constexpr std::size_t kLegacyExportLimit = 1048576;
inline constexpr long kLegacyRecoverySeconds = 120;

// One status entry (a summary with its account, kind, creation time and "retry_available" false).
norvi::Json operation_entry(const gmail_outgoing::core::OperationSummary& summary);
// One saved draft as the page shows it ("source" names the message by its local id).
norvi::Json saved_draft_json(const gmail_outgoing::core::PreparedOperation& draft);
// {"filename","mime_type","size","sha256","data_base64"}.
norvi::Json export_object(const std::string& filename, const std::string& mime_type, std::string_view bytes);
// The historical handle of one stored legacy draft under the native owner.
norvi::Json legacy_handle(const std::string& native_owner, const norvi::Json& draft);

// The export of a legacy handle: its "text" ("TEXT") or the handle pretty-printed ("JSON"), at most 1 MiB
// (kLegacyExportTooLarge).
norvi::Result<norvi::Json> legacy_export(const norvi::Json& handle, const std::string& format);

// The ten actions above; the reply object or one failure text.
norvi::Result<norvi::Json> handle_operation_request(const std::shared_ptr<gmail_oauth::GmailSetup>& setup,
                                                    const norvi::Json& request,
                                                    const TransmitRequestContext& context);

}  // namespace gmail_delivery
