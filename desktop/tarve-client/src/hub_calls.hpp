// Wire pieces of the hub calls that need no device record: the hub address rule, request URLs, the key
// fingerprint, the signed text, challenges, the path-safety rule for ids and the cap on hub text shown to the
// page. The `Desktop` operations built on them are declared in desktop.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace tarve_client {

// What a successful hello gives: the hub's id, its key text as presented, and the key's fingerprint.
struct HelloReply {
  std::string tarve_id;
  std::string tarve_pubkey_b64;
  std::string fingerprint;
};

// The three headers of a signed request.
struct SignedHeaders {
  std::string device;     // X-Velko-Device
  std::string timestamp;  // X-Velko-Ts
  std::string signature;  // X-Velko-Sig
};

inline constexpr const char* kInvalidTarveUrl = "ROUTE_CLOSED_INVALID_TARVE_URL";
inline constexpr const char* kInsecureTransport = "ROUTE_CLOSED_INSECURE_TRANSPORT: remote Tarve requires HTTPS";
inline constexpr const char* kApiPrefix = "/desktop/v1";
// The SHA-256 of the empty byte string: the body digest of a request without a body.
inline constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Longest hub text (an answer body, a 401 code) carried into an error shown to the page.
inline constexpr std::size_t kHubTextCap = 512;

// The hub address rule. Gives the refusal detail (kInvalidTarveUrl or kInsecureTransport), or nothing when the
// address is acceptable: no user name, password, query or fragment, the path "/" exactly, and https, or http
// whose host is written exactly "127.0.0.1" (other spellings of loopback such as "127.1" are refused).
std::optional<std::string> hub_url_refusal(std::string_view address);

// The address with every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view address);

// address (trailing "/" removed) + "/desktop/v1" + path. The address is used as written.
std::string hub_request_url(std::string_view address, std::string_view path);

// The human fingerprint of a hub key text: the first 8 bytes of SHA-256 over the base64 text itself, as
// xxxx-xxxx-xxxx-xxxx in lowercase hex.
std::string fingerprint(std::string_view key_b64);

// METHOD|/desktop/v1<path>|<ts>|<hex sha256 of body>
std::string signed_text(std::string_view method, std::string_view path, std::string_view ts, std::string_view body);

// `bytes` random bytes of the OS as lowercase hex (hello: 24 bytes, 48 digits). Fails with RANDOM_UNAVAILABLE.
norvi::Result<std::string> random_hex(std::size_t bytes);

// An id appended to a request path unescaped (a pairing id, a proposal id) must not change the path: 1 to 256
// characters of ASCII letters, digits and "._:-", never "." or containing "..".
bool path_safe_id(std::string_view id);

// Hub text for an error the page shows: invalid UTF-8 gives the empty text; longer than kHubTextCap bytes is cut
// at a character boundary and ends with "…".
std::string hub_text_for_page(std::string_view text);

// The brain view of a hub status answer: {active, effort, fallback, lease, model}, each text or null; lease null
// or {active, age_days, expires_at, flips, since}. Never fails.
norvi::Json brain_view_from(const norvi::Json& status);

}  // namespace tarve_client
