// The migration receipt "migrated-from-free.json" (schema "NORVI_CHANNEL_MIGRATION_V2") and its completion
// marker "migrated-from-free.done": the document operations the driver and the typed jobs apply, the save and
// the completion step.
//
// The receipt is a generic JSON object changed key by key, so keys this program does not know survive. It is
// written compactly with keys in byte order at every level and no trailing newline. Stored and recomputed values
// are compared by strict JSON equality (an integer never equals a float). The marker is always written before
// the receipt; a failed marker write is recorded in the receipt ("completion_pending") instead of failing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace twin_local {

inline constexpr const char* kMigrationReceipt = "TWIN_MIGRATION_RECEIPT";
inline constexpr const char* kReceiptSchema = "NORVI_CHANNEL_MIGRATION_V2";
inline constexpr std::size_t kReceiptMaxDepth = 128;
// Where a migration records the lite data root's device and inode after the folder moved with its files (restored
// from a backup once the move finished, or put back from another disk while it was under way):
// {"destination_device", "destination_inode"}, standing in for the typed binding's own pair, which stays as it was
// stored (the mail job's id is derived from the binding as a whole).
inline constexpr const char* kRestoredBindingKey = "typed_binding_restored";

// A new receipt: files 0, from, phases [], rebind {}, schema, status "IN_PROGRESS", to.
norvi::Json new_receipt();

// Exactly one JSON text (white space around it allowed; no byte order mark; nesting at most 128); else nullopt.
std::optional<norvi::Json> parse_receipt(std::string_view bytes);
// The value when its "schema" is the string "NORVI_CHANNEL_MIGRATION_V2".
std::optional<norvi::Json> keep_current_receipt(std::optional<norvi::Json> value);
// The value when it is also "status" "COMPLETE".
std::optional<norvi::Json> keep_complete_receipt(std::optional<norvi::Json> value);
bool is_complete_receipt(norvi::Json value);
// Any of "typed_binding", "typed_records", "typed_mail", whatever their values.
bool has_typed_state(const norvi::Json& receipt);
// Typed state under a "schema" that is missing, not a string, or not the current one.
bool has_foreign_typed_state(const norvi::Json& receipt);
// For each of schema, from, to, files, phases, rebind, typed_binding, typed_binding_restored, typed_records and
// typed_mail: both lack it, or both hold strictly equal values. status, at, quarantined, recovered_corrupt, completion_pending and
// recovery_reason do not matter.
bool same_migration(const norvi::Json& a, const norvi::Json& b);
// "phases" is an array holding the name.
bool phase_done(const norvi::Json& receipt, std::string_view phase);

// Serialises compactly and replaces the file. TWIN_MIGRATION_RECEIPT (cannot be serialised, nothing written),
// TWIN_MIGRATION_PATH or TWIN_MIGRATION_SAVE_FAILED. Checks no lease: the caller holds it.
norvi::Status save_receipt(const std::string& receipt_path, const norvi::Json& receipt);
// Appends the phase to "phases" unless it is there already, then saves either way.
norvi::Status mark_phase(const std::string& receipt_path, norvi::Json& receipt, std::string_view phase);
// The completion step: "status" "COMPLETE" and "completion_pending" false; the marker is written first; if that
// fails the receipt goes back to "IN_PROGRESS" with "completion_pending" true. The result is the receipt save's.
norvi::Status write_migration_receipt(const std::string& receipt_path, const std::string& marker_path,
                                      norvi::Json& receipt);

}  // namespace twin_local
