/*
 * Carries the plain files of one folder into another and answers whether a tree still holds
 * anything to carry. The folder copy examines each entry by name without following links, decides
 * whether to pass over, refuse or copy it, and hands the file with its examined identity to the
 * single-file copy. That one opens the file, checks that it is still the examined one, settles
 * what happens to an existing destination and publishes the bytes under a temporary name.
 * Moved-aside destinations, kept names and the refused entry travel back through the caller's
 * lists and pointer. The private helpers at the top serve these steps and the tree walk.
 */
#include "twin_local/twin_local_copy.hpp"

#include <fcntl.h>

#include <algorithm>

#include "platform/fd_io.hpp"
#include "platform/registry_io.hpp"
#include "platform/text.hpp"
#include "twin_local/twin_local.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_locks.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;

norvi::Status copy_code(const char* c) { return norvi::Status::Error(c); }

constexpr std::size_t kCopyBlock = 8192;
// The largest std::size_t, passed to list_names as its limit so that no real folder reaches it.
constexpr std::size_t kEveryEntry = static_cast<std::size_t>(-1);

bool listed(const NameList& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The opened file is the examined one: same type, device, inode and size.
bool same_examined_file(const FileIdentity& examined, const FileIdentity& opened) {
  // 0170000 masks out the file type, so a permission change in between does not count: 0100644 and
  // 0100600 both give 0100000. The size is compared too, which catches the same inode having grown
  // or shrunk since it was examined.
  return (examined.mode & 0170000) == (opened.mode & 0170000) && examined.same_file(opened) &&
         examined.bytes == opened.bytes;
}

// Opens a path's final component without following it and without blocking, and requires the file examined a
// moment ago. nullopt when another file (a FIFO, another inode, another size) is there now.
fs::FsResult<std::optional<fs::UniqueFd>> open_examined(int dir_fd, const std::string& name,
                                                        const FileIdentity& examined) {
  auto fd = fs::open_file_at(dir_fd, name, fs::OpenAccess::kRead);
  if (!fd) return fd.failure();
  // Asked of the descriptor, not the name, so the answer belongs to the file that will be read
  // whatever happens to the name afterwards.
  auto opened = fs::identity_of(fd->get());
  if (!opened) return opened.failure();
  if (!same_examined_file(examined, *opened)) return std::optional<fs::UniqueFd>();
  return std::optional<fs::UniqueFd>(std::move(*fd));
}

// Streams the rest of `source` into `out` in 8 KiB blocks.
// Copies `source` to its end into `out`; `source_failed` is set where the read of the source failed, not the write.
fs::FsStatus stream_copy(int source, int out, bool& source_failed) {
  char block[kCopyBlock];
  for (;;) {
    // A read may return less than a block, and only 0 means the end. A 20000-byte file read in
    // full blocks gives 8192, 8192, 3616 and then 0.
    auto got = norvi::read_some(source, block, sizeof block);
    if (!got.ok()) {
      source_failed = true;
      return fs::FsFailure{fs::FsError::kIo, 0, -1};
    }
    if (*got == 0) return {};
    // Returns with source_failed still unset, which is how the caller tells a full or failing
    // destination from an unreadable source.
    if (fs::FsStatus s = fs::write_all(out, std::string_view(block, *got)); !s.ok()) return s;
  }
}

// Stops with true at the first entry that counts as content, and gives false only after the whole
// tree has shown none. `top` is true for the outermost folder only; the lock-file and leftover
// exceptions depend on it.
norvi::Result<bool> walk_tree(const std::string& path, const NameList& excluded, const std::string& subtree,
                              bool top, bool allow_lock_files, const EntryFilter* leftover) {
  auto dir = fs::open_dir_at(AT_FDCWD, path);
  if (!dir) return copy_code(kMigrationReadFailed);
  auto names = fs::list_names(dir->get(), kEveryEntry);
  if (!names) return copy_code(kMigrationReadFailed);
  for (const std::string& name : *names) {
    if (listed(excluded, name)) continue;
    const std::string child = join_path(path, name);
    if (!subtree.empty() && same_path(child, subtree)) continue;
    auto id = fs::identity_at(dir->get(), name);
    // A name that was listed but is gone or cannot be examined is an error, not an absence:
    // answering "empty" here could make a caller pass over data.
    if (!id || !id->has_value()) return copy_code(kMigrationReadFailed);
    const FileIdentity& entry = **id;
    if (top && allow_lock_files && (name == kDeviceLockName || name == kDraftsLockName)) {
      // Only an empty lock file in exact private form is passed over. One with a single byte in
      // it, or with mode 0644, counts as content.
      if (fs::check_private_record(entry, fs::RecordRule::kExact0600).ok() && entry.bytes == 0) continue;
      return true;
    }
    if (top && leftover && (*leftover)(name, entry)) continue;
    // Links land here as well, since the identity is the link's own, so a link to an empty folder
    // is content and is not walked.
    if (!entry.is_directory()) return true;
    auto below = walk_tree(child, excluded, subtree, false, false, leftover);
    // Passes up both a failure and a found entry; only a subfolder without content lets the loop
    // go on.
    if (!below.ok() || *below) return below;
  }
  return false;
}

norvi::Result<bool> tree_content(const std::string& directory, const NameList& excluded,
                                 const std::string& excluded_subtree, bool allow_lock_files,
                                 const EntryFilter* leftover) {
  // Settles the starting path before the walk: missing is no content, and anything but a real
  // folder, a link to one included, is content.
  auto id = fs::identity_at(AT_FDCWD, directory);
  if (!id) return copy_code(kMigrationReadFailed);
  if (!id->has_value()) return false;
  if (!(*id)->is_directory()) return true;
  return walk_tree(directory, excluded, excluded_subtree, true, allow_lock_files, leftover);
}

}  // namespace

// The type is tested first, so a folder is reported as a folder even if it also belongs to someone
// else or has several links. A file of exactly `max_bytes` passes.
std::string source_file_fault(const FileIdentity& id, std::uint64_t max_bytes) {
  if (id.is_directory()) return kEntryFolder;
  if (id.is_symlink()) return kEntryLink;
  if (!id.is_regular()) return kEntrySpecial;
  if (id.owner_uid != fs::effective_uid()) return kEntryOtherOwner;
  if (id.links != 1) return kEntryHardLink;
  if (id.bytes > max_bytes) return kEntryTooLarge;
  return std::string();
}

std::string refused_kind(const std::string& fault, const FileIdentity* id) {
  if (!fault.empty()) return fault;
  if (id == nullptr) return kEntryFailing;
  // A folder needs owner read and search (0500), a file only owner read (0400). A folder of mode
  // 0300 gives 0300 & 0500 = 0100, so it is unreadable; a file of mode 0640 gives 0400, so the
  // failure is put down to the system.
  const std::uint32_t open_to_owner = id->is_directory() ? 0500 : 0400;
  return id->owner_uid == fs::effective_uid() && (id->mode & open_to_owner) == open_to_owner ? kEntryFailing
                                                                                              : kEntryUnreadable;
}

std::string private_entry_fault(const FileIdentity& id, bool folder) {
  if (id.is_symlink()) return kEntryLink;
  const fs::FsStatus refused = folder ? fs::check_private_directory(id, fs::DirRule::kExact0700)
                                      : fs::check_private_record(id, fs::RecordRule::kExact0600);
  if (refused.ok()) return std::string();
  // Owner, link count and mode have kinds of their own. Whatever else was refused is sorted below
  // by what the entry is, where a folder can only mean that a file was wanted.
  switch (refused.kind()) {
    case fs::FsError::kForeignOwner:
      return kEntryOtherOwner;
    case fs::FsError::kLinkCount:
      return kEntryHardLink;
    case fs::FsError::kBadMode:
      return kEntryUnreadable;
    default:
      break;
  }
  if (id.is_directory()) return kEntryFolder;
  if (id.is_regular()) return folder ? kEntryUnknown : kEntryUnreadable;
  return kEntrySpecial;
}

// Any failure to examine, open or read gives false, so a destination that cannot be compared is
// treated as different. Sizes are compared before the open, so a file of another length is not
// read at all.
bool same_file_content(const std::string& path, std::string_view bytes) {
  auto examined = fs::identity_at(AT_FDCWD, path);
  if (!examined || !examined->has_value()) return false;
  const FileIdentity& id = **examined;
  if (!id.is_regular() || id.bytes != bytes.size()) return false;
  auto fd = open_examined(AT_FDCWD, path, id);
  if (!fd || !fd->has_value()) return false;
  auto content = fs::read_to_end((*fd)->get(), bytes.size());
  return content.ok() && *content == bytes;
}

norvi::Status quarantine_existing(const std::string& directory, const std::string& existing,
                                  std::string_view file_name, std::vector<std::string>& quarantine,
                                  std::string_view label) {
  // The seconds and the counter together keep two moves of the same name apart. With ten digits of
  // seconds and counter 7 the tail is 8 + 10 + 1 + 1 = 20 bytes.
  const std::string tail =
      kQuarantineInfix + std::to_string(unix_seconds_now()) + "-" + std::to_string(next_migration_counter());
  // The file's own name goes first, cut where the whole would pass kNameMax (at a character's start).
  std::string name = norvi::text::utf8_lossy(file_name);
  if (name.size() + tail.size() > kNameMax) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. While the first byte to be cut off is
    // one, the cut moves back, so that no character is split. If a two-byte character starts at
    // keep - 1, the cut moves back by one and drops it whole.
    std::size_t keep = kNameMax - tail.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  name += tail;
  if (!fs::rename_at(AT_FDCWD, existing, AT_FDCWD, join_path(directory, name)).ok()) {
    return copy_code(kMigrationUnsafe);
  }
  if (auto dir = fs::open_dir_at(AT_FDCWD, directory)) sync_directory(std::move(*dir));
  // Added only after the rename succeeded, so the list names nothing that is still in its place.
  quarantine.push_back(norvi::text::utf8_lossy(label));
  return norvi::Status::Ok();
}

norvi::Status quarantine_destination(const CarriedFile& file, std::vector<std::string>& quarantine,
                                     const std::string& directory) {
  auto split = split_path(file.destination);
  // A path that does not split leaves the name empty, and the moved file is then called by the
  // tail alone.
  const std::string name = split ? split->name : std::string();
  return quarantine_existing(directory, file.destination, name, quarantine, file.label);
}

norvi::Result<std::optional<std::string>> read_source_file(const std::string& path) {
  auto examined = fs::identity_at(AT_FDCWD, path);
  if (!examined) return copy_code(kMigrationReadFailed);
  if (!examined->has_value()) return std::optional<std::string>();
  const FileIdentity& id = **examined;
  if (!id.is_regular() || id.bytes > kSourceFileMaxBytes || id.links != 1 || id.owner_uid != fs::effective_uid()) {
    return copy_code(kMigrationUnsafe);
  }
  auto fd = open_examined(AT_FDCWD, path, id);
  // A link found at the open took the place of the regular file just examined, so it is unsafe;
  // other open failures are reported as reads that failed.
  if (!fd) return copy_code(fd.kind() == fs::FsError::kSymlink ? kMigrationUnsafe : kMigrationReadFailed);
  if (!fd->has_value()) return copy_code(kMigrationUnsafe);  // not the file that passed the checks
  // The limit is applied again while reading, because the file can grow after its size was
  // checked.
  auto bytes = fs::read_to_end((*fd)->get(), kSourceFileMaxBytes);
  if (!bytes) return copy_code(bytes.kind() == fs::FsError::kTooLarge ? kMigrationUnsafe : kMigrationReadFailed);
  return std::optional<std::string>(std::move(*bytes));
}

norvi::Result<bool> directory_has_entries(const std::string& path) {
  auto id = fs::identity_at(AT_FDCWD, path);
  if (!id) return copy_code(kMigrationReadFailed);
  if (!id->has_value()) return false;
  if (!(*id)->is_directory()) return copy_code(kMigrationUnsafe);
  auto dir = fs::open_dir_at(AT_FDCWD, path);
  if (!dir) return copy_code(kMigrationReadFailed);
  auto first = fs::list_names(dir->get(), 1);  // more than one: kTooLarge, which answers as well
  if (!first) return first.kind() == fs::FsError::kTooLarge ? norvi::Result<bool>(true) : copy_code(kMigrationReadFailed);
  // Reached with no name or exactly one; a folder with two or more has already answered true
  // through the limit.
  return !first->empty();
}

norvi::Result<bool> tree_has_content(const std::string& directory, const NameList& excluded,
                                     const std::string& excluded_subtree, bool allow_lock_files) {
  return tree_content(directory, excluded, excluded_subtree, allow_lock_files, nullptr);
}

norvi::Result<bool> tree_has_content(const std::string& directory, const NameList& excluded,
                                     const std::string& excluded_subtree, bool allow_lock_files,
                                     const EntryFilter& leftover) {
  // An empty std::function throws when called, so it is turned into null, which the walk tests
  // before each use.
  return tree_content(directory, excluded, excluded_subtree, allow_lock_files, leftover ? &leftover : nullptr);
}

norvi::Result<bool> copy_examined_file(int source_dir, const std::string& name, const FileIdentity& examined,
                                       const std::string& destination, std::vector<std::string>& quarantine,
                                       std::vector<std::string>* kept) {
  // Opened without following and without blocking; a link swapped in fails the open, anything else swapped
  // in fails the comparison with what was examined.
  auto opened = open_examined(source_dir, name, examined);
  // Every failed open gets this one code, whatever its cause. copy_directory_files opens the name
  // again to find out whether the source is to blame.
  if (!opened) return copy_code(kMigrationUnsafe);
  if (!opened->has_value()) return copy_code(kMigrationSourceChanged);
  const fs::UniqueFd& in = **opened;

  // Only a destination that certainly does not exist goes straight to the copy; one that cannot be examined
  // is never replaced unseen.
  const std::string target = join_path(destination, name);
  auto existing = fs::identity_at(AT_FDCWD, target);
  if (!existing) return copy_code(kMigrationReadFailed);
  // The source file, as it must be, that the system failed to read: named, as the system's failure.
  const norvi::Status source_failed =
      copy_code(kMigrationReadFailed).with_entry(norvi::EntryAtFault{name, kEntryFailing});
  // Holds the source's bytes once they were read for the comparison. That read left the descriptor
  // at its end, so streaming from it afterwards would write an empty file.
  std::optional<std::string> held;
  if (existing->has_value()) {
    // The source is read whole before the destination is touched, so a source that fails here
    // leaves the existing file under its name.
    auto bytes = fs::read_to_end(in.get(), kCopyMaxBytes);
    if (!bytes) return source_failed;
    if (same_file_content(target, *bytes)) return false;
    if (kept != nullptr) {
      kept->push_back(norvi::text::escaped_name(name));  // shown to the owner exactly, bytes that are not UTF-8 too
      return false;
    }
    if (norvi::Status s = quarantine_existing(destination, target, name, quarantine, name); !s.ok()) return s;
    held = std::move(*bytes);
  }

  if (norvi::Status s = ensure_private_directory(destination); !s.ok()) return s;
  // Publishing goes through this open folder, so the temporary file and the final name are
  // resolved in the same directory.
  auto dir = fs::open_dir_chain(destination, fs::DotPolicy::kSkip);
  if (!dir) return copy_code(kMigrationSaveFailed);
  fs::PublishOptions options;
  options.temp_name = migration_temp_name(name);
  // Where the owner's files are kept, the copy only takes a name nothing holds when it is put in place: a file the
  // owner wrote since the check above stays theirs.
  options.replace = kept != nullptr ? fs::Replace::kIfAbsent : fs::Replace::kOverwrite;
  fs::PublishStep failed = fs::PublishStep::kCreate;
  options.failed_step = &failed;
  bool read_failed = false;
  // Without held bytes the content is streamed, which spares memory for large files; the content
  // argument below is then empty. The callback notes a failed read in read_failed, since
  // publish_at reports only that writing failed.
  if (!held) options.write_content = [&](int out) { return stream_copy(in.get(), out, read_failed); };
  auto published = fs::publish_at(dir->fd.get(), name, held ? std::string_view(*held) : std::string_view(),
                                  options);
  if (!published) {
    if (read_failed) return source_failed;
    // Only one failure means that the owner's file got there first: owner files are being kept,
    // the step was putting the copy in place, and the name already existed. Everything else is a
    // failed save.
    if (kept == nullptr || failed != fs::PublishStep::kReplace || published.kind() != fs::FsError::kExists) {
      return save_failed(published.failure(), destination);
    }
    kept->push_back(norvi::text::escaped_name(name));
    return false;
  }
  return true;
}

norvi::Result<std::uint64_t> copy_directory_files(const std::string& source, const std::string& destination,
                                                  const NameList& excluded, std::vector<std::string>& quarantine,
                                                  std::vector<std::string>* kept, CopyRefusal* refused,
                                                  const NameFilter& reserved) {
  // Records the entry to blame, if the caller asked for it, and returns the code, so that each
  // refusal below is a single return.
  auto refuse = [refused](const std::string& name, const char* kind, const char* c) {
    if (refused != nullptr) *refused = CopyRefusal{name, kind};
    return copy_code(c);
  };
  auto src = fs::open_dir_at(AT_FDCWD, source);
  if (!src) return copy_code(kMigrationReadFailed);
  auto names = fs::list_names(src->get(), kEveryEntry);
  if (!names) return copy_code(kMigrationReadFailed);
  std::uint64_t written = 0;
  for (const std::string& name : *names) {
    if (listed(excluded, name)) continue;
    auto examined = fs::identity_at(src->get(), name);
    if (!examined || !examined->has_value()) return copy_code(kMigrationReadFailed);
    const FileIdentity& id = **examined;
    // Links are passed over before the owner is looked at, so another user's link does not stop
    // the copy, while another user's FIFO does.
    if (id.is_symlink()) continue;
    if (id.owner_uid != fs::effective_uid()) return refuse(name, kEntryOtherOwner, kMigrationUnsafe);
    if (id.is_directory()) {
      // A folder that holds nothing but empty folders holds no data, whatever its name; one whose content cannot
      // be examined may.
      auto content = tree_has_content(join_path(source, name), {}, std::string(), false);
      // The inner walk gets no excluded names, so an excluded name inside a subfolder still counts
      // as content there.
      if (content.ok() && !*content) continue;
      return refuse(name, kEntryFolder, kMigrationTypedStoreImportRequired);
    }
    if (!id.is_regular()) continue;  // FIFOs, sockets, devices
    if (reserved && reserved(name)) return refuse(name, kEntryUnknown, kMigrationTypedStoreImportRequired);
    if (id.links != 1) return refuse(name, kEntryHardLink, kMigrationUnsafe);
    if (id.bytes > kCopyMaxBytes) return refuse(name, kEntryTooLarge, kMigrationUnsafe);

    auto copied = copy_examined_file(src->get(), name, id, destination, quarantine, kept);
    if (!copied) {
      // A source that does not open is to blame; a failure on the destination's side names the entry that was
      // being copied, without a kind: nothing is wrong with it.
      if (copied.status().code() == kMigrationUnsafe && !fs::open_file_at(src->get(), name, fs::OpenAccess::kRead)) {
        // The same code also comes from a destination that could not be moved aside. The second
        // open separates the two: if it succeeds, the source is not blamed and the code goes on
        // below.
        return refuse(name, refused_kind(std::string(), &id).c_str(), kMigrationUnsafe);
      }
      // A source that opened but failed while being read comes back with its entry and kind
      // attached, and both are passed on as they are.
      if (const std::optional<norvi::EntryAtFault>& at = copied.status().entry()) {
        return refuse(name, at->kind.c_str(), copied.status().code().c_str());
      }
      if (refused != nullptr) *refused = CopyRefusal{name, std::string()};
      return copied.status();
    }
    // False means that an identical destination was found or the owner's file was kept; neither
    // counts as written.
    if (*copied) ++written;
  }
  return written;
}

}  // namespace twin_local
