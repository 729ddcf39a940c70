/*
 * Wraps descriptor calls so that interrupted reads and writes are retried here and failures come
 * back as error values. Reading comes in three waiting styles: as the descriptor itself behaves,
 * bounded by a deadline, or immediate on a descriptor prepared by set_nonblocking. Writing loops
 * until the bytes are gone, with SIGPIPE held back in the calling thread meanwhile.
 */
#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvi {

Result<std::size_t> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Status::Error("IO_READ", "read failed");
  }
}

Result<std::size_t> read_some_within(int fd, void* buffer, std::size_t size, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    // Recomputed from the fixed deadline on each pass, so interruptions do not extend the wait.
    // Rounding up turns a remainder of 0.4 ms into a 1 ms poll instead of an early timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Status::Error("IO_READ", "poll failed");
    if (rc == 0) return Status::Error("IO_TIMEOUT", "nothing arrived in time");
    // Readable, at its end (POLLHUP) or failed (POLLERR): the read tells which.
    return read_some(fd, buffer, size);
  }
}

Status write_to_pipe(int fd, std::string_view bytes) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Blocking must precede both the pending check and the first write, so that a SIGPIPE raised
  // here stays pending on this thread until it is taken.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  // A SIGPIPE already pending for another reason is left for its owner; only ours is consumed below.
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  Status result;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      // A short write resumes where it stopped: 4 of 10 bytes taken leaves 6 to send from offset
      // 4.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      result = Status::Error("IO_PIPE_CLOSED", "the reading end is closed");
      if (!was_pending) {
        // The zero timeout makes the wait return at once when no signal is pending, as when
        // SIGPIPE is ignored.
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    } else {
      result = Status::Error("IO_WRITE", std::strerror(errno));
    }
    break;
  }
  // Unblocking earlier would deliver the pending signal under the caller's disposition.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Status::Error("IO_FLAGS", "status flags could not be read");
  // F_SETFL replaces the status flags, so the old ones are carried over. They belong to the open
  // file description, which duplicated descriptors share.
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Status::Error("IO_FLAGS", "status flags could not be set");
  return Status::Ok();
}

Result<std::optional<std::size_t>> read_available(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    if (errno != EINTR) return Status::Error("IO_READ", "read failed");
  }
}

Result<bool> has_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return Status::Error("IO_FLAGS", "descriptor flags could not be read");
  return (flags & FD_CLOEXEC) != 0;
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace norvi
