// The family ledger's field checks: which keys an object may carry, what a text may hold and how long it may be
// (in bytes), and what an e-mail address, a date, a web address and a queued job's payload must look like.
//
// Every check takes a JSON value and gives back what it accepted, byte for byte (nothing is trimmed, folded or
// normalised), or the first failure as one error text "FAMILY_" + code. A check stores nothing and never echoes the
// text it refused. White space is the Unicode White_Space set of `norvi::text`, for e-mail addresses and for the
// emptiness test of mail texts alike.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace family {

using norvi::Json;
using norvi::Result;
using norvi::Status;

// The error text of a code word: "FAMILY_" + code.
Status error(std::string_view code);

// The value must be an object ("OBJECT_REQUIRED") whose keys are all among `allowed` ("UNKNOWN_FIELD").
Status check_known_fields(const Json& value, std::initializer_list<std::string_view> allowed);

// Free text of at most `limit` bytes: no control character but tab and line feed, nothing from U+007F to
// U+009F, and no secret-key prefix at its start.
Result<std::string> clean_text(const Json& value, std::size_t limit);
// clean_text, and no tab or line feed either.
Result<std::string> clean_line(const Json& value, std::size_t limit);
// A list of at most `limit` single-line texts of at most 512 bytes each.
Result<std::vector<std::string>> text_list(const Json& value, std::size_t limit);
// One at sign with something on both sides, no white space and none of the six characters " , ; < > \.
Result<std::string> check_email(const Json& value);
// "YYYY-MM-DDTHH:MM:SSZ", a real UTC time from 1970 to 9999.
Result<std::string> parse_date(const Json& value);
// Null (no address) for null, a missing key or "", else an "https://" address whose host is one of `allowed_hosts`
// exactly.
Result<Json> check_url(const Json& value, const std::vector<std::string>& allowed_hosts);
// The stored payload of a queued job of `action` (one of the seven actions).
Result<Json> action_payload(std::string_view action, const Json& payload);

}  // namespace family
