// The authorization request of a Gmail connect: the consent URL at Google's authorization endpoint for installed
// applications, with PKCE (S256) and the loopback return address (`build_authorization_url`); the independent
// check every URL passes just before the browser gets it (`check_authorization_url`), which parses the finished
// text again and accepts only the exact shape the builder makes; and the hand-off to the owner's browser
// (`open_authorization_url`).
//
// The browser is reached through xdg-open: started by path lookup with the checked URL as its only argument, no
// shell, never waited for (without a desktop session xdg-open runs the browser in the foreground) and reaped by
// the process layer's reaper. Success means only that the launch was made, not that the owner did anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kAuthorizationEndpoint[] = "https://accounts.google.com/o/oauth2/v2/auth";
// The issuer Google names in the account return ("iss").
inline constexpr char kAuthorizationIssuer[] = "https://accounts.google.com";
inline constexpr char kSetupUnpreparedText[] = "Google account setup could not be prepared.";
inline constexpr char kSetupUnopenedText[] = "Google account setup could not be opened.";

// "http://127.0.0.1:" + port + "/".
std::string redirect_uri_for(std::uint16_t port);
// base64url without padding of SHA-256 of the verifier's bytes (43 characters).
std::string code_challenge_for(std::string_view verifier);

// The URL, or kSetupUnpreparedText (port 0, a state of 0 or more than 128 bytes, a verifier other than 43 to 128
// of A-Z a-z 0-9 "-" "." "_" "~").
norvi::Result<std::string> build_authorization_url(std::string_view client_id, std::uint16_t port,
                                                   std::string_view state, std::string_view verifier,
                                                   std::string_view login_hint);

}  // namespace gmail_oauth

namespace gmail_windows_contract {

// A URL that passed the check: its text and its ten pairs in order.
struct AuthorizationUrl {
  std::string text;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// The checked URL, or gmail_oauth::kSetupUnopenedText for every refusal.
norvi::Result<AuthorizationUrl> check_authorization_url(std::string_view url);

}  // namespace gmail_windows_contract

namespace mac_gmail {

// Checks the URL and starts the browser on it: the check's text, or gmail_oauth::kSetupUnopenedText when
// xdg-open cannot be started.
norvi::Status open_authorization_url(const std::string& url);

}  // namespace mac_gmail
