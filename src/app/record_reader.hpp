// The one reader of records given as JSON, shared by every codec of the application (core setup, the machine
// records, the mail records). A record comes as a JSON object whose keys are its field names, compared byte for
// byte (an unknown key refuses it; the strict JSON reader has already refused a repeated one), or as a JSON array
// of its field values in declaration order, between a least and a greatest number of elements (fields left off the
// end are absent). An optional field may be absent or null. An enumeration is a string holding one of its words,
// or an object whose only key is the word and whose value is null (inside a request also an empty object).
//
// Refusals are Status values with the code "DECODE" and a short English reason; they never reach the page: each
// owner maps a refusal to its own code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/status.hpp"

// In a codec function answering a Result: assigns the value of the Result `expr` to `lhs`, or answers its
// failure.
#define RECORD_TRY_ASSIGN(lhs, expr)  \
  do {                                \
    auto _r = (expr);                 \
    if (!_r.ok()) return _r.status(); \
    lhs = std::move(_r.value());      \
  } while (0)

namespace record_reader {

using norvi::Json;
using norvi::Result;
using norvi::Status;

inline constexpr const char* kRefused = "DECODE";

Status refuse(const std::string& why);

// The members of a record by field position (nullptr: absent). Objects: exact keys. Arrays: between `min_array`
// and `max_array` elements, the missing tail absent. Anything else is refused.
Result<std::vector<const Json*>> fields_of(const Json& v, const std::vector<const char*>& names,
                                           std::size_t min_array, std::size_t max_array);
// Every field of `names` whose position is in `required` must be present (object form): "missing field <name>".
Status require_fields(const std::vector<const Json*>& fields, const std::vector<const char*>& names,
                      std::initializer_list<std::size_t> required);

bool is_null_or_absent(const Json* v);
// A non-negative whole JSON number that fits in 64 bits (never a number written with a fraction or exponent).
bool is_unsigned(const Json& v);

Result<std::string> text_of(const Json* v);
Result<std::optional<std::string>> opt_text_of(const Json* v);
Result<std::uint64_t> u64_of(const Json* v, std::uint64_t max = UINT64_MAX);
Result<std::optional<std::uint64_t>> opt_u64_of(const Json* v, std::uint64_t max = UINT64_MAX);
Result<bool> bool_of(const Json* v);
// A JSON array of JSON strings, in order.
Result<std::vector<std::string>> texts_of(const Json* v);

// A JSON array whose entries are decoded in order by `decode_one`; the first refusal refuses the list.
template <typename T, typename Decode>
Result<std::vector<T>> list_of(const Json* v, Decode decode_one) {
  if (!v || !v->is_array()) return refuse("expected a list");
  std::vector<T> out;
  out.reserve(v->size());
  for (const Json& entry : *v) {
    Result<T> one = decode_one(entry);
    if (!one.ok()) return one.status();
    out.push_back(std::move(*one));
  }
  return out;
}

// The word of an enumeration (see the file comment), or a refusal; `in_request` also accepts {"WORD": {}}.
Result<std::string> enum_word_of(const Json* v, bool in_request);

template <typename E, std::size_t N>
Result<E> enum_of(const Json* v, const std::array<const char*, N>& words, bool in_request) {
  Result<std::string> word = enum_word_of(v, in_request);
  if (!word.ok()) return word.status();
  for (std::size_t i = 0; i < N; ++i) {
    if (*word == words[i]) return static_cast<E>(i);
  }
  return refuse("unknown word " + *word);
}

}  // namespace record_reader
