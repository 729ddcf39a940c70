// Small helpers that the routing files share: reading the hub's JSON (members, strict equality, unsigned
// numbers, texts), the shape tests of the stored records, the look at one store file in the owner-private folder,
// and the receipt and grant searches that both the consent and the turn rules use. Internal to the routing
// module: only the routing source files include it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/tarve-client/src/routing_schemas.hpp"
#include "platform/private_files.hpp"
#include "routing/routing.hpp"

namespace routing::detail {

namespace rw = tarve_client::routing_wire;
namespace fs = norvi::fs;

using norvi::member;
inline bool eq(const Json& a, const Json& b) { return norvi::strict_equal(a, b); }
inline bool is_text(const Json& v, std::string_view s) {
  return v.is_string() && v.get_ref<const std::string&>() == s;
}
inline bool is_unsigned(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
inline std::uint64_t as_unsigned(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}
inline bool passes(std::string_view definition, const Json& v) {
  return !rw::validate_definition(definition, v).has_value();
}
inline bool known_status(const std::string& s) {
  return s == "PENDING" || s == "ACTIVE" || s == "REVOKE_PENDING" || s == "REVOKED";
}
inline bool unsettled(const std::string& s) { return s == "PENDING" || s == "REVOKE_PENDING"; }
inline std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Exactly the required keys, plus any of the optional ones.
inline bool exact_keys(const Json& o, std::initializer_list<const char*> required,
                       std::initializer_list<const char*> optional = {}) {
  if (!o.is_object()) return false;
  std::size_t seen = 0;
  for (const char* k : required) {
    if (!o.contains(k)) return false;
    ++seen;
  }
  for (const char* k : optional) seen += o.contains(k) ? 1 : 0;
  return seen == o.size();
}

inline std::optional<Json> parse_json(std::string_view text) {
  auto parsed = norvi::parse_strict(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

inline bool has_lease_state(const Json& tarve_state, std::initializer_list<const char*> states) {
  const Json& s = member(member(tarve_state, "lease"), "state");
  if (!s.is_string()) return false;
  for (const char* w : states) {
    if (s == w) return true;
  }
  return false;
}

inline Json failure_of(const Json& answer) { return member(answer, "failure"); }

// The owner-choice epoch a successful take_choice_epoch answered.
inline std::uint64_t epoch_of(const Outcome& o) { return o.value().get<std::uint64_t>(); }

// Every rule of a frozen turn but its consent record's (routing_records.cpp).
bool frozen_fields_valid(const Frozen& t, const std::string& binding);

// ---- The store folder and its files (routing_store.cpp) ----

std::optional<fs::DirChain> open_store_dir(const std::string& dir);
bool chain_private(const fs::DirChain& chain);

enum class Entry { Absent, MetadataError, Present };

struct Look {
  Entry entry = Entry::MetadataError;
  bool private_ok = false;  // present and owner-private in an owner-private folder
  std::optional<std::string> bytes;  // present, private and read whole
};

Look look_file(const std::optional<fs::DirChain>& chain, bool folder_ok, const std::string& name, bool read);
Look look_in(const std::string& dir, const std::string& name, bool read);
std::string fs_text(const fs::FsFailure& f);

// ---- Receipts and grants ----

inline const Json* first_receipt(const Json& receipts, const std::function<bool(const Json&)>& test) {
  if (!receipts.is_array()) return nullptr;
  for (const auto& r : receipts) {
    if (test(r)) return &r;
  }
  return nullptr;
}

inline const Proof* active_grant_for_route(const std::vector<Proof>& grants, const Json& route) {
  for (const auto& g : grants) {
    if (g.status == "ACTIVE" && eq(member(g.context, "route"), route)) return &g;
  }
  return nullptr;
}

}  // namespace routing::detail
