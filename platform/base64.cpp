// Base64 in the three forms platform/crypto.hpp declares. Short texts (keys, tokens, nonces) go through libsodium's
// constant-time code; longer ones (mail bodies, attachments, records) through a table codec that reads four
// characters a step. Both give the same answers for every input: decoding is canonical (the whole text, only the
// alphabet, exactly the padding the length needs where the form pads and none where it does not, and zero unused
// bits), so a text is accepted only when it is the encoding of the bytes it decodes to.
#include <sodium.h>

#include <array>
#include <cstdint>

#include "platform/crypto.hpp"

namespace norvi::crypto {
namespace {

// Below this many bytes of input the constant-time codec is used: secrets are never this long.
constexpr std::size_t kTableFrom = 4096;

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character to six bits; 0x100 marks a character outside the alphabet, so or-ing four lookups flags any of them.
using DecodeTable = std::array<std::uint16_t, 256>;
constexpr DecodeTable decode_table(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = 0x100;
  for (std::uint16_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr DecodeTable kDecodeStandard = decode_table(kStandard);
constexpr DecodeTable kDecodeUrlSafe = decode_table(kUrlSafe);

std::string table_encode(std::string_view bytes, const char* alphabet, bool pad) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n / 3, rest = n % 3;
  std::string out((whole + (rest ? 1 : 0)) * 4, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16;
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = '=';
  }
  if (!pad && rest) out.resize(out.size() - (3 - rest));
  return out;
}

Status malformed() { return Status::Error("BASE64_INVALID", "base64 text is malformed"); }

Result<std::string> table_decode(std::string_view text, const DecodeTable& table, bool padded) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  // The characters that carry bits: with padding, the text is whole groups of four and ends in exactly the "=" its
  // last group needs; without, it never ends in a lone character.
  std::size_t tail = 0;
  if (padded) {
    if (n % 4 != 0) return malformed();
    if (n >= 1 && in[n - 1] == '=') tail = (n >= 2 && in[n - 2] == '=') ? 2 : 1;
    n -= tail;
    if (tail != 0) {
      tail = 4 - tail;  // the characters of data in the last group: two or three
      n -= tail;
    }
  } else {
    tail = n % 4;
    if (tail == 1) return malformed();
    n -= tail;
  }
  std::string out(n / 4 * 3 + (tail ? tail - 1 : 0), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < n; i += 4, o += 3) {
    const std::uint32_t v = (std::uint32_t{table[in[i]]} << 18) | (std::uint32_t{table[in[i + 1]]} << 12) |
                            (std::uint32_t{table[in[i + 2]]} << 6) | table[in[i + 3]];
    bad |= table[in[i]] | table[in[i + 1]] | table[in[i + 2]] | table[in[i + 3]];
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (tail == 2) {
    const std::uint32_t a = table[in[n]], b = table[in[n + 1]];
    bad |= a | b;
    o[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
  } else if (tail == 3) {
    const std::uint32_t a = table[in[n]], b = table[in[n + 1]], c = table[in[n + 2]];
    bad |= a | b | c;
    o[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
    o[1] = static_cast<unsigned char>((b << 4) | (c >> 2));
  }
  // The last character's unused bits (four after two characters, two after three) must be zero.
  const bool loose_bits = (tail == 2 && (table[in[n + 1]] & 0x0F)) || (tail == 3 && (table[in[n + 2]] & 0x03));
  if ((bad & 0x100) || loose_bits) return malformed();
  return out;
}

std::string sodium_encode(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // drop the terminating NUL
  return out;
}

Result<std::string> sodium_decode(std::string_view text, int variant) {
  // libsodium reads every byte from 0x80 up as the alphabet's last character ("aGk\x80" as "aGk/"), so such a text
  // would decode although it is not the encoding of its bytes; none is base64.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return malformed();
  }
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    return malformed();
  }
  // Canonical form only: libsodium refuses non-zero unused bits and, for the padded variants, any padding but the
  // exact one; with the whole text consumed nothing else can differ from the encoding of the bytes.
  out.resize(len);
  return out;
}

std::string encode(std::string_view bytes, int variant, const char* alphabet, bool pad) {
  return bytes.size() < kTableFrom ? sodium_encode(bytes, variant) : table_encode(bytes, alphabet, pad);
}
Result<std::string> decode(std::string_view text, int variant, const DecodeTable& table, bool padded) {
  return text.size() < kTableFrom ? sodium_decode(text, variant) : table_decode(text, table, padded);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL, kStandard, true);
}
Result<std::string> base64_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL, kDecodeStandard, true);
}
std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING, kUrlSafe, false);
}
Result<std::string> base64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING, kDecodeUrlSafe, false);
}
Result<std::string> base64url_decode_padded(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE, kDecodeUrlSafe, true);
}

}  // namespace norvi::crypto
