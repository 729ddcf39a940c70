// The free channel's three mail stores as the transfer reads them, and the proofs kept of every file read.
//
//   kind (variant)        folder in the free data root        lock                  source objects
//   TARVE_REPLY           "state"                             ".transmit.lock"      the draft store's "drafts"
//   NATIVE_GMAIL_REPLY    "gmail/transmit-native-drafts"      ".transmit.lock"      the draft store's "drafts"
//   OUTGOING_AUTHORED     "gmail/outgoing-v1"                 ".outgoing.lock"      each record, converted
//
// The stores are locked by their own lock files (a "state" folder holding neither the draft store nor its lock
// by a lock on the folder), so a running free installation can neither change them nor be changed; nothing here
// writes. A scan reads every kind in order under its lock, hands each source object to the caller's handler and
// returns one proof per kind: the name, SHA-256 and stamp of every file read. The final check re-reads every
// proven file and requires it unchanged, and the native and outgoing folders to hold the same names.
//
// A crash of the free installation's own writers can leave temporary files behind (".tmp-" and 32 hex digits in
// "outgoing-v1"; ".transmit-<pid>-<counter>" and ".transmit-owned-<pid>-<counter>" in "transmit-native-drafts"),
// which those stores skip themselves. Under the held lock they are dead: regular files of the user in exactly
// these forms are passed over, never read, proven or carried. Any other foreign name is refused.
//
// A store whose lock file is missing (never made, or moved out of the free installation) is held by a lock on its
// folder alone, which its own writers take before they make or lock that file; a draft store file that is missing
// holds no drafts, in "transmit-native-drafts" as in "state". Nothing is ever written into the free stores.
//
// Every refusal that comes from one entry of the stores carries that entry (`norvi::EntryAtFault`): its path
// relative to the free data root and what is wrong with it, "damaged" where its bytes are not what the store
// expects. A store's folder is named where the store is not whole without a file it lacks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/toolkit/journal_locks.hpp"
#include "mail/transfer/mail_transfer_format.hpp"
#include "mail/transfer/mail_transfer_roots.hpp"

namespace mail_transfer {

using gmail_outgoing::journal::SourceAbsenceLock;
using gmail_outgoing::journal::SourceLock;
using mail_transfer_format::FileProof;
using mail_transfer_format::SourceProof;

inline constexpr const char* kDraftStoreName = "transmit-drafts-v1.json";
inline constexpr const char* kLegacyPrincipalName = ".legacy-principal-v1";
inline constexpr const char* kTransmitLockName = ".transmit.lock";
inline constexpr const char* kOutgoingLockName = ".outgoing.lock";
inline constexpr const char* kOutgoingOwnerName = ".outgoing-owner-v1";
inline constexpr const char* kOutgoingSessionName = ".outgoing-session-v1";

inline constexpr std::size_t kDraftStoreLimit = 4194304;
inline constexpr std::size_t kOutgoingOwnerLimit = 64;
inline constexpr std::size_t kOutgoingSessionLimit = 32;
inline constexpr std::size_t kOutgoingEntryLimit = 1027;

// What the writer holds while it works. The opened folders stay where they are (the locks refer to them).
struct MailSources {
  std::unique_ptr<PrivateRoot> state;
  std::unique_ptr<PrivateRoot> gmail;
  std::unique_ptr<PrivateRoot> native;
  std::unique_ptr<PrivateRoot> outgoing;
  // Per kind in kind order: the held source lock, if any.
  std::array<std::optional<SourceLock>, 3> locks;
  // TARVE_REPLY without a draft store or its lock: "state" locked for their absence.
  std::optional<SourceAbsenceLock> tarve_absence;
};

// Opens "state", "gmail", "gmail/transmit-native-drafts" and "gmail/outgoing-v1" (a missing one is noted by its
// empty handle) and takes the locks in kind order.
Result<MailSources> open_mail_sources(const PrivateRoot& free_root);

Result<SourceLock> lock_transmit_source(const PrivateRoot& folder);
Result<SourceLock> lock_outgoing_source(const PrivateRoot& folder);

// Called once per source object, in source order, with the variant and the object. A refusal of what the object
// holds is marked by item_refusal, and the scan names the file the object came from.
using ItemHandler = std::function<Status(std::string_view variant, const Json& object)>;
Status item_refusal(const Status& refused, const char* fault);

// The three proofs, or the first failure. The free owner is verified before each kind, after each outgoing record
// and at the end.
Result<std::vector<SourceProof>> scan_sources(const MailSources& sources, const SavedOwner& source_owner,
                                              const ItemHandler& handler);

// The named file read through the held lock (at most `limit` bytes); a present file adds its proof. nullopt when
// it does not exist.
Result<std::optional<std::string>> read_and_prove(const SourceLock& lock, std::string_view name, std::size_t limit,
                                                  SourceProof& proof);

// Every proven file unchanged, every absence still an absence, the native and outgoing folders holding exactly the
// proven names and their lock.
Status verify_source_proofs(const MailSources& sources, const std::vector<SourceProof>& proofs);

// The same kinds, statuses and files in the same order, every file with the same digest and all ten stamp fields.
bool same_proofs(const std::vector<SourceProof>& a, const std::vector<SourceProof>& b);

// The manifest's source_bytes ("MAIL_TRANSFER_BUDGET").
Result<std::uint64_t> source_budget(const std::vector<SourceProof>& proofs);

// True as soon as one name is neither ".outgoing-owner-v1", ".outgoing-session-v1" nor 32 lower-case hex digits
// and ".json" (a lock file is never a proof file).
bool has_unaccepted_outgoing_name(const std::vector<std::string>& names);

// The free stores' own crash leftovers (see above), by name only.
bool is_outgoing_leftover_name(std::string_view name);
bool is_native_leftover_name(std::string_view name);

// Whether `name` is one of the files the folder of a Gmail store holds: the outgoing journal's (`outgoing`) owner,
// session and lock files and its records, or the native drafts' draft store, legacy principal and lock file.
bool is_store_file_name(bool outgoing, std::string_view name);

}  // namespace mail_transfer
