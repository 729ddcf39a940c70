#include "migration/first_move_strays.hpp"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "mail/recovered/recovered_mail_exports.hpp"
#include "mail/recovered/recovered_mail_root.hpp"
#include "migration/typed_mail_job.hpp"
#include "platform/private_files.hpp"
#include "platform/registry_io.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_scan.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;
using norvi::Status;

// The lite stores that are the owner's data wherever they stand; "core" is one only as Norvi keeps it (below).
constexpr const char* kOwnerStores[] = {"family.json", "onboarding-v1", "local-profile-v1", "drafts.json"};
constexpr const char* kCoreName = "core";
constexpr const char* kCoreRecord = "state.json";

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

// Whether the folder `path` (looked at as `id`) is this channel's core store: a folder of the owner's holding its
// record as a file.
bool is_core_store(const std::string& path, const FileIdentity& id) {
  if (!id.is_directory() || id.owner_uid != fs::effective_uid()) return false;
  auto record = fs::identity_at(AT_FDCWD, join_path(path, kCoreRecord));
  return record.ok() && record->has_value() && (*record)->is_regular();
}

// Whether what stands at the own folder `path` is not what this channel makes there; an error where it cannot be
// examined (the caller then keeps the move away in silence, as the scans would).
norvi::Result<bool> place_taken(const std::string& path) {
  auto id = fs::identity_at(AT_FDCWD, path);
  if (!id) return Status::Error(kMigrationReadFailed);
  if (!id->has_value()) return false;
  const FileIdentity& e = **id;
  if (!e.is_directory() || e.owner_uid != fs::effective_uid()) return true;
  if (split_path(path) && split_path(path)->name == kCoreName) return !is_core_store(path, e);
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

}  // namespace

norvi::Result<bool> first_move_allowed(const std::string& data_root, const TwinLayout& layout) {
  auto holds = destination_holds_data(data_root, layout, std::string());
  if (!holds) return holds.status();
  if (!*holds && lite_stores_absent(data_root)) return true;
  for (const char* store : kOwnerStores) {
    if (entry_there(join_path(data_root, store))) return false;
  }
  // Nothing of the owner's stores: what a told command left beside an own folder is Norvi's, and an own folder's
  // place taken is told; anything else keeps the move away, in silence, as data of the owner's.
  const std::vector<std::string> own = own_folder_places(data_root, layout);
  std::vector<std::string> taken;
  for (const std::string& path : own) {
    auto is_taken = place_taken(path);
    if (!is_taken) return false;
    if (*is_taken) taken.push_back(path);
  }
  const std::string core = join_path(data_root, kCoreName);
  if (entry_there(core) && std::find(taken.begin(), taken.end(), core) == taken.end()) return false;
  std::vector<std::string> passed(taken);
  add_told_leftovers(data_root, own, passed);
  add_told_leftovers(layout.state_dir, own, passed);
  auto rest = destination_holds_data(data_root, layout, std::string(), passed);
  if (!rest.ok() || *rest) return false;
  if (taken.empty()) return true;
  return Status::Error(kMigrationDestinationTaken).about(taken.front(), norvi::RefusedPath::Form::kTakenFolder);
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
