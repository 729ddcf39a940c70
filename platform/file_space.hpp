// Free room on a file system, asked through an open descriptor (fstatvfs): the fragment size and the fragments an
// unprivileged writer may still use. Nothing is opened or resolved by path.
#pragma once

#include <cstdint>

#include "platform/private_files.hpp"

namespace norvi::fs {

struct FileSystemSpace {
  std::uint64_t fragment_size = 0;        // f_frsize
  std::uint64_t available_fragments = 0;  // f_bavail
};

// The space of the file system that holds `fd`; a failed call is its classified errno.
FsResult<FileSystemSpace> file_system_space(int fd);

}  // namespace norvi::fs
