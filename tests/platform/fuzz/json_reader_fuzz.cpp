// Fuzzes the platform's strict JSON reader (page messages, hub answers, every owner-private record): a refusal
// carries one of the reader's codes, both readers agree, and whatever is read holds no raw NUL, stays within the
// depth bound, writes as valid compact text and reads back to an equal value that writes the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const norvi::StrictOptions options;
  auto value = norvi::parse_strict(text, options);
  auto ordered = norvi::parse_strict_ordered(text, options);
  if (value.ok() != ordered.ok()) std::abort();
  if (!value.ok()) {
    const std::string& code = value.status().code();
    if (code != "JSON_SYNTAX" && code != "JSON_DUPLICATE" && code != "JSON_DEPTH") std::abort();
    if (ordered.status().code() != code) std::abort();
    return 0;
  }
  if (text.find('\0') != std::string_view::npos) std::abort();
  if (norvi::json_depth(*value) > options.max_depth) std::abort();
  auto first = norvi::dump_compact_checked(*value);
  if (!first.ok()) std::abort();
  auto again = norvi::parse_strict(*first, options);
  if (!again.ok() || !norvi::strict_equal(*again, *value)) std::abort();
  auto second = norvi::dump_compact_checked(*again);
  if (!second.ok() || *second != *first) std::abort();
  return 0;
}
