// Small text rules shared by the readers and writers: UTF-8 validity, ASCII case folding, and the JSON string form
// (quotation mark, backslash and control characters escaped; short escapes; lowercase \u00xx; nothing else).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvi::text {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0: a bad lead or continuation byte,
// a cut sequence, an overlong form, a surrogate or a code point above U+10FFFF.
std::size_t utf8_sequence(std::string_view s, std::size_t i);
bool valid_utf8(std::string_view s);

// The Unicode scalar values of a well-formed UTF-8 text, or nullopt when it is not well-formed.
std::optional<std::u32string> decode_utf8(std::string_view s);
// Unicode's White_Space property (TAB to CR, space, NEL, NBSP, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool is_white_space(char32_t c);

// Equal when the texts differ at most in the case of ASCII letters.
bool ascii_iequal(std::string_view a, std::string_view b);

// Appends s as a JSON string. Fails (appending nothing) when s is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view s);

}  // namespace norvi::text
