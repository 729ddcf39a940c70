// Fuzzes the registry's strict reader: whatever it accepts must write canonically and read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "brackenfold/src/canonical_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvi_brackenfold;
  auto value = parse_strict_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) {
    if (value.status().code() != "JSON_INVALID") std::abort();
    return 0;
  }
  auto first = canonical_json(*value);
  if (!first) std::abort();
  auto again = parse_strict_json(*first);
  if (!again) std::abort();
  auto second = canonical_json(*again);
  if (!second || *second != *first) std::abort();
  return 0;
}
