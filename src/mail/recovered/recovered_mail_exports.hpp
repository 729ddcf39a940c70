// Exports of recovered mail: the authored export object (the passive, historical form of an item that the read
// view shows), and the files written into "recovered-mail-exports-v1" beside the recovery root, each under a fresh
// random name "recovered-mail-<32 hex>.<txt|json|eml|bin>", written once through the toolkit's export writer and
// never replaced. The recovery root is only read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mail/recovered/recovered_mail_root.hpp"

namespace recovered_mail {

inline constexpr const char* kExportsName = "recovered-mail-exports-v1";
inline constexpr const char* kAuthoredExportSchema = "NORVI_RECOVERED_MAIL_AUTHORED_EXPORT_V1";

// The four kinds of export, numbered as the request handler hands them over.
enum class ExportPart : int { kText = 0, kAuthoredJson = 1, kEml = 2, kAttachment = 3 };

// The seventeen members, from a `RecoveredMailData` object: its check's code, "MAIL_TRANSFER_VARIANT" or
// "MAIL_TRANSFER_ATTACHMENTS".
Result<Json> authored_export(const Json& data_object);

// The exports folder held open and a name that passed the checks.
struct RecoveredExportTarget {
  PrivateRoot exports;
  std::string name;
};

// Creates the exports folder when it is missing.
Result<RecoveredExportTarget> prepare_export_target(const std::string& lite_root, const SavedOwner& lite_owner,
                                                   std::string_view name);
// "MAIL_TRANSFER_EXPORT_NAME", "MAIL_TRANSFER_EXPORT_EXISTS".
Result<RecoveredExportTarget> check_export_name_free(const std::string& exports_path, std::string_view name);

struct ExportResult {
  std::string sha256;
  std::uint64_t bytes = 0;
};
Result<ExportResult> write_export(const RecoveryRoot& root, std::string_view recovery_id, ExportPart part,
                                  std::size_t attachment, const RecoveredExportTarget& target,
                                  const RecoveredCustody& custody);

}  // namespace recovered_mail
