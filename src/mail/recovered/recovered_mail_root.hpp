// The recovery root: the lite channel's passive store of the mail the one-time migration carried over, the folder
// "recovered-mail-v1" in the lite data root.
//
//   ".outgoing.lock"                          the folder's lock file (empty); readers require it
//   "00000000000000000000000000000000.json"   the header: the job's spool manifest, the owner key, the folder's
//                                             device and inode; written once, and rewritten only to follow a
//                                             finished store's folder to where a restore put it
//   "11111111111111111111111111111111.json"   the ledger: one intent per item whose import has started
//   "a" + 31 digits of a recovery id + ".json" an item's stage file, only while its intent is PREPARED
//   "b" + 31 digits of a recovery id + ".json" an item's data file
//
// Besides these, a check passes over two leftovers of an interrupted write and nothing else: a ".tmp-<32 hex>"
// of a compare-and-swap that never reached its rename, and the stage file of an item without intent whose bytes
// are exactly the item's payload (an import stopped between the stage write and its PREPARED intent; the next
// import records it). Likewise a folder that holds nothing, or only the empty lock file, is an interrupted
// creation, which prepare finishes as a fresh root.
//
// Every operation re-proves the root (owner, header stamp, folder identity) when it starts and before it returns,
// and holds the folder's lock only inside one read or one import, unless its caller holds the readers' lock across
// several reads (`hold_recovery_root`). Writers take the update lock (`lock_journal`),
// readers the source lock (`lock_source`, which never creates the lock file). Error texts are codes:
// "MAIL_TRANSFER_" and a word; the private-file toolkit's codes prefixed the same way; the owner checks' "TWIN_"
// codes unchanged; the guards' fixed codes bare, for the toolkit to pass out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core_setup_state.hpp"
#include "app/mail_window_epoch.hpp"
#include "mail/toolkit/journal.hpp"
#include "mail/transfer/mail_transfer_format.hpp"
#include "mail/transfer/mail_transfer_roots.hpp"
#include "mail/transfer/mail_transfer_spool.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace recovered_mail {

using gmail_outgoing::journal::JournalLock;
using gmail_outgoing::journal::PrivateRoot;
using gmail_outgoing::journal::SourceLock;
using gmail_outgoing::journal::SourceStamp;
using mail_transfer::TransferGuards;
using mail_transfer::TransferRoots;
using mail_transfer::VerifiedSpool;
using mail_transfer_format::Item;
using mail_transfer_format::Manifest;
using norvi::Json;
using norvi::Result;
using norvi::Status;
using twin_local::SavedOwner;

inline constexpr const char* kRootName = "recovered-mail-v1";
inline constexpr const char* kLockName = ".outgoing.lock";
inline constexpr const char* kHeaderName = gmail_outgoing::journal::kRecoveryHeaderName;
inline constexpr const char* kLedgerName = gmail_outgoing::journal::kRecoveryLedgerName;
inline constexpr const char* kHeaderSchema = "NORVI_RECOVERED_MAIL_ROOT_V1";
inline constexpr const char* kLedgerSchema = "NORVI_RECOVERED_MAIL_IMPORT_V1";
inline constexpr const char* kViewTag = "NORVI_RECOVERED_MAIL_VIEW_V1";
inline constexpr const char* kPrepared = "PREPARED";
inline constexpr const char* kCommitted = "COMMITTED";
// Header, ledger and data files are read with this bound.
inline constexpr std::size_t kRecordLimit = 67108864;

// ---- Records ----

struct Header {
  std::string schema;
  std::string owner;  // the lite owner's recovered-mail owner key
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  Manifest manifest;
  std::string manifest_sha256;
};

struct Intent {
  std::string state;  // kPrepared or kCommitted
  std::string stage;
  std::string target;
  std::string payload_sha256;
  SourceStamp stamp;  // of the stage file while PREPARED, of the data file once COMMITTED
};

struct Ledger {
  std::string schema;
  std::string job_id;
  std::string source_cut_sha256;
  std::map<std::string, Intent> entries;  // by recovery id, in byte order
};

struct ItemNames {
  std::string stage;   // "a" + first 31 characters of the recovery id + ".json"
  std::string target;  // "b" + the same + ".json"
};
ItemNames item_file_names(std::string_view recovery_id);

// Compact JSON in table order plus a line feed ("MAIL_TRANSFER_JSON"); the readers take the object or the
// positional form ("MAIL_TRANSFER_STRICT_JSON", "MAIL_TRANSFER_SHAPE").
Result<std::string> encode_header(const Header& header);
Result<Header> parse_header(std::string_view bytes);
Result<std::string> encode_ledger(const Ledger& ledger);
Result<Ledger> parse_ledger(std::string_view bytes);
Ledger new_ledger(const Manifest& manifest);
// The ledger's bytes kept member by member, so that a writer changing one intent at a time re-encodes only that
// one; `bytes` equals `encode_ledger` of the same ledger.
class LedgerText {
 public:
  explicit LedgerText(const Ledger& ledger);
  void set(const std::string& id, const Intent& intent);
  Result<std::string> bytes() const;

 private:
  std::string head_;
  std::map<std::string, std::string> members_;  // by recovery id, in byte order like the ledger's entries
  bool failed_ = false;
};
// All six fields equal, the manifests compared member by member (as written).
bool same_header(const Header& a, const Header& b);

// ---- The opened root ----

struct RecoveryView {
  std::string revision;  // 64 lower-case hex digits
  std::uint64_t total = 0;
};

// Ledger bytes with what the ledger check made of them against one header: the ledger, the bytes' digest, the names
// the root's listing may hold beside it, and the effective user the stamps were checked against.
struct CheckedLedger {
  std::string bytes;
  Ledger ledger;
  std::string sha256;
  std::set<std::string> allowed;
  std::uint32_t uid = 0;
  // The last view computed over this ledger. A view is only computed when every committed file's fresh stamp equals
  // its recorded one, so its revision depends on nothing but the header's stamp, the ledger file's stamp and this
  // ledger: a view with the same two stamps has the same revision.
  struct View {
    SourceStamp header_stamp;
    SourceStamp ledger_stamp;
    RecoveryView view;
  };
  mutable std::mutex view_mutex;
  mutable std::optional<View> last_view;  // guarded by view_mutex
};

// What the strict reader, the shape check, the manifest check and the manifest writer made of one header's bytes.
// They are pure functions of the bytes, so bytes equal to these (always read afresh under the root's lock) get the
// same answers without being parsed again; only bytes that passed all four are kept, the last ones in the process.
// Ledger bytes that passed the ledger check against this header are kept with it, likewise the last ones.
struct RememberedHeader {
  std::string bytes;
  Header header;
  std::string manifest_sha256;  // of the manifest as `encode_manifest` writes it
  mutable std::mutex mutex;
  mutable std::shared_ptr<const CheckedLedger> ledger;  // guarded by mutex
};
// The header read from its bytes (the codes of `parse_header`), its manifest within 1124 items (else
// "MAIL_TRANSFER_RECOVERY_HEADER"), checked (the manifest check's codes) and written again for its digest (the
// writer's code), in this order.
Result<std::shared_ptr<const RememberedHeader>> read_header_record(std::string_view bytes);

// Owned by the caller; holds no lock of its own. The owner snapshot is the caller's and must outlive the root.
struct RecoveryRoot {
  PrivateRoot folder;
  Header header;
  const SavedOwner* destination_owner = nullptr;
  SourceStamp header_stamp;  // of the header file when the root was opened
  // The last ledger bytes that passed the ledger check against this root. Every read of the ledger file stays a
  // fresh read under its lock; bytes equal to these are the same ledger, so they are not parsed and checked again.
  // A root serves one thread at a time.
  mutable std::shared_ptr<const CheckedLedger> last_ledger{};
  // Set when the root was opened: the header's bytes as remembered, which `header` is a copy of.
  std::shared_ptr<const RememberedHeader> remembered{};
  // The folder's readers' lock while a caller holds it across several reads (`hold_recovery_root`); those reads
  // then prove it still held instead of taking it. The caller's, and it must outlive its use here.
  const SourceLock* held_lock = nullptr;
};

// What the command layer hands a recovered-mail request about the window it came from.
struct RecoveredWindowContext {
  std::string window;     // the calling window's label
  std::string device_id;  // the verified local device id; empty when there is none
  velko_norvi::CoreSetup core;
  std::shared_ptr<velko_norvi::MailWindowEpoch> epoch;
  std::uint64_t epoch_value = 0;  // read when the command started
  // The window shell's answer whether the calling window is shown; false also when it gives none in time.
  std::function<bool()> window_visible;
};

struct RecoveredCustody {
  const RecoveryRoot& root;
  std::string expected_view;
  const SavedOwner& destination_owner;
  const RecoveredWindowContext& window;
};

// The room preparing the store from `spool` asks for in the lite data root `lite_parent` (the prepare variant of the
// space estimate), and what a refusal tells: the rest of the move there, that estimate and the store made before
// the import's own check.
struct PrepareRoom {
  std::uint64_t estimate = 0;
  std::uint64_t told = 0;
};
Result<PrepareRoom> room_to_prepare(const PrivateRoot& lite_parent, const VerifiedSpool& spool);

// The typed mail phase of the migration, once per run before the import: creates the folder, or adopts the one
// an earlier run of the same job made.
Result<RecoveryRoot> prepare_destination_root(const std::string& lite_root, const SavedOwner& lite_owner,
                                              const TransferRoots& roots, const VerifiedSpool& spool);
// The lite data root opened from its path and proven the lite owner's: its "device.json" the owner's very file.
Result<PrivateRoot> open_owned_lite_root(const std::string& lite_root, const SavedOwner& lite_owner);
// Whether a header read proves itself by content for the lite owner: its manifest's digest the recorded one, its
// schema, the owner's key.
bool header_proves(const RememberedHeader& read, const SavedOwner& lite_owner);
// "MAIL_TRANSFER_RECOVERY_ABSENT" when there is no folder.
Result<RecoveryRoot> open_recovery_root(const std::string& lite_root, const SavedOwner& lite_owner);
// Takes no lock: the owner, its key against the header's, the header's stamp, the folder's identity.
Status check_recovery_root(const RecoveryRoot& root);
// The ledger and the listing under the source lock.
Status verify_recovery_root(const RecoveryRoot& root);
Result<Ledger> check_ledger(std::string_view bytes, const RecoveryRoot& root);
// The same check, kept on the root as its last ledger (see `RecoveryRoot::last_ledger`).
Result<std::shared_ptr<const CheckedLedger>> checked_ledger(std::string_view bytes, const RecoveryRoot& root);
Status check_root_listing(const SourceLock& lock, const Ledger& ledger, const RecoveryRoot& root);
// The folder's readers' lock (".outgoing.lock", never created), taken for a caller that sets it as the root's
// `held_lock` to make several reads under one hold; it is released when dropped, after the root's `held_lock` is
// cleared.
Result<SourceLock> hold_recovery_root(const RecoveryRoot& root);
// What every read of the root does around its own work: the root checked, its lock taken (or, held by the caller,
// proven still held), the ledger read and
// checked with the root's listing, then `work` under the lock (given the ledger file for its bytes and stamp; the
// listing check's proof of the lock is the last thing done before it); the lock proved after the work, and the
// root checked again once the lock is released. The first failure is returned.
using LedgerWork = std::function<Status(const SourceLock& lock, const gmail_outgoing::journal::SourceFile& file,
                                        const Ledger& ledger)>;
Status with_checked_ledger(const RecoveryRoot& root, const LedgerWork& work);

// ---- Guards ----

Status source_owner_guard(const SavedOwner& free_owner);                                 // "SOURCE_OWNER_CHANGED"
Status destination_owner_guard(const SavedOwner& lite_owner);                            // "DESTINATION_OWNER_CHANGED"
Status transfer_checkpoint_guard(const SavedOwner& lite_owner, const TransferGuards& guards);  // or "TRANSFER_CHECKPOINT"
Status native_export_guard(const SavedOwner& lite_owner, const RecoveredCustody& custody);
// The commit guard of every header, ledger and stage write into the root.
gmail_outgoing::journal::CommitGuard root_commit_guard(const SavedOwner& lite_owner);

// The view revision, the owner, the window label and device id, core setup, the epoch, the window shown.
Status custody_gate(const RecoveredCustody& custody);

// ---- The view ----

Result<RecoveryView> current_view(const RecoveryRoot& root);
// "MAIL_TRANSFER_STALE_VIEW" when `expected` is not a digest text or not the current revision.
Status check_view_revision(const RecoveryRoot& root, std::string_view expected);

}  // namespace recovered_mail
