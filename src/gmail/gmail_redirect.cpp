/*
 * Judges the raw bytes of one loopback HTTP request and builds the reply text. The steps go from
 * the outside in: framing, request line, headers, query syntax, then the decoded values, so a step
 * can rely on the shape the earlier ones established. A failed step returns the same status
 * whichever it was. Decoded values stay in the zeroing buffers of `pairs`, and only an accepted
 * code is copied out.
 */
#include "gmail/gmail_redirect.hpp"

#include <algorithm>
#include <vector>

#include "gmail/gmail_authorization.hpp"
#include "gmail/gmail_google.hpp"
#include "platform/text.hpp"

namespace gmail_oauth {

using norvi::Result;
using norvi::Status;

namespace {

constexpr std::size_t kMaxQueryBytes = 6144;
constexpr std::size_t kMaxValueBytes = 4096;
// The order counts: the check below picks values by slot, 0 for code, 1 for state, 2 for error and
// 7 for iss. A new name belongs at the end.
constexpr const char* kNames[] = {"code", "state", "error", "error_description", "scope",
                                  "authuser", "hd", "iss", "prompt"};

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Judged by code point, not byte: U+00C9 is C3 89 in UTF-8, and its second byte alone would
    // look like a control character. A length of 0 counts as a control, since the loop could not
    // advance.
    const auto cp = norvi::text::decode_at(text, i);
    if (cp.length == 0 || cp.value <= 0x1F || (cp.value >= 0x7F && cp.value <= 0x9F)) return true;
    i += cp.length;
  }
  return false;
}

// Keeps empty parts and returns at least one, so `lines.front()` below exists even when the
// request starts with the blank line.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace

Result<RedirectOutcome> check_redirect_request(std::string_view bytes, std::uint16_t port, std::string_view state) {
  // Numbered below: the steps of the redirect request's checks.
  const Status refused = Status::Error("REDIRECT_REFUSED");
  // 1-2. Text without NUL, UTF-8, ending exactly with the blank line after the headers.
  if (bytes.find('\0') != std::string_view::npos || !norvi::text::valid_utf8(bytes)) return refused;
  const std::size_t end = bytes.find("\r\n\r\n");
  // The first blank line must also be the last four bytes, so a body or a second request after the
  // headers is refused.
  if (end == std::string_view::npos || end + 4 != bytes.size()) return refused;
  const auto lines = split(bytes.substr(0, end), "\r\n");
  // 3. "GET <target> HTTP/1.1", split at single spaces.
  const auto request_line = split(lines.front(), " ");
  if (request_line.size() != 3 || request_line[0] != "GET" || request_line[2] != "HTTP/1.1") return refused;
  const std::string_view target = request_line[1];
  // 4. Headers: Host exactly once and ours; no Transfer-Encoding; Content-Length only "0".
  int hosts = 0;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) return refused;
    const std::string_view name = lines[i].substr(0, colon);
    const std::string_view value = trim_ascii(lines[i].substr(colon + 1));
    if (norvi::text::ascii_iequal(name, "transfer-encoding")) return refused;
    if (norvi::text::ascii_iequal(name, "content-length") && value != "0") return refused;
    if (norvi::text::ascii_iequal(name, "host")) {
      ++hosts;
      if (value != host) return refused;
    }
  }
  if (hosts != 1) return refused;
  // 5. "/" and a query.
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos || target.substr(0, question) != "/") return refused;
  const std::string_view query = target.substr(question + 1);
  if (query.size() > kMaxQueryBytes || query.find('#') != std::string_view::npos) return refused;
  for (std::size_t i = 0; i < query.size(); ++i) {
    // For "a%4" the "%" is at 1 and 1 + 2 reaches the size 3, so it is refused before reading past
    // the end; "a%41" has size 4 and goes on to the digit test.
    if (query[i] == '%' && (i + 2 >= query.size() || !hex_digit(query[i + 1]) || !hex_digit(query[i + 2]))) {
      return refused;
    }
  }
  // 6. The nine names, each once; short values without control characters.
  auto pairs = decode_form_strict(query);
  if (!pairs) return refused;
  // These point into `pairs`, which must stay alive and unchanged until the code is copied. A null
  // slot means the name has not been seen, which is also how a repeated name is noticed.
  const norvi::crypto::SecretBytes* values[std::size(kNames)] = {};
  for (const FormPair& pair : *pairs) {
    const auto known = std::find_if(std::begin(kNames), std::end(kNames),
                                    [&](const char* n) { return pair.name == n; });
    if (known == std::end(kNames)) return refused;
    const auto slot = static_cast<std::size_t>(known - std::begin(kNames));
    if (values[slot] != nullptr) return refused;
    if (pair.value.size() > kMaxValueBytes || has_control(pair.value.view())) return refused;
    values[slot] = &pair.value;
  }
  const auto* code = values[0];
  const auto* given_state = values[1];
  const auto* error = values[2];
  const auto* iss = values[7];
  // 7. The listener's state.
  if (!given_state || !norvi::crypto::equal_constant_time(given_state->view(), state)) return refused;
  // 8. Google's issuer.
  if (iss && iss->view() != kAuthorizationIssuer) return refused;
  // 9. A code, or the owner's refusal.
  if ((code != nullptr) == (error != nullptr)) return refused;
  // Exactly one of `code` and `error` is set from here on, so `code` may be dereferenced once the
  // error branch has returned.
  RedirectOutcome outcome;
  if (error) {
    if (error->view() != "access_denied") return refused;
    outcome.denied = true;
    return outcome;
  }
  if (code->empty()) return refused;
  // Tested after decoding, so a "+" or "%20" in the code has become a space, 0x20, and is refused.
  for (char c : code->view()) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return refused;
  }
  outcome.code = *code;
  return outcome;
}

std::string redirect_reply(int status, std::string_view body) {
  // Any status but 200 is worded "Bad Request", which fits 400 alone.
  std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") + "\r\n";
  reply += "Content-Type: text/plain; charset=utf-8\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply += "Connection: close\r\n";
  reply += "Cache-Control: no-store\r\n";
  reply += "Referrer-Policy: no-referrer\r\n";
  reply += "X-Content-Type-Options: nosniff\r\n";
  reply += "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n";
  reply += "\r\n";
  reply.append(body);
  return reply;
}

}  // namespace gmail_oauth
