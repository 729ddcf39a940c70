/*
 * Opens an IPv4 TCP socket on loopback, hands out the connections that arrive and moves bytes over
 * them. A caller opens the listener, reads its port, polls accept, then sets timeouts on the
 * accepted connection before reading or writing, because that socket blocks without them.
 * Conditions worth a retry come back as an empty optional, while failures carry a code and a text.
 * A connection owns its own descriptor, so closing the listener leaves it open.
 */
#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace norvi::net {

namespace {

// Must run right after the failed call, since another system call in between may overwrite errno.
Status system_failure(const char* code) { return Status::Error(code, fs::os_error_text(errno)); }

Status set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  // Whole seconds and the rest are split: 1500 ms becomes 1 s and 500000 us. A zero timeval means
  // no timeout to the socket, so 0 ms waits without limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return system_failure(kOptionFailed);
  return Status::Ok();
}

bool loopback_address(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    return is_loopback_v4(v4->sin_addr.s_addr);
  }
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);  // exactly ::1
  }
  return false;
}

}  // namespace

bool is_loopback_v4(std::uint32_t address_network_order) { return (ntohl(address_network_order) >> 24) == 127; }

Status Connection::set_read_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

Status Connection::set_write_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

Result<std::optional<std::size_t>> Connection::read_some(void* buffer, std::size_t size) {
  // A zero size would also return 0 on a live stream, so callers must offer room for at least one
  // byte.
  const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
  if (n > 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  if (n == 0) return Status::Error(kPeerClosed, "end of stream");
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<std::size_t>();
  return system_failure(kReadFailed);
}

bool Connection::write_all(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      // send may take a part: of 10 bytes with 4 taken, the next call sends 6 from offset 4.
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;  // the send timeout, or the peer went away
  }
  return true;
}

Result<LoopbackListener> LoopbackListener::open(int backlog) {
  fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return system_failure(kListenFailed);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return system_failure(kListenFailed);
  }
  if (::listen(fd.get(), backlog) != 0) return system_failure(kListenFailed);
  return LoopbackListener(std::move(fd));
}

Result<std::uint16_t> LoopbackListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // open bound port 0, so the kernel's choice has to be read back from the socket.
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return system_failure(kPortUnknown);
  }
  if (address.sin_family != AF_INET || ntohs(address.sin_port) == 0) {
    return Status::Error(kPortUnknown, "no port bound");
  }
  return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

Result<std::optional<Connection>> LoopbackListener::accept() {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    // A connection reset before it was taken (ECONNABORTED) is one that no longer waits.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return std::optional<Connection>();
    }
    return system_failure(kAcceptFailed);
  }
  return std::optional<Connection>(Connection(fs::UniqueFd(fd), loopback_address(peer)));
}

}  // namespace norvi::net
