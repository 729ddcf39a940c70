#include "migration/migration_report.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "migration/late_move.hpp"
#include "migration/move_room.hpp"
#include "migration/source_stops.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"

namespace twin_local {

namespace {

using norvi::Json;
using norvi::member;

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::uint64_t count_of(const Json& value) {
  return value.is_number_integer() ? norvi::json_unsigned(value).value_or(0) : 0;
}

// What the move has carried into this channel so far, by the receipt: the mail items of a finished mail job, the
// saved conversations of imported records, and the settings stores bound here.
std::vector<std::pair<const char*, std::uint64_t>> moved_counts(const Json& receipt) {
  const Json& mail = member(receipt, "typed_mail");
  const Json& records = member(receipt, "typed_records");
  std::uint64_t settings = 0;
  const Json& rebind = member(receipt, "rebind");
  if (rebind.is_object()) {
    for (const auto& [store, state] : rebind.items()) {
      if (state == "imported") ++settings;
    }
  }
  return {{"mail_items", count_of(member(member(mail, "terminal_receipt"), "items"))},
          {"saved_conversations",
           text_of(member(records, "state")) == "IMPORTED" ? count_of(member(records, "records")) : 0},
          {"settings", settings}};
}

Json moved(const RunBefore& before, const Json& receipt) {
  Json report{{"outcome", "MOVED"}};
  for (const auto& [key, count] : moved_counts(receipt)) report[key] = count;
  // A late move names what it left in the free folders because the owner has their own here, and where each of
  // those folders is (its path escaped as names are).
  struct Kept {
    const char* list;
    const char* key;
    const std::string& folder;
    const char* folder_key;
  };
  for (const Kept& k : {Kept{kKeptFiles, "not_moved", before.free_data, "free_folder"},
                        Kept{kKeptState, "not_moved_state", before.free_state, "free_state_folder"}}) {
    // In bytewise order, whatever order the move met them in: the account is recorded and compared as told, and
    // the same move is one account however its starts went.
    const NamedList kept = kept_names(receipt, k.list);
    if (kept.names.empty() && kept.more == 0) continue;
    report[k.key] = kept.names;
    // As many names as the receipt keeps, and how many more there are.
    if (kept.more > 0) report[std::string(k.key) + kMoreSuffix] = kept.more;
    if (!k.folder.empty()) report[k.folder_key] = norvi::text::escaped_name(norvi::fs::plain_path(k.folder));
  }
  return report;
}

std::optional<std::uint64_t> bytes_of(const Json& value) {
  return value.is_number_integer() ? norvi::json_unsigned(value) : std::nullopt;
}

// Whether the owner can end the stop by what the page tells them: mend or remove a free entry named with what is
// wrong with it, close the Free edition where it holds its mail, or make the room the move needs.
bool owner_can_fix(const std::string& reason, const std::string& entry, const std::string& kind, bool space_told) {
  // An entry the system failed to read, or refuses, is nothing the owner mends: the next start may read it, or
  // whoever manages the policy or mount that refuses it lets them.
  if (!entry.empty() && (kind == kEntryFailing || kind == kEntryRefused)) return false;
  if (is_source_stop_reason(reason) || reason == "MAIL_TRANSFER_SOURCE_BUSY") return true;
  if (is_space_reason(reason)) return space_told;
  return !entry.empty() && !kind.empty();
}

// A run that did not move everything: its reason, and what the owner is told with it. "entry" (the free folder's
// entry to blame, or the folder itself by its absolute path) comes with "entry_folder" ("data" or "state", the free
// folder it lies in, or "lite" for a file of Norvi's own data folder) and "entry_kind" when known, and for a folder
// of another user "entry_owner" (that user's name) and "entry_command" (the administrator's command that gives it
// back; for one of the Free edition's folders itself that is not open to its owner, the owner's command that opens it), with "entry_then" ("folder") where it is to be moved out as well once given back, or, where what is to be
// moved out then lies inside it, "entry_then_entry" (its name, relative to the same folder) with "entry_then"
// ("folder", or "unknown" for a file); entries told together
// with it "entries" (their names, relative to the same folder) and "entries_more" (how many more there are than
// named); a folder of more entries than the move reads "entry_count" (how many it holds), "entry_limit" and
// "entry_leftovers" (how many of them are its store's own leftovers); a disk too full with "space_folder" (Norvi's
// folder on that disk, escaped as names are) and "space_in" ("data" or "state", which of its folders that is),
// "space_needed"
// and "space_free" (bytes) where counted; for a file or folder of Norvi's own that a command mends, "own_command" (one
// line a shell reads back) with "own_admin" (true) where it is the administrator's; for a link that leads nowhere,
// "entry_target" (where it leads, escaped as names are), and "space_quota" (true) for the owner's disk quota; for a
// move whose records no longer name what it began with, "binding_change" (what differs); and "mail_items",
// "saved_conversations" and "settings" for what has moved already, each when above 0.
Json stopped(const RunBefore& before, const Json& receipt, bool final_stop) {
  const std::string reason = text_of(member(receipt, "recovery_reason"));
  // A stop of the free side's is never final, whatever its status says: the next start moves once it can. Nor is one
  // an earlier version kept for good for the owner record (has_owner_record_stop).
  if (is_source_stop_reason(reason) || has_owner_record_stop(receipt)) final_stop = false;
  const std::string entry = text_of(member(receipt, kRecoveryEntry));
  const Json& detail = member(receipt, kRecoveryDetail);
  const std::string kind = entry.empty() ? std::string() : text_of(member(detail, "kind"));
  const std::optional<std::uint64_t> needed = bytes_of(member(detail, "space_needed"));
  const std::optional<std::uint64_t> available = bytes_of(member(detail, "space_free"));
  const std::string space_folder = text_of(member(detail, "space_folder"));
  const bool space_told = is_space_reason(reason) && !space_folder.empty();
  // A file or folder of Norvi's own with the command that mends it, or a link named with where it leads, where
  // nothing is: the owner ends the stop by running the command, or bringing back what the link leads to.
  const std::string own_command = entry.empty() ? std::string() : text_of(member(detail, kDetailOwnCommand));
  const std::string target = entry.empty() ? std::string() : text_of(member(detail, kDetailTarget));
  const bool fixable = owner_can_fix(reason, entry, kind, space_told) || !own_command.empty() || !target.empty();
  // The same failure at this start as at the one before: the next start meets it again, so it is a stop.
  const bool repeated = !final_stop && !fixable && failure_met(receipt, before.met);
  Json report{{"outcome", final_stop || fixable || repeated ? "STOPPED" : "UNFINISHED"},
              {"reason", reason.empty() ? Json() : Json(reason)},
              {"entry", entry.empty() ? Json() : Json(entry)},
              {"owner_can_fix", fixable},
              {"recovery_required", final_stop && !fixable}};
  if (repeated) report["repeated"] = true;
  const std::string in_folder = entry.empty() ? std::string() : text_of(member(detail, "folder"));
  const bool in_state = in_folder == kFreeStateFolder;
  const bool own = in_folder == kLiteDataFolder;
  // The free folder the stop is about, once: not for an entry that is that folder, nor for room on Norvi's disk;
  // for a file of Norvi's own, Norvi's data folder.
  const std::string& folder = own ? before.lite_data : in_state ? before.free_state : before.free_data;
  if (!folder.empty() && (entry.empty() || entry.front() != '/') && !is_space_reason(reason)) {
    // Told as the owner reads a path: in its plain form, however HOME or an XDG_*_HOME was typed.
    report[own ? "lite_folder" : "free_folder"] = norvi::text::escaped_name(norvi::fs::plain_path(folder));
  }
  if (!entry.empty()) {
    report["entry_folder"] = own ? kLiteDataFolder : in_state ? kFreeStateFolder : kFreeDataFolder;
    if (!kind.empty()) report["entry_kind"] = kind;
    if (!own_command.empty()) {
      report["own_command"] = own_command;
      if (member(detail, kDetailOwnAdmin) == true) report["own_admin"] = true;
    }
    if (!target.empty()) report["entry_target"] = target;
    // A folder of another user: who owns it, and what the administrator runs to give it back.
    const std::string command = text_of(member(detail, "command"));
    // One of the Free edition's folders itself, not open to its owner: the owner's command that opens it.
    if (kind == kEntryUnreadable && entry.front() == '/' && !command.empty()) report["entry_command"] = command;
    if (kind == kEntryOtherOwner && !command.empty()) {
      report["entry_owner"] = text_of(member(detail, "owner"));
      report["entry_command"] = command;
      // What is still to be done once the command has run: a folder the move cannot carry is moved out too.
      const std::string then = text_of(member(detail, "then"));
      if (!then.empty()) report["entry_then"] = then;
      // Where that lies inside the folder given back: the entry to be moved out then, relative to the same folder.
      const std::string then_entry = text_of(member(detail, "then_entry"));
      if (!then_entry.empty()) report["entry_then_entry"] = then_entry;
    }
    // Entries told together, and how many more there are than named; a folder of more entries than the move
    // reads, with how many it holds against that limit and how many are its store's own leftovers.
    const Json& named = member(detail, kDetailEntries);
    if (named.is_array() && !named.empty()) {
      Json names = Json::array();
      for (const Json& name : named) {
        if (name.is_string()) names.push_back(name);
      }
      report["entries"] = names;
      const std::uint64_t total = count_of(member(detail, kDetailEntriesTotal));
      if (total > names.size()) report["entries_more"] = total - names.size();
    }
    if (const std::optional<std::uint64_t> held = bytes_of(member(detail, kDetailCount))) {
      report["entry_count"] = *held;
      report["entry_limit"] = kFolderEntryLimit;
      report["entry_leftovers"] = count_of(member(detail, kDetailLeftovers));
    }
  }
  // What differs, for a move whose records no longer name what it began with.
  const std::string change = text_of(member(detail, kDetailChange));
  if (!change.empty()) report["binding_change"] = change;
  // What came over before the stop is here already, and is told with it.
  for (const auto& [key, count] : moved_counts(receipt)) {
    if (count > 0) report[key] = count;
  }
  if (space_told) {
    report["space_folder"] = norvi::text::escaped_name(space_folder);
    report["space_in"] = text_of(member(detail, "space_in")) == kFreeStateFolder ? kFreeStateFolder : kFreeDataFolder;
    const bool quota = member(detail, "space_quota") == true;
    if (needed) report["space_needed"] = *needed;
    if (available && !quota) report["space_free"] = *available;
    if (quota) report["space_quota"] = true;
  }
  return report;
}

}  // namespace

Json describe_run(const RunBefore& before, const Json& receipt) {
  if (!receipt.is_object()) return Json();
  const std::string status = text_of(member(receipt, "status"));
  const bool pending = member(receipt, "completion_pending") == true;
  // A finished move is described at every start; the told record decides whether it is still to be told.
  if (status == "COMPLETE" || (status == "IN_PROGRESS" && pending)) return moved(before, receipt);
  if (status == "RECOVERY_REQUIRED") return stopped(before, receipt, true);
  if (status == "IN_PROGRESS") return stopped(before, receipt, false);
  return Json();
}

Json describe_run(const std::string& prior_status, const Json& receipt) {
  RunBefore before;
  before.status = prior_status;
  return describe_run(before, receipt);
}

}  // namespace twin_local
