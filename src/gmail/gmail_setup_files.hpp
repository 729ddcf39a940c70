// The Gmail setup folder "gmail" in the application data directory and the guarded reads of its files.
//
// Start-up takes the folder into custody once (`open_setup_folder`: reached from "/" without links, created 0700
// when absent, owned by the effective user with no group or other bits; an existing folder's mode is never
// changed). Every later read checks the folder again by path (`check_setup_folder`) and reads a file only when it
// is a private regular file of the effective user with one link, within the caller's byte limit, unchanged from
// before to after the read (`read_private_setup_file`). `read_setup_file` adds the stamps of the file and of its
// folder, so a later step can prove with `verify_setup_file_unchanged` that the file is still the one it read.
//
// Failures are the owner's sentences of the tables below (each function names its own); nothing here takes a
// lock. Contents are handed back in zeroing buffers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kSetupFolderName[] = "gmail";

// Texts.
inline constexpr char kFolderCustodyText[] = "Your Gmail setup folder is unavailable or needs private storage review.";
inline constexpr char kFolderReviewText[] = "Your Gmail setup folder is unavailable or needs review.";
inline constexpr char kFolderUnavailableText[] = "Your Gmail setup folder is unavailable.";
inline constexpr char kFolderPrivateText[] = "Your Gmail setup folder must be private to your account.";
inline constexpr char kFolderNotDirectoryText[] = "Your Gmail setup folder needs review.";
inline constexpr char kPathInvalidText[] = "Gmail setup path is invalid.";
inline constexpr char kFileUnavailableText[] = "Your Gmail setup file is unavailable.";
inline constexpr char kFileUncheckedText[] = "Your Gmail setup file could not be checked.";
inline constexpr char kFileInvalidText[] = "Your Gmail setup file is invalid.";
inline constexpr char kFilePrivateText[] = "Your Gmail setup file must be private and owned by your account.";
inline constexpr char kFileUnreadText[] = "Your Gmail setup file could not be read.";
inline constexpr char kFileChangedText[] = "Your Gmail setup file changed during reading.";
inline constexpr char kReadingChangedText[] =
    "Existing Google connections need review or reconnect. Import did not complete.";

// A failure of this module: the sentence is the code (`text()` gives it).
inline norvi::Status failure(std::string text) { return norvi::Status::Error(std::move(text)); }

// Lowercase hex SHA-256 of the bytes (64 digits): the client fingerprint and most Gmail digests.
std::string sha256_hex(std::string_view bytes);

// "device:inode:uid:gid:mode:links:size:mtime:mtime_ns:ctime:ctime_ns", the device number unchanged.
std::string file_stamp(const norvi::fs::FileIdentity& id);
// "device:inode:uid:gid:mode".
std::string folder_stamp(const norvi::fs::FileIdentity& id);

// One guarded read of a setup file (the contents travel beside it, never inside).
struct SetupFileReading {
  std::string path;
  std::string file_stamp;
  std::string folder_stamp;
  std::string sha256;
  std::size_t limit = 0;
  bool operator==(const SetupFileReading&) const = default;
};

struct SetupFileContents {
  norvi::crypto::SecretBytes bytes;
  SetupFileReading reading;
};

// Start-up custody of the folder: success, or kFolderCustodyText for every failure.
norvi::Status open_setup_folder(const std::string& folder);

// The folder is the absolute link-free path of a private directory of the effective user: kFolderReviewText
// (not absolute, a link, ".", ".." or a missing component on the way), kFolderUnavailableText (no status),
// kFolderNotDirectoryText, kFolderPrivateText.
norvi::Status check_setup_folder(const std::string& folder);
// The same check, keeping the folder open (reached without links) for work relative to it.
struct CheckedFolder {
  norvi::fs::UniqueFd fd;
  norvi::fs::FileIdentity identity;
};
norvi::Result<CheckedFolder> open_checked_setup_folder(const std::string& folder);

// The bounded private read: kPathInvalidText, the folder check's texts, kFileUnavailableText (absent, a link, the
// open fails), kFileUncheckedText, kFileInvalidText (not a regular file, over the limit), kFilePrivateText,
// kFileUnreadText, kFileChangedText.
norvi::Result<norvi::crypto::SecretBytes> read_private_setup_file(const std::string& path, std::size_t limit);

// The read with the stamps of the file and its folder before and after: read_private_setup_file's texts, or
// kReadingChangedText when a status cannot be taken or a stamp moved.
norvi::Result<SetupFileContents> read_setup_file(const std::string& path, std::size_t limit);

// Reads the file again with the reading's path and limit: its texts, or kReadingChangedText when the stamps or the
// digest differ.
norvi::Status verify_setup_file_unchanged(const SetupFileReading& reading);

// Whether a path names something, following links (a dangling link is absent): nullopt when the status cannot be
// asked for another reason than absence.
std::optional<bool> exists_following_links(const std::string& path);

}  // namespace gmail_oauth
