/*
 * Saves the account as its compact dump and later compares that same dump byte for byte, so a
 * report that differs at all, or an absent record, counts as untold.
 */
#include "migration/move_told.hpp"

#include "twin_local/twin_local_journal.hpp"

namespace twin_local {

bool is_move_report(const norvi::Json& report) {
  return report.is_object() && norvi::member(report, "outcome") == "MOVED";
}

bool move_already_told(const norvi::Json& report, const std::optional<std::string>& record) {
  return is_move_report(report) && record && *record == norvi::dump_compact(report);
}

norvi::Status record_move_told(const std::string& data_root, const norvi::Json& report) {
  return replace_file(join_path(data_root, kToldName), norvi::dump_compact(report));
}

}  // namespace twin_local
