/*
 * Encodes and decodes web form text, turns the outcome of an HTTP exchange into JSON or a refusal
 * text, and checks a token answer strictly before handing its tokens out. JSON from
 * read_google_response can go on to parse_token_response, which empties the secrets out of the
 * caller's object, so that object is spent after one call. Text that may hold a secret is moved
 * into SecretBytes and its plain string zeroed. No state is kept between calls.
 */
#include "gmail/gmail_google.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "gmail/gmail_refresh_record.hpp"
#include "gmail/gmail_registration.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "platform/text.hpp"

namespace gmail_oauth {

using norvi::Json;
using norvi::Result;
using norvi::Status;
using norvi::crypto::SecretBytes;

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr std::size_t kMaxTokenBytes = 8192;
// In seconds, the unit of expires_in, so one day at most.
constexpr std::int64_t kMaxLifetime = 86400;

// These bytes stay as they are in form encoding: "*" passes but "~" becomes "%7E". A space is also
// refused here, and both callers treat it separately.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form component into `out`; false on a "%" without two hex digits.
bool decode_component(std::string_view in, std::string& out) {
  out.clear();
  // Decoding never lengthens the text, so one reservation keeps a secret from being left behind in
  // an outgrown block.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the input: "%41" has size 3 and passes at i = 0, while "%4"
      // has size 2 and is refused.
      if (i + 2 >= in.size()) return false;
      const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Takes a string member out of the answer into a zeroing buffer, scrubbing the member.
std::optional<SecretBytes> take_string(Json& object, const char* key) {
  auto it = object.find(key);
  // A member of another type is left in place, so the caller must still scrub the object.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto& text = it->get_ref<std::string&>();
  SecretBytes out(text);
  norvi::crypto::zero(text);
  return out;
}

// Accepts exactly the two scopes in either order, with runs of spaces ignored. A third scope, or
// one scope given twice, is refused.
bool scope_is_read_and_send(const std::string& scope) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < scope.size()) {
    if (scope[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(scope.find(' ', i), scope.size());
    pieces.emplace_back(scope.data() + i, end - i);
    i = end;
  }
  if (pieces.size() != 2) return false;
  const std::string_view read = kGmailReadonlyScope, send = kGmailSendScope;
  return (pieces[0] == read && pieces[1] == send) || (pieces[0] == send && pieces[1] == read);
}

}  // namespace

GoogleEndpoints google_endpoints() { return GoogleEndpoints{kTokenUri, kGmailOrigin, ""}; }

void append_form_component(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    // Without the unsigned cast, a byte such as 0xC3 could be negative and index outside the hex
    // table. As unsigned it splits into 12 and 3, giving "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
}

// Must count just what append_form_component writes, because encode_form reserves by it: "a b/"
// becomes "a+b%2F", so 6.
std::size_t form_component_length(std::string_view bytes) {
  std::size_t n = 0;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    n += (unreserved(c) || c == ' ') ? 1 : 3;
  }
  return n;
}

SecretBytes encode_form(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::size_t length = 0;
  for (const auto& [name, value] : pairs) {
    if (length > 0) ++length;
    length += form_component_length(name) + 1 + form_component_length(value);
  }
  // Reserved once at its exact length, so the text holding secrets never moves.
  std::string text;
  text.reserve(length);
  for (const auto& [name, value] : pairs) {
    if (!text.empty()) text.push_back('&');
    append_form_component(text, name);
    text.push_back('=');
    append_form_component(text, value);
  }
  SecretBytes out(text);
  norvi::crypto::zero(text);
  return out;
}

// Keeps pairs in their order, duplicates included, so callers must deal with repeated names. A
// piece without "=" gets an empty value, and only its first "=" splits it.
Result<std::vector<FormPair>> decode_form_strict(std::string_view text) {
  const Status refused = Status::Error("FORM_INVALID");
  std::vector<FormPair> pairs;
  std::string name, value;
  auto wipe = [&] {
    norvi::crypto::zero(name);
    norvi::crypto::zero(value);
  };
  std::size_t start = 0;
  // The "<=" gives empty text and a trailing "&" one last empty piece, which is refused. After a
  // normal last piece, start is size + 1 and the loop ends.
  while (start <= text.size()) {
    const std::size_t amp = std::min(text.find('&', start), text.size());
    const std::string_view piece = text.substr(start, amp - start);
    if (piece.empty()) {
      wipe();
      return refused;
    }
    const std::size_t eq = piece.find('=');
    const std::string_view raw_name = piece.substr(0, eq);
    const std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!decode_component(raw_name, name) || !decode_component(raw_value, value) || !norvi::text::valid_utf8(name) ||
        !norvi::text::valid_utf8(value)) {
      wipe();
      return refused;
    }
    pairs.push_back(FormPair{name, SecretBytes(value)});
    wipe();
    start = amp + 1;
  }
  return pairs;
}

// The order of the tests picks the message: a timeout counts as a connection failure even with
// status 200, and a 204 or 302 asks for a reconnect. A body of exactly cap bytes is accepted.
Result<Json> read_google_response(const norvi::http::OnceOutcome& outcome, std::size_t cap) {
  if (outcome.status == 0 || outcome.status >= 400 || (outcome.failed && outcome.timed_out)) {
    return failure(kGoogleConnectionText);
  }
  if (outcome.status != 200) return failure(kGoogleReconnectText);
  if (outcome.failed) return failure(kGoogleUnreadText);
  if (outcome.overflow || outcome.body.size() > cap) return failure(kGoogleTooMuchText);
  auto value = norvi::parse_strict(outcome.body.view());
  if (!value) return failure(kGoogleUnsupportedText);
  return std::move(*value);
}

// Allows 1 to 8192 visible ASCII bytes, which rules out spaces, line breaks and control
// characters.
bool usable_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  for (char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7e) return false;
  }
  return true;
}

Result<TokenResponse> parse_token_response(Json& value, bool refresh_token_required) {
  const Status unusable = failure(kTokenUnusableText);
  if (!value.is_object()) {
    scrub_json(value);
    return unusable;
  }
  auto access = take_string(value, "access_token");
  std::optional<SecretBytes> refresh;
  bool refresh_ok = true;
  if (auto it = value.find("refresh_token"); it != value.end()) {
    refresh = take_string(value, "refresh_token");
    // An absent refresh token may be acceptable, but one present with a non-string value, such as
    // null, fails the whole answer.
    refresh_ok = refresh.has_value();
  }
  // Whatever is left of the answer is scrubbed too (it may hold an id token or other secrets).
  TokenResponse out;
  // Run at once as a lambda so that every early refusal still reaches the scrub below.
  auto checked = [&]() -> bool {
    if (!access || !refresh_ok) return false;
    if (!usable_token(access->view())) return false;
    if (refresh && !usable_token(refresh->view())) return false;
    if (refresh_token_required && !refresh) return false;
    auto type = value.find("token_type");
    if (type == value.end() || !type->is_string() ||
        !norvi::text::ascii_iequal(type->get_ref<const std::string&>(), "bearer")) {
      return false;
    }
    auto lifetime = value.find("expires_in");
    if (lifetime == value.end() || !lifetime->is_number_integer()) return false;
    // Each stored form is compared in its own type, so a huge unsigned number cannot wrap; 3599
    // passes, 0 and 86401 do not.
    if (lifetime->is_number_unsigned()) {
      const auto v = lifetime->get<std::uint64_t>();
      if (v < 1 || v > static_cast<std::uint64_t>(kMaxLifetime)) return false;
    } else {
      const auto v = lifetime->get<std::int64_t>();
      if (v < 1 || v > kMaxLifetime) return false;
    }
    auto scope = value.find("scope");
    if (scope == value.end()) {
      // A missing scope is tolerated only when no refresh token is required, and scope_present
      // then keeps its initial value.
      if (refresh_token_required) return false;
    } else {
      if (!scope->is_string() || !scope_is_read_and_send(scope->get_ref<const std::string&>())) return false;
      out.scope_present = true;
    }
    return true;
  }();
  // Must follow the checks, which still read members of value; the tokens are already in their own
  // buffers.
  scrub_json(value);
  if (!checked) return unusable;
  out.access_token = std::move(*access);
  if (refresh) out.refresh_token = std::move(*refresh);
  return out;
}

}  // namespace gmail_oauth
