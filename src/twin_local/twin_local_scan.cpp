#include "twin_local/twin_local_scan.hpp"

#include <fcntl.h>

#include <algorithm>

#include "platform/registry_io.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_locks.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;

norvi::Status scan_code(const char* c) { return norvi::Status::Error(c); }

constexpr std::size_t kScanEveryEntry = static_cast<std::size_t>(-1);

bool scan_listed(const NameList& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One or more ASCII digits.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The migration's own files left at the top of the lite root by a run that ended early: ".mig-<name>-<pid>-<n>"
// temporaries and "migrated-from-free.json.corrupt-<seconds>-<n>" copies, as regular files.
bool migration_leftover(const std::string& name, const FileIdentity& id) {
  return id.is_regular() && (corrupt_copy_shape(name) || parse_migration_temp_name(name).has_value());
}

// The draft store's plain writer leaves ".transmit-<pid>-<counter>" when it is stopped mid-write.
bool draft_store_leftover(const std::string& name, const FileIdentity& id) {
  if (!id.is_regular() || name.rfind(".transmit-", 0) != 0) return false;
  std::string_view rest = std::string_view(name).substr(10);
  const std::size_t dash = rest.find('-');
  return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

using LeftoverRule = bool (*)(const std::string&, const FileIdentity&);

// What kind of entry `id` is, where an entry of its type does not belong.
const char* kind_of(const FileIdentity& id) {
  if (id.is_directory()) return kEntryFolder;
  if (id.is_symlink()) return kEntryLink;
  if (id.is_regular()) return kEntryUnknown;
  return kEntrySpecial;
}

// Names the entry behind a scan's answer, when the caller asks.
void blame(ScanCause* cause, const std::string& entry, const char* kind) {
  if (cause == nullptr) return;
  cause->entry = entry;
  cause->kind = kind;
}

std::string below(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// `relative`: the store folder's name in the scanned free folder, for `cause`.
norvi::Result<bool> store_has_extra(const std::string& directory, const std::string& data_file,
                                    const std::string& lock_file, LeftoverRule leftover,
                                    ScanCause* cause = nullptr, const std::string& relative = std::string()) {
  auto id = fs::identity_at(AT_FDCWD, directory);
  // The folder that cannot be opened, listed or searched is named by what is wrong with it (another user's, or
  // not the owner's alone): a name in it can be examined whenever the folder lets it.
  auto unreadable = [&] {
    std::string fault;
    const bool examined = id && id->has_value();
    if (examined) fault = private_entry_fault(**id, true);
    // A folder as it must be that the system failed to open or list is told as the system's failure.
    blame(cause, relative, refused_kind(fault, examined ? &**id : nullptr).c_str());
    return scan_code(kMigrationReadFailed);
  };
  if (!id || !id->has_value()) return unreadable();
  if (!(*id)->is_directory()) {
    blame(cause, relative, kind_of(**id));
    return scan_code(kMigrationUnsafe);
  }
  auto dir = fs::open_dir_at(AT_FDCWD, directory);
  if (!dir) return unreadable();
  auto names = fs::list_names(dir->get(), kScanEveryEntry);
  if (!names) return unreadable();
  // After the first extra entry, the folder's other extra entries are gathered for `cause`; an entry that cannot
  // be examined then is left for a later look.
  bool found = false;
  auto extra = [&](const std::string& name, const char* kind) {
    if (!found) {
      blame(cause, below(relative, name), kind);
      found = true;
    } else {
      cause->more.push_back(below(relative, name));
    }
    return cause != nullptr;
  };
  for (const std::string& name : *names) {
    const bool own = name == data_file || name == lock_file;
    auto entry = fs::identity_at(dir->get(), name);
    // A folder that lists its names but gives the status of none (no search permission) keeps its owner out: the
    // folder is the one to mend, not the entry.
    if (!entry) {
      if (found) continue;
      return unreadable();
    }
    const bool examined = entry->has_value();
    if (!own && !leftover) {
      if (!extra(name, examined ? kind_of(**entry) : kEntryUnknown)) return true;
      continue;
    }
    if (!examined) {
      if (found) continue;
      return unreadable();
    }
    if (!own && leftover(name, **entry)) continue;
    if (!own || !(*entry)->is_regular()) {
      if (!extra(name, kind_of(**entry))) return true;
    }
  }
  return found;
}

// The store folders the source scan examines, with the two files each may hold.
struct StoreFolder {
  const char* name;
  const char* data_file;
  const char* lock_file;
};
constexpr StoreFolder kStoreFolders[] = {
    {"onboarding-v1", "preferences.json", ".onboarding.lock"},
    {"local-profile-v1", "profile.json", ".profile.lock"},
    {"core", "state.json", "state.lock"},
};

}  // namespace

const NameList& fresh_root_names() {
  static const NameList kNames = {
      "device.json",   "gmail",          "google",           "brackenfold",
      "local-records-v1", "CacheStorage", "localstorage",     "storage",
      "WebKitCache",   "hsts-storage.sqlite", "mediakeys",    "state.lock",
      "migrated-from-free.json", "migrated-from-free.done", kToldName, kLeaseFailedName, ".family.lock",
      ".onboarding.lock", ".profile.lock", kMigrationLeaseName, "family.json", "onboarding-v1",
      "local-profile-v1", "core"};
  return kNames;
}

const NameList& store_names() {
  static const NameList kNames = {"local-profile-v1", "onboarding-v1", "family.json"};
  return kNames;
}

NameList fresh_destination_names() {
  NameList out;
  for (const std::string& name : fresh_root_names()) {
    if (!scan_listed(store_names(), name)) out.push_back(name);
  }
  return out;
}

NameList own_destination_names() {
  NameList out = fresh_destination_names();
  out.push_back(kDeviceLockName);
  out.push_back(kDraftsLockName);
  return out;
}

bool mend_leftover_of(std::string_view name, const NameList& names) {
  const std::optional<std::string_view> base = fs::mend_leftover_base(name);
  return base.has_value() && scan_listed(names, *base);
}

NameList source_ignore_names(bool free_root_exists) {
  NameList out = fresh_root_names();
  if (free_root_exists) {
    out.push_back(kDeviceLockName);
    out.push_back(kDraftsLockName);
  }
  out.push_back("state");
  return out;
}

std::optional<std::string> free_state_folder(const std::string& lite_state_dir) {
  auto parent = split_path(lite_state_dir);
  if (!parent) return std::nullopt;
  return join_path(parent->parent, "free");
}

const NameList& state_ignore_names() {
  static const NameList names{"logs", "transmit-drafts-v1.json"};
  return names;
}

norvi::Result<bool> destination_holds_data(const std::string& lite_root, const TwinLayout& layout,
                                           const std::string& leave_out,
                                           const std::vector<std::string>& passed_over) {
  const auto passed = [&passed_over](const std::string& folder, const std::string& name) {
    return std::find(passed_over.begin(), passed_over.end(), join_path(folder, name)) != passed_over.end();
  };
  const NameList own = own_destination_names();
  auto root = tree_has_content(lite_root, fresh_destination_names(), leave_out, true,
                               [&](const std::string& name, const FileIdentity& id) {
                                 return migration_leftover(name, id) || mend_leftover_of(name, own) ||
                                        passed(lite_root, name);
                               });
  if (!root.ok() || *root) return root;
  const NameList state_own = {"logs"};
  auto state = tree_has_content(layout.state_dir, state_own, std::string(), false,
                                [&](const std::string& name, const FileIdentity&) {
                                  return mend_leftover_of(name, state_own) || passed(layout.state_dir, name);
                                });
  if (!state.ok() || *state) return state;
  if (std::find(passed_over.begin(), passed_over.end(), layout.records_root) != passed_over.end()) return false;
  return tree_has_content(layout.records_root, {}, std::string(), false);
}

norvi::Result<bool> source_needs_typed_import(const std::string& free_root, bool free_root_exists,
                                              const std::string& lite_state_dir, ScanCause* cause,
                                              const ReservedNames& reserved) {
  if (auto free_state = free_state_folder(lite_state_dir)) {
    auto state = scan_source_tree(*free_state, state_ignore_names(), cause, reserved.state);
    if (!state.ok() || *state) {
      if (cause != nullptr) cause->state_folder = true;
      return state;
    }
  }
  const std::string free_state = join_path(free_root, "state");
  auto present = fs::identity_at(AT_FDCWD, free_state);
  if (present && present->has_value()) {
    auto extra =
        store_has_extra(free_state, "transmit-drafts-v1.json", ".transmit.lock", draft_store_leftover, cause, "state");
    if (!extra.ok() || *extra) return extra;
  }
  return scan_source_tree(free_root, source_ignore_names(free_root_exists), cause, reserved.data);
}

norvi::Result<bool> scan_source_tree(const std::string& directory, const NameList& ignored, ScanCause* cause,
                                     const NameFilter& reserved) {
  auto id = fs::identity_at(AT_FDCWD, directory);
  // The folder itself, which the system failed to examine, open or list where it is one its owner opens: told by
  // an empty entry of kind kEntryFailing.
  auto failed = [&](const FileIdentity* examined) {
    if (cause != nullptr && refused_kind(std::string(), examined) == kEntryFailing) blame(cause, std::string(), kEntryFailing);
    return scan_code(kMigrationReadFailed);
  };
  if (!id) return failed(nullptr);
  if (!id->has_value()) return false;
  if (!(*id)->is_directory()) return scan_code(kMigrationUnsafe);
  auto dir = fs::open_dir_at(AT_FDCWD, directory);
  if (!dir) return failed(&**id);
  auto names = fs::list_names(dir->get(), kScanEveryEntry);
  if (!names) return failed(&**id);
  // After the first entry that needs a typed import, this folder's other such entries are gathered for `cause`;
  // the store folders below it and what cannot be examined then are left for a later look.
  bool found = false;
  auto needs_import = [&](const std::string& name, const char* kind) {
    if (!found) {
      blame(cause, name, kind);
      found = true;
    } else {
      cause->more.push_back(name);
    }
    return cause != nullptr;
  };
  for (const std::string& name : *names) {
    if (scan_listed(ignored, name)) {
      if (found) continue;
      for (const StoreFolder& store : kStoreFolders) {
        if (name != store.name) continue;
        auto extra =
            store_has_extra(join_path(directory, name), store.data_file, store.lock_file, nullptr, cause, name);
        if (!extra.ok() || *extra) return extra;
      }
      continue;
    }
    auto entry = fs::identity_at(dir->get(), name);
    if (!entry || !entry->has_value()) {
      if (found) continue;
      // Listed, then not to be examined in a folder that lists: the system's failure.
      blame(cause, name, kEntryFailing);
      return scan_code(kMigrationReadFailed);
    }
    const FileIdentity& e = **entry;
    if (e.is_directory()) {
      // A folder that holds nothing but empty folders holds no data, whatever its name; one whose content cannot
      // be examined may.
      auto has = tree_has_content(join_path(directory, name), {}, std::string(), false);
      if (has.ok() && !*has) continue;
      if (!needs_import(name, kEntryFolder)) return true;
      continue;
    }
    if (e.is_regular()) {
      // A file under a name the lite channel keeps for itself where it would be carried is named, never carried:
      // carried, it would take the place of this channel's own entry, or be taken for one of its leftovers.
      if (name != "transmit-drafts-v1.json" && !(reserved && reserved(name))) continue;
      if (!needs_import(name, kEntryUnknown)) return true;
      continue;
    }
    if (e.is_symlink()) {
      // A link that leads to a folder stands for a folder the copy cannot carry, and is named as one: moved out, it
      // ends the stop, where the folder itself put in its place would stop the move again. What it leads to is
      // only examined, never opened.
      auto led = fs::identity_led_to_at(dir->get(), name);
      if (led && led->has_value() && (*led)->is_directory()) {
        if (!needs_import(name, kEntryFolder)) return true;
        continue;
      }
      if (found) continue;
      blame(cause, name, kEntryLink);
      return scan_code(kMigrationUnsafe);
    }
    // A socket, pipe or device holds no data: the copy passes over it too.
  }
  return found;
}

norvi::Result<bool> store_directory_has_extra(const std::string& directory, const std::string& data_file,
                                              const std::string& lock_file) {
  return store_has_extra(directory, data_file, lock_file, nullptr);
}

bool lite_stores_absent(const std::string& lite_root) {
  for (const char* name : {"family.json", "onboarding-v1", "local-profile-v1", "core", "drafts.json"}) {
    auto id = fs::identity_at(AT_FDCWD, join_path(lite_root, name));
    if (id.ok() && id->has_value()) return false;
  }
  return true;
}

}  // namespace twin_local
