/*
 * Finds and removes the temporaries that a move cut short left in the lite folders. A run first
 * enters its process id in the receipt; a later clearing reads those ids back, works out from the
 * receipt which writes may still have been open, and builds for each folder the stems to look for.
 * Each folder is then listed and a file removed only when its name, its writer and its file record
 * all fit.
 */
#include "migration/migration_temporaries.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>

#include "platform/private_files.hpp"
#include "platform/registry_io.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_receipt.hpp"
#include "twin_local/twin_local_scan.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;
using norvi::Json;

bool names_hold(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The stems of `names` as temporaries name them, appended to `stems`.
void add_stems(std::vector<std::string>& stems, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    for (std::string& stem : migration_temp_stems(name)) stems.push_back(std::move(stem));
  }
}

// An entry that is not an unsigned integer is skipped, and a receipt without the list gives no
// writers, so that no temporary of a store or copy is taken for the move's own.
std::vector<std::uint64_t> receipt_writers(const Json& receipt) {
  std::vector<std::uint64_t> out;
  const Json& list = norvi::member(receipt, kWriters);
  if (!list.is_array()) return out;
  for (const Json& each : list) {
    if (auto pid = each.is_number_integer() ? norvi::json_unsigned(each) : std::nullopt) out.push_back(*pid);
  }
  return out;
}

// The regular files directly in `folder` outside `left_out`: what a copy phase from it writes, by name.
std::vector<std::string> free_plain_files(const std::string& folder, const NameList& left_out) {
  // A folder that cannot be opened or listed gives no names, and a file whose identity cannot be
  // read is passed over: a missing name only means that its temporary stays.
  std::vector<std::string> out;
  if (folder.empty()) return out;
  auto dir = fs::open_dir_at(AT_FDCWD, folder);
  if (!dir) return out;
  auto names = fs::list_names(dir->get(), static_cast<std::size_t>(-1));
  if (!names) return out;
  for (const std::string& name : *names) {
    if (names_hold(left_out, name)) continue;
    auto id = fs::identity_at(dir->get(), name);
    if (id && id->has_value() && (*id)->is_regular()) out.push_back(name);
  }
  return out;
}

// A store the move binds, by the receipt's key, its folder in the lite data folder ("" for the folder itself) and
// its file there.
struct BoundStore {
  const char* key;
  const char* folder;
  const char* file;
};
constexpr BoundStore kBoundStores[] = {
    {"family", "", "family.json"},
    {"onboarding", "onboarding-v1", "preferences.json"},
    {"profile", "local-profile-v1", "profile.json"},
};

// A store's outcome that never changes again: its write, if any, is behind it.
bool store_bound(const Json& receipt, const char* key) {
  // A missing or different outcome counts as not bound, so the store's temporaries are still
  // looked for.
  const Json& outcome = norvi::member(norvi::member(receipt, "rebind"), key);
  return outcome == "absent" || outcome == "present" || outcome == "imported";
}

}  // namespace

bool note_writer(Json& receipt) {
  const std::uint64_t self = fs::process_id();
  std::vector<std::uint64_t> writers = receipt_writers(receipt);
  // False tells the caller that the receipt is unchanged. An id already listed keeps its place and
  // is not moved to the end.
  if (std::find(writers.begin(), writers.end(), self) != writers.end()) return false;
  writers.push_back(self);
  // With 16 ids kept, a 17th makes the list 17 long and 17 - 16 = 1 goes from the front; a longer
  // list read from the receipt is cut to 16 as well.
  if (writers.size() > kWritersKept) writers.erase(writers.begin(), writers.end() - kWritersKept);
  receipt[kWriters] = writers;
  return true;
}

void remove_migration_temporaries(const std::string& directory, const MoveTemporaries& own) {
  auto dir = fs::open_dir_chain(directory, fs::DotPolicy::kRefuse);
  if (!dir) return;
  // Names are gathered first and removed after the listing, so that the folder does not change
  // while it is read.
  std::vector<std::string> names;
  (void)fs::list_directory(dir->fd.get(), [&](std::string_view name) {
    auto parts = parse_migration_temp_name(name);
    if (!parts) return fs::FsStatus();
    const bool journal = names_hold(own.journal, parts->stem);
    // A journal stem is enough by itself, but a store's or copy's temporary must also carry the
    // process id of a listed writer.
    const bool written = names_hold(own.written, parts->stem) && parts->pid &&
                         std::find(own.writers.begin(), own.writers.end(), *parts->pid) != own.writers.end();
    if (journal || written) names.emplace_back(name);
    return fs::FsStatus();
  });
  bool removed = false;
  for (const std::string& name : names) {
    auto id = fs::identity_at(dir->fd.get(), name);
    if (!id || !id->has_value()) continue;
    if (!fs::check_private_record(**id, fs::RecordRule::kExact0600).ok()) continue;
    // The device and inode just checked go with the name, so that a file put under it since the
    // check is not the one removed.
    fs::unlink_if_same(dir->fd.get(), name, fs::DevIno{(*id)->device, (*id)->inode});
    removed = true;
  }
  if (removed) (void)fs::sync_fd(dir->fd.get());
}

void clear_temporaries(const Json& receipt, const std::string& data_root, const std::string& free_root,
                       const TwinLayout& layout) {
  const std::vector<std::uint64_t> writers = receipt_writers(receipt);
  MoveTemporaries root{{}, {}, writers};
  add_stems(root.journal, {kReceiptName, kMarkerName, kToldName, kLeaseFailedName});
  // Once the phase is done its copies are no longer looked for, and the free folder need not be
  // listed.
  if (!free_root.empty() && !phase_done(receipt, "records")) {
    add_stems(root.written, free_plain_files(free_root, source_ignore_names(true)));
  }
  MoveTemporaries state{{}, {}, writers};
  if (!free_root.empty() && !phase_done(receipt, "state")) {
    add_stems(state.written, free_plain_files(free_state_folder(layout.state_dir).value_or(std::string()),
                                         state_ignore_names()));
  }
  for (const BoundStore& store : kBoundStores) {
    if (store_bound(receipt, store.key)) continue;
    // A store directly in the data folder adds its stems to the root's set, so this folder is
    // cleared once, after the loop, with the journal's and the copies' stems together.
    if (*store.folder == '\0') {
      add_stems(root.written, {store.file});
      continue;
    }
    MoveTemporaries folder{{}, {}, writers};
    add_stems(folder.written, {store.file});
    remove_migration_temporaries(join_path(data_root, store.folder), folder);
  }
  remove_migration_temporaries(data_root, root);
  remove_migration_temporaries(layout.state_dir, state);
}

}  // namespace twin_local
