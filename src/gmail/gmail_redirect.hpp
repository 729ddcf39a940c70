// The account return of a Gmail connect, as the browser brings it to the loopback listener: the check of one
// HTTP request (`check_redirect_request`) and the fixed replies (`redirect_reply`).
//
// The check accepts only "GET /?<query> HTTP/1.1" with no body, no Transfer-Encoding, a Content-Length of 0 if any,
// and exactly one Host naming 127.0.0.1 and the listener's port; a query of at most 6144 bytes, no "#", every "%"
// followed by two hex digits, only the nine names Google sends, each once, values of at most 4096 bytes without
// control characters; the listener's state (compared in constant time); Google's issuer when "iss" is given; and
// exactly one of a code or the owner's refusal "access_denied". Any other request is refused without a reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kRedirectRefusedText[] =
    "This account return could not be accepted. Use the Google sign-in opened by Norvi.";
inline constexpr char kRedirectReceivedText[] = "Google account setup received. Return to Norvi.";
inline constexpr char kRedirectCanceledText[] = "Google account setup canceled. Return to Norvi.";

// What a valid account return carries: an authorization code, or the owner's refusal.
struct RedirectOutcome {
  bool denied = false;
  norvi::crypto::SecretBytes code;  // empty when denied
};

// The outcome of the request in `bytes` (everything received: the request line, the headers and the blank line),
// or a failure (REDIRECT_REFUSED) that the listener answers with 400 and kRedirectRefusedText.
norvi::Result<RedirectOutcome> check_redirect_request(std::string_view bytes, std::uint16_t port,
                                                      std::string_view state);

// "HTTP/1.1 <status> OK|Bad Request", the seven fixed headers, a blank line and the body.
std::string redirect_reply(int status, std::string_view body);

}  // namespace gmail_oauth
