#include "migration/store_rebinding.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>

#include "family/store.hpp"
#include "mail/transfer/mail_transfer_spool.hpp"
#include "migration/late_move.hpp"
#include "migration/source_stops.hpp"
#include "platform/file_paths.hpp"
#include "platform/registry_io.hpp"
#include "setup/local_profile.hpp"
#include "setup/onboarding.hpp"
#include "twin_local/twin_local.hpp"
#include "twin_local/twin_local_copy.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_owner_guard.hpp"
#include "twin_local/twin_local_receipt.hpp"
#include "twin_local/twin_local_scan.hpp"

namespace twin_local {

namespace {

using norvi::Json;
using norvi::Status;

using Rebind = norvi::Result<std::string> (*)(std::string_view, std::string_view, std::string_view);

norvi::Result<std::string> rebind_onboarding(std::string_view bytes, std::string_view from, std::string_view to) {
  return onboarding::rebind_document(bytes, from, to);
}

struct StoreEntry {
  const char* key;
  const char* relative;
  Rebind rebind;
};

const StoreEntry kStores[] = {
    {"family", "family.json", &family::rebind_ledger},
    {"onboarding", "onboarding-v1/preferences.json", &rebind_onboarding},
    {"profile", "local-profile-v1/profile.json", &local_profile::rebind_document},
};

bool final_outcome(const Json& value) {
  return value.is_string() && (value == "absent" || value == "present" || value == "imported");
}

// What a re-bound document may hold beyond its source: the lite device's id and binding for the free one's.
constexpr std::uint64_t kRebindSlack = 1024;

bool recorded_final(const Json& receipt, const char* key) {
  const Json& rebind = norvi::member(receipt, "rebind");
  return rebind.is_object() && rebind.contains(key) && final_outcome(rebind[key]);
}

// The bytes the copy of `source` into `destination` still writes, in whole fragments: every regular file not left
// out whose copy is not in place. A late move never writes over anything there; a first move takes a destination
// of the same size for its own earlier copy and writes over any other.
std::uint64_t copy_rest(const std::string& source, const std::string& destination, const NameList& left_out,
                        bool late, std::uint64_t fragment) {
  auto dir = norvi::fs::open_dir_at(AT_FDCWD, source);
  if (!dir) return 0;
  auto names = norvi::fs::list_names(dir->get(), static_cast<std::size_t>(-1));
  if (!names) return 0;
  std::uint64_t rest = 0;
  for (const std::string& name : *names) {
    if (std::find(left_out.begin(), left_out.end(), name) != left_out.end()) continue;
    auto id = norvi::fs::identity_at(dir->get(), name);
    if (!id || !id->has_value() || !(*id)->is_regular()) continue;
    auto there = norvi::fs::identity_no_follow(join_path(destination, name));
    if (there.ok() && there->has_value() && (late || ((*there)->is_regular() && (*there)->bytes == (*id)->bytes))) {
      continue;
    }
    rest = mail_transfer::saturated_sum(rest, mail_transfer::whole_fragments((*id)->bytes, fragment));
  }
  return rest;
}

Status verify_owners(const MigrationRun& run) {
  if (run.source_owner) {
    if (Status s = verify_saved_owner(*run.source_owner); !s.ok()) return s;
  }
  return verify_destination_owner(run.destination_owner);
}

// A store's source file that read_source_file refused with `code`, told as the run's reason by its name and
// what is wrong with it (inside a folder of another user: by that folder, for the administrator to give back).
void tell_unsafe_store(MigrationRun& run, const StoreEntry& store, const std::string& source,
                       const std::string& code) {
  std::string kind;
  auto id = norvi::fs::identity_no_follow(source);
  const bool examined = id.ok() && id->has_value();
  if (examined) kind = source_file_fault(**id, kSourceFileMaxBytes);
  // A file that is as it must be, which the system failed to open or read, is told as the system's failure.
  kind = refused_kind(kind, examined ? &**id : nullptr);
  SourceStop stop{code, store.relative, kind};
  name_other_owner(stop, run.free_root, std::string());
  set_recovery_reason(run.receipt, stop);
}

// Notes the first write of the run refused for want of room, with the folder it went into when the refusal does
// not say: the run tells it by the room the rest of the move needs on that disk.
void note_no_room(MigrationRun& run, const Status& failed, const std::string& folder) {
  if (!failed.no_room() || run.no_room) return;
  norvi::NoRoom room = *failed.no_room();
  if (room.folder.empty()) room.folder = folder;
  run.no_room = std::move(room);
}

// A phase's copy into `destination` that failed with `failed`: its code is the run's reason, with the entry to
// blame in the free folder `folder` when the copy named one (inside a folder of another user: by that folder).
void tell_copy_failure(MigrationRun& run, const norvi::Status& failed, const CopyRefusal& refused,
                       const char* folder, const std::string& destination) {
  SourceStop stop{failed.code(), refused.name, refused.kind, folder};
  name_other_owner(stop, run.free_root, free_state_folder(run.lite_state_dir).value_or(std::string()));
  set_recovery_reason(run.receipt, stop);
  note_no_room(run, failed, destination);
}

// A store's write into `destination` that failed with `failed`: its code is the run's reason, naming the store's
// file that was being carried (nothing is wrong with it), and a want of room is noted. `outcome` is the word.
std::string write_failed(MigrationRun& run, const StoreEntry& store, const Status& failed,
                         const std::string& destination, const char* outcome = "write_failed") {
  set_recovery_reason(run.receipt, SourceStop{failed.code(), store.relative});
  note_no_room(run, failed, split_path(destination) ? split_path(destination)->parent : run.lite_root);
  return outcome;
}

// In a late move, what stands at a store's place in Norvi's data folder (the store's folder, then its file) that is
// no store of the owner's: a link, a socket, FIFO or device, a folder where the file belongs, anything but a folder
// where the folder belongs, an entry of another user, a store's folder open to others, or a file that holds no
// JSON. Only a file of the owner's own at the file's place is theirs to keep; anything else is named as Norvi's
// entry (kLiteDataFolder) with what mends it: set alone aside, as it is (a link only while it is one, what it leads
// to staying), root's command that gives another user's back without following a link, or the folder's mode; a
// link that leads nowhere, with where it leads. nullopt when nothing there keeps the store from being put in place,
// or when it could not be examined (the write then tells it).
std::optional<SourceStop> not_owners_store(const MigrationRun& run, const StoreEntry& store) {
  const std::string destination = join_path(run.lite_root, store.relative);
  // Told as the store itself tells its file (a link on the way first: its folder is Norvi's own, to be put back,
  // only where it holds the store's file), or its folder.
  const auto told = [&](const char* code, const std::string& path, norvi::RefusedPath::Form form) {
    return own_file_stop(Status::Error(code).about(path, form), run.lite_root);
  };
  const auto split = split_path(store.relative);
  if (split && !split->parent.empty()) {
    const std::string folder = join_path(run.lite_root, split->parent);
    auto id = norvi::fs::identity_no_follow(folder);
    if (!id.ok()) return std::nullopt;
    if (id->has_value()) {
      const norvi::fs::FileIdentity& found = **id;
      if (found.is_symlink()) return told(kSymlinkDirectoryRefused, destination, norvi::RefusedPath::Form::kJsonRecord);
      if (!found.is_directory()) return told(kDirectoryRequired, folder, norvi::RefusedPath::Form::kFolder);
      if (found.owner_uid != norvi::fs::effective_uid() || (found.mode & 077) != 0) {
        return told(kPrivateDirectoryRequired, folder, norvi::RefusedPath::Form::kFolder);
      }
    }
  }
  auto id = norvi::fs::identity_no_follow(destination);
  if (!id.ok() || !id->has_value()) return std::nullopt;
  const norvi::fs::FileIdentity& found = **id;
  if (found.is_regular() && !found.is_symlink() && found.owner_uid == norvi::fs::effective_uid()) {
    // A file of the owner's is kept as theirs, unless it holds no JSON at all: no store ever wrote that, and the
    // store would refuse it. One that cannot be read stays as it is.
    auto bytes = read_source_file(destination);
    if (!bytes || !bytes->has_value() || norvi::parse_strict(**bytes).ok()) return std::nullopt;
  }
  return told(kMigrationUnsafe, destination, norvi::RefusedPath::Form::kJsonRecord);
}

// One store's outcome word. In a late move a differing store of the owner's stays as it is ("present"), named in
// `kept`; what stands at its place that is no store of the owner's is named as Norvi's entry ("write_failed") until
// it is set aside.
std::string rebind_one(MigrationRun& run, const StoreEntry& store, std::vector<std::string>& kept) {
  const std::string source = join_path(run.free_root, store.relative);
  const std::string destination = join_path(run.lite_root, store.relative);
  auto bytes = read_source_file(source);
  if (!bytes) {
    tell_unsafe_store(run, store, source, bytes.status().code());
    return "unsafe_source";
  }
  if (!bytes->has_value()) return "absent";
  if (!run.source_owner) return "ownership_unverified";
  auto rebound = store.rebind(**bytes, run.source_owner->device_id, run.device_id);
  if (!rebound) {
    // Not what the store writes for the free device: named until it is mended or moved out.
    set_recovery_reason(run.receipt, SourceStop{rebound.status().code(), store.relative, kEntryDamaged});
    return "binding_refused";
  }
  if (run.keep_owner_files) {
    if (std::optional<SourceStop> stop = not_owners_store(run, store)) {
      set_recovery_reason(run.receipt, *stop);
      return "write_failed";
    }
  }
  auto existing = norvi::fs::identity_no_follow(destination);
  const bool something = !existing.ok() || existing->has_value();
  if (something && !same_file_content(destination, *rebound)) {
    if (run.keep_owner_files) {
      kept.push_back(store.relative);
      return "present";
    }
    auto parent = split_path(destination);
    if (!parent) return "quarantine_failed";
    CarriedFile file{destination, store.relative};
    if (Status s = quarantine_destination(file, run.quarantine, parent->parent); !s.ok()) {
      return write_failed(run, store, s, destination, "quarantine_failed");
    }
  }
  if (Status s = ensure_parent_directory(destination); !s.ok()) return write_failed(run, store, s, destination);
  if (run.keep_owner_files) {
    // The same bytes already there (a run cut short after writing them) are left as they are; else the store is
    // put in place only while nothing holds the name, so one the owner wrote since the check above stays theirs.
    if (something) {
      run.files += 1;
      return "imported";
    }
    auto written = publish_if_absent(destination, *rebound);
    if (!written) return write_failed(run, store, written.status(), destination);
    if (!*written) {
      kept.push_back(store.relative);
      return "present";
    }
  } else if (Status s = replace_file(destination, *rebound); !s.ok()) {
    return write_failed(run, store, s, destination);
  }
  run.files += 1;
  return "imported";
}

Status save(MigrationRun& run) { return save_receipt(run.receipt_path, run.receipt); }

}  // namespace

Status run_carry_over(MigrationRun& run, bool records_settled) {
  Json& receipt = run.receipt;
  bool all_final = true;
  std::vector<std::string> kept;
  for (const StoreEntry& store : kStores) {
    const Json& recorded = receipt["rebind"];
    if (!(recorded.contains(store.key) && final_outcome(recorded[store.key]))) {
      report_progress("stores");
      break;
    }
  }
  for (const StoreEntry& store : kStores) {
    if (Status s = verify_owners(run); !s.ok()) return s;
    Json& rebind = receipt["rebind"];
    std::string outcome;
    if (rebind.contains(store.key) && final_outcome(rebind[store.key])) {
      outcome = rebind[store.key].get<std::string>();
    } else {
      outcome = rebind_one(run, store, kept);
      rebind[store.key] = outcome;
    }
    if (outcome != "absent" && outcome != "present" && outcome != "imported") {
      all_final = false;
      run.unfinished = true;
    }
    if (outcome != "quarantine_failed") {
      if (Status s = verify_owners(run); !s.ok()) return s;
    }
  }
  receipt["files"] = run.files;
  note_kept(receipt, kKeptFiles, kept);
  if (all_final) {
    if (Status s = mark_phase(run.receipt_path, receipt, "bound"); !s.ok()) return s;
  } else if (Status s = save(run); !s.ok()) {
    return s;
  }
  if (Status s = verify_migration_lease(run.lease); !s.ok()) return s;

  if (!phase_done(receipt, "records")) {
    report_progress("files");
    std::vector<std::string> kept_here;
    CopyRefusal refused;
    auto copied = copy_directory_files(run.free_root, run.lite_root, source_ignore_names(run.free_root_exists),
                                       run.quarantine, run.keep_owner_files ? &kept_here : nullptr, &refused,
                                       run.reserved.data);
    if (copied) {
      run.files += *copied;
      receipt["files"] = run.files;
      note_kept(receipt, kKeptFiles, kept_here);
      if (Status s = mark_phase(run.receipt_path, receipt, "records"); !s.ok()) return s;
    } else {
      tell_copy_failure(run, copied.status(), refused, kFreeDataFolder, run.lite_root);
      run.unfinished = true;
      receipt["files"] = run.files;
      if (Status s = save(run); !s.ok()) return s;
    }
    if (Status s = verify_migration_lease(run.lease); !s.ok()) return s;
  }

  if (!phase_done(receipt, "state")) {
    const std::optional<std::string> free_state = free_state_folder(run.lite_state_dir);
    std::optional<std::uint64_t> copied = 0;
    bool failed = false;
    std::vector<std::string> kept_here;
    if (free_state) {
      auto status = norvi::fs::identity_no_follow(*free_state);
      if (status.ok() && status->has_value()) {
        report_progress("settings");
        CopyRefusal refused;
        auto result = copy_directory_files(*free_state, run.lite_state_dir, state_ignore_names(), run.quarantine,
                                           run.keep_owner_files ? &kept_here : nullptr, &refused, run.reserved.state);
        if (result) {
          copied = *result;
        } else {
          tell_copy_failure(run, result.status(), refused, kFreeStateFolder, run.lite_state_dir);
          failed = true;
        }
      }
    }
    if (!failed) {
      run.files += *copied;
      receipt["files"] = run.files;
      note_kept(receipt, kKeptState, kept_here);
      if (Status s = mark_phase(run.receipt_path, receipt, "state"); !s.ok()) return s;
    } else {
      run.unfinished = true;
      receipt["files"] = run.files;
      if (Status s = save(run); !s.ok()) return s;
    }
    if (Status s = verify_migration_lease(run.lease); !s.ok()) return s;
  }

  if (!phase_done(receipt, "archive")) {
    if (!records_settled) {
      set_recovery_reason(receipt, SourceStop{"TYPED_STORE_IMPORT_REQUIRED"});
      run.unfinished = true;
    }
    receipt["files"] = run.files;
    if (records_settled) {
      if (Status s = mark_phase(run.receipt_path, receipt, "archive"); !s.ok()) return s;
    } else if (Status s = save(run); !s.ok()) {
      return s;
    }
  }
  return Status::Ok();
}

bool stores_disown_owner(const std::string& free_root, const std::string& device_id) {
  int refused = 0;
  for (const StoreEntry& store : kStores) {
    auto bytes = read_source_file(join_path(free_root, store.relative));
    if (!bytes || !bytes->has_value()) continue;  // named, or absent, by the carry-over itself
    if (store.rebind(**bytes, device_id, device_id)) return false;
    ++refused;
  }
  return refused >= 2;
}

bool owner_bound_rest(const std::string& free_root, const Json& receipt) {
  auto there = [&](const char* relative) {
    auto id = norvi::fs::identity_no_follow(join_path(free_root, relative));
    return !id.ok() || id->has_value();
  };
  for (const StoreEntry& store : kStores) {
    if (!recorded_final(receipt, store.key) && there(store.relative)) return true;
  }
  const Json& state = norvi::member(norvi::member(receipt, "typed_mail"), "state");
  if (state == "IMPORTED" || state == "ABSENT") return false;
  for (const char* mail : {"state/transmit-drafts-v1.json", "gmail/transmit-native-drafts", "gmail/outgoing-v1"}) {
    if (there(mail)) return true;
  }
  return false;
}

std::uint64_t carry_over_rest(const std::string& free_root, const std::string& lite_root,
                              const std::string& lite_state_dir, const Json& receipt, std::uint64_t fragment) {
  const bool late = is_late_move(receipt);
  std::uint64_t rest = 0;
  for (const StoreEntry& store : kStores) {
    if (recorded_final(receipt, store.key)) continue;
    auto source = norvi::fs::identity_no_follow(join_path(free_root, store.relative));
    if (!source.ok() || !source->has_value() || !(*source)->is_regular()) continue;
    const std::string destination = join_path(lite_root, store.relative);
    auto there = norvi::fs::identity_no_follow(destination);
    if (late && (!there.ok() || there->has_value())) continue;  // the owner's, or the same bytes written already
    // The re-bound document names the lite device instead of the free one; its folder may have to be made.
    std::uint64_t bytes = mail_transfer::whole_fragments((*source)->bytes + kRebindSlack, fragment);
    if (auto split = split_path(destination)) {
      auto folder = norvi::fs::identity_no_follow(split->parent);
      if (folder.ok() && !folder->has_value()) bytes = mail_transfer::saturated_sum(bytes, fragment);
    }
    rest = mail_transfer::saturated_sum(rest, bytes);
  }
  if (!phase_done(receipt, "records")) {
    rest = mail_transfer::saturated_sum(
        rest, copy_rest(free_root, lite_root, source_ignore_names(true), late, fragment));
  }
  if (on_one_disk(lite_state_dir, lite_root)) {
    rest = mail_transfer::saturated_sum(rest, state_copy_rest(lite_state_dir, receipt, fragment));
  }
  return rest;
}

std::uint64_t state_copy_rest(const std::string& lite_state_dir, const Json& receipt, std::uint64_t fragment) {
  if (phase_done(receipt, "state")) return 0;
  auto free_state = free_state_folder(lite_state_dir);
  if (!free_state) return 0;
  return copy_rest(*free_state, lite_state_dir, state_ignore_names(), is_late_move(receipt), fragment);
}

std::string existing_folder(std::string path) {
  for (;;) {
    auto id = norvi::fs::identity_no_follow(path);
    if (!id.ok() || id->has_value()) return path;
    auto split = split_path(path);
    if (!split) return path;
    path = split->parent;
  }
}

bool on_one_disk(const std::string& a, const std::string& b) {
  auto first = norvi::fs::identity_no_follow(existing_folder(a));
  auto second = norvi::fs::identity_no_follow(existing_folder(b));
  return first.ok() && second.ok() && first->has_value() && second->has_value() &&
         (*first)->device == (*second)->device;
}

}  // namespace twin_local
