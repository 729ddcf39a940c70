/*
 * Turns a folder or file path into a checked handle, bytes or a refusal sentence, going through
 * directory descriptors so that a path swapped midway is noticed. Custody at start-up is the one
 * step that may create the folder; the later checks and reads expect it to exist. Reads build on
 * each other: the folder check yields an open descriptor, the private read works relative to it,
 * the stamped read wraps that with identities taken before and after, and verification repeats the
 * stamped read and compares. No state is kept between calls.
 */
#include "gmail/gmail_setup_files.hpp"

#include <fcntl.h>

#include "platform/file_paths.hpp"

namespace gmail_oauth {

namespace fs = norvi::fs;
using norvi::Result;
using norvi::Status;
using norvi::crypto::SecretBytes;

namespace {

// "/a/b/c" -> ("/a/b", "c"); "/c" -> ("/", "c"). Nothing when there is no parent or no name.
std::optional<std::pair<std::string, std::string>> split_parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return std::nullopt;
  return std::make_pair(slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1));
}

// Rebuilds the path of everything but the last name: {"a", "b", "gmail"} gives "/a/b", and
// {"gmail"} gives "/". Writing the bound as i + 1 < size also keeps an empty list from
// underflowing.
std::string join_parent(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += "/" + names[i];
  return out.empty() ? std::string("/") : out;
}

// Custody and the later checks share this test, so a folder accepted at start-up is judged by the
// same rule on every read. Changing the rule here changes both.
bool private_directory(const fs::FileIdentity& id) {
  return fs::check_private_directory(id, fs::DirRule::kNoGroupOther).ok();
}

std::string read_failure_text(fs::FsError kind) {
  switch (kind) {
    case fs::FsError::kNotFound:
    case fs::FsError::kSymlink:
    case fs::FsError::kDenied:
    case fs::FsError::kInvalidPath: return kFileUnavailableText;
    case fs::FsError::kNotRegular:
    case fs::FsError::kNotDirectory:
    case fs::FsError::kTooLarge: return kFileInvalidText;
    case fs::FsError::kForeignOwner:
    case fs::FsError::kBadMode:
    case fs::FsError::kLinkCount: return kFilePrivateText;
    case fs::FsError::kChanged: return kFileChangedText;
    // Any kind without a case above ends here, so a newly added error kind is reported as an
    // unread file until it gets its own case.
    default: return kFileUnreadText;
  }
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return norvi::crypto::sha256_hex(bytes); }

std::string file_stamp(const fs::FileIdentity& id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" + std::to_string(id.owner_uid) + ":" +
         std::to_string(id.group_gid) + ":" + std::to_string(id.mode) + ":" + std::to_string(id.links) + ":" +
         std::to_string(id.bytes) + ":" + std::to_string(id.modified) + ":" + std::to_string(id.modified_ns) + ":" +
         std::to_string(id.changed) + ":" + std::to_string(id.changed_ns);
}

// Size, link count and times are left out because adding or removing another entry in the folder
// changes them. A replaced folder or a changed owner, group or mode still alters the stamp.
std::string folder_stamp(const fs::FileIdentity& id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" + std::to_string(id.owner_uid) + ":" +
         std::to_string(id.group_gid) + ":" + std::to_string(id.mode);
}

Status open_setup_folder(const std::string& folder) {
  const Status refused = failure(kFolderCustodyText).about(folder, norvi::RefusedPath::Form::kFolder);
  auto names = fs::split_absolute(folder, fs::DotPolicy::kRefuse);
  // An empty list means "/" itself, which has no last name to open or create under a parent.
  if (!names || names->empty()) return refused;
  // The application data directory: reached from "/" without links, private to the effective user.
  auto parent = fs::DirChain::open(join_parent(*names));
  if (!parent) return refused;
  auto parent_id = parent->final_identity();
  if (!parent_id || !private_directory(*parent_id)) return refused;
  const std::string& name = names->back();
  if (!fs::check_name(name).ok()) return refused;

  bool created = false;
  auto opened = fs::open_dir_at(parent->fd(), name);
  if (!opened && opened.kind() == fs::FsError::kNotFound) {
    fs::FsStatus made = fs::make_private_dir_at(parent->fd(), name);
    // kExists means something else created the name after the first open failed. Both outcomes go
    // on to the same open and the same privacy check, so a folder that was not made here gets no
    // easier treatment.
    if (made.ok()) {
      created = true;
    } else if (made.kind() != fs::FsError::kExists) {
      return refused;
    }
    opened = fs::open_dir_at(parent->fd(), name);
  }
  if (!opened) return refused;
  auto id = fs::identity_of(opened->get());
  if (!id || !private_directory(*id)) return refused;
  // The path, walked again from "/", still leads to the directory just opened.
  auto again = fs::open_dir_chain(folder);
  if (!again) return refused;
  auto again_id = fs::identity_of(again->fd.get());
  if (!again_id || !again_id->same_file(*id)) return refused;
  // A new directory entry lives in the parent, so the parent is what must be synced for the folder
  // to survive a crash. A folder that already existed needs no sync.
  if (created && !fs::sync_fd(parent->fd()).ok()) return refused;
  return Status::Ok();
}

namespace {

Result<CheckedFolder> open_checked_folder(const std::string& folder) {
  auto names = fs::split_absolute(folder, fs::DotPolicy::kRefuse);
  if (!names) return failure(kFolderReviewText);
  if (names->empty()) {
    // "/" itself: canonical, but never a private folder of an ordinary account.
    auto root = fs::open_dir_chain("/");
    if (!root) return failure(kFolderUnavailableText);
    auto id = fs::identity_of(root->fd.get());
    if (!id) return failure(kFolderUnavailableText);
    if (!private_directory(*id)) return failure(kFolderPrivateText);
    return CheckedFolder{std::move(root->fd), *id};
  }
  // Every component above must be a real directory reached without links (the canonical form equals the path).
  auto parent = fs::DirChain::open(join_parent(*names), fs::WalkOptions{.search_only = true});
  if (!parent) return failure(kFolderReviewText);
  const std::string& name = names->back();
  // The status is taken by name before opening, so that a missing folder or link, a non-directory
  // and a wrong mode each get their own sentence instead of one open failure.
  auto status = fs::identity_at(parent->fd(), name);
  if (!status) return failure(kFolderUnavailableText);
  if (!status->has_value() || (*status)->is_symlink()) return failure(kFolderReviewText);
  const fs::FileIdentity& id = **status;
  if (!id.is_directory()) return failure(kFolderNotDirectoryText);
  if (!private_directory(id)) return failure(kFolderPrivateText);
  auto fd = fs::open_dir_at(parent->fd(), name);
  if (!fd) return failure(kFolderUnavailableText);
  auto opened = fs::identity_of(fd->get());
  if (!opened) return failure(kFolderUnavailableText);
  // The name could have been pointed elsewhere, or its mode changed, between the status and the
  // open. Only the identity of the open descriptor is handed on.
  if (!opened->same_file(id) || !private_directory(*opened)) return failure(kFolderReviewText);
  return CheckedFolder{std::move(*fd), *opened};
}

}  // namespace

Result<CheckedFolder> open_checked_setup_folder(const std::string& folder) {
  auto checked = open_checked_folder(folder);
  if (!checked) return checked.status().about(folder, norvi::RefusedPath::Form::kFolder);
  return checked;
}

// The descriptor is dropped on return, so success describes the folder at that moment only. Work
// that depends on the folder should use open_checked_setup_folder and keep its descriptor.
Status check_setup_folder(const std::string& folder) {
  auto checked = open_checked_setup_folder(folder);
  return checked ? Status::Ok() : checked.status();
}

Result<SecretBytes> read_private_setup_file(const std::string& path, std::size_t limit) {
  auto parts = split_parent(path);
  if (!parts || !fs::check_name(parts->second).ok()) return failure(kPathInvalidText);
  auto folder = open_checked_setup_folder(parts->first);
  if (!folder) return folder.status();
  // Reading relative to the checked descriptor keeps the file in the folder just verified, even if
  // the folder's path is renamed meanwhile.
  auto record = fs::read_record_at(folder->fd.get(), parts->second, fs::RecordRule::kNoGroupOther, limit);
  if (!record) return failure(read_failure_text(record.kind()));
  if (!record->has_value()) return failure(kFileUnavailableText);
  std::string& bytes = (*record)->bytes;
  SecretBytes out(bytes);
  // The plain string is wiped only after out has been filled from it; the other order would return
  // zeros.
  norvi::crypto::zero(bytes);
  return out;
}

Result<SetupFileContents> read_setup_file(const std::string& path, std::size_t limit) {
  auto parts = split_parent(path);
  if (!parts) return failure(kReadingChangedText);
  auto stamps = [&]() -> std::optional<std::pair<std::string, std::string>> {
    auto file = fs::identity_at(AT_FDCWD, path);
    auto folder = fs::identity_at(AT_FDCWD, parts->first);
    if (!file || !file->has_value() || !folder || !folder->has_value()) return std::nullopt;
    return std::make_pair(file_stamp(**file), folder_stamp(**folder));
  };
  auto before = stamps();
  // A file that is already absent stops here, so this function reports kReadingChangedText for it,
  // not the kFileUnavailableText of the private read.
  if (!before) return failure(kReadingChangedText);
  auto contents = read_private_setup_file(path, limit);
  if (!contents) return contents.status();
  auto after = stamps();
  if (!after || *after != *before) return failure(kReadingChangedText);  // the contents are zeroed on return
  SetupFileContents out;
  // The digest has to be taken before the next line moves the contents away.
  out.reading = SetupFileReading{path, before->first, before->second, sha256_hex(contents->view()), limit};
  out.bytes = std::move(*contents);
  return out;
}

Status verify_setup_file_unchanged(const SetupFileReading& reading) {
  auto again = read_setup_file(reading.path, reading.limit);
  if (!again) return again.status();
  // Path and limit match by construction, so the stamps and digest decide. A change of metadata
  // alone counts: going from mode 0600 to 0400 with the same bytes still fails.
  if (!(again->reading == reading)) return failure(kReadingChangedText);
  return Status::Ok();
}

// The outer optional says whether the question could be answered, the inner bool what the answer
// is. Testing the result alone would take a known absence for existence.
std::optional<bool> exists_following_links(const std::string& path) {
  auto exists = fs::path_exists(path);
  if (!exists) return std::nullopt;
  return *exists;
}

}  // namespace gmail_oauth
