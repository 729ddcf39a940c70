/*
 * Computes a digest that ignores what signing a 64-bit Mach-O image again changes. After the magic
 * check it works on a private copy, walks the load commands once, blanks the size fields that
 * depend on the signature and hashes up to where the signature starts. A malformed image yields no
 * digest rather than falling back to the plain one.
 */
#include "brackenfold/src/code_digest.hpp"

#include <cstring>

#include "platform/crypto.hpp"

namespace norvi_brackenfold {
namespace {

// Assembles the bytes from the highest down, so CF FA ED FE reads as 0xFEEDFACF on any host. The
// caller checks the range.
std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

void put_zero(std::string& b, std::size_t at, std::size_t n) { std::memset(b.data() + at, 0, n); }

}  // namespace

std::optional<PinDigest> pin_digest(std::string_view bytes) {
  constexpr std::uint32_t kMagic64 = 0xFEEDFACF;
  constexpr std::uint32_t kSegment64 = 0x19;
  constexpr std::uint32_t kCodeSignature = 0x1D;
  const std::uint64_t length = bytes.size();
  auto plain = [&]() { return PinDigest{norvi::crypto::sha256_hex(bytes), length}; };
  if (length < 4) return plain();
  if (le32(bytes, 0) != kMagic64) return plain();
  std::string copy(bytes);

  if (length < 24) return std::nullopt;
  const std::uint32_t ncmds = le32(copy, 16);
  const std::uint64_t sizeofcmds = le32(copy, 20);
  // The 64-bit sum cannot wrap, even for the largest 32-bit size.
  if (ncmds < 1 || ncmds > 128 || sizeofcmds + 32 > length) return std::nullopt;
  const std::uint64_t commands_end = 32 + sizeofcmds;

  bool linkedit = false;
  bool signature = false;
  std::uint64_t dataoff = 0;
  std::uint64_t offset = 32;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    if (offset + 8 > length) return std::nullopt;
    const std::uint32_t cmd = le32(copy, offset);
    const std::uint64_t cmdsize = le32(copy, offset + 4);
    // The minimum of 8 keeps the walk moving forward, and the upper bound keeps each command
    // inside the declared area.
    if (cmdsize < 8 || offset + cmdsize > commands_end) return std::nullopt;
    if (cmd == kSegment64 && cmdsize >= 72 &&
        std::memcmp(copy.data() + offset + 8, "__LINKEDIT\0\0\0\0\0\0", 16) == 0) {
      if (linkedit) return std::nullopt;
      linkedit = true;
      put_zero(copy, offset + 32, 8);  // vmsize
      put_zero(copy, offset + 48, 8);  // filesize
    } else if (cmd == kCodeSignature) {
      if (signature || cmdsize != 16) return std::nullopt;
      signature = true;
      dataoff = le32(copy, offset + 8);
      const std::uint64_t datasize = le32(copy, offset + 12);
      // The signature must start behind the commands, so the blanked fields are all hashed, and
      // must end the file, so no bytes after it go unnoticed.
      if (dataoff < commands_end || dataoff + datasize != length) return std::nullopt;
      put_zero(copy, offset + 12, 4);
    }
    offset += cmdsize;
  }
  if (!linkedit || !signature) return std::nullopt;
  norvi::crypto::Sha256Stream stream;
  stream.update("NORVI_MACHO_CODE_V1\n");
  stream.update(std::string_view(copy.data(), dataoff));
  const auto digest = stream.finish();
  return PinDigest{norvi::crypto::hex_encode(
                       std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
                   dataoff};
}

}  // namespace norvi_brackenfold
