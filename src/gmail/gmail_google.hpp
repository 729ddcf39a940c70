// What every call to Google shares: where Google is (`GoogleEndpoints`), the form encoding of the token requests,
// the authorization URL and the account return (our own application/x-www-form-urlencoded serialiser and a strict
// decoder), reading one answer under its byte cap in a fixed order of checks (`read_google_response`), and the
// check of a token answer (`parse_token_response`).
//
// Answer bodies, form bodies and tokens live in zeroing buffers; a JSON value that held tokens is scrubbed before
// it is released. No failure text carries any part of an answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gmail/gmail_transport.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kGmailApiPrefix[] = "/gmail/v1/users/me";

// Texts of reading an answer.
inline constexpr char kGoogleConnectionText[] =
    "Google account access could not be completed. Check your connection, or reconnect the account.";
inline constexpr char kGoogleReconnectText[] = "Google account access could not be completed. Reconnect the account.";
inline constexpr char kGoogleUnreadText[] = "Google account data could not be read.";
inline constexpr char kGoogleTooMuchText[] = "Google returned too much account data.";
inline constexpr char kGoogleUnsupportedText[] = "Google returned an unsupported account response.";
inline constexpr char kTokenUnusableText[] =
    "Google did not return a usable Gmail read and send connection. Try reconnecting.";

// One name and value of a form.
struct FormPair {
  std::string name;
  norvi::crypto::SecretBytes value;
};

// Appends one byte string in the form encoding: ASCII letters, digits, "*", "-", "." and "_" as they are, a space
// as "+", every other byte as "%" and two upper-case hex digits.
void append_form_component(std::string& out, std::string_view bytes);
// Encoded length of the same.
std::size_t form_component_length(std::string_view bytes);
// "name=value&name=value" in the given order, built in a zeroing buffer of exactly its length.
norvi::crypto::SecretBytes encode_form(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);
// The pairs of a query or form body in order: split at "&", each at its first "=" (none: an empty value), "+" read
// as a space, "%" and two hex digits as that byte. Refused: an empty piece, a "%" without two hex digits after
// it, a name or value that is not UTF-8. The caller judges names and values.
norvi::Result<std::vector<FormPair>> decode_form_strict(std::string_view text);

// The answer of one request under `cap`, judged in this order: no answer or status >= 400
// (kGoogleConnectionText), status other than 200 (kGoogleReconnectText), the body not read to its end
// (kGoogleUnreadText), more than `cap` bytes (kGoogleTooMuchText), not JSON (kGoogleUnsupportedText).
norvi::Result<norvi::Json> read_google_response(const norvi::http::OnceOutcome& outcome, std::size_t cap);

// The checked token answer, or kTokenUnusableText; every token taken out of `value` is scrubbed from it.
norvi::Result<TokenResponse> parse_token_response(norvi::Json& value, bool refresh_token_required);

// 1 to 8192 bytes, each 0x21 to 0x7E.
bool usable_token(std::string_view token);

}  // namespace gmail_oauth
