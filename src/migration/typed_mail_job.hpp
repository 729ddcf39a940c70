// The typed mail job: the mail phase of the migration. The free channel's Transmit drafts and outgoing journal
// are written into a passive spool in the lite data root (".channel-upgrade-v1/mail"), read back and proven whole,
// then imported into the lite channel's read-only recovered-mail store. Progress is kept under the receipt's
// "typed_mail" (PENDING_COMPONENT, EXPORTING, EXPORTED, IMPORTING, then IMPORTED or ABSENT with the import's
// terminal receipt), saved before each step; a finished job is only re-proven against the recovered-mail store.
//
// A spool left by an export that was cut short (the folder made, the manifest or the EXPORTED state not yet
// saved) is moved aside under the lease as "mail.stale-<seconds>-<counter>" beside it (a name an earlier start took
// passed over), never deleted, before the export runs again; once the move has finished such copies of the free
// channel's mail serve nothing and go. A spool that does not read back as it was written (a file or the folder's
// listing failing to read, a file missing or changed) is written again from the free stores the same way, once per
// start; a refusal of the spool's own files is about that file (`Status::about`), so that it is told as Norvi's own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mail/transfer/mail_transfer_roots.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace recovered_mail {
struct RecoveryRoot;
}  // namespace recovered_mail

namespace twin_local {

inline constexpr const char* kTypedMailSourceOwnerRequired = "TWIN_TYPED_MAIL_SOURCE_OWNER_REQUIRED";
inline constexpr const char* kTypedMailJobRecoveryRequired = "TWIN_TYPED_MAIL_JOB_RECOVERY_REQUIRED";
inline constexpr const char* kTypedMailJobChanged = "TWIN_TYPED_MAIL_JOB_CHANGED";
inline constexpr const char* kTypedMailMetadataInvalid = "TWIN_TYPED_MAIL_METADATA_INVALID";
inline constexpr const char* kUpgradeDirName = ".channel-upgrade-v1";
inline constexpr const char* kMailSpoolName = "mail";

// Removes what commits into the mail job's folders left when a start was cut short in the middle of one: the
// temporaries of the recovered-mail store, of the spool and of the spools moved aside, each under the folder's own
// lock. Under the lease, before the run holds anything of the recovered mail.
void remove_mail_leftovers(const std::string& data_root);

// Removes the spools set aside by exports cut short ("mail.stale-<seconds>-<counter>" in ".channel-upgrade-v1"),
// for a move that has finished: each one only while it holds nothing but a spool's own files (its items, its
// manifest, its lock, its commits' temporaries), else it stays whole. Under the lease; best effort, whatever is
// left goes at a later start.
void remove_stale_spools(const MigrationLease& lease, const std::string& data_root);

// Under the lease the caller holds, each entry of the move's work folder (kUpgradeDirName in `data_root`) whose name
// `is_leftover` takes, given to `remove` with the work folder open (true when it went); the work folder is synced
// once one went. A work folder that cannot be opened, or listed within the mail stores' listing bound, is passed over.
void remove_work_leftovers(const MigrationLease& lease, const std::string& data_root,
                           bool (*is_leftover)(std::string_view), bool (*remove)(int upgrade, const std::string& name));

// One hold of the lite channel's recovered-mail store across the proofs of its terminal receipt within one run.
// The first proof opens the store, follows its unchanged files, takes the store's readers' lock and proves the
// receipt under it, every data file read and checked. A later proof within the hold, for the same store and an
// owner snapshot bound the same way, proves the root, the held lock, the ledger and the listing afresh; finding
// the very ledger bytes the first proof ran under, it compares its receipt with the result proven from the data
// files read under this same lock instead of reading them again. Anything else (another store or owner, another
// ledger, a failed check) ends the hold and runs the proof afresh, so that its code is the fresh proof's.
// Dropping the hold releases the lock.
class RecoveredMailHold {
 public:
  RecoveredMailHold();
  RecoveredMailHold(const RecoveredMailHold&) = delete;
  RecoveredMailHold& operator=(const RecoveredMailHold&) = delete;
  ~RecoveredMailHold();

  // The store opened and its terminal receipt proven, as `verify_recovered_mail`.
  norvi::Status verify(const std::string& destination_root, const SavedOwner& destination_owner,
                       const norvi::Json& terminal_receipt);

  // The same for a store this run has just prepared and filled, which the hold takes over.
  norvi::Status verify_opened(recovered_mail::RecoveryRoot&& root, const std::string& destination_root,
                              const norvi::Json& terminal_receipt);

  struct Held;  // the opened store, its lock and the proven result

 private:
  std::unique_ptr<Held> held_;
};

// true when the job ends in a terminal state whose receipt verified; otherwise an error text (never an
// unfinished job without one). With `hold`, the proof of the recovered mail stays held for the run's later
// completion check.
norvi::Result<bool> run_typed_mail_job(const std::string& receipt_path, norvi::Json& receipt,
                                       const MigrationLease& lease, const std::string& source_root,
                                       const std::string& destination_root,
                                       const std::optional<SavedOwner>& source_owner,
                                       const SavedOwner& destination_owner, RecoveredMailHold* hold = nullptr);

// The recovered-mail store of the lite channel opened, what a restore moved in it followed (its folder, its data
// files' stamps) where the bytes still prove and the terminal receipt names the store.
norvi::Result<recovered_mail::RecoveryRoot> open_recovered_mail(const std::string& destination_root,
                                                                const SavedOwner& destination_owner,
                                                                const norvi::Json& terminal_receipt);

// The recovered-mail store of the lite channel opened and its terminal receipt proven again.
norvi::Status verify_recovered_mail(const std::string& destination_root, const SavedOwner& destination_owner,
                                    const norvi::Json& terminal_receipt);

// The import half of the job (typed_mail_import.cpp): from EXPORTED or IMPORTING, the spool read back and proven,
// the job set IMPORTING, the recovered-mail store prepared and filled, the terminal receipt proven and kept.
norvi::Result<bool> import_mail_spool(const std::string& receipt_path, norvi::Json& receipt,
                                      const MigrationLease& lease, const std::string& job_id,
                                      const std::string& spool_dir, const mail_transfer::TransferRoots& roots,
                                      const SavedOwner& source_owner, const SavedOwner& destination_owner,
                                      RecoveredMailHold* hold = nullptr);

}  // namespace twin_local
