/*
 * Checks brotli::decode against streams made by the Brotli library's own one-shot encoder: a whole
 * stream gives back its input, while a halved one, one with a byte added and plain garbage give no
 * value.
 */
#include "platform/brotli.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace norvi {
namespace {

std::string compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  // n went in as the room in out and came back as the bytes written; the unused tail left in place
  // would count as trailing bytes.
  out.resize(n);
  return out;
}

TEST(Brotli, RoundTripsAndRefusesDamagedStreams) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  for (const std::string& original : {std::string(), std::string("index"), big}) {
    const std::string c = compress(original);
    auto d = brotli::decode(c);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, original);
    if (c.size() > 2) {
      EXPECT_FALSE(brotli::decode(c.substr(0, c.size() / 2)).has_value()) << "truncated";
    }
    EXPECT_FALSE(brotli::decode(c + "x").has_value()) << "trailing bytes";
  }
  EXPECT_FALSE(brotli::decode("\xff\xff\xff\xff garbage").has_value());
}

}  // namespace
}  // namespace norvi
