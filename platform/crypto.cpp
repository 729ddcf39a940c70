/*
 * Wraps libcrypto for digests and HMAC, and libsodium for hex, signatures, comparison and wiping;
 * random bytes come straight from the kernel. SHA-256 and HMAC share one fetched algorithm and
 * abort the process when libcrypto fails, so their callers have no error to handle. MD5, hex
 * decoding and random_bytes report failure to the caller instead. init belongs before the
 * libsodium calls.
 */
#include "platform/crypto.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <memory>

namespace norvi::crypto {

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so a
// repeated call also counts as success.
bool init() { return sodium_init() >= 0; }

// The old bytes are wiped before the copy, because assigning the vector may free its old buffer
// with the secret still in it. Without the self check, clear would empty the source too.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    clear();
    data_ = other.data_;
  }
  return *this;
}
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    // Leaves the source empty whatever state the move assignment put it in.
    other.data_.clear();
  }
  return *this;
}
SecretBytes::~SecretBytes() { clear(); }
// Wiping must come first: clearing a vector only sets its size to 0 and leaves the bytes in the
// allocation.
void SecretBytes::clear() {
  if (!data_.empty()) sodium_memzero(data_.data(), data_.size());
  data_.clear();
}

void zero(void* p, std::size_t n) {
  if (n) sodium_memzero(p, n);
}
void zero(std::string& s) {
  // Wipe the whole allocation, not just the visible part.
  s.resize(s.capacity());
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

namespace {

// SHA-256 runs through OpenSSL, which uses the CPU's SHA instructions where they exist. The algorithm is fetched
// once; a digest context per thread serves the one-shot form.
const EVP_MD* sha256_md() {
  // Initialisation of a local static is thread-safe, so several threads may make the first call.
  // The algorithm is kept for the life of the process.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched) std::abort();  // libcrypto without SHA-256 cannot run this program at all
    return fetched;
  }();
  return md;
}

[[noreturn]] void digest_failed() { std::abort(); }

}  // namespace

Sha256 sha256(std::string_view bytes) {
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Sha256 out;
  unsigned int len = 0;
  // Initialising on every call resets the reused context, so nothing from an earlier message
  // enters this digest.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    digest_failed();
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 d = sha256(bytes);
  return hex_encode({reinterpret_cast<const char*>(d.data()), d.size()});
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) != 1) digest_failed();
}
void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) digest_failed();
}
Sha256 Sha256Stream::finish() {
  Sha256 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) digest_failed();
  return out;
}
// Initialising again discards whatever the context held, so this works after finish and also to
// drop a half-fed stream.
void Sha256Stream::restart() {
  if (EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) != 1) digest_failed();
}
void Sha256Stream::CtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256 hmac_sha256(std::string_view key, std::string_view message) {
  Sha256 out;
  unsigned int len = 0;
  if (!HMAC(sha256_md(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len) ||
      len != out.size()) {
    digest_failed();
  }
  return out;
}

Result<std::string> md5_hex(std::string_view bytes) {
  // The outcome of the first fetch is kept, so if MD5 is missing then, later calls fail as well
  // without trying again.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (!md) return Status::Error("DIGEST_UNAVAILABLE", "MD5 is not available from libcrypto");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char out[16];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != sizeof out) {
    return Status::Error("DIGEST_UNAVAILABLE", "MD5 could not be computed");
  }
  return hex_encode({reinterpret_cast<const char*>(out), sizeof out});
}

std::string hex_encode(std::string_view bytes) {
  // sodium_bin2hex also writes a terminating NUL, hence the extra byte that pop_back removes: 2
  // input bytes need 5 here and return 4 digits.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.pop_back();
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Status::Error("HEX_INVALID", "hex text has odd length");
  std::string out(text.size() / 2, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, sodium_hex2bin can stop at a bad character and still return 0. For
  // "12zz" it stops at offset 2 with one byte written, so the end and length checks are what
  // refuse it.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                     &len, &end) != 0 ||
      end != text.data() + text.size() || len != out.size()) {
    return Status::Error("HEX_INVALID", "hex text is malformed");
  }
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // The length is not hidden: a mismatch returns at once, and only the contents are compared in
  // constant time.
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // getrandom may be interrupted by a signal or deliver fewer bytes than asked. An interrupted
    // call is retried, and a short one moves p and n on so the loop fetches the rest.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::Error("RANDOM_UNAVAILABLE", "the system random source is unavailable");
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return Status::Ok();
}

void random_bytes_or_abort(void* out, std::size_t n) {
  if (!random_bytes(out, n).ok()) std::abort();
}

Ed25519KeyPair ed25519_from_seed(const std::uint8_t seed[32]) {
  Ed25519KeyPair kp;
  // The buffer must have its full size before the call, as libsodium writes through the bare
  // pointer.
  kp.secret_key = SecretBytes(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(kp.public_key.data(), kp.secret_key.data(), seed);
  return kp;
}

// secret_key must hold the full 64 bytes made by ed25519_from_seed, because only its pointer is
// passed on.
std::array<std::uint8_t, 64> ed25519_sign(const SecretBytes& secret_key, std::string_view message) {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  return sig;
}

bool ed25519_verify(const std::uint8_t public_key[32], std::string_view message, const std::uint8_t signature[64]) {
  return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key) == 0;
}

bool ed25519_valid_public_key(const std::uint8_t public_key[32]) {
  return crypto_core_ed25519_is_valid_point(public_key) == 1;
}

}  // namespace norvi::crypto
