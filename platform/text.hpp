// Small text rules shared by the readers and writers: UTF-8 validity, ASCII case folding, and the JSON string form
// (quotation mark, backslash and control characters escaped; short escapes; lowercase \u00xx; nothing else).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvi::text {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0: a bad lead or continuation byte,
// a cut sequence, an overlong form, a surrogate or a code point above U+10FFFF.
std::size_t utf8_sequence(std::string_view s, std::size_t i);
bool valid_utf8(std::string_view s);

// The code point of the well-formed sequence of `length` bytes at s[i] (`length` from utf8_sequence).
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t length);

// The Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);
// The text without leading and trailing white space (as is_white_space says); an invalid sequence ends the trim.
std::string_view trim_white_space(std::string_view s);

// Equal when the texts differ at most in the case of ASCII letters.
bool ascii_iequal(std::string_view a, std::string_view b);

// Appends s as a JSON string. Fails (appending nothing) when s is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view s);

}  // namespace norvi::text
