// Plain reads, writes and closes on descriptors (pipes of child processes).
//
// Writes never raise SIGPIPE: the writing thread blocks SIGPIPE for the duration of the write and consumes the
// one its own write raised on EPIPE, so a peer that closed its end gives an error value even in a process (or a
// test) where SIGPIPE is at its default disposition. The program also ignores SIGPIPE process-wide; this layer
// does not rely on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/status.hpp"

namespace norvi {

// One read(2), repeated only on EINTR. 0 means end of stream. Fails with IO_READ.
Result<std::size_t> read_some(int fd, void* buffer, std::size_t size);
// One read(2) once the descriptor is readable, waiting at most `wait`. 0 means end of stream. Fails with
// IO_TIMEOUT when nothing arrived in time (nothing was consumed), IO_READ otherwise.
Result<std::size_t> read_some_within(int fd, void* buffer, std::size_t size, std::chrono::milliseconds wait);
// Writes every byte, repeating short and interrupted writes. Fails with IO_PIPE_CLOSED when the reading end is
// closed (EPIPE, without SIGPIPE) and IO_WRITE otherwise.
Status write_to_pipe(int fd, std::string_view bytes);
// Adds O_NONBLOCK to the descriptor's status flags (read, then set again). Fails with IO_FLAGS.
Status set_nonblocking(int fd);
// One read(2) of a non-blocking descriptor, repeated only on EINTR: nothing when no byte is there yet (EAGAIN),
// 0 at the end of the stream. Fails with IO_READ.
Result<std::optional<std::size_t>> read_available(int fd, void* buffer, std::size_t size);
// Whether the descriptor has FD_CLOEXEC set. Fails with IO_FLAGS when its flags cannot be read.
Result<bool> has_close_on_exec(int fd);
void close_fd(int fd);

}  // namespace norvi
