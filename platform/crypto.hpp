// Hashes (SHA-256 and HMAC over OpenSSL's libcrypto), signatures, encoders and randomness (libsodium).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.hpp"

struct evp_md_ctx_st;

namespace norvi::crypto {

using Bytes = std::vector<std::uint8_t>;

// Must run once, before any thread starts. Returns false when libsodium cannot initialise.
bool init();

// A byte buffer for secrets: overwritten with zeros when released or cleared.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : data_(n) {}
  SecretBytes(const std::uint8_t* p, std::size_t n) : data_(p, p + n) {}
  explicit SecretBytes(std::string_view s) : data_(s.begin(), s.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_.data()), data_.size()};
  }
  void clear();

 private:
  std::vector<std::uint8_t> data_;
};

// Overwrites memory with zeros in a way the compiler keeps.
void zero(void* p, std::size_t n);
void zero(std::string& s);

using Sha256 = std::array<std::uint8_t, 32>;
Sha256 sha256(std::string_view bytes);
// 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 (one digest per stream: finish once, then `restart` to hash something else with the same
// context, which saves a context per digest when many small ones are taken in a row).
class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::string_view bytes);
  Sha256 finish();
  void restart();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

Sha256 hmac_sha256(std::string_view key, std::string_view message);

// MD5 as 32 lowercase hex digits, only for comparing files with the package manager's own records (dpkg keeps
// MD5 sums); never for anything this program signs or trusts on its own. Fails with DIGEST_UNAVAILABLE when
// libcrypto offers no MD5 (a FIPS-only configuration).
Result<std::string> md5_hex(std::string_view bytes);

std::string hex_encode(std::string_view bytes);
// Lowercase or uppercase hex of even length; anything else is refused.
Result<std::string> hex_decode(std::string_view text);

// Standard alphabet with padding; decoding is canonical: padding required, no white space, no non-zero
// trailing bits.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding (canonical on decode as well).
std::string base64url_encode(std::string_view bytes);
Result<std::string> base64url_decode(std::string_view text);
// URL-safe alphabet with canonical padding ("=" up to a multiple of four; no non-zero trailing bits).
Result<std::string> base64url_decode_padded(std::string_view text);

// Constant-time comparison of equal-length buffers; different lengths compare unequal.
bool equal_constant_time(std::string_view a, std::string_view b);

// Fills from the OS random source (getrandom). Fails with RANDOM_UNAVAILABLE instead of aborting.
Status random_bytes(void* out, std::size_t n);
// Fills from the OS random source, aborting the process when it cannot: for identifiers that must never be weak.
void random_bytes_or_abort(void* out, std::size_t n);

// Ed25519 over 32-byte seeds.
struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> public_key{};
  SecretBytes secret_key;  // 64 bytes (seed followed by the public key)
};
Ed25519KeyPair ed25519_from_seed(const std::uint8_t seed[32]);
std::array<std::uint8_t, 64> ed25519_sign(const SecretBytes& secret_key, std::string_view message);
bool ed25519_verify(const std::uint8_t public_key[32], std::string_view message, const std::uint8_t signature[64]);
// libsodium's point check: rejects non-canonical and small-order points.
bool ed25519_valid_public_key(const std::uint8_t public_key[32]);

}  // namespace norvi::crypto
