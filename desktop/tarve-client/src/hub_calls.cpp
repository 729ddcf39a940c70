#include "hub_calls.hpp"

#include <cstdint>
#include <vector>

#include "crypto.hpp"
#include "http_client.hpp"

namespace tarve_client {

namespace {

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The host of an address as written: the authority after "://" up to the path, without user information or
// port. Empty when the text has no "://".
std::string literal_host(std::string_view address) {
  const auto sep = address.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view authority = address.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

// Length of a valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::optional<std::string> hub_url_refusal(std::string_view address) {
  // The URL parser forgives things a literal check would then misread (white space, backslashes), and the
  // address is later used as written, so such texts are refused outright. "?" and "#" always mean a query or a
  // fragment, or a text that is no URL.
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '\\' || c == '?' || c == '#') return std::string(kInvalidTarveUrl);
  }
  auto parts = norvi::http::parse_url(address);
  if (!parts.ok()) return std::string(kInvalidTarveUrl);
  if ((parts->user && !parts->user->empty()) || (parts->password && !parts->password->empty()) || parts->query ||
      parts->fragment || parts->path != "/") {
    return std::string(kInvalidTarveUrl);
  }
  if (parts->scheme == "https") return std::nullopt;
  // curl turns "127.1", "0x7f.1" and "2130706433" into 127.0.0.1; only the text as written counts here.
  if (parts->scheme == "http" && parts->host == "127.0.0.1" && literal_host(address) == "127.0.0.1" &&
      ascii_ieq(address.substr(0, 7), "http://")) {
    return std::nullopt;
  }
  return std::string(kInsecureTransport);
}

std::string strip_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

std::string hub_request_url(std::string_view address, std::string_view path) {
  std::string url = strip_trailing_slashes(address);
  url += kApiPrefix;
  url += path;
  return url;
}

std::string fingerprint(std::string_view key_b64) {
  const auto digest = norvi::crypto::sha256(key_b64);
  const std::string hex =
      norvi::crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

std::string signed_text(std::string_view method, std::string_view path, std::string_view ts, std::string_view body) {
  std::string text;
  text.reserve(method.size() + path.size() + ts.size() + 80);
  text += method;
  text += '|';
  text += kApiPrefix;
  text += path;
  text += '|';
  text += ts;
  text += '|';
  text += norvi::crypto::sha256_hex(body);
  return text;
}

norvi::Result<std::string> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  if (auto st = norvi::crypto::random_bytes(buf.data(), buf.size()); !st.ok()) return st;
  return norvi::crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

bool path_safe_id(std::string_view id) {
  if (id.empty() || id.size() > 256 || id == "." || id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string hub_text_for_page(std::string_view text) {
  std::size_t i = 0;
  std::size_t cut = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) return {};
    if (cut == std::string_view::npos && i + n > kHubTextCap) cut = i;
    i += n;
  }
  if (cut == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

}  // namespace tarve_client
