// JSON helpers over nlohmann::json.
//
// `Json` keeps object members in byte order of their keys (std::map) and is the type for generic values.
// `OrderedJson` keeps insertion order and is used for records written in a declared field order.
// The strict reader refuses duplicate keys, bounds nesting depth, keeps integers and floats apart and refuses
// trailing text; nlohmann's own parser merges duplicates and has no depth bound, so untrusted input never goes
// through it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/status.hpp"

namespace norvi {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct StrictOptions {
  std::size_t max_depth = 128;   // arrays and objects nested deeper than this are refused
  bool allow_duplicate_keys = false;
  // A leading UTF-8 byte order mark is skipped unless this is set; records that must be exactly one JSON text
  // (device.json, the migration receipt) refuse it.
  bool refuse_bom = false;
  // Read "-0" as the float -0.0 rather than the integer 0, so that an integer read back is always written back
  // exactly as it stood (the mail transfer's records).
  bool minus_zero_as_float = false;
  // Read an integer beyond the 64-bit ranges (above 2^64-1, below -2^63) as a float instead of refusing the text;
  // a reader that wants integers then refuses the value by its kind.
  bool wide_integers_as_floats = false;
};

// Parses exactly one JSON value that fills the whole text. A raw NUL byte anywhere is malformed (the library's
// lexer would take it for the end of the input and ignore what follows). Codes:
//   JSON_SYNTAX     malformed text, trailing text, a raw NUL, a refused byte order mark, a number that is not
//                   finite (1e400), or an integer beyond the 64-bit ranges unless read as a float
//   JSON_DUPLICATE  an object names a key twice
//   JSON_DEPTH      nesting deeper than max_depth
Result<Json> parse_strict(std::string_view text, const StrictOptions& options = {});
Result<OrderedJson> parse_strict_ordered(std::string_view text, const StrictOptions& options = {});

// JSON equality where the number kind matters: an integer never equals a float; integers compare by value
// whether held signed or unsigned. Objects are equal when they hold the same keys with equal values.
bool strict_equal(const Json& a, const Json& b);
bool strict_equal(const OrderedJson& a, const OrderedJson& b);

// Compact text: no white space, no trailing newline, UTF-8 as is. Invalid UTF-8 in strings is replaced by
// U+FFFD, so a reply value always converts.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// Compact text with the default strict handler: invalid UTF-8 is an error (code JSON_ENCODE).
Result<std::string> dump_compact_checked(const Json& value);
Result<std::string> dump_compact_checked(const OrderedJson& value);

// Nesting depth of a value (a scalar has depth 0), without recursion.
std::size_t json_depth(const Json& value);

// A JSON integer that is not negative, however the reader stored it; nullopt for anything else (a float included).
std::optional<std::uint64_t> json_unsigned(const Json& value);

// The member `key` of an object, or nullptr when the value is no object or has no such member. For a reader that
// must tell an absent member from one that holds null.
inline const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member `key` of an object, or a null value when the value is no object or has no such member. The null is
// shared and lives as long as the program.
inline const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* found = find_member(object, key);
  return found ? *found : kNull;
}

}  // namespace norvi
