// The identity of one typed mail transfer: its job id, the free and lite channels' data roots and both channels'
// public owner bindings (`TransferRoots`), and the guards every step repeats (`TransferGuards`).
//
// `resolve_roots` proves, before anything is written, that both owners are still the ones captured, that each
// root is a private folder named by its channel's application identifier whose "device.json" is the file its
// owner binding names, and that the two roots, resolved to canonical paths, lie apart. The roots keep the paths
// as the caller gave them. Nothing here writes or takes a lock; every handle opened is closed before returning.
//
// Error texts: this layer's words and the private-file toolkit's codes reach callers as "MAIL_TRANSFER_" and the
// word (the adapters below); the owner guards' "TWIN_" texts pass unchanged, the lite channel's in the destination
// wording.
#pragma once

#include <string>
#include <string_view>

#include "mail/toolkit/journal_custody.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace mail_transfer {

using gmail_outgoing::journal::PrivateRoot;
using norvi::Json;
using norvi::Result;
using norvi::Status;
using twin_local::SavedOwner;

inline constexpr const char* kCodePrefix = "MAIL_TRANSFER_";

// ---- Error adapters: a toolkit code X becomes "MAIL_TRANSFER_X" (a refusal for want of room stays one); a success
// passes unchanged ----

Status transfer_error(std::string_view word);
Status prefixed(const Status& status);
template <typename T>
Result<T> prefixed(Result<T>&& result) {
  if (result.ok()) return std::move(result);
  return prefixed(result.status());
}

// ---- The transfer ----

struct TransferRoots {
  std::string job_id;       // 64 lower-case hex digits
  std::string free_root;    // as the caller gave it
  std::string lite_root;    // as the caller gave it
  Json source_binding;      // the free channel's public owner binding, taken after the last owner check
  Json destination_binding; // the lite channel's
};

// Held by the caller for the whole run.
struct TransferGuards {
  const twin_local::MigrationLease& lease;
  const SavedOwner& source_owner;
  const SavedOwner& destination_owner;
};

// SHA-256 of "NORVI_TYPED_MAIL_JOB_V1|" and the compact JSON of the migration receipt's typed binding (null when
// the receipt has none), as 64 lower-case hex digits.
std::string typed_mail_job_id(const Json& typed_binding);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Both owners, the job id ("MAIL_TRANSFER_JOB_ID"), both fixed roots and their owner files, then the canonical
// roots apart ("MAIL_TRANSFER_ROOT", "MAIL_TRANSFER_ROOT_ALIAS"), both owners again.
Result<TransferRoots> resolve_roots(const std::string& free_root, const std::string& lite_root,
                                    std::string_view job_id, const SavedOwner& source_owner,
                                    const SavedOwner& destination_owner);

// One channel's data root: absolute, no "..", its last component exactly `app_id` ("MAIL_TRANSFER_FIXED_ROOT"),
// opened as a private root.
Result<PrivateRoot> open_fixed_root(std::string_view root, std::string_view app_id);

// The root's "device.json" is the file whose device and inode the binding's "generation" names:
// "MAIL_TRANSFER_OWNER_MISSING", "MAIL_TRANSFER_OWNER_ROOT_BINDING".
Status owner_root_record(const PrivateRoot& root, const Json& binding);

// The lease, the free owner, the lite owner (destination wording): the first failure.
Status hold_transfer_owners(const TransferGuards& guards);

// The lite owner, its binding against the roots' ("MAIL_TRANSFER_DESTINATION_OWNER_CHANGED"), and the lite root's
// "device.json" against that binding.
Status check_destination_binding(const TransferRoots& roots, const SavedOwner& destination_owner);

}  // namespace mail_transfer
