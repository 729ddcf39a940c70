/*
 * Tests whether a TCP connection to an IPv4 address and port succeeds within a time limit. Text
 * input is parsed strictly, without name lookup, and then one non-blocking connect is followed by
 * poll until it settles or the deadline passes. The internal outcome is turned into a result code
 * and a reason for the C entry point, or into a plain yes or no for callers that hold a binary
 * address. The socket is closed on return, so a successful connection is not kept.
 */
#include "platform/network_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/private_files.hpp"

namespace norvi::net {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the sum within 99999, far from overflow; "65536" passes here and
  // fails the range check. Leading zeros are accepted: "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

sockaddr_in address_of(const std::array<std::uint8_t, 4>& a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The octets already stand in network order, so they are copied without a byte swap.
  std::memcpy(&sa.sin_addr.s_addr, a.data(), 4);
  return sa;
}

enum class Connect { kReady, kFailed, kDenied, kWaiting, kNoSocket };

Connect denied_or_failed(int error) { return error == EPERM || error == EACCES ? Connect::kDenied : Connect::kFailed; }

// One non-blocking connect, waited for until `limit` has passed.
Connect connect_within(const sockaddr_in& sa, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  fs::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return Connect::kNoSocket;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return Connect::kReady;
  // After EINTR the connect goes on in the background, so it is awaited just like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return denied_or_failed(errno);
  for (;;) {
    // Rounding up turns a remaining 0.4 ms into a 1 ms poll instead of giving up early. An
    // interrupted poll recomputes this, so signals do not extend the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Connect::kWaiting;
    pollfd p{sock.get(), POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Connect::kFailed;
    if (rc == 0) return Connect::kWaiting;
    int error = 0;
    socklen_t len = sizeof error;
    // A refused connect also wakes poll, so SO_ERROR has to tell success from failure.
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return Connect::kFailed;
    if (error == 0) return Connect::kReady;
    return denied_or_failed(error);
  }
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0, digits = 0;
  std::uint32_t value = 0;
  bool leading_zero = false;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0 || part > 3) return std::nullopt;
      out[part++] = static_cast<std::uint8_t>(value);
      digits = 0;
      value = 0;
      leading_zero = false;
      continue;
    }
    const char c = text[i];
    if (c < '0' || c > '9' || leading_zero || digits == 3) return std::nullopt;
    if (digits == 0 && c == '0') leading_zero = true;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 255) return std::nullopt;
    ++digits;
  }
  if (part != 4) return std::nullopt;
  return out;
}

std::int32_t probe_tcp(const char* host, const char* port, std::chrono::milliseconds limit, std::int32_t* reason) {
  std::int32_t ignored = 0;
  std::int32_t& out = reason != nullptr ? *reason : ignored;
  // Stays -1 when the input is invalid, no socket could be made or the limit passed; a settled
  // connect overwrites it.
  out = -1;
  if (host == nullptr || port == nullptr) return kProbeFailed;
  const auto address = parse_ipv4(host);
  const auto number = parse_port(port);
  if (!address || !number) return kProbeFailed;
  switch (connect_within(address_of(*address, *number), limit)) {
    case Connect::kReady:
      out = 0;
      return kProbeReady;
    case Connect::kFailed:
      out = 0;
      return kProbeFailed;
    case Connect::kDenied:
      out = kReasonLocalNetworkDenied;
      return kProbeDenied;
    case Connect::kWaiting:
      return kProbeWaiting;
    case Connect::kNoSocket:
      return kProbeFailed;
  }
  return kProbeFailed;
}

bool tcp_connects_within(const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                         std::chrono::milliseconds limit) {
  return connect_within(address_of(address, port), limit) == Connect::kReady;
}

}  // namespace norvi::net

extern "C" std::int32_t norvi_network_probe(const char* host, const char* port, std::int32_t* reason) {
  return norvi::net::probe_tcp(host, port, std::chrono::milliseconds(3000), reason);
}
