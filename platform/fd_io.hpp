// Plain reads and closes on descriptors (pipes of child processes).
#pragma once

#include <cstddef>

#include "status.hpp"

namespace norvi {

// One read(2), repeated only on EINTR. 0 means end of stream. Fails with IO_READ.
Result<std::size_t> read_some(int fd, void* buffer, std::size_t size);
void close_fd(int fd);

}  // namespace norvi
