/*
 * Builds, parses, compares and stores the JSON receipt that records how far a migration from the
 * free channel to the lite one has come. A receipt starts as IN_PROGRESS, gains phase names
 * through mark_phase, which saves it on each call, and is closed by write_migration_receipt, which
 * writes the marker before the receipt. Stored bytes come back through parse_receipt, and the keep
 * functions then narrow the value by schema and status. No state is kept between calls: the caller
 * owns the receipt, and the two completing steps change it in place.
 */
#include "twin_local/twin_local_receipt.hpp"

#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_journal.hpp"

namespace twin_local {

namespace {

constexpr const char* kTypedKeys[] = {"typed_binding", "typed_records", "typed_mail"};

// The type is tested before get_ref, which throws on a value that is not a string; a non-object or
// a missing key is simply false.
bool string_member_is(const norvi::Json& doc, const char* key, std::string_view value) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Compact, keys in byte order (the generic object keeps them so), invalid UTF-8 refused.
norvi::Result<std::string> serialise(const norvi::Json& receipt) {
  auto text = norvi::dump_compact_checked(receipt);
  if (!text.ok()) return norvi::Status::Error(kMigrationReceipt);
  return std::move(*text);
}

}  // namespace

norvi::Json new_receipt() {
  norvi::Json doc = norvi::Json::object();
  doc["files"] = std::uint64_t{0};
  doc["from"] = velko_norvi::channel_ids::kFreeAppId;
  doc["phases"] = norvi::Json::array();
  doc["rebind"] = norvi::Json::object();
  doc["schema"] = kReceiptSchema;
  doc["status"] = "IN_PROGRESS";
  doc["to"] = velko_norvi::channel_ids::kLiteAppId;
  return doc;
}

// Proves syntax and depth only. The value need not be an object or carry the schema, which
// keep_current_receipt tests.
std::optional<norvi::Json> parse_receipt(std::string_view bytes) {
  norvi::StrictOptions strict;
  strict.max_depth = kReceiptMaxDepth;
  strict.refuse_bom = true;
  auto doc = norvi::parse_strict(bytes, strict);
  if (!doc.ok()) return std::nullopt;
  return std::move(*doc);
}

std::optional<norvi::Json> keep_current_receipt(std::optional<norvi::Json> value) {
  if (!value || !string_member_is(*value, "schema", kReceiptSchema)) return std::nullopt;
  return value;
}

std::optional<norvi::Json> keep_complete_receipt(std::optional<norvi::Json> value) {
  value = keep_current_receipt(std::move(value));
  if (!value || !string_member_is(*value, "status", "COMPLETE")) return std::nullopt;
  return value;
}

bool is_complete_receipt(norvi::Json value) { return keep_complete_receipt(std::move(value)).has_value(); }

// Presence alone counts: a typed member holding null is still typed state.
bool has_typed_state(const norvi::Json& receipt) {
  if (!receipt.is_object()) return false;
  for (const char* key : kTypedKeys) {
    if (receipt.contains(key)) return true;
  }
  return false;
}

bool has_foreign_typed_state(const norvi::Json& receipt) {
  return has_typed_state(receipt) && !string_member_is(receipt, "schema", kReceiptSchema);
}

// "status" and "completion_pending" are left out, so a COMPLETE receipt and its IN_PROGRESS form
// with the same phases are the same migration. The order of "phases" matters.
bool same_migration(const norvi::Json& a, const norvi::Json& b) {
  static constexpr const char* kKeys[] = {"schema",        "from",          "to",
                                          "files",         "phases",        "rebind",
                                          "typed_binding", kRestoredBindingKey, "typed_records",
                                          "typed_mail"};
  const bool a_object = a.is_object(), b_object = b.is_object();
  for (const char* key : kKeys) {
    auto ai = a_object ? a.find(key) : a.end();
    auto bi = b_object ? b.find(key) : b.end();
    const bool in_a = a_object && ai != a.end();
    const bool in_b = b_object && bi != b.end();
    // A key missing on both sides agrees. Past this test in_a speaks for both sides, so both
    // iterators may be dereferenced.
    if (in_a != in_b) return false;
    if (in_a && !norvi::strict_equal(*ai, *bi)) return false;
  }
  return true;
}

bool phase_done(const norvi::Json& receipt, std::string_view phase) {
  if (!receipt.is_object()) return false;
  auto it = receipt.find("phases");
  if (it == receipt.end() || !it->is_array()) return false;
  for (const auto& entry : *it) {
    if (entry.is_string() && entry.get_ref<const std::string&>() == phase) return true;
  }
  return false;
}

norvi::Status save_receipt(const std::string& receipt_path, const norvi::Json& receipt) {
  auto bytes = serialise(receipt);
  if (!bytes.ok()) return bytes.status();
  return replace_file(receipt_path, *bytes);
}

// A phase already listed is not added twice, but the receipt is still saved, so a call repeated
// after a failed save writes it again.
norvi::Status mark_phase(const std::string& receipt_path, norvi::Json& receipt, std::string_view phase) {
  if (receipt.is_object() && !phase_done(receipt, phase)) {
    auto it = receipt.find("phases");
    if (it != receipt.end() && it->is_array()) it->push_back(std::string(phase));
  }
  return save_receipt(receipt_path, receipt);
}

norvi::Status write_migration_receipt(const std::string& receipt_path, const std::string& marker_path,
                                      norvi::Json& receipt) {
  if (!receipt.is_object()) return norvi::Status::Error(kMigrationReceipt);
  receipt["status"] = "COMPLETE";
  receipt["completion_pending"] = false;
  auto bytes = serialise(receipt);
  if (!bytes.ok()) return bytes.status();
  // Without the marker the receipt must not claim completion, so it is saved as pending. Ok from
  // this function therefore speaks only for the receipt's save; the caller reads "status" to learn
  // whether the migration completed.
  if (!replace_file(marker_path, *bytes).ok()) {
    receipt["status"] = "IN_PROGRESS";
    receipt["completion_pending"] = true;
  }
  return save_receipt(receipt_path, receipt);
}

}  // namespace twin_local
