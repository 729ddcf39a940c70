// The typed mail job: the mail phase of the migration. The free channel's Transmit drafts and outgoing journal
// are written into a passive spool in the lite data root (".channel-upgrade-v1/mail"), read back and proven whole,
// then imported into the lite channel's read-only recovered-mail store. Progress is kept under the receipt's
// "typed_mail" (PENDING_COMPONENT, EXPORTING, EXPORTED, IMPORTING, then IMPORTED or ABSENT with the import's
// terminal receipt), saved before each step; a finished job is only re-proven against the recovered-mail store.
//
// A spool left by an export that was cut short (the folder made, the manifest or the EXPORTED state not yet
// saved) is moved aside under the lease as "mail.stale-<seconds>-<counter>" beside it, never deleted, before the
// export runs again.
#pragma once

#include <optional>
#include <string>

#include "mail/transfer/mail_transfer_roots.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace twin_local {

inline constexpr const char* kTypedMailSourceOwnerRequired = "TWIN_TYPED_MAIL_SOURCE_OWNER_REQUIRED";
inline constexpr const char* kTypedMailJobRecoveryRequired = "TWIN_TYPED_MAIL_JOB_RECOVERY_REQUIRED";
inline constexpr const char* kTypedMailJobChanged = "TWIN_TYPED_MAIL_JOB_CHANGED";
inline constexpr const char* kTypedMailMetadataInvalid = "TWIN_TYPED_MAIL_METADATA_INVALID";
inline constexpr const char* kUpgradeDirName = ".channel-upgrade-v1";
inline constexpr const char* kMailSpoolName = "mail";

// true when the job ends in a terminal state whose receipt verified; otherwise an error text (never an
// unfinished job without one).
norvi::Result<bool> run_typed_mail_job(const std::string& receipt_path, norvi::Json& receipt,
                                       const MigrationLease& lease, const std::string& source_root,
                                       const std::string& destination_root,
                                       const std::optional<SavedOwner>& source_owner,
                                       const SavedOwner& destination_owner);

// The recovered-mail store of the lite channel opened and its terminal receipt proven again.
norvi::Status verify_recovered_mail(const std::string& destination_root, const SavedOwner& destination_owner,
                                    const norvi::Json& terminal_receipt);

// The import half of the job (typed_mail_import.cpp): from EXPORTED or IMPORTING, the spool read back and proven,
// the job set IMPORTING, the recovered-mail store prepared and filled, the terminal receipt proven and kept.
norvi::Result<bool> import_mail_spool(const std::string& receipt_path, norvi::Json& receipt,
                                      const MigrationLease& lease, const std::string& job_id,
                                      const std::string& spool_dir, const mail_transfer::TransferRoots& roots,
                                      const SavedOwner& source_owner, const SavedOwner& destination_owner);

}  // namespace twin_local
