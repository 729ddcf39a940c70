/*
 * Gives the ledger operations their shared id checks, lookups and insertion. The lookups are
 * linear scans that stop at the first match; those returning a pointer point into the caller's
 * array, so it holds only until that array grows, shrinks or is replaced. Changes are made to the
 * loaded JSON alone, and saving is left to the caller.
 */
#include "family/ledger.hpp"

#include <chrono>
#include <stdexcept>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "family/checks.hpp"
#include "family/store.hpp"

namespace family {

bool json_equal(const Json& a, const Json& b) { return norvi::strict_equal(a, b); }

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

Result<std::string> require_id(const Json& value) {
  auto id = clean_line(value, 512);
  if (!id) return id;
  if (id->empty()) return error("ID_REQUIRED");
  return id;
}

Result<std::string> entry_id(const Json& object, std::string_view prefix) {
  const Json& id = member(object, "id");
  if (!id.is_null()) return require_id(id);
  return tarve_client::routing_wire::new_id(prefix);
}

Json& collection(Json& ledger, std::string_view key) {
  auto it = ledger.find(key);
  if (it == ledger.end() || !it->is_array()) throw std::logic_error("validated ledger collection");
  return *it;
}

// The limit is tested only after the scan has found no equal id, so an existing entry can still be
// replaced when the list already holds kMaxEntries.
Status upsert_by_id(Json& ledger, std::string_view key, Json entry) {
  Json& list = collection(ledger, key);
  const Json& id = member(entry, "id");
  for (Json& element : list) {
    if (json_equal(member(element, "id"), id)) {
      element = std::move(entry);
      return Status::Ok();
    }
  }
  if (list.size() >= kMaxEntries) return error("LIMIT");
  list.push_back(std::move(entry));
  return Status::Ok();
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would become a huge time in the far future, hence the clamp
  // before the cast.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Json* find_by_id(Json& list, std::string_view id) {
  for (Json& element : list) {
    if (is_text(member(element, "id"), id)) return &element;
  }
  return nullptr;
}

std::optional<std::size_t> position_by_id(const Json& list, std::string_view id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (is_text(member(list[i], "id"), id)) return i;
  }
  return std::nullopt;
}

const Json* find_by_id_and_account(const Json& list, std::string_view id, std::string_view account) {
  for (const Json& element : list) {
    if (is_text(member(element, "id"), id) && is_text(member(element, "source_account"), account)) return &element;
  }
  return nullptr;
}

const Json* find_by_message_and_account(const Json& list, const Json& job) {
  for (const Json& element : list) {
    // Both sides are compared as JSON values, so a numeric id does not match the same digits held
    // as text.
    if (json_equal(member(element, "id"), member(job, "message_id")) &&
        json_equal(member(element, "source_account"), member(job, "account_id"))) {
      return &element;
    }
  }
  return nullptr;
}

}  // namespace family
