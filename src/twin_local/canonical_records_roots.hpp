// The canonical local-records root of the channels: where each channel keeps its local records.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace canonical_records_roots {

// The final name of a channel's records root, inside the channel's own directory in the data home.
inline constexpr const char* kRecordsRootName = "local-records-v1";

// The lite channel's records root: data home + the lite application identifier + "local-records-v1".
std::string lite_records_root(std::string_view data_home);

// True for a JSON string of exactly 64 lowercase hex digits.
bool is_sha256_hex(const norvi::Json& value);

}  // namespace canonical_records_roots
