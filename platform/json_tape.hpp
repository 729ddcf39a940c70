// The strict JSON reader's fast road: simdjson's parser checks the grammar and UTF-8 of the whole text at
// memory speed, and the value tree is then built from its tape while checking what that parser does not (duplicate
// keys, the depth bound, "-0", the integer kinds of platform/json.hpp).
//
// It decides only texts it can answer exactly as the reference reader in json.cpp does: a text simdjson refuses
// (a syntax error, a raw control character, an integer or float out of range, a lone surrogate, nesting past its own
// bound) and a text whose zero may be a "-0" are left to the reference reader (nullopt), which then gives its code.
#pragma once

#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace norvi::json_tape {

std::optional<Result<Json>> read(std::string_view text, const StrictOptions& options);
std::optional<Result<OrderedJson>> read_ordered(std::string_view text, const StrictOptions& options);

// The road of a text above 256 KiB, after any byte order mark: a walk that copies each string without an escape
// straight from the text. It decides only texts whose value it can build exactly as the reference reader does, and
// leaves every other text (nullopt). Open to a text of any size, so that it can be held to the reference reader on
// small texts too.
std::optional<Result<Json>> read_large(std::string_view text, const StrictOptions& options);
std::optional<Result<OrderedJson>> read_large_ordered(std::string_view text, const StrictOptions& options);

// The reference reader (json.cpp): nlohmann's lexer under the same rules, one value a callback; it decides what the
// tape leaves and is the measure the tape reader's answers are held to.
Result<Json> read_exact(std::string_view text, const StrictOptions& options);
Result<OrderedJson> read_exact_ordered(std::string_view text, const StrictOptions& options);

}  // namespace norvi::json_tape
