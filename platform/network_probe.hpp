// TCP reachability on the local network: the probe that runs before the SSH forward is started, and the short
// connection test of the forwarded hub port.
//
// `norvi_network_probe` is an exported C function (the transport calls it by that name): one non-blocking TCP
// connect to an IPv4 address, waited for at most 3,000 ms. Its results keep the meaning they have for the
// transport: 0 the connection became ready (reason 0); 1 it failed or could not be created (reason 0 for a
// refused or unreachable peer, -1 when no socket could be made or the address or port does not parse); 2 not
// ready because local network access is denied (reason 3: the kernel answered EPERM or EACCES, which on Linux
// only a netfilter drop on output gives); 3 still waiting when the limit ran out (reason -1). Linux has no
// per-application local-network permission, so nothing else ever gives 2. The socket is closed before it returns.
//
// `tcp_connects_within` is the hub port check: true only when a connection to the address completes within the
// limit; the connection is closed at once and nothing is sent on it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

extern "C" {
// host: a dotted-quad IPv4 address; port: decimal 1 to 65535; reason: receives the unsatisfied reason.
std::int32_t norvi_network_probe(const char* host, const char* port, std::int32_t* reason);
}

namespace norvi::net {

inline constexpr std::int32_t kProbeReady = 0;
inline constexpr std::int32_t kProbeFailed = 1;
inline constexpr std::int32_t kProbeDenied = 2;
inline constexpr std::int32_t kProbeWaiting = 3;
inline constexpr std::int32_t kReasonLocalNetworkDenied = 3;

// A strict dotted quad: four decimal parts of 1 to 3 digits, each at most 255, without leading zeros ("0"
// itself is fine). Host names, IPv6 and the shorter forms inet_aton accepts ("10.1", "0x0a.0.0.1") are refused.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

// The probe with its own limit (the exported function uses 3,000 ms).
std::int32_t probe_tcp(const char* host, const char* port, std::chrono::milliseconds limit, std::int32_t* reason);

// Whether a TCP connection to `address`:`port` completes within `limit`. Closed at once either way.
bool tcp_connects_within(const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                         std::chrono::milliseconds limit);

}  // namespace norvi::net
