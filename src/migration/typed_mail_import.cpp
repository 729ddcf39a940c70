#include "migration/typed_mail_job.hpp"

namespace twin_local {

norvi::Result<bool> import_mail_spool(const std::string&, norvi::Json&, const MigrationLease&, const std::string&,
                                      const std::string&, const mail_transfer::TransferRoots&, const SavedOwner&,
                                      const SavedOwner&) {
  return norvi::Status::Error(kTypedMailJobRecoveryRequired);
}

norvi::Status verify_recovered_mail(const std::string&, const SavedOwner&, const norvi::Json&) {
  return norvi::Status::Error("MAIL_TRANSFER_RECOVERY_ABSENT");
}

}  // namespace twin_local
