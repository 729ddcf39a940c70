// Small operations on a loaded family ledger that every ledger operation shares: identifiers, the collections
// and their 2000-entry limit, lookups by id, and the clock.
//
// The ledger is the JSON object the store loaded and checked; "equal" always means equal as JSON values through
// `norvi::strict_equal` (3 and 3.0 differ), and an absent member reads as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace family {

using norvi::Json;
using norvi::member;
using norvi::Result;
using norvi::Status;

// JSON value equality where the number kind matters.
bool json_equal(const Json& a, const Json& b);
// Whether the value is the text `text`.
bool is_text(const Json& value, std::string_view text);

// A single-line identifier of 1 to 512 bytes ("ID_REQUIRED" when empty).
Result<std::string> require_id(const Json& value);
// The request object's "id" when present and not null (through require_id), else a new id with `prefix`.
Result<std::string> entry_id(const Json& object, std::string_view prefix);
// The checked collection under `key`. The store checked it, so a missing or non-array value is an internal
// failure (thrown, which breaks the ledger mutex), never a reply.
Json& collection(Json& ledger, std::string_view key);
// Replaces the element with the entry's "id" in place, or appends the entry; "LIMIT" when a new entry would be
// the 2001st.
Status upsert_by_id(Json& ledger, std::string_view key, Json entry);

// Unix seconds; 0 when the clock reads before 1970.
std::uint64_t now_seconds();

// The first element whose "id" is the text `id`.
Json* find_by_id(Json& list, std::string_view id);
std::optional<std::size_t> position_by_id(const Json& list, std::string_view id);
// The first element whose "id" and "source_account" are the given texts (observed messages).
const Json* find_by_id_and_account(const Json& list, std::string_view id, std::string_view account);
// The first message whose "id" equals the job's "message_id" and "source_account" the job's "account_id".
const Json* find_by_message_and_account(const Json& list, const Json& job);

}  // namespace family
