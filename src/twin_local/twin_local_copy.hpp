// File tools of the migration's carry-over: copying the plain files of one directory into another, comparing a
// destination with the bytes to be written, moving a differing destination aside, reading one source file, and
// asking whether a tree still holds anything to carry.
//
// Sources are examined without following links, then opened O_NOFOLLOW|O_NONBLOCK and the opened file compared
// with the examined one, so a link or a FIFO swapped in between is refused, never followed or waited on. Links,
// FIFOs and sockets in a source are passed over; files of another user, hard-linked files and oversized files
// are refused. A destination is never overwritten unseen: identical bytes are left alone, differing ones are
// moved to a ".premig-" name beside it and labelled in the quarantine list. Copies are written through the
// private-file layer (exclusive ".mig-" temporary, full sync, rename, directory sync). Codes are bare "TWIN_"
// texts. None of these checks the migration lease; the caller holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace twin_local {

inline constexpr const char* kMigrationReadFailed = "TWIN_MIGRATION_READ_FAILED";
inline constexpr const char* kMigrationUnsafe = "TWIN_MIGRATION_UNSAFE";
inline constexpr const char* kMigrationSourceChanged = "TWIN_MIGRATION_SOURCE_CHANGED";
inline constexpr const char* kMigrationTypedStoreImportRequired = "TWIN_MIGRATION_TYPED_STORE_IMPORT_REQUIRED";

inline constexpr std::uint64_t kCopyMaxBytes = 268435456;       // one copied file
inline constexpr std::uint64_t kSourceFileMaxBytes = 4194304;   // one source file read whole
inline constexpr const char* kQuarantineInfix = ".premig-";

using NameList = std::vector<std::string>;
// Whether a name is one of a set that a list cannot hold (names of a form).
using NameFilter = std::function<bool(std::string_view name)>;

// What keeps a source entry from being carried, for the owner to be told.
inline constexpr const char* kEntrySpecial = "special";         // neither a file, a folder nor a link
inline constexpr const char* kEntryLink = "link";               // a symbolic link
inline constexpr const char* kEntryOtherOwner = "other_owner";  // a file of another user
inline constexpr const char* kEntryHardLink = "hard_link";      // a file with a second name
inline constexpr const char* kEntryTooLarge = "too_large";      // a file above what the move carries
inline constexpr const char* kEntryUnreadable = "unreadable";   // a file that cannot be opened
inline constexpr const char* kEntryFolder = "folder";           // a folder the move cannot carry
inline constexpr const char* kEntryUnknown = "unknown";         // a file that is no part of a store
inline constexpr const char* kEntryDamaged = "damaged";         // bytes that are not what their store expects
// A file or folder as it must be (the owner's, open to them) that the system failed to open, list or read: the disk
// failing, or no descriptor or memory left. Nothing the owner can mend in it: the system's, told as such.
inline constexpr const char* kEntryFailing = "failing";
// The same where, looked at again, the system refuses the owner access to it though it is theirs and open to them (a
// security policy such as AppArmor or SELinux, or a network mount): that lasts, and whoever manages it mends it.
inline constexpr const char* kEntryRefused = "refused";

// What an entry the system refused to open, list or read is told as: `fault` (what is wrong with it, as its caller
// found it) where there is one; else, for an entry its owner may open (`id`: a file they may read, a folder they may
// list and enter), or one that could not even be examined (no `id`), kEntryFailing; else kEntryUnreadable.
std::string refused_kind(const std::string& fault, const FileIdentity* id);

// The source entry a copy refused: its name in the source folder and one of the kinds above. An empty name when
// no entry of the source is in question (the source folder itself); a failure on the destination's side while an
// entry was being copied names that entry without a kind.
struct CopyRefusal {
  std::string name;
  std::string kind;
};

// What keeps the examined source file `id` from being carried whole (at most `max_bytes`, one link, the
// effective user's): one of the kinds above, or empty.
std::string source_file_fault(const FileIdentity& id, std::uint64_t max_bytes);

// What keeps the examined entry `id` of a store that must be exact from serving as one of its files (a regular
// file of the effective user with one link and permission bits exactly 0600) or, with `folder`, as one of its
// folders (a directory of the effective user, exactly 0700): one of the kinds above, or empty when it may. A
// folder where a file belongs is kEntryFolder, a file where a folder belongs kEntryUnknown (no part of the store).
std::string private_entry_fault(const FileIdentity& id, bool folder);

// Copies the regular files directly in `source` (not recursively) into `destination`, skipping excluded names,
// links, FIFOs, sockets and devices, and directories that hold nothing but empty directories. Returns the number of files written (an identical
// destination is neither rewritten nor counted). With `kept`, a destination that holds other bytes is the owner's
// own and stays as it is: never moved aside, never written, its name appended to `kept` (escaped, as the owner is
// shown it); the copy then takes its name only while nothing holds it, so a file that appears after the check is
// kept the same way. Codes: TWIN_MIGRATION_READ_FAILED, TWIN_MIGRATION_UNSAFE,
// TWIN_MIGRATION_SOURCE_CHANGED, TWIN_MIGRATION_SAVE_FAILED, TWIN_MIGRATION_TYPED_STORE_IMPORT_REQUIRED, or
// ensure_private_directory's. Files written before a failure stay; a quarantined destination is never moved back.
// With `refused`, a failure names the source entry to blame there. A regular file whose name `reserved` holds
// (a name the destination keeps for itself) is never written: the copy stops at it with
// TWIN_MIGRATION_TYPED_STORE_IMPORT_REQUIRED, naming it as kEntryUnknown.
norvi::Result<std::uint64_t> copy_directory_files(const std::string& source, const std::string& destination,
                                                  const NameList& excluded, std::vector<std::string>& quarantine,
                                                  std::vector<std::string>* kept = nullptr,
                                                  CopyRefusal* refused = nullptr, const NameFilter& reserved = {});

// One regular file of a copy, examined (without following) as `examined` in the open source folder: opened
// O_NOFOLLOW|O_NONBLOCK and required to be that very file (type, device, inode, size; else
// TWIN_MIGRATION_SOURCE_CHANGED, a link now there TWIN_MIGRATION_UNSAFE), compared with an existing destination
// (identical: false, nothing written; differing: quarantined, or with `kept` left alone and named there), then
// written (with `kept`, only under a name nothing holds by then, else false and named there). true when written.
norvi::Result<bool> copy_examined_file(int source_dir, const std::string& name, const FileIdentity& examined,
                                       const std::string& destination, std::vector<std::string>& quarantine,
                                       std::vector<std::string>* kept = nullptr);

// True only when `path` is a regular file (not followed if a link) holding exactly `bytes`.
bool same_file_content(const std::string& path, std::string_view bytes);

// Moves `existing` to `directory`/<file name as UTF-8>.premig-<seconds>-<counter> (the file name cut at a character
// where the whole would pass kNameMax), syncs the directory (its failure ignored) and appends the label (as UTF-8)
// to the list. TWIN_MIGRATION_UNSAFE when the move fails.
norvi::Status quarantine_existing(const std::string& directory, const std::string& existing,
                                  std::string_view file_name, std::vector<std::string>& quarantine,
                                  std::string_view label);

// The carry-over's record of one file it writes.
struct CarriedFile {
  std::string destination;  // the destination file's path
  std::string label;        // its label in the quarantine list
};
// quarantine_existing of the record's destination into `directory`, named after the destination's own file name.
norvi::Status quarantine_destination(const CarriedFile& file, std::vector<std::string>& quarantine,
                                     const std::string& directory);

// One optional source file: nullopt when missing; the bytes of a single-link regular file of the effective user
// of at most 4 MiB (any permission bits); else TWIN_MIGRATION_UNSAFE or TWIN_MIGRATION_READ_FAILED.
norvi::Result<std::optional<std::string>> read_source_file(const std::string& path);

// Whether a tree still holds anything to carry: a missing path holds nothing, a non-directory is content, a
// directory is content when it holds, at any depth, anything but empty directories, the excluded names (at every
// level) and the excluded subtree; with `allow_lock_files`, empty private ".device.lock" and ".drafts.lock" at
// the top level are passed over too (any other file of those names is content). TWIN_MIGRATION_READ_FAILED.
norvi::Result<bool> tree_has_content(const std::string& directory, const NameList& excluded,
                                     const std::string& excluded_subtree, bool allow_lock_files);

// The same, passing over as well the top-level entries for which `leftover` holds (the migration's own files).
using EntryFilter = std::function<bool(const std::string& name, const FileIdentity& identity)>;
norvi::Result<bool> tree_has_content(const std::string& directory, const NameList& excluded,
                                     const std::string& excluded_subtree, bool allow_lock_files,
                                     const EntryFilter& leftover);

// false when missing, true when the directory lists at least one entry; TWIN_MIGRATION_UNSAFE for a
// non-directory, TWIN_MIGRATION_READ_FAILED when it cannot be examined or listed.
norvi::Result<bool> directory_has_entries(const std::string& path);

}  // namespace twin_local
