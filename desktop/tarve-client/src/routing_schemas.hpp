// The built-in routing JSON Schema documents, their registry, and the small validator that understands exactly
// the schema keywords those documents use.
//
// The validator deliberately differs from JSON Schema 2020-12 in a few places: only integers held as integers
// satisfy "integer" (2.0 does not), only the two pattern texts of the documents are known (any other pattern
// rejects every string), "format" knows only "date-time" (any other format rejects every string), "else" is
// ignored, and nesting is bounded at 64 levels counting every "$ref" hop and every sub-schema.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace tarve_client::routing_wire {

inline constexpr std::string_view kAdapterSchemaId = "urn:velko:norvi:wevra-tarve-routing-consent-adapter:v1.2";
inline constexpr std::string_view kSendReceiptsSchemaId = "urn:velko:norvi:route-send-receipts:v1.2";

// "$id" text -> parsed document.
using SchemaRegistry = std::map<std::string, norvi::Json, std::less<>>;

// The two documents as the program carries them (the data files in "schemas/", embedded byte for byte).
std::string_view builtin_adapter_schema_text();
std::string_view builtin_send_receipts_schema_text();

// Built once, on first use, from the built-in texts; immutable and shared afterwards.
const SchemaRegistry& schema_registry();

// Whether `instance` satisfies `schema`. `current_document` is the document that a reference naming no document
// resolves in. Never throws; every failure (unresolvable reference, unknown type name, pattern or format,
// nesting deeper than 64) is a no.
bool schema_accepts(const SchemaRegistry& registry, const norvi::Json& current_document, const norvi::Json& schema,
                    const norvi::Json& instance, std::size_t depth);

// Validates `value` against the adapter document's definition `name`. No value when it passes; otherwise
// "RC_SCHEMA_MISMATCH:<name>" (or "RC_SCHEMA_UNRESOLVED:adapter" / ":send" when a document is missing).
std::optional<std::string> validate_definition(std::string_view name, const norvi::Json& value);
// The same against a given registry.
std::optional<std::string> validate_definition(const SchemaRegistry& registry, std::string_view name,
                                               const norvi::Json& value);

// RFC 3339 date-time: full date, "T", time with optional fraction, "Z" or a numeric offset.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace tarve_client::routing_wire
