// Paths as the system resolves them: canonical forms (every link followed), status with links followed,
// directory listings, component-wise comparison, and bounded reads of files named by a path whose links are
// followed on purpose (the owner's configuration and profile files, which may be links into a dotfiles folder).
//
// The owner-private stores never use these: they walk from "/" without links (private_files.hpp). These are for
// readers whose rules say "following links", and for checks that compare a canonical path with a fixed location.
// Every descriptor is opened O_CLOEXEC (and O_NONBLOCK, so a FIFO in a file's place never blocks a reader).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_files.hpp"

namespace norvi::fs {

// realpath(3): the absolute path with every link, "." and ".." resolved. Fails when any part is missing.
FsResult<std::string> canonical_path(std::string_view path);

// stat(2), following links.
FsResult<FileIdentity> identity_following(std::string_view path);
// Whether `path` names anything, following links as stat(2) does (a dangling link is absent). Fails only when the
// status cannot be asked for another reason than absence.
FsResult<bool> path_exists(const std::string& path);
// lstat(2) by path: the final link itself; nothing when the name does not exist.
FsResult<std::optional<FileIdentity>> identity_no_follow(std::string_view path);

// The entries of a directory (links followed to reach it), without "." and "..", in no particular order.
// Entries whose names cannot be read are skipped by the system; a directory that cannot be opened fails.
FsResult<std::vector<std::string>> directory_names(std::string_view path);

// The non-empty components of a path ("/a//b/" gives a, b).
std::vector<std::string_view> path_components(std::string_view path);
// Both paths name the same components in the same order (repeated and trailing "/" do not matter).
bool same_components(std::string_view a, std::string_view b);
// `path` is `base` or lies below it, compared component by component ("/home/ann2" is not inside "/home/ann").
bool inside_components(std::string_view path, std::string_view base);
// `base` joined with a relative path by one "/" ("/" + "usr/lib" gives "/usr/lib").
std::string join_path(std::string_view base, std::string_view relative);

// A file read through a path whose links are followed: its bytes and the status of the opened file.
struct FollowedFile {
  std::string bytes;
  FileIdentity identity;
};
// Opens `path` read-only (links followed), requires a regular file (kNotRegular), and reads at most
// `limit` + 1 bytes: more than `limit` gives kTooLarge, whatever the status said.
FsResult<FollowedFile> read_following(std::string_view path, std::size_t limit);

}  // namespace norvi::fs
