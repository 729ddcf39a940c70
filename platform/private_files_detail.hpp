// What the owner-private file code's own sources share: a status read as a `FileIdentity`, and the last failed
// system call as a failure. Other callers use platform/private_files.hpp.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "platform/private_files.hpp"

namespace norvi::fs::detail {

inline FsFailure last_error() { return from_errno(errno); }

inline FileIdentity identity_from_stat(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.owner_uid = static_cast<std::uint32_t>(st.st_uid);
  id.mode = static_cast<std::uint32_t>(st.st_mode);
  id.links = static_cast<std::uint64_t>(st.st_nlink);
  id.bytes = static_cast<std::uint64_t>(st.st_size);
  id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  id.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  id.group_gid = static_cast<std::uint32_t>(st.st_gid);
  return id;
}

inline DevIno devino(const FileIdentity& id) { return DevIno{id.device, id.inode}; }

}  // namespace norvi::fs::detail
