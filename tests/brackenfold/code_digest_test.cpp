/*
 * Builds small Mach-O images in memory and checks which bytes pin_digest makes its digest from.
 * Files it does not take for 64-bit Mach-O get the plain SHA-256 of all their bytes. For a Mach-O
 * image the digest covers only what lies before the signature, with three size fields zeroed, so a
 * new signature keeps the digest while a changed body does not. The malformed images start from
 * the same builder, through its options or by overwriting single header fields, and must give no
 * digest at all.
 */
#include "brackenfold/src/code_digest.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/crypto.hpp"

namespace norvi_brackenfold {
namespace {

// Writes the lowest byte first, so 0xFEEDFACF is stored as CF FA ED FE. The string must already
// reach past at + 3, because indexing does not grow it.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct MachO {
  int linkedit_segments = 1;
  bool signature = true;
  std::size_t signature_bytes = 64;
  char body_fill = 'B';
  std::size_t trailing = 0;  // bytes after the signature
};

// A synthetic 64-bit Mach-O image: header, "__TEXT" and "__LINKEDIT" segment commands, a code signature command,
// a body, and the signature blob ending the file.
std::string macho(const MachO& m) {
  // With the defaults there are 1 + 1 + 1 = 3 commands taking 72 * 2 + 16 = 160 bytes, so the
  // signature starts at 32 + 160 + 100 = 292.
  const std::uint32_t ncmds = 1 + static_cast<std::uint32_t>(m.linkedit_segments) + (m.signature ? 1 : 0);
  const std::uint32_t sizeofcmds = 72 * (1 + static_cast<std::uint32_t>(m.linkedit_segments)) + (m.signature ? 16 : 0);
  const std::size_t body = 100;
  const std::size_t dataoff = 32 + sizeofcmds + body;
  std::string b(dataoff + m.signature_bytes + m.trailing, '\0');
  put32(b, 0, 0xFEEDFACF);
  put32(b, 4, 0x0100000C);
  put32(b, 12, 2);
  put32(b, 16, ncmds);
  put32(b, 20, sizeofcmds);
  std::size_t at = 32;
  auto segment = [&](const char* name, std::uint64_t vmsize, std::uint64_t filesize) {
    put32(b, at, 0x19);
    put32(b, at + 4, 72);
    std::memcpy(b.data() + at + 8, name, std::strlen(name));
    put64(b, at + 32, vmsize);
    put64(b, at + 48, filesize);
    at += 72;
  };
  segment("__TEXT", 0x4000, 0x4000);
  // Both sizes follow the signature length: 64 bytes give a vmsize of 4160, and 200 bytes give
  // 4296.
  for (int i = 0; i < m.linkedit_segments; ++i) segment("__LINKEDIT", 0x1000 + m.signature_bytes, m.signature_bytes);
  if (m.signature) {
    put32(b, at, 0x1D);
    put32(b, at + 4, 16);
    put32(b, at + 8, static_cast<std::uint32_t>(dataoff));
    put32(b, at + 12, static_cast<std::uint32_t>(m.signature_bytes));
  }
  std::memset(b.data() + 32 + sizeofcmds, m.body_fill, body);
  std::memset(b.data() + dataoff, 'S', m.signature_bytes);
  return b;
}

TEST(PinDigest, PlainFilesGetTheirSha256) {
  // The literal is split after \x7F because the E of ELF would otherwise be read as another hex
  // digit. The last entry differs from the 64-bit magic only in its first byte, CE instead of CF.
  const std::string plain[] = {"", "ab", "abc", "#!/bin/sh\necho\n", std::string("\x7F" "ELF\x02\x01\x01", 7),
                               std::string("\xCE\xFA\xED\xFE", 4) + "32-bit Mach-O"};
  for (const auto& bytes : plain) {
    auto d = pin_digest(bytes);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->digest, norvi::crypto::sha256_hex(bytes));
    EXPECT_EQ(d->covered, bytes.size());
  }
  EXPECT_EQ(pin_digest("abc")->digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PinDigest, MachOCodeDigestSurvivesResigning) {
  const std::string image = macho({});
  auto d = pin_digest(image);
  ASSERT_TRUE(d.has_value());
  const std::size_t dataoff = 32 + 160 + 100;
  EXPECT_EQ(d->covered, dataoff);
  // Spelled out: the domain line, then the bytes before the signature with the re-signing sizes zeroed.
  std::string copy = image.substr(0, dataoff);
  // The second segment command starts at 32 + 72 = 104, so its vmsize is at 136 and its filesize
  // at 152. The signature command starts at 176, with its data size at 188.
  put64(copy, 32 + 72 + 32, 0);
  put64(copy, 32 + 72 + 48, 0);
  put32(copy, 32 + 144 + 12, 0);
  EXPECT_EQ(d->digest, norvi::crypto::sha256_hex("NORVI_MACHO_CODE_V1\n" + copy));
  EXPECT_NE(d->digest, norvi::crypto::sha256_hex(image));

  MachO resigned;
  resigned.signature_bytes = 200;  // another signature length: datasize and "__LINKEDIT" sizes change
  EXPECT_EQ(pin_digest(macho(resigned))->digest, d->digest);
  MachO changed;
  changed.body_fill = 'C';
  EXPECT_NE(pin_digest(macho(changed))->digest, d->digest);
}

TEST(PinDigest, MalformedMachOHasNoDigest) {
  MachO unsigned_image;
  unsigned_image.signature = false;
  MachO two_linkedit;
  two_linkedit.linkedit_segments = 2;
  MachO not_at_end;
  not_at_end.trailing = 1;
  for (const auto& m : {unsigned_image, two_linkedit, not_at_end}) EXPECT_FALSE(pin_digest(macho(m)).has_value());

  std::string many = macho({});
  // The header now claims 129 commands, while the command area still holds three in 160 bytes.
  put32(many, 16, 129);
  EXPECT_FALSE(pin_digest(many).has_value());
  std::string zero_size = macho({});
  // Offset 36 is the size field of the first command; a walk that adds a size of zero would never
  // move on.
  put32(zero_size, 36, 0);
  EXPECT_FALSE(pin_digest(zero_size).has_value());
  EXPECT_FALSE(pin_digest(std::string("\xCF\xFA\xED\xFE", 4) + "short").has_value());
}

}  // namespace
}  // namespace norvi_brackenfold
