#include "journal.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "crypto.hpp"
#include "values.hpp"

namespace norvi_brackenfold {
namespace {

Error invalid() { return error("JOURNAL_INVALID"); }

bool get_text(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool get_unsigned(const Json& object, const char* key, std::uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

bool is_health_word(std::string_view w) {
  static const char* const kWords[] = {"VERIFIED", "AWAITING_PERMISSIONS", "BOUND", "RUNNING", "STOPPED", "HOLD"};
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* k) { return w == k; });
}

bool only_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The member `,"receipt_sha256":"<64 hex>"` of a canonical receipt line.
constexpr std::string_view kDigestKey = ",\"receipt_sha256\":\"";
constexpr std::size_t kDigestMember = kDigestKey.size() + 64 + 1;

}  // namespace

Result<Json> receipt_value(const Receipt& r) {
  Json v = Json::object();
  v["schema"] = r.schema;
  v["sequence"] = r.sequence;
  v["previous_sha256"] = r.previous_sha256;
  v["receipt_sha256"] = r.receipt_sha256;
  v["timestamp_ns"] = r.timestamp_ns;
  v["module_id"] = r.module_id;
  v["module_version"] = r.module_version;
  v["module_sha256"] = r.module_sha256;
  v["instance"] = r.instance;
  v["event"] = r.event;
  v["state"] = r.state;
  v["permissions"] = r.permissions;
  v["health"] = r.health;
  v["removed"] = r.removed;
  return v;
}

Result<Receipt> decode_receipt(const Json& v) {
  if (!v.is_object() || v.size() != 14) return invalid();
  Receipt r;
  auto perms = v.find("permissions");
  auto removed = v.find("removed");
  if (!get_text(v, "schema", r.schema) || !get_unsigned(v, "sequence", r.sequence) ||
      !get_text(v, "previous_sha256", r.previous_sha256) || !get_text(v, "receipt_sha256", r.receipt_sha256) ||
      !get_text(v, "timestamp_ns", r.timestamp_ns) || !get_text(v, "module_id", r.module_id) ||
      !get_text(v, "module_version", r.module_version) || !get_text(v, "module_sha256", r.module_sha256) ||
      !get_unsigned(v, "instance", r.instance) || !get_text(v, "event", r.event) || !get_text(v, "state", r.state) ||
      !get_text(v, "health", r.health) || perms == v.end() || !perms->is_array() || removed == v.end() ||
      !removed->is_boolean()) {
    return invalid();
  }
  for (const auto& p : *perms) {
    if (!p.is_string()) return invalid();
    r.permissions.push_back(p.get<std::string>());
  }
  r.removed = removed->get<bool>();
  return r;
}

Result<std::string> receipt_digest(const Receipt& receipt) {
  auto value = receipt_value(receipt);
  if (!value) return value.status();
  value->erase("receipt_sha256");
  auto bytes = canonical_json(*value);
  if (!bytes) return bytes.status();
  return norvi::crypto::sha256_hex(*bytes);
}

bool transition_allowed(std::string_view from, std::string_view to) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"AVAILABLE", "VERIFIED"}, {"VERIFIED", "PERMISSIONS"}, {"PERMISSIONS", "BOUND"}, {"BOUND", "READY"},
      {"READY", "ACTIVE"},       {"ACTIVE", "QUIET"},         {"QUIET", "DISCONNECTED"}};
  return std::any_of(std::begin(kTable), std::end(kTable),
                     [&](const auto& p) { return from == p.first && to == p.second; });
}

Error check_receipt(const Receipt* previous, const Receipt& r) {
  if (!valid_module_id(r.module_id) || !check_module_version(r.module_version) || !is_digest_text(r.module_sha256) ||
      r.instance == 0 || !only_digits(r.timestamp_ns) || !is_health_word(r.health) ||
      has_forbidden_permission(r.permissions) || !check_text_list(r.permissions).ok()) {
    return invalid();
  }
  const bool same_seal = previous != nullptr && previous->module_version == r.module_version &&
                         previous->module_sha256 == r.module_sha256;
  const bool same_instance = previous != nullptr && previous->instance == r.instance;
  const bool same_permissions = previous != nullptr && previous->permissions == r.permissions;
  const bool live = previous != nullptr && !previous->removed;
  bool ok = false;
  if (r.event == "INSTALL") {
    ok = r.state == "VERIFIED" && r.health == "VERIFIED" && r.permissions.empty() && !r.removed &&
         (previous == nullptr ? r.instance == 1 : previous->removed && r.instance == previous->instance + 1);
    return ok ? Error::Ok() : invalid();
  }
  if (!same_seal) return invalid();
  if (r.event == "AWAIT_PERMISSIONS") {
    ok = previous->state == "VERIFIED" && same_instance && r.state == "PERMISSIONS" && r.permissions.empty() &&
         r.health == "AWAITING_PERMISSIONS" && !r.removed;
  } else if (r.event == "BIND") {
    ok = previous->state == "PERMISSIONS" && r.state == "BOUND" && same_instance && !r.removed && r.health == "BOUND";
  } else if (r.event == "TRANSITION") {
    ok = live && same_instance && transition_allowed(previous->state, r.state) && same_permissions && !r.removed;
  } else if (r.event == "HEALTH_HOLD") {
    ok = live && same_instance && r.state == previous->state && same_permissions && r.health == "HOLD" && !r.removed;
  } else if (r.event == "RECOVER") {
    ok = live && (previous->state == "ACTIVE" || previous->state == "READY" || previous->state == "QUIET") &&
         same_instance && r.state == "READY" && r.health == "RUNNING" && same_permissions && !r.removed;
  } else if (r.event == "RECOVER_LOCAL") {
    ok = live && previous->state == "QUIET" && r.state == "QUIET" && same_instance && same_permissions &&
         r.health == "RUNNING" && !r.removed;
  } else if (r.event == "REMOVE") {
    ok = live && same_instance && r.state == "DISCONNECTED" && r.health == "STOPPED" && r.removed && same_permissions;
  }
  return ok ? Error::Ok() : invalid();
}

Json head_value(const Head& h) {
  Json v = Json::object();
  v["schema"] = h.schema;
  v["catalogue_sha256"] = h.catalogue_sha256;
  v["sequence"] = h.sequence;
  v["receipt_sha256"] = h.receipt_sha256;
  return v;
}

Result<Head> parse_head(std::string_view bytes) {
  auto value = parse_strict_json(bytes);
  if (!value) return invalid();
  auto canonical = canonical_json(*value);
  if (!canonical || *canonical != bytes) return invalid();
  Head h;
  if (!value->is_object() || value->size() != 4 || !get_text(*value, "schema", h.schema) ||
      !get_text(*value, "catalogue_sha256", h.catalogue_sha256) || !get_unsigned(*value, "sequence", h.sequence) ||
      !get_text(*value, "receipt_sha256", h.receipt_sha256)) {
    return invalid();
  }
  return h;
}

Error check_head(const Head& head, const std::string& identity_catalogue_sha256, const std::vector<Receipt>& receipts) {
  if (head.schema != kHeadSchema || head.catalogue_sha256 != identity_catalogue_sha256 ||
      !is_digest_text(head.receipt_sha256) || head.sequence > receipts.size()) {
    return invalid();
  }
  const std::string& expected = head.sequence == 0 ? zero_digest() : receipts[head.sequence - 1].receipt_sha256;
  return head.receipt_sha256 == expected ? Error::Ok() : invalid();
}

Result<JournalContents> verify_journal_bytes(std::string_view bytes) {
  JournalContents out;
  const std::size_t last_lf = bytes.rfind('\n');
  out.complete_bytes = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  out.torn_tail_bytes = bytes.size() - out.complete_bytes;
  std::string previous = zero_digest();
  std::string canonical;
  std::string digested;
  std::size_t at = 0;
  while (at < out.complete_bytes) {
    const std::size_t lf = bytes.find('\n', at);
    const std::string_view line = bytes.substr(at, lf - at);
    at = lf + 1;
    if (line.empty()) return invalid();
    auto value = parse_strict_json(line);
    if (!value) return invalid();
    canonical.clear();
    if (!write_canonical_json(*value, canonical).ok() || canonical != line) return invalid();
    auto receipt = decode_receipt(*value);
    if (!receipt) return invalid();
    Receipt& r = *receipt;
    if (r.schema != kReceiptSchema || r.sequence != out.receipts.size() + 1 || r.previous_sha256 != previous ||
        !is_digest_text(r.receipt_sha256)) {
      return invalid();
    }
    // The line is canonical, so the digested form is the line without its "receipt_sha256" member.
    const std::size_t member = line.find(kDigestKey);
    if (member == std::string_view::npos) return invalid();
    digested.assign(line.substr(0, member));
    digested.append(line.substr(member + kDigestMember));
    if (norvi::crypto::sha256_hex(digested) != r.receipt_sha256) return invalid();
    auto found = out.latest.find(r.module_id);
    if (!check_receipt(found == out.latest.end() ? nullptr : &found->second, r).ok()) return invalid();
    previous = r.receipt_sha256;
    if (found == out.latest.end()) {
      out.latest.emplace(r.module_id, r);
    } else {
      found->second = r;
    }
    out.receipts.push_back(std::move(r));
  }
  return out;
}

}  // namespace norvi_brackenfold
