#include "text.hpp"

#include <gtest/gtest.h>

namespace text = norvi::text;

TEST(TextUtf8, LossyConversionReplacesEachIllFormedPartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                    // a cut three-byte sequence is one part
      {"\xE2\x82" "A", r + "A"},
      {"\xF0\x9F\x98", r},                // a cut four-byte sequence
      {"\xC0\xAF", r + r},                // overlong: neither byte starts a valid sequence
      {"\xED\xA0\x80", r + r + r},        // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text::utf8_lossy(in), out);
    EXPECT_TRUE(text::valid_utf8(text::utf8_lossy(in)));
  }
}
