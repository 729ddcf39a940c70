#include "text.hpp"

#include <gtest/gtest.h>

namespace text = norvi::text;

TEST(TextRules, DecodesScalarsAndKnowsUnicodeWhiteSpace) {
  auto decoded = text::decode_utf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (std::u32string{U'a', U'\u00e9', U'\u4e2d', U'\U0001F600'}));
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(text::decode_utf8(bad).has_value()) << bad;
  }
  EXPECT_TRUE(text::decode_utf8("")->empty());
  for (char32_t c : {U'\t', U'\n', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a', U'\u2028',
                     U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(text::is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200b', U'\u180e', U'\ufeff', U'\u0008'}) {
    EXPECT_FALSE(text::is_white_space(c)) << static_cast<unsigned>(c);
  }
}
