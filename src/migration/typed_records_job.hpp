// The typed records job: the records phase of the migration. It drives the records component twice, an export
// of the free channel's "local-records-v1" and an import of that snapshot into the lite channel, and keeps its
// progress under the receipt's "typed_records" (NOT_STARTED, ABSENT, EXPORTING, EXPORTED, IMPORTING, IMPORTED),
// saving every change before it goes on, so an interrupted run resumes where it stopped and a finished job never
// runs again. The records root binding is verified around every component call.
#pragma once

#include <string>

#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/canonical_records_roots.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "workspace/typed_upgrade.hpp"

namespace twin_local {

inline constexpr const char* kTypedJobInvalid = "TWIN_TYPED_JOB_INVALID";
inline constexpr const char* kTypedRecordsRecoveryRequired = "TYPED_RECORDS_JOB_RECOVERY_REQUIRED";

// true when the job is IMPORTED or ABSENT on return; false when it stopped with its reason in the receipt's
// "recovery_reason"; or the code of a binding verification, the source probe, a stored job that cannot be
// imported (TWIN_TYPED_JOB_INVALID) or a receipt save.
norvi::Result<bool> run_typed_records_job(const std::string& receipt_path, norvi::Json& receipt,
                                          const std::string& resource_dir,
                                          const canonical_records_roots::RecordsRootBinding& binding,
                                          const typed_upgrade::ComponentOptions& options =
                                              typed_upgrade::production_options());

// Removes the folders the records component's exports leave in ".channel-upgrade-v1" when cut short or when a step
// after their rename fails (".records-tmp-<32 hex>", a spool being written; ".records-old-<32 hex>", the spool it
// replaces), for a move that has finished: no export runs again to clear them. Each goes only while it is a private
// folder holding nothing but a spool's own files (its payload and manifest, private, one link each); anything else
// under such a name stays whole. Under the lease; best effort, whatever is left goes at a later start.
void remove_records_leftovers(const MigrationLease& lease, const std::string& data_root);

}  // namespace twin_local
