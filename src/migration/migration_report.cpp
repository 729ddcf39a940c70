#include "migration/migration_report.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "migration/late_move.hpp"
#include "migration/source_stops.hpp"

namespace twin_local {

namespace {

using norvi::Json;
using norvi::member;

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::uint64_t count_of(const Json& value) {
  return value.is_number_integer() ? norvi::json_unsigned(value).value_or(0) : 0;
}

Json moved(const Json& receipt) {
  const Json& mail = member(receipt, "typed_mail");
  const Json& records = member(receipt, "typed_records");
  std::uint64_t settings = 0;
  const Json& rebind = member(receipt, "rebind");
  if (rebind.is_object()) {
    for (const auto& [store, state] : rebind.items()) {
      if (state == "imported") ++settings;
    }
  }
  Json report{{"outcome", "MOVED"},
              {"mail_items", count_of(member(member(mail, "terminal_receipt"), "items"))},
              {"saved_conversations", text_of(member(records, "state")) == "IMPORTED"
                                          ? count_of(member(records, "records"))
                                          : 0},
              {"settings", settings}};
  // A late move names what it left in the free folders because the owner has their own here.
  for (const auto& [list, key] : {std::pair{kKeptFiles, "not_moved"}, std::pair{kKeptState, "not_moved_state"}}) {
    const std::vector<std::string> kept = kept_names(receipt, list);
    if (!kept.empty()) report[key] = kept;
  }
  return report;
}

Json stopped(const Json& receipt, bool final_stop) {
  const std::string reason = text_of(member(receipt, "recovery_reason"));
  const bool source = is_source_stop_reason(reason);
  const std::string entry = text_of(member(receipt, kRecoveryEntry));
  return Json{{"outcome", final_stop || source ? "STOPPED" : "UNFINISHED"},
              {"reason", reason.empty() ? Json() : Json(reason)},
              {"entry", entry.empty() ? Json() : Json(entry)},
              {"owner_can_fix", source},
              {"recovery_required", final_stop && !source}};
}

}  // namespace

Json describe_run([[maybe_unused]] const std::string& prior_status, const Json& receipt) {
  if (!receipt.is_object()) return Json();
  const std::string status = text_of(member(receipt, "status"));
  const bool pending = member(receipt, "completion_pending") == true;
  // A finished move is described at every start; the told record decides whether it is still to be told.
  if (status == "COMPLETE" || (status == "IN_PROGRESS" && pending)) return moved(receipt);
  if (status == "RECOVERY_REQUIRED") return stopped(receipt, true);
  if (status == "IN_PROGRESS") return stopped(receipt, false);
  return Json();
}

}  // namespace twin_local
