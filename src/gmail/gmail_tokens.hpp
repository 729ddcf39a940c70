// Local identifiers and the wall clock of the Gmail side: random tokens (43 characters of unpadded base64url from
// 32 bytes of the operating system's random source) and Unix seconds.
#pragma once

#include <cstdint>
#include <string>

#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kRandomUnavailableText[] = "Your computer could not prepare a private account connection.";

// 43 characters of A-Z, a-z, 0-9, "-" and "_"; a failing random source gives kRandomUnavailableText (never an
// abort). The random bytes are zeroed afterwards.
norvi::Result<std::string> random_token();

// Unix seconds now; 0 when the clock reads earlier than the epoch.
std::uint64_t unix_now_secs();

}  // namespace gmail_oauth
