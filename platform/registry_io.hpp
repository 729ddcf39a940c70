// Small descriptor operations beside the owner-private file layer: positioned reads, appending at the end of a
// file, truncation, and directory listings. Errors use the layer's kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_files.hpp"

namespace norvi::fs {

// One pread(2) at `offset`, repeated only on EINTR. 0 means the end of the file.
FsResult<std::size_t> read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);
// Moves to the end of the file and writes all of `bytes` there (short writes continue, EINTR retried).
FsStatus append_all(int fd, std::string_view bytes);
// ftruncate(2), repeated on EINTR.
FsStatus truncate_to(int fd, std::uint64_t size);

// The names of a directory's entries without "." and "..", in the order the listing gives them. Reads through a
// duplicate of `dir_fd`, so the caller's descriptor keeps its position. More than `max_entries` entries give
// kTooLarge; a failed read gives kIo with its errno.
FsResult<std::vector<std::string>> list_names(int dir_fd, std::size_t max_entries);

}  // namespace norvi::fs
