// Module service requests: one request line to a running service and one reply line back.
//
// The request line is the canonical JSON of the payload and a line feed, below 65,536 bytes in all. The reply is
// the bytes up to the service's first line feed: exactly one strict JSON value (any value, not only an object),
// nothing read after the line feed, at most 65,536 bytes read. One deadline covers writing and reading together:
// 2 seconds for a local request, 12 for a network request. The exchange runs on the caller's thread over the
// service's non-blocking pipe ends with poll; it starts no thread and writes nothing to a log.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>

#include "brackenfold/src/canonical_json.hpp"

namespace norvi_brackenfold {

struct ServiceEntry;

inline constexpr std::size_t kRequestLineLimit = 65536;  // the canonical payload stays below this
inline constexpr std::size_t kReplyReadLimit = 65536;    // bytes read for one reply, its line feed included
inline constexpr std::size_t kReplyChunk = 4096;
inline constexpr unsigned kLocalDeadlineSeconds = 2;
inline constexpr unsigned kNetworkDeadlineSeconds = 12;

// Waits until the descriptor is ready for `events` (POLLIN or POLLOUT) or the deadline passes:
// MODULE_SERVICE_TIMEOUT when it passed, MODULE_SERVICE_CRASHED when only hang-up or an error was reported or
// poll failed other than by an interruption.
Error wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

// One line pair with a running service. MODULE_SERVICE_CRASHED (the child ended, its status unreadable, a pipe
// failed, end of file before the line feed), MODULE_REQUEST_TOO_LARGE, MODULE_SERVICE_TIMEOUT,
// MODULE_REPLY_TOO_LARGE, MODULE_REPLY_INVALID (bytes after the line feed; not one strict JSON value). An entry
// found ended is marked reaped.
Result<Json> service_exchange(ServiceEntry& entry, const Json& payload, unsigned deadline_seconds);

}  // namespace norvi_brackenfold
