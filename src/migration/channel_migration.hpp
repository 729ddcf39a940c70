// The channel migration driver: at every start, under the migration lease, it carries a side-by-side free
// installation's data into this lite channel once, resumes a run that did not finish, or confirms a finished
// one. Every decision is recorded in the receipt "migrated-from-free.json" in the lite data root; a finished
// migration also leaves the done marker "migrated-from-free.done". A returned code stops start-up; every state
// the receipt can describe is written there instead and start-up goes on.
#pragma once

#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local.hpp"

namespace twin_local {

inline constexpr const char* kTypedCompletionReceiptConflict = "TWIN_TYPED_COMPLETION_RECEIPT_CONFLICT";

// What start-up learns from a run beyond its code.
struct MigrationOutcome {
  // Set when a finished migration proved everything but its recovered mail: the refusal of the recovered mail's own
  // proof (its code, and the file or folder it is about). The recovered mail is then held (never read, exported,
  // repaired or deleted until it proves itself again) and the rest of the program runs.
  std::optional<norvi::Status> recovered_mail_held;
  // What the run means for the owner (see migration_report.hpp); null when the start has nothing to tell.
  norvi::Json report;
  // The terminal receipt of the recovered mail as the run leaves the receipt, once the mail job is final; null
  // before. A session follows a moved recovered-mail folder only to the store it names.
  norvi::Json recovered_terminal;
};

// With `run` false nothing happens. The device id is the lite hub client's; the resource directory holds the
// records component.
norvi::Status migrate_channel(bool run, const std::string& data_root, const TwinLayout& layout,
                              const std::string& device_id, const std::string& resource_dir,
                              MigrationOutcome* outcome = nullptr);

}  // namespace twin_local
