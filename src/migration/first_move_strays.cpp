#include "migration/first_move_strays.hpp"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "mail/recovered/recovered_mail_exports.hpp"
#include "mail/recovered/recovered_mail_root.hpp"
#include "migration/typed_mail_job.hpp"
#include "platform/private_files.hpp"
#include "platform/registry_io.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_copy.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_scan.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;
using norvi::Status;

// The lite stores that are the owner's data where they hold what their store keeps there: a file of the owner's, or
// a folder of the owner's holding its record (`record`) beside its lock file (`lock`); "core" is one where it holds
// its record (look_at_core). The hub client's drafts and routing choices are among them.
struct OwnerStore {
  const char* name;
  const char* record;  // none: the store is a file
  const char* lock;
};
constexpr OwnerStore kOwnerStores[] = {{"family.json", nullptr, nullptr},
                                       {"onboarding-v1", "preferences.json", ".onboarding.lock"},
                                       {"local-profile-v1", "profile.json", ".profile.lock"},
                                       {"drafts.json", nullptr, nullptr},
                                       {"route_forever.json", nullptr, nullptr}};
constexpr const char* kCoreName = "core";
constexpr const char* kCoreRecord = "state.json";
// Norvi's core folder as a store: its record beside its lock file, which a status ask makes before any record.
constexpr OwnerStore kCoreStore = {kCoreName, kCoreRecord, "state.lock"};

// The folders this channel keeps for itself, by their whole paths, in the order they are told.
std::vector<std::string> own_folder_places(const std::string& data_root, const TwinLayout& layout) {
  std::vector<std::string> out;
  for (const char* name : {kCoreName, recovered_mail::kRootName, recovered_mail::kExportsName, kUpgradeDirName}) {
    out.push_back(join_path(data_root, name));
  }
  out.push_back(layout.records_root);
  out.push_back(layout.route_receipts_dir);
  out.push_back(layout.experiments_dir);
  return out;
}

bool entry_there(const std::string& path) {
  auto id = fs::identity_at(AT_FDCWD, path);
  return id.ok() && id->has_value();
}

// What Norvi's core folder at `path` says of this Norvi.
enum class Core {
  kStore,    // a folder holding its record as a file, whatever its mode or owner: a Norvi in use
  kUnknown,  // one that may hold it but cannot be looked into: shut by its mode or another user's, or a link that
             // leads to a folder holding it, or to nothing (a disk not mounted)
  kOther,    // anything else, which is judged as any folder of Norvi's own (or nothing there)
  kFailing,  // what the system failed to examine for now: told, as a failure of the look at Norvi's data is
};

// Whether the folder looked at as `id` keeps its owner from looking into it: another user's, or without the
// owner's read or search permission.
bool shut_to_owner(const FileIdentity& id) {
  return id.owner_uid != fs::effective_uid() || (id.mode & 0500) != 0500;
}

Core look_at_core(const std::string& path) {
  auto id = fs::identity_at(AT_FDCWD, path);
  if (!id) return Core::kFailing;
  if (!id->has_value()) return Core::kOther;
  FileIdentity folder = **id;
  if (folder.is_symlink()) {
    // Norvi's core moved elsewhere and linked back is Norvi's as much as in its place: it is put back, never set
    // aside for a first move to go into the Norvi it was.
    auto led = fs::identity_led_to_at(AT_FDCWD, path);
    if (led && !led->has_value()) return Core::kUnknown;
    if (!led || !(*led)->is_directory()) return Core::kOther;
    folder = **led;
  } else if (!folder.is_directory()) {
    return Core::kOther;
  }
  auto found = fs::identity_at(AT_FDCWD, join_path(path, kCoreRecord));
  // A record that cannot be looked at in a folder as it must be is the system's failure, not the folder's.
  if (!found) return shut_to_owner(folder) ? Core::kUnknown : Core::kFailing;
  if (!found->has_value() || !(*found)->is_regular()) return Core::kOther;
  return (*id)->is_symlink() ? Core::kUnknown : Core::kStore;
}

// The first folder at or below `top` (links not followed, names of `excluded` passed over at every level, as the
// look at Norvi's data passes them) that its owner cannot list or enter, or search for what it holds: another
// user's, or shut by its mode.
std::optional<std::string> shut_folder(const std::string& top, const NameList& excluded, int depth = 0) {
  constexpr int kDepth = 32;
  auto id = fs::identity_at(AT_FDCWD, top);
  if (!id || !id->has_value() || !(*id)->is_directory()) return std::nullopt;
  // A folder of the owner's is judged by its mode; another user's by whether it lets the owner in. A refusal of a
  // folder as it must be is the system's, and names nothing to mend.
  const bool owners = (*id)->owner_uid == fs::effective_uid();
  if (owners && shut_to_owner(**id)) return top;
  auto dir = fs::open_dir_at(AT_FDCWD, top);
  if (!dir) return !owners && dir.kind() == fs::FsError::kDenied ? std::optional<std::string>(top) : std::nullopt;
  auto names = fs::list_names(dir->get(), static_cast<std::size_t>(-1));
  if (!names) return !owners && names.kind() == fs::FsError::kDenied ? std::optional<std::string>(top) : std::nullopt;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    auto entry = fs::identity_at(dir->get(), name);
    if (!entry) {
      if (!owners && entry.kind() == fs::FsError::kDenied) return top;
      continue;
    }
    if (!entry->has_value() || !(*entry)->is_directory() || depth >= kDepth) continue;
    if (auto below = shut_folder(join_path(top, name), excluded, depth + 1)) return below;
  }
  return std::nullopt;
}

// What stands at the name of one of the owner's stores.
enum class Store {
  kNone,    // nothing; or what cannot be examined, left to the look at Norvi's data
  kOwners,  // what the store keeps there, or a folder of the owner's that cannot be looked into: a Norvi in use
  kLock,    // a store folder of the owner's holding only its lock file and what told commands set aside beside it
            // or its record: nothing of the owner's, as a store leaves it once its record was set aside
  kTaken,   // anything else: a link, a pipe, a socket, a folder where a file goes, another user's entry, a store
            // folder holding what its store never keeps there: not the store, whatever it holds
};

Store look_at_store(const std::string& data_root, const OwnerStore& store) {
  const std::string path = join_path(data_root, store.name);
  auto id = fs::identity_at(AT_FDCWD, path);
  if (!id || !id->has_value()) return Store::kNone;
  const FileIdentity& e = **id;
  if (e.owner_uid != fs::effective_uid()) return Store::kTaken;
  if (store.record == nullptr) return e.is_regular() ? Store::kOwners : Store::kTaken;
  if (!e.is_directory()) return Store::kTaken;
  // The record, whatever its mode or owner, is the store's (which tells what is wrong with it when asked).
  auto record = fs::identity_at(AT_FDCWD, join_path(path, store.record));
  if (!record || (record->has_value() && (*record)->is_regular())) return Store::kOwners;
  auto dir = fs::open_dir_at(AT_FDCWD, path);
  if (!dir) return Store::kOwners;
  auto names = fs::list_names(dir->get(), static_cast<std::size_t>(-1));
  if (!names) return Store::kOwners;
  for (const std::string& name : *names) {
    // The lock file, as whatever it is: the store itself tells what stands there when it is asked.
    if (name == store.lock) continue;
    const std::optional<std::string_view> base = fs::mend_leftover_base(name);
    if (base && (*base == store.lock || *base == store.record)) continue;
    return Store::kTaken;
  }
  return Store::kLock;
}

// Whether the owner's store at a store's name holds only a copy of the Free edition's own file there (copied by hand):
// no Norvi in use, and what the move carries there in its place (the copy kept beside it) is that file's data.
bool copy_of_free(const std::string& data_root, const OwnerStore& store) {
  const auto split = split_path(data_root);
  if (!split) return false;
  const std::string relative = store.record == nullptr ? std::string(store.name) : join_path(store.name, store.record);
  auto free = read_source_file(join_path(join_path(split->parent, kFreeAppId), relative));
  return free.ok() && free->has_value() && same_file_content(join_path(data_root, relative), **free);
}

// Whether what stands at the own folder `path` is not what this channel makes there; an error where it cannot be
// examined (the caller then keeps the move away in silence, as the scans would).
norvi::Result<bool> place_taken(const std::string& path) {
  auto id = fs::identity_at(AT_FDCWD, path);
  if (!id) return Status::Error(kMigrationReadFailed);
  if (!id->has_value()) return false;
  const FileIdentity& e = **id;
  if (!e.is_directory() || e.owner_uid != fs::effective_uid()) return true;
  // Norvi's core store was passed over before (look_at_core): a core folder here holds no record of it. One holding
  // only its lock file (and what told commands set aside beside it) is Norvi's own as a status ask leaves it; anything
  // else in it, Norvi did not put there.
  if (split_path(path) && split_path(path)->name == kCoreName) {
    return look_at_store(split_path(path)->parent, kCoreStore) == Store::kTaken;
  }
  // The recovered mail holding its header is Norvi's own, made by an import; data of its own, not a place taken.
  if (split_path(path) && split_path(path)->name == recovered_mail::kRootName) {
    auto header = fs::identity_at(AT_FDCWD, join_path(path, recovered_mail::kHeaderName));
    if (header.ok() && header->has_value() && (*header)->is_regular()) return false;
  }
  return tree_has_content(path, {}, std::string(), false);
}

// The entries at the top of `folder` that a told command left beside one of `own` (NAME.aside ...): Norvi's.
void add_told_leftovers(const std::string& folder, const std::vector<std::string>& own, std::vector<std::string>& out) {
  auto dir = fs::open_dir_at(AT_FDCWD, folder);
  if (!dir) return;
  auto names = fs::list_names(dir->get(), static_cast<std::size_t>(-1));
  if (!names) return;
  for (const std::string& name : *names) {
    const std::optional<std::string_view> base = fs::mend_leftover_base(name);
    if (base && std::find(own.begin(), own.end(), join_path(folder, std::string(*base))) != own.end()) {
      out.push_back(join_path(folder, name));
    }
  }
}

// Whether `name`, at the top of Norvi's data folder, is one Norvi keeps something under: its own names, its stores'
// and folders', and what its own steps and told commands leave beside them.
bool own_name(const std::string& name, const std::vector<std::string>& own_places, const std::string& data_root) {
  const auto listed = [](const NameList& names, std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  if (name.empty() || listed(fresh_root_names(), name)) return true;
  const std::optional<std::string_view> base = fs::mend_leftover_base(name);
  const std::string plain(base ? *base : std::string_view(name));
  if (listed(fresh_root_names(), plain) || listed(own_destination_names(), plain)) return true;
  for (const OwnerStore& store : kOwnerStores) {
    if (plain == store.name) return true;
  }
  const std::string path = join_path(data_root, plain);
  return std::find(own_places.begin(), own_places.end(), path) != own_places.end();
}

// Whether `name`, at the top of Norvi's data folder, is one Norvi may keep something under: its own names, and beside
// the record of a finished move, what the Free edition's data folder holds by that name, which that move carried here.
bool norvis_name(const std::string& name, const std::vector<std::string>& own_places, const std::string& data_root) {
  if (own_name(name, own_places, data_root)) return true;
  const auto split = split_path(data_root);
  if (!split) return true;
  return entry_there(join_path(data_root, kMarkerName)) &&
         entry_there(join_path(join_path(split->parent, kFreeAppId), name));
}

// The plain files at the top of Norvi's data folder, under names Norvi never uses, that no first move touches and
// that hold nothing of a Norvi in use (no store of Norvi's is a hidden file, and a move writes the same bytes over a
// copy of the Free edition's file): a hidden file of the owner's (a file manager's ".directory", say), and a file
// that holds exactly the bytes of the Free edition's file of its name (copied by hand). The move goes on beside
// them, and they stay as they are.
void add_files_beside(const std::string& data_root, const std::vector<std::string>& own_places,
                      std::vector<std::string>& out) {
  const auto split = split_path(data_root);
  auto dir = fs::open_dir_at(AT_FDCWD, data_root);
  if (!split || !dir) return;
  auto names = fs::list_names(dir->get(), static_cast<std::size_t>(-1));
  if (!names) return;
  for (const std::string& name : *names) {
    if (own_name(name, own_places, data_root)) continue;
    auto id = fs::identity_at(dir->get(), name);
    if (!id || !id->has_value() || !(*id)->is_regular() || (*id)->owner_uid != fs::effective_uid()) continue;
    const std::string path = join_path(data_root, name);
    bool beside = name.front() == '.';
    if (!beside) {
      auto free = read_source_file(join_path(join_path(split->parent, kFreeAppId), name));
      beside = free.ok() && free->has_value() && same_file_content(path, **free);
    }
    if (beside) out.push_back(path);
  }
}

// The first entry, by name, at the top of Norvi's data folder under a name Norvi never uses, where such entries
// alone hold data there (with `passed` passed over): what the owner put in Norvi's folder. None where anything of
// Norvi's own holds data beside them.
std::optional<std::string> stray_entry(const std::string& data_root, const TwinLayout& layout,
                                       const std::vector<std::string>& own_places, std::vector<std::string> passed) {
  auto dir = fs::open_dir_at(AT_FDCWD, data_root);
  if (!dir) return std::nullopt;
  auto names = fs::list_names(dir->get(), static_cast<std::size_t>(-1));
  if (!names) return std::nullopt;
  std::sort(names->begin(), names->end());
  std::vector<std::string> strays;
  for (const std::string& name : *names) {
    const std::string path = join_path(data_root, name);
    if (std::find(passed.begin(), passed.end(), path) != passed.end()) continue;
    if (!norvis_name(name, own_places, data_root)) strays.push_back(path);
  }
  if (strays.empty()) return std::nullopt;
  passed.insert(passed.end(), strays.begin(), strays.end());
  auto rest = destination_holds_data(data_root, layout, std::string(), passed);
  if (!rest.ok() || *rest) return std::nullopt;
  return strays.front();
}

// Where the look at whether Norvi holds data (destination_holds_data) failed: the folder of Norvi's own it could not
// look into, told with what lets it, else the failure as it was. One that lies in what the owner put at the top of
// Norvi's data folder under a name Norvi never uses is not Norvi's to mend (a command there would change a folder, or
// a whole tree, of the owner's or another user's): that entry is named alone, for the owner to move out.
Status look_failed(const std::string& data_root, const TwinLayout& layout, const Status& failed) {
  for (const auto& [top, excluded] : {std::pair{data_root, fresh_destination_names()},
                                      std::pair{layout.state_dir, NameList{"logs"}},
                                      std::pair{layout.records_root, NameList{}}}) {
    if (std::optional<std::string> shut = shut_folder(top, excluded)) {
      if (top == data_root && *shut != data_root) {
        const std::string rest = shut->substr(data_root.size() + 1);
        const std::string name = rest.substr(0, rest.find('/'));
        if (!norvis_name(name, own_folder_places(data_root, layout), data_root)) {
          return Status::Error(kMigrationDestinationStray)
              .about(join_path(data_root, name), norvi::RefusedPath::Form::kStray);
        }
      }
      return Status::Error(kMigrationDestinationUnreadable).about(*shut, norvi::RefusedPath::Form::kFolder);
    }
  }
  return failed;
}

// Whether, with `passed` passed over, the lite channel holds data only in `folder` (the state folder): with every
// entry at its top passed over too, nothing is left.
bool holds_only_in(const std::string& folder, const std::string& data_root, const TwinLayout& layout,
                   std::vector<std::string> passed) {
  auto dir = fs::open_dir_at(AT_FDCWD, folder);
  if (!dir) return false;
  auto names = fs::list_names(dir->get(), static_cast<std::size_t>(-1));
  if (!names) return false;
  for (const std::string& name : *names) passed.push_back(join_path(folder, name));
  auto rest = destination_holds_data(data_root, layout, std::string(), passed);
  return rest.ok() && !*rest;
}

}  // namespace

norvi::Result<bool> first_move_allowed(const std::string& data_root, const TwinLayout& layout) {
  // A Norvi whose core setup began is in use, whatever else its folders hold: never moved into. Where that cannot be
  // told, the core folder is told with what lets it be looked into.
  const std::string core = join_path(data_root, kCoreName);
  switch (look_at_core(core)) {
    case Core::kStore:
      return false;
    case Core::kFailing:
      // As where the look at Norvi's data fails: no move at this start, which is told, and the next looks again.
      return Status::Error(kMigrationReadFailed);
    case Core::kUnknown:
      // A link there is told with where it leads: put back in its place by the owner's own hand where it is Norvi's,
      // and otherwise set aside alone.
      return Status::Error(kMigrationDestinationUnreadable).about(core, norvi::RefusedPath::Form::kFolder);
    case Core::kOther:
      break;
  }
  // A store of the owner's keeps the move away; what stands at a store's name and is not that store is told as a
  // place taken, and a store folder holding only its lock file is passed over.
  std::vector<std::string> stores;
  std::vector<std::string> stores_taken;
  std::vector<std::string> stores_passed;
  for (const OwnerStore& store : kOwnerStores) {
    stores.push_back(join_path(data_root, store.name));
    switch (look_at_store(data_root, store)) {
      case Store::kOwners:
        if (!copy_of_free(data_root, store)) return false;
        stores_passed.push_back(stores.back());
        break;
      case Store::kTaken:
        stores_taken.push_back(stores.back());
        break;
      case Store::kLock:
        stores_passed.push_back(stores.back());
        break;
      case Store::kNone:
        break;
    }
  }
  auto holds = destination_holds_data(data_root, layout, std::string());
  if (!holds) return look_failed(data_root, layout, holds.status());
  if (!*holds && lite_stores_absent(data_root)) return true;
  // Nothing of the owner's stores: what a told command left beside an own folder or a store's name is Norvi's, and
  // an own folder's or a store's place taken is told; anything else keeps the move away, in silence, as data of the
  // owner's.
  const std::vector<std::string> own = own_folder_places(data_root, layout);
  std::vector<std::string> taken;
  for (const std::string& path : own) {
    auto is_taken = place_taken(path);
    if (!is_taken) return false;
    if (*is_taken) taken.push_back(path);
  }
  // Norvi's core folder holding only its lock file is passed over, as a store's folder holding only its lock file is.
  const bool core_lock_only = look_at_store(data_root, kCoreStore) == Store::kLock;
  if (entry_there(core) && !core_lock_only && std::find(taken.begin(), taken.end(), core) == taken.end()) return false;
  std::vector<std::string> passed(taken);
  if (core_lock_only) passed.push_back(core);
  passed.insert(passed.end(), stores_taken.begin(), stores_taken.end());
  passed.insert(passed.end(), stores_passed.begin(), stores_passed.end());
  std::vector<std::string> named(own);
  named.insert(named.end(), stores.begin(), stores.end());
  add_told_leftovers(data_root, named, passed);
  add_told_leftovers(layout.state_dir, own, passed);
  add_files_beside(data_root, own, passed);
  auto rest = destination_holds_data(data_root, layout, std::string(), passed);
  if (!rest.ok()) return false;
  if (*rest) {
    // What holds data in the state folder alone, with nothing of Norvi's in use beside it, Norvi never put there:
    // the state folder is told as a place taken, set aside whole (it holds nothing that Norvi cannot make again).
    // In the data folder, which holds Norvi's identity on this computer, it keeps the move away.
    if (!holds_only_in(layout.state_dir, data_root, layout, passed)) {
      // What the owner put in Norvi's data folder under a name Norvi never uses is theirs to move out: told, never
      // moved by a command (it may be anything of theirs); anything of Norvi's own beside it keeps the move away.
      // A record of a move under way that a told command set aside: that move goes on, late, and what it carried
      // here is Norvi's.
      if (receipt_set_aside(data_root)) return false;
      if (std::optional<std::string> stray = stray_entry(data_root, layout, own, passed)) {
        return Status::Error(kMigrationDestinationStray).about(*stray, norvi::RefusedPath::Form::kStray);
      }
      return false;
    }
    taken.push_back(layout.state_dir);
  }
  if (!taken.empty()) {
    return Status::Error(kMigrationDestinationTaken).about(taken.front(), norvi::RefusedPath::Form::kTakenFolder);
  }
  if (stores_taken.empty()) return true;
  const std::string& store = stores_taken.front();
  const bool folder = std::any_of(std::begin(kOwnerStores), std::end(kOwnerStores), [&](const OwnerStore& s) {
    return s.record != nullptr && join_path(data_root, s.name) == store;
  });
  return Status::Error(kMigrationDestinationTaken)
      .about(store, folder ? norvi::RefusedPath::Form::kTakenFolder : norvi::RefusedPath::Form::kTakenRecord);
}

bool receipt_set_aside(const std::string& data_root) {
  if (entry_there(join_path(data_root, kMarkerName))) return false;
  auto dir = fs::open_dir_at(AT_FDCWD, data_root);
  if (!dir) return false;
  auto names = fs::list_names(dir->get(), static_cast<std::size_t>(-1));
  if (!names) return false;
  return std::any_of(names->begin(), names->end(), [](const std::string& name) {
    const std::optional<std::string_view> base = fs::mend_leftover_base(name);
    return base && *base == kReceiptName;
  });
}

}  // namespace twin_local
