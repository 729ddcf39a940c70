// A one-shot TCP listener on the loopback address, for a browser that comes back to this computer (the Gmail
// account return), and the connections it accepts.
//
// The listening socket is made non-blocking and close-on-exec at creation and bound to 127.0.0.1 with a port the
// system picks. `accept` never blocks: no waiting connection is "nothing", to be polled again. Accepted sockets
// are close-on-exec (they do not inherit O_NONBLOCK on Linux; reads and writes are bounded by the receive and send
// timeouts the caller sets). EINTR and EAGAIN are "retry", never failures. Writes use MSG_NOSIGNAL, so a peer
// that went away never raises SIGPIPE. The peer's address is judged here: loopback means 127.0.0.0/8 or exactly
// ::1. Each object owns its descriptor and closes it when dropped; nothing is shared between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace norvi::net {

// Failure codes; the message is the system's description of the error.
inline constexpr const char* kListenFailed = "NET_LISTEN";    // socket, bind or listen
inline constexpr const char* kPortUnknown = "NET_PORT";       // getsockname
inline constexpr const char* kAcceptFailed = "NET_ACCEPT";    // accept4 other than "nothing waiting"
inline constexpr const char* kOptionFailed = "NET_OPTION";    // setsockopt
inline constexpr const char* kReadFailed = "NET_READ";        // recv other than "try again"
inline constexpr const char* kPeerClosed = "NET_PEER_CLOSED"; // end of stream

class Connection {
 public:
  Connection() = default;
  Connection(fs::UniqueFd fd, bool loopback_peer) : fd_(std::move(fd)), loopback_peer_(loopback_peer) {}

  bool valid() const { return fd_.valid(); }
  // Whether the peer is 127.0.0.0/8 or ::1.
  bool loopback_peer() const { return loopback_peer_; }

  // SO_RCVTIMEO and SO_SNDTIMEO.
  Status set_read_timeout(std::chrono::milliseconds timeout);
  Status set_write_timeout(std::chrono::milliseconds timeout);

  // One recv of at most `size` bytes: the count (at least 1), nothing when the read would block, timed out or was
  // interrupted (try again), or kPeerClosed / kReadFailed.
  Result<std::optional<std::size_t>> read_some(void* buffer, std::size_t size);
  // Sends every byte (within the send timeout); false when the peer or the timeout stopped it. Never SIGPIPE.
  bool write_all(std::string_view bytes);

  void close() { fd_.reset(); }

 private:
  fs::UniqueFd fd_;
  bool loopback_peer_ = false;
};

class LoopbackListener {
 public:
  LoopbackListener() = default;
  // A listening socket on 127.0.0.1 with a system-chosen port (non-blocking, close-on-exec). kListenFailed.
  static Result<LoopbackListener> open(int backlog = 16);

  bool valid() const { return fd_.valid(); }
  // The port the system chose. kPortUnknown.
  Result<std::uint16_t> port() const;
  // One waiting connection, or nothing when none waits (or the call was interrupted). kAcceptFailed.
  Result<std::optional<Connection>> accept();
  // Closes the socket: the port accepts nothing from then on.
  void close() { fd_.reset(); }

 private:
  explicit LoopbackListener(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  fs::UniqueFd fd_;
};

// Whether an IPv4 address (network byte order) lies in 127.0.0.0/8.
bool is_loopback_v4(std::uint32_t address_network_order);

}  // namespace norvi::net
