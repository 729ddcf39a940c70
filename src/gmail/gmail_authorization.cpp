/*
 * Builds the consent URL of a Gmail connect, tests a finished URL against the exact shape
 * expected, and starts the desktop's browser on it. The builder and the check share the endpoint
 * and the scope text, but the check works from the URL text alone, so it depends on nothing the
 * builder remembers. open_authorization_url runs the check itself before it spawns xdg-open, so a
 * refused URL never reaches the launch. No state is kept between calls, and a parameter changed in
 * the builder has to change in the check as well.
 */
#include "gmail/gmail_authorization.hpp"

#include <algorithm>
#include <array>

#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_google.hpp"
#include "gmail/gmail_refresh_record.hpp"
#include "gmail/gmail_registration.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace gmail_oauth {

using norvi::Result;
using norvi::Status;

namespace {

// The unreserved URI characters, which PKCE allows in a code verifier.
bool verifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// The authorization request and the later code exchange both take the address from here, because
// OAuth requires the two redirect_uri values to be identical.
std::string redirect_uri_for(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::string code_challenge_for(std::string_view verifier) {
  const auto digest = norvi::crypto::sha256(verifier);
  // The 32 raw digest bytes are encoded, not their hex: 256 bits at 6 per character make 43
  // characters, the length the check below demands.
  return norvi::crypto::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> build_authorization_url(std::string_view client_id, std::uint16_t port, std::string_view state,
                                            std::string_view verifier, std::string_view login_hint) {
  const Status refused = failure(kSetupUnpreparedText);
  // Neither client_id nor login_hint is tested here, and state is tested for length alone;
  // check_authorization_url looks at the content of all three.
  if (port == 0 || state.empty() || state.size() > 128) return refused;
  if (verifier.size() < 43 || verifier.size() > 128 || !std::all_of(verifier.begin(), verifier.end(), verifier_char)) {
    return refused;
  }
  if (!norvi::http::parse_url(kAuthorizationEndpoint)) return refused;
  const std::string redirect = redirect_uri_for(port);
  const std::string challenge = code_challenge_for(verifier);
  const std::string scope = gmail_scope_text();
  // The pairs hold views, so redirect, challenge and scope are named locals that outlive the loop;
  // calling redirect_uri_for inside the list would leave a view of a destroyed string.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"client_id", client_id},        {"redirect_uri", redirect},
      {"response_type", "code"},       {"scope", scope},
      {"code_challenge", challenge},   {"code_challenge_method", "S256"},
      {"state", state},                {"access_type", "offline"},
      {"prompt", "consent select_account"}, {"login_hint", login_hint},
  };
  std::string url = kAuthorizationEndpoint;
  url.push_back('?');
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) url.push_back('&');
    first = false;
    // The separators are written raw, while names and values go through the form encoder.
    append_form_component(url, key);
    url.push_back('=');
    append_form_component(url, value);
  }
  return url;
}

}  // namespace gmail_oauth

namespace gmail_windows_contract {

using norvi::Result;
using norvi::Status;

namespace {

constexpr std::size_t kMaxUrlBytes = 8192;
// The names a URL must carry, each exactly once and in any order. The size of this list is also
// the number of pairs allowed, so a parameter added to the builder alone would make the check
// refuse its URLs.
constexpr std::array<const char*, 10> kKeys = {"access_type",   "client_id", "code_challenge", "code_challenge_method",
                                               "login_hint",    "prompt",    "redirect_uri",   "response_type",
                                               "scope",         "state"};

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}
// The base64url alphabet without padding, for state and code_challenge.
bool b64url_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Works on code points rather than bytes, because the controls U+0080 to U+009F take two bytes in
// UTF-8: U+0085 is C2 85.
bool free_of_control_characters(std::string_view text) {
  if (!norvi::text::valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = norvi::text::decode_at(text, i);
    // A length of zero would leave i in place and the loop would not end.
    if (cp.length == 0) return false;
    if (cp.value <= 0x1F || (cp.value >= 0x7F && cp.value <= 0x9F)) return false;
    i += cp.length;
  }
  return true;
}

// "http://127.0.0.1:" + a port other than 0 in plain decimal + "/", and nothing else.
bool loopback_redirect(std::string_view uri) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (uri.substr(0, prefix.size()) != prefix || uri.empty() || uri.back() != '/') return false;
  const std::string_view digits = uri.substr(prefix.size(), uri.size() - prefix.size() - 1);
  // Without leading zeros each port has one spelling, and five digits keep the sum below within
  // 99999; 70000 passes here and fails the range test.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  unsigned long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port == 0 || port > 65535) return false;
  // The same text as a URL parser reads it: scheme, host, port and path, no user, password, query or fragment.
  auto parts = norvi::http::parse_url(uri);
  return parts && parts->scheme == "http" && parts->host == "127.0.0.1" && parts->port &&
         *parts->port == std::string(digits) && parts->path == "/" && !parts->user && !parts->password &&
         !parts->query && !parts->fragment;
}

}  // namespace

// Goes from the cheap tests to the detailed ones: length and characters, the literal prefix, the
// URL parser, the decoded pairs, then each value. The result holds a copy of the text and the
// decoded pairs in URL order.
Result<AuthorizationUrl> check_authorization_url(std::string_view url) {
  const Status refused = gmail_oauth::failure(gmail_oauth::kSetupUnopenedText);
  if (url.size() > kMaxUrlBytes || !free_of_control_characters(url)) return refused;
  // The endpoint exactly as the builder writes it: https, Google's sign-in host, no user, password or port, the
  // authorization path, then the query; no fragment anywhere.
  const std::string prefix = std::string(gmail_oauth::kAuthorizationEndpoint) + "?";
  if (url.substr(0, prefix.size()) != prefix || url.find('#') != std::string_view::npos) return refused;
  // The parser has to agree with the prefix comparison, so that text which merely begins correctly
  // but is read as another host or path is refused.
  auto parts = norvi::http::parse_url(url);
  if (!parts || parts->scheme != "https" || parts->host != "accounts.google.com" || parts->port || parts->user ||
      parts->password || parts->fragment || parts->path != "/o/oauth2/v2/auth" || !parts->query) {
    return refused;
  }
  auto decoded = gmail_oauth::decode_form_strict(url.substr(prefix.size()));
  if (!decoded) return refused;
  AuthorizationUrl out;
  out.text = std::string(url);
  // A repeated name is refused, since two readers could pick different values for it.
  for (auto& pair : *decoded) {
    for (const auto& [seen, unused] : out.pairs) {
      if (seen == pair.name) return refused;
    }
    out.pairs.emplace_back(pair.name, std::string(pair.value.view()));
  }
  // With names already distinct, the right count here and the presence of each key below together
  // rule out any foreign parameter.
  if (out.pairs.size() != kKeys.size()) return refused;
  auto value_of = [&](std::string_view key) -> const std::string* {
    for (const auto& [name, value] : out.pairs) {
      if (name == key) return &value;
    }
    return nullptr;
  };
  // After this loop value_of cannot return null for these keys, which the dereferences below rely
  // on.
  for (const char* key : kKeys) {
    if (!value_of(key)) return refused;
  }
  const std::string& client_id = *value_of("client_id");
  const std::string_view suffix = gmail_oauth::kClientIdSuffix;
  // The length test has to stand first: the compare starts at the size minus the suffix length,
  // which would wrap for a client_id shorter than the suffix.
  if (client_id.size() < 27 || client_id.size() > 256 ||
      client_id.compare(client_id.size() - suffix.size(), suffix.size(), suffix) != 0 ||
      !std::all_of(client_id.begin(), client_id.end(), id_char)) {
    return refused;
  }
  if (*value_of("response_type") != "code" || *value_of("scope") != gmail_oauth::gmail_scope_text() ||
      *value_of("code_challenge_method") != "S256" || *value_of("access_type") != "offline" ||
      *value_of("prompt") != "consent select_account") {
    return refused;
  }
  const std::string& state = *value_of("state");
  const std::string& challenge = *value_of("code_challenge");
  if (state.empty() || state.size() > 128 || !std::all_of(state.begin(), state.end(), b64url_char) ||
      challenge.size() != 43 || !std::all_of(challenge.begin(), challenge.end(), b64url_char)) {
    return refused;
  }
  // Only acceptance counts here; the normalized form is dropped and the URL keeps its own text.
  if (!gmail_oauth::normalize_email_address(*value_of("login_hint"))) return refused;
  if (!loopback_redirect(*value_of("redirect_uri"))) return refused;
  return out;
}

}  // namespace gmail_windows_contract

namespace mac_gmail {

using norvi::Status;

// Launches the text that the check returned, so what was checked and what the browser receives are
// the same string.
Status open_authorization_url(const std::string& url) {
  auto checked = gmail_windows_contract::check_authorization_url(url);
  if (!checked) return checked.status();
  norvi::process::SpawnSpec launch;
  launch.program = norvi::process::Program::on_path("xdg-open");
  launch.argv = {"xdg-open", checked->text};
  // A browser of its own: it must not end with a signal meant for this process's group.
  launch.own_process_group = true;
  auto child = norvi::process::spawn(launch);
  if (!child) return gmail_oauth::failure(gmail_oauth::kSetupUnopenedText);
  // Never waited for: the reaper reaps it whenever the browser (or xdg-open) ends.
  (void)child->release_to_reaper();
  return Status::Ok();
}

}  // namespace mac_gmail
