// The order of the mailbox rows: newest first by the time their Date header names, the way a mailbox is read.
// `date_header_seconds` reads a Date header as mail writes it ("Sun, 13 Dec 2026 09:12:00 +0000", the weekday,
// the seconds and a trailing comment optional, numeric or named zones) into Unix seconds, or nothing when the text
// is not such a date. `newest_first` orders preview rows by their "received_at": rows with a readable date first,
// newest first, then by "id" in byte order, so that a page taken by its offset stays the same page between reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace transmit {

std::optional<std::int64_t> date_header_seconds(std::string_view text);

void newest_first(std::vector<const norvi::Json*>& rows);

}  // namespace transmit
