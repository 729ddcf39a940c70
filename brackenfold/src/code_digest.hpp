// The code digest of a file: stable when a 64-bit Mach-O image is signed again, the plain SHA-256 otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvi_brackenfold {

struct PinDigest {
  std::string digest;    // digest text
  std::uint64_t covered;  // bytes the digest covers: the whole length, or the code signature's offset
};

// ELF images, scripts and every other file that does not begin with the 64-bit Mach-O magic get the SHA-256 of
// all their bytes. A 64-bit Mach-O image gets SHA-256 over "NORVI_MACHO_CODE_V1\n" and its bytes up to the code
// signature, with the "__LINKEDIT" sizes and the signature size zeroed; an image without exactly one
// "__LINKEDIT" segment and one code signature that ends the file has no digest.
std::optional<PinDigest> pin_digest(std::string_view bytes);

}  // namespace norvi_brackenfold
