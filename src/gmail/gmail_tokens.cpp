/*
 * Makes random text tokens and reads the wall clock as unsigned Unix seconds; neither function
 * keeps state between calls.
 */
#include "gmail/gmail_tokens.hpp"

#include <chrono>
#include <string_view>

#include "platform/crypto.hpp"

namespace gmail_oauth {

norvi::Result<std::string> random_token() {
  unsigned char raw[32];
  if (!norvi::crypto::random_bytes(raw, sizeof raw).ok()) {
    norvi::crypto::zero(raw, sizeof raw);
    return norvi::Status::Error(kRandomUnavailableText);
  }
  std::string token = norvi::crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  norvi::crypto::zero(raw, sizeof raw);
  return token;
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast alone would turn into
  // a huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace gmail_oauth
