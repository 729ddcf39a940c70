// The passive mail spool: a private folder in the lite data root holding one payload file per recovered mail item
// (its `RecoveredMailData` as a JSON line), the manifest "00000000000000000000000000000000.json" that names every
// item and proves the exact state of every source file it came from, and the spool's lock ".outgoing.lock".
//
// `write_spool` copies the free channel's mail into a new spool once. It holds the three source locks throughout
// and reads every source twice: the first pass plans the items and proves the files; only when everything fits
// (items, sizes, free room on the spool's and the lite root's file systems) is the folder created; the second pass
// must find exactly the same items in the same order and writes each payload by compare-and-swap; the manifest is
// written last, after the first pass's proofs were checked once more against the disk. A spool without a manifest
// is unfinished; the writer never rewrites or removes anything in it, so a later call stops at
// "MAIL_TRANSFER_SPOOL_EXISTS".
//
// `read_spool` accepts a spool only when every byte still matches its manifest, the manifest matches the digest
// the migration job kept, and the job id and both owner bindings are the transfer's; it changes nothing on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/toolkit/journal_locks.hpp"
#include "mail/transfer/mail_transfer_format.hpp"
#include "mail/transfer/mail_transfer_roots.hpp"
#include "mail/transfer/mail_transfer_sources.hpp"

namespace mail_transfer {

using gmail_outgoing::journal::JournalLock;
using mail_transfer_format::Item;
using mail_transfer_format::Manifest;

inline constexpr const char* kSpoolLockName = ".outgoing.lock";

// ---- Reading ----

struct VerifiedSpool {
  Manifest manifest;
  std::string spool_dir;        // as passed in
  std::string manifest_sha256;  // as passed in
};

Result<VerifiedSpool> read_spool(const std::string& spool_dir, std::string_view manifest_sha256,
                                 const TransferRoots& roots);

// ---- Writing ----

struct SpoolSummary {
  std::string manifest_sha256;
  std::string source_cut_sha256;
  std::uint64_t items = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t payload_bytes = 0;
};

// Told after each payload written: (items written, items planned).
using SpoolProgress = std::function<void(std::size_t written, std::size_t planned)>;

// Points inside a write where a test may look at or disturb the sources. The program passes none.
struct SpoolHooks {
  // "planned" after the first pass (before the spool is created), "written" after the second pass (before the
  // final checks of the sources).
  std::function<void(std::string_view point)> at_point;
};

Result<SpoolSummary> write_spool(const std::string& free_root, const SavedOwner& source_owner,
                                 const TransferRoots& roots, const std::string& spool_dir,
                                 const TransferGuards& guards, const SpoolProgress& progress = {},
                                 const SpoolHooks& hooks = {});

// The opened parent of a spool that may be created, and the spool's name.
struct SpoolParent {
  PrivateRoot parent;
  std::string name;
};
// "MAIL_TRANSFER_SPOOL_PATH", "MAIL_TRANSFER_SPOOL_IN_SOURCE", "MAIL_TRANSFER_SPOOL_EXISTS".
Result<SpoolParent> check_spool_path(const std::string& free_root, const std::string& spool_dir);

// The first pass's handler state: the (variant, origin key) pairs seen, the items planned (unnamed) and their
// running payload total.
struct SpoolPlan {
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<Item> items;
  std::uint64_t payload_bytes = 0;
};
Status plan_item(SpoolPlan& plan, std::string_view variant, const Json& object);

// The second pass's handler state.
struct SpoolWriting {
  const TransferGuards& guards;
  const std::vector<Item>& items;  // named
  const JournalLock& spool_lock;
  const SavedOwner& source_owner;
  const SpoolProgress& progress;
  std::size_t next = 0;
};
Status write_item(SpoolWriting& writing, std::string_view variant, const Json& object);

// The bytes a write needs on the file system of `dir`: twice every item's size rounded up to the fragment size,
// four times the extra length, and the fragment size times (8 × items + 16). "MAIL_TRANSFER_BUDGET" on overflow.
// Writing: the planned items and the manifest's length.
Result<std::uint64_t> estimate_space(const PrivateRoot& dir, const std::vector<Item>& items, std::uint64_t extra);
// Preparing the recovery root: the spool's items and the caller's document length (at most 2^62-1).
Result<std::uint64_t> estimate_space(const PrivateRoot& dir, const VerifiedSpool& spool, std::uint64_t extra);
// The import: references to the spool's items, and the caller's document length (at most 2^62-1).
Result<std::uint64_t> estimate_space(const PrivateRoot& dir, const std::vector<const Item*>& items,
                                     std::uint64_t extra);

// Fewer available bytes (fragment size × available fragments) than `need` is "MAIL_TRANSFER_INSUFFICIENT_SPACE",
// carrying its figures as values (`Status::no_room`, measured): `told` (never less than `need`), what the rest of
// the move needs on that file system, which a caller that writes more before a later check counts in, and the
// bytes available. Its sentence tells the same for a reader. The check itself asks for `need` alone.
Status check_free_space(const PrivateRoot& dir, std::uint64_t need);
Status check_free_space(const PrivateRoot& dir, std::uint64_t need, std::uint64_t told);

// The room of the file system that holds `dir` (fstatvfs): its fragment size and the bytes an unprivileged writer
// may still use (f_frsize × f_bavail). "MAIL_TRANSFER_TRANSFER_SPACE_UNAVAILABLE", "..._SPACE_OVERFLOW".
struct Room {
  std::uint64_t fragment = 0;
  std::uint64_t available = 0;
};
Result<Room> room_of(const PrivateRoot& dir);
// `bytes` rounded up to whole fragments of `fragment` (not 0) bytes, and a sum; both saturate instead of overflowing.
std::uint64_t whole_fragments(std::uint64_t bytes, std::uint64_t fragment);
std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b);

// The room the whole mail move needs on the lite data root's file system, as a refusal of `write_spool` there
// tells it: the write's own need, the spool it leaves and the recovered-mail store made from it. The sources are
// opened, locked and read as the write's first pass reads them; nothing is written.
Result<std::uint64_t> room_for_spool(const std::string& free_root, const SavedOwner& source_owner,
                                     const TransferRoots& roots, const TransferGuards& guards);

// What the recovered-mail store made from a spool takes on the file system of `dir` before its import checks the
// room it needs, together with what that check asks beyond the prepare variant's estimate: its folder, its header
// (the manifest of `manifest_bytes` and at most 1 KiB more) and its first ledger (at most 1 KiB, which the
// import's estimate counts four times more), each rounded up to whole fragments. Saturates instead of
// overflowing; 0 when the file system's statistics cannot be read.
std::uint64_t recovery_store_allowance(const PrivateRoot& dir, std::uint64_t manifest_bytes);

}  // namespace mail_transfer
