// The migration's questions about the two channels' directories, answered without changing them: does the lite
// channel already hold data of its own, does the free channel hold data the file carry-over cannot take (a typed
// import), and is any of the lite channel's own stores present.
//
// The answers rest on fixed lists of names: what a freshly started channel creates by itself (hub client files,
// webview caches, the migration's own files, lock files) is not data. The migration's own leftovers at the top
// of the lite root (".mig-" temporaries and "migrated-from-free.json.corrupt-" copies) and the draft store's
// leftover ".transmit-<pid>-<counter>" temporaries in the free "state" folder are not data either. Status
// queries never follow a final link. Answers are yes/no or a "TWIN_" code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/status.hpp"
#include "twin_local/twin_local.hpp"
#include "twin_local/twin_local_copy.hpp"

namespace twin_local {

// The names that may appear directly in a channel data root without counting as the owner's data, in order.
const NameList& fresh_root_names();
// The store names: "local-profile-v1", "onboarding-v1", "family.json".
const NameList& store_names();
// fresh_root_names without the store names, in the same order (the lite channel's own stores are data).
NameList fresh_destination_names();
// The names at the top of the lite data root that are Norvi's own and none of the owner's data: the fresh destination
// names and the hub client's lock files.
NameList own_destination_names();
// Whether `name` is what a command told to the owner left beside one of `names` (moved aside, on its way into a
// link's place, a copy, a record set aside as holding no JSON: norvi::fs::mend_leftover_base), and so as much Norvi's
// own, and as little the owner's data, as the name it was made from.
bool mend_leftover_of(std::string_view name, const NameList& names);
// The free data root's ignore list: the fresh-root names, ".device.lock" and ".drafts.lock" when the root
// exists, then "state".
NameList source_ignore_names(bool free_root_exists);
// The free state folder beside the lite one: the lite state folder's parent joined with "free"; nullopt when the
// lite state folder has no parent.
std::optional<std::string> free_state_folder(const std::string& lite_state_dir);
// What the free state folder's carry-over leaves out ("logs", "transmit-drafts-v1.json"). Its folders, the free
// edition's "route-receipts" and "experiments" among them, are passed over like any other while they hold nothing
// but empty folders.
const NameList& state_ignore_names();

// Whether the lite channel holds data: its root (fresh destination names, `leave_out` and pristine hub client
// lock files passed over, and the migration's own leftovers), then the layout's state directory ("logs" passed
// over), then its records root. What a told command left beside a name passed over is passed over too
// (mend_leftover_of). TWIN_MIGRATION_READ_FAILED. `passed_over`: whole paths passed over as well, each an entry at
// the top of the lite root or of the state directory, or the records root itself.
norvi::Result<bool> destination_holds_data(const std::string& lite_root, const TwinLayout& layout,
                                           const std::string& leave_out,
                                           const std::vector<std::string>& passed_over = {});

// The free entry behind a scan's answer, for the owner to be told: the one that needs a typed import (a yes), or
// the one the scan may not follow or could not examine (a code). `entry` is relative to the free folder it lies
// in, the free data folder or, with `state_folder`, the free state folder; `kind` is one of the copy's kinds
// (twin_local_copy.hpp). An empty entry when no entry is to blame (the folder itself): of kind kEntryFailing where
// the system failed to examine, open or list that folder, which is its owner's to open.
// `more`: for a yes, the other entries of the same folder the scan answers yes for, named like `entry`, so that
// they are told together.
struct ScanCause {
  std::string entry;
  std::string kind;
  bool state_folder = false;
  std::vector<std::string> more{};
};

// The names the lite channel keeps for itself in the folders the carry-over writes the free folders' plain files
// into, beyond those the carry-over leaves out: `data` for the top of the lite data folder, `state` for the lite
// state folder (either may be empty: nothing kept).
struct ReservedNames {
  NameFilter data;
  NameFilter state;
};

// Whether the free channel holds data that needs a typed import: the free state directory (the lite state
// directory's parent + "free"), the free root's "state" folder, then the free root itself. With `cause`, the entry
// behind a yes or a code is named there. A plain file under a name of `reserved` is an entry the carry-over
// cannot take as well (a yes, kind kEntryUnknown).
norvi::Result<bool> source_needs_typed_import(const std::string& free_root, bool free_root_exists,
                                              const std::string& lite_state_dir, ScanCause* cause = nullptr,
                                              const ReservedNames& reserved = {});

// Whether a free directory holds an entry outside `ignored` that the carry-over cannot take: a directory that
// holds more than empty directories, or whose content cannot be examined; a link that leads to a directory; a
// regular "transmit-drafts-v1.json"; the store folders among the ignored names are examined with
// store_directory_has_extra. Sockets, devices and pipes hold no data and are passed over, as are directories that
// hold nothing but empty directories. Any other link gives TWIN_MIGRATION_UNSAFE; a missing directory answers no.
// TWIN_MIGRATION_READ_FAILED. With `cause`, the entry behind a yes or a code is named there. A regular file whose
// name `reserved` holds (outside `ignored`) answers yes.
norvi::Result<bool> scan_source_tree(const std::string& directory, const NameList& ignored,
                                     ScanCause* cause = nullptr, const NameFilter& reserved = {});

// Whether a store folder holds more than its data file and lock file as regular files. A missing folder gives
// TWIN_MIGRATION_READ_FAILED, a non-directory TWIN_MIGRATION_UNSAFE.
norvi::Result<bool> store_directory_has_extra(const std::string& directory, const std::string& data_file,
                                              const std::string& lock_file);

// True when none of "family.json", "onboarding-v1", "local-profile-v1", "core", "drafts.json" can be examined in
// the lite root (a name that cannot be examined counts as absent).
bool lite_stores_absent(const std::string& lite_root);

}  // namespace twin_local
