// The registry's canonical JSON form and its strict reader.
//
// Canonical bytes: no white space, object keys in ascending byte order, integers as plain decimals, doubles by
// their shortest round-trip digits ("2.5", "100.0", "-0.0", "1e+16", "1.5e-6"), strings with the short escapes
// and lower-case "\u00xx" for the other control characters, everything else as UTF-8. The strict reader takes
// exactly one RFC 8259 value and refuses duplicate keys, nesting of 128 levels or more, a byte-order mark,
// trailing text, malformed numbers, invalid UTF-8 and lone surrogates, all with JSON_INVALID.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace norvi_brackenfold {

using norvi::Json;

// The library's error: one code word, which is also its display text.
using Error = norvi::Status;
template <typename T>
using Result = norvi::Result<T>;
inline Error error(const char* code) { return norvi::Status::Error(code); }

// Arrays and objects nested this deep are refused by the reader (one level less is read).
inline constexpr std::size_t kMaxJsonDepth = 128;

// Appends the canonical bytes of `value` to `out`. Fails with JSON_INVALID (and leaves `out` as it was) when a
// string holds bytes that are not UTF-8 or the value is nested beyond what the reader accepts.
Error write_canonical_json(const Json& value, std::string& out);
Result<std::string> canonical_json(const Json& value);

// True when the bytes are UTF-8 as the reader accepts it (shortest forms, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Exactly one JSON value, optionally surrounded by space, tab, line feed or carriage return.
Result<Json> parse_strict_json(std::string_view bytes);

}  // namespace norvi_brackenfold
