// The import of the passive spool into the recovery root, its terminal receipt, and the reads of committed items.
//
// Each item goes in through a stage file written by compare-and-swap, a PREPARED intent, the publication of the
// stage under its data name (hard link, then the stage name removed), a read-back and a COMMITTED intent. The
// ledger is rewritten by compare-and-swap against the digest this run last read or wrote, so a ledger changed by
// anyone else stops the import. An import stopped anywhere resumes on the next call: an item without intent whose
// stage file already holds exactly its payload is recorded PREPARED as it stands; a PREPARED item is published
// from whichever of its three forms is found; a COMMITTED one is counted.
//
// `import_result` recomputes the terminal receipt from the disk (every data file read back and proved) without
// changing anything; `verify_terminal_receipt` proves that the root still yields the receipt the migration kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/recovered/recovered_mail_root.hpp"

namespace recovered_mail {

inline constexpr const char* kImportResultSchema = "NORVI_PASSIVE_MAIL_IMPORT_RESULT_V1";

// The terminal receipt.
struct PassiveImportResult {
  std::string schema;
  std::string outcome;  // "ABSENT" (no items, no proof but ABSENT ones) or "IMPORTED"
  std::string job_id;
  std::string manifest_sha256;
  std::string snapshot_sha256;  // the manifest's source cut
  std::uint64_t items = 0;
  std::uint64_t verified_items = 0;
  std::uint64_t lite_root_device = 0;
  std::uint64_t lite_root_inode = 0;
  std::string recovered_mail_owner_sha256;
  std::uint64_t root_device = 0;
  std::uint64_t root_inode = 0;
  std::string owner_sha256;
};

struct ImportRun {
  std::string source_cut_sha256;  // of the spool manifest as read at the start of the run
  PassiveImportResult result;
  std::uint64_t imported = 0;           // turned COMMITTED by this run
  std::uint64_t already_committed = 0;  // COMMITTED when the run reached them
};

// Told after each item is committed or found committed: (items committed so far, items in the manifest).
using ImportProgress = std::function<void(std::size_t committed, std::size_t total)>;

// Holds the spool's source lock, then the root's update lock, for the whole run.
Result<ImportRun> import_spool(const RecoveryRoot& root, const VerifiedSpool& spool, const TransferRoots& roots,
                               const TransferGuards& guards, const ImportProgress& progress = {});

Result<PassiveImportResult> import_result(const RecoveryRoot& root);
// The nine members and the two nested bindings.
Result<Json> import_result_json(const PassiveImportResult& result);
// "MAIL_TRANSFER_TERMINAL_RECEIPT_MISMATCH" when the recomputed receipt is not the stored JSON value; a stored
// receipt of another store (`check_receipt_names`) is refused so before anything is read.
Result<PassiveImportResult> verify_terminal_receipt(const RecoveryRoot& root, const Json& stored);
// Whether a stored terminal receipt names the store a header describes: its job, its manifest digest and its item
// count; "MAIL_TRANSFER_TERMINAL_RECEIPT_MISMATCH" when any of them differs.
Status check_receipt_names(const Header& header, const Json& stored);

// A committed data file whose status moved (a touch, a mode set again, a move away and back, a restore) while its
// bytes stayed the recorded payload, the effective user's, 0600 and one link, gets its recorded stamp followed in
// the ledger under the root's update lock; a file whose bytes differ keeps its old stamp, so every read still
// refuses it. Within one read nothing follows: a stamp that moves under a read fails that read.
Status follow_unchanged_files(const RecoveryRoot& root);

// The header's record of its folder's device and inode, followed under the folder's update lock to the folder that
// holds it now (a restore from a backup, the folder copied and put back), when that is all that moved: the header
// proves itself by content (its manifest and digest, its schema, the lite owner's key), the migration's terminal
// receipt names its store (`check_receipt_names`), and the ledger is the header's and finished, every item
// committed. A store another receipt names is refused with "MAIL_TRANSFER_TERMINAL_RECEIPT_MISMATCH" and a ledger
// that fails its check with the check's code, both before anything is written; without a terminal receipt (null)
// nothing is followed. Anything else is left as it is for the open to refuse with its own code; a finished store's
// data files are proven afterwards, each by its payload digest, at every read.
Status follow_moved_root(const std::string& lite_root, const SavedOwner& lite_owner, const Json& terminal_receipt);
// The same for a store an import adopts before it has finished (a start cut short in the middle of the import, then
// Norvi's data folder put back from another disk, or from a backup), when its header is the `expected` one but for
// its record of the folder: the same job's manifest and digest, its schema and the lite owner's key. Under the
// folder's update lock, the recorded stamps of its data files and of its items still PREPARED (their stage, their
// target where the rename was made, or both names linked to one file) whose bytes are still the recorded payload
// follow the files, then the header's record of its folder follows `folder`. A header of anything else, or none,
// is left as it is for the adoption to refuse with its own code.
Status follow_moved_store(PrivateRoot& folder, const Header& expected, const SavedOwner& lite_owner);
// `open_recovery_root`; a folder that refused only because it moved is followed (`follow_moved_root`) and opened
// again.
Result<RecoveryRoot> open_followed_root(const std::string& lite_root, const SavedOwner& lite_owner,
                                        const Json& terminal_receipt);

// One committed item's validated `RecoveredMailData`: "MAIL_TRANSFER_RECOVERY_NOT_FOUND",
// "MAIL_TRANSFER_RECOVERY_PENDING", "MAIL_TRANSFER_RECOVERY_DATA_MISSING", "MAIL_TRANSFER_RECOVERY_DATA_CHANGED",
// "MAIL_TRANSFER_RECOVERY_DATA_BINDING".
Result<Json> read_recovered_item(const RecoveryRoot& root, std::string_view recovery_id);
// The same under a lock the caller holds, with a ledger that passed `check_ledger`.
Result<Json> read_item_data(const std::vector<Item>& items, std::string_view recovery_id, const SourceLock& lock,
                            const Ledger& ledger);

// Over a manifest and a checked ledger, in manifest order.
std::vector<const Item*> pending_items(const Manifest& manifest, const Ledger& ledger);
struct RecoveredListItem {
  std::string recovery_id;
  std::string variant;
  std::string source_state;
  std::uint64_t bytes = 0;
};
std::vector<RecoveredListItem> committed_items(const Manifest& manifest, const Ledger& ledger, std::uint64_t offset,
                                               std::uint64_t count);

// One page of committed items: offset at most 1124, limit 1 to 40 ("MAIL_TRANSFER_PAGE").
Result<std::vector<RecoveredListItem>> read_page(const RecoveryRoot& root, std::uint64_t offset, std::uint64_t limit);

}  // namespace recovered_mail
