// The account of a finished move stays to be told until the page has shown it to the owner. Every start after the
// move describes it again from the receipt (migration_report.hpp); the told record "migrated-from-free.told" in the
// lite data root holds the account as the page last showed it, so a start whose account equals the record tells
// nothing. The record is written once the page says its note was in view (app_state's "moveSeen"), never for an
// answer alone: a window closed while core setup hid the note, a page loaded again, or a start killed or closed
// before the record, tells the same account again at the next start (the page recognises one it already showed).
// A record that is missing, unreadable or different only makes the move told again; it never stops a start.
#pragma once

#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace twin_local {

// Whether `report` is the account of a finished move (describe_run's "MOVED").
bool is_move_report(const norvi::Json& report);

// Whether the told record's bytes (nullopt: none, or none that could be read) hold exactly this account.
bool move_already_told(const norvi::Json& report, const std::optional<std::string>& record);

// Writes the told record for `report` into `data_root`, as the migration writes its receipt (a ".mig-" temporary,
// synced, renamed, the folder synced). Outside the migration lease: a start that migrates meanwhile may take the
// temporary away as its leftover, and the move is then told once more. TWIN_MIGRATION_PATH or
// TWIN_MIGRATION_SAVE_FAILED.
norvi::Status record_move_told(const std::string& data_root, const norvi::Json& report);

}  // namespace twin_local
