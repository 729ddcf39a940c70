// A start that could not take the migration lease for a failure of its lock file (TWIN_MIGRATION_LEASE_UNSAFE with
// the data root walked safely: the file could not be created, opened, locked or synced, or is not the empty private
// file it must be) runs nothing of the move. Where the move has a receipt a run would go on from (one under way, or
// a move after the free side's stop), start-up need not stop for that: the receipt, read without the lease and left
// as it is, tells the owner where the move stands, with the lease's failure as its reason, and start-up goes on. A
// receipt of a move stopped for good is told as such, as a run under the lease would tell it.
//
// A lock file that a command of the owner's mends (one that holds bytes, has another mode, owner or name count, is a
// link or a folder) is told by its path and that command, as a stop the owner ends; never as the free folder's. Any
// other failure is kept in "migrated-from-free.lease-failed" beside the receipt, written outside the lease as the told
// record is, so that a start meeting it again after one that met it tells it as a stop; a start that takes the lease
// removes it. Where it cannot be kept, no later start could tell that it came back, so it is a stop at once.
//
// Without a receipt (a first move, which must not begin after the owner has made data here of their own) or with one
// of a finished move, the failure stops start-up, told with the lock file's mend where a command mends it.
#pragma once

#include <string>

#include "migration/channel_migration.hpp"
#include "migration/migration_report.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_lease.hpp"

namespace twin_local {

// What the lease's failure `refused` means for this start: OK when the move was told from its receipt (into
// `outcome`) and start-up goes on; else `refused`, which stops start-up. `before` holds the free folders' paths.
norvi::Status tell_lease_refused(const std::string& data_root, const norvi::Status& refused, RunBefore before,
                                 MigrationOutcome* outcome);

// Under the lease: the kept failure of a start that could not take it, removed. A removal that fails leaves it, and
// a later start that cannot take the lease tells its failure as one that came back.
void forget_lease_refused(const MigrationLease& lease);

}  // namespace twin_local
