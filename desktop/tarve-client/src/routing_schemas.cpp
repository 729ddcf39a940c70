#include "routing_schemas.hpp"

#include <mutex>

namespace tarve_client::routing_wire {
namespace {

using norvi::Json;

constexpr std::size_t kMaxDepth = 64;
constexpr std::string_view kSha256Pattern = "^[0-9a-f]{64}$";
constexpr std::string_view kUtcTimePattern = "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool matches_sha256_pattern(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

bool matches_utc_time_pattern(std::string_view s) {
  if (s.size() < 20) return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!is_digit(s[i])) return false;
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s.back() != 'Z') return false;
  if (s.size() == 20) return true;
  if (s.size() < 22 || s.size() > 30 || s[19] != '.') return false;
  for (std::size_t i = 20; i + 1 < s.size(); ++i) {
    if (!is_digit(s[i])) return false;
  }
  return true;
}

bool pattern_accepts(std::string_view pattern, std::string_view s) {
  if (pattern == kSha256Pattern) return matches_sha256_pattern(s);
  if (pattern == kUtcTimePattern) return matches_utc_time_pattern(s);
  return false;
}

// Unicode characters of a UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t character_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool has_type(const Json& instance, const Json& name) {
  if (!name.is_string()) return false;
  const auto& t = name.get_ref<const std::string&>();
  if (t == "null") return instance.is_null();
  if (t == "boolean") return instance.is_boolean();
  if (t == "object") return instance.is_object();
  if (t == "array") return instance.is_array();
  if (t == "string") return instance.is_string();
  if (t == "number") return instance.is_number();
  if (t == "integer") return instance.is_number_integer();
  return false;
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// JSON Pointer (RFC 6901) inside `document`; the empty pointer is the document itself.
const Json* resolve_pointer(const Json& document, std::string_view pointer) {
  if (pointer.empty()) return &document;
  if (pointer.front() != '/') return nullptr;
  const Json* at = &document;
  std::size_t pos = 1;
  while (true) {
    std::size_t end = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token.push_back(raw[i]);
        continue;
      }
      if (i + 1 >= raw.size()) return nullptr;
      if (raw[i + 1] == '0') {
        token.push_back('~');
      } else if (raw[i + 1] == '1') {
        token.push_back('/');
      } else {
        return nullptr;
      }
      ++i;
    }
    if (at->is_object()) {
      at = find_member(*at, token);
      if (at == nullptr) return nullptr;
    } else if (at->is_array()) {
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (!is_digit(c) || index > at->size()) return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return at;
    pos = end + 1;
  }
}

bool accepts(const SchemaRegistry& registry, const Json* document, const Json* schema, const Json& instance,
             std::size_t depth) {
  if (depth > kMaxDepth) return false;

  // References: the target replaces the schema entirely.
  while (true) {
    const Json* ref = find_member(*schema, "$ref");
    if (ref == nullptr || !ref->is_string()) break;
    ++depth;
    const auto& text = ref->get_ref<const std::string&>();
    std::size_t hash = text.find('#');
    if (hash == std::string::npos) return false;
    std::string_view doc_part = std::string_view(text).substr(0, hash);
    if (!doc_part.empty()) {
      auto it = registry.find(doc_part);
      if (it == registry.end()) return false;
      document = &it->second;
    }
    const Json* target = resolve_pointer(*document, std::string_view(text).substr(hash + 1));
    if (target == nullptr) return false;
    if (depth >= kMaxDepth + 1) return false;
    schema = target;
  }

  if (const Json* type = find_member(*schema, "type")) {
    if (type->is_string()) {
      if (!has_type(instance, *type)) return false;
    } else if (type->is_array()) {
      bool any = false;
      for (const auto& name : *type) any = any || has_type(instance, name);
      if (!any) return false;
    } else {
      return false;
    }
  }

  if (const Json* c = find_member(*schema, "const")) {
    if (!norvi::strict_equal(instance, *c)) return false;
  }

  if (const Json* e = find_member(*schema, "enum"); e != nullptr && e->is_array()) {
    bool found = false;
    for (const auto& option : *e) {
      if (norvi::strict_equal(instance, option)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }

  // The combinators apply every member, even once the answer is known.
  if (const Json* all = find_member(*schema, "allOf"); all != nullptr && all->is_array()) {
    bool ok = true;
    for (const auto& sub : *all) ok = accepts(registry, document, &sub, instance, depth + 1) && ok;
    if (!ok) return false;
  }
  if (const Json* any = find_member(*schema, "anyOf"); any != nullptr && any->is_array()) {
    std::size_t yes = 0;
    for (const auto& sub : *any) yes += accepts(registry, document, &sub, instance, depth + 1) ? 1 : 0;
    if (yes == 0) return false;
  }
  if (const Json* one = find_member(*schema, "oneOf"); one != nullptr && one->is_array()) {
    std::size_t yes = 0;
    for (const auto& sub : *one) yes += accepts(registry, document, &sub, instance, depth + 1) ? 1 : 0;
    if (yes != 1) return false;
  }

  if (const Json* cond = find_member(*schema, "if")) {
    if (accepts(registry, document, cond, instance, depth + 1)) {
      if (const Json* then = find_member(*schema, "then")) {
        if (!accepts(registry, document, then, instance, depth + 1)) return false;
      }
    }
  }

  if (instance.is_number()) {
    if (const Json* min = find_member(*schema, "minimum"); min != nullptr && min->is_number()) {
      if (instance.get<double>() < min->get<double>()) return false;
    }
  } else if (instance.is_string()) {
    const auto& s = instance.get_ref<const std::string&>();
    const std::size_t length = character_count(s);
    auto bound = [&](const char* key) -> std::optional<std::uint64_t> {
      const Json* b = find_member(*schema, key);
      if (b == nullptr || !b->is_number_integer()) return std::nullopt;
      if (b->is_number_unsigned()) return b->get<std::uint64_t>();
      const auto v = b->get<std::int64_t>();
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    };
    if (auto min = bound("minLength"); min && length < *min) return false;
    if (auto max = bound("maxLength"); max && length > *max) return false;
    if (const Json* p = find_member(*schema, "pattern"); p != nullptr && p->is_string()) {
      if (!pattern_accepts(p->get_ref<const std::string&>(), s)) return false;
    }
    if (const Json* f = find_member(*schema, "format"); f != nullptr && f->is_string()) {
      if (f->get_ref<const std::string&>() != "date-time" || !is_rfc3339_date_time(s)) return false;
    }
  } else if (instance.is_array()) {
    if (const Json* items = find_member(*schema, "items")) {
      for (const auto& element : instance) {
        if (!accepts(registry, document, items, element, depth + 1)) return false;
      }
    }
  } else if (instance.is_object()) {
    if (const Json* required = find_member(*schema, "required"); required != nullptr && required->is_array()) {
      for (const auto& name : *required) {
        if (!name.is_string() || !instance.contains(name.get_ref<const std::string&>())) return false;
      }
    }
    if (const Json* props = find_member(*schema, "properties"); props != nullptr && props->is_object()) {
      const Json* extra = find_member(*schema, "additionalProperties");
      if (extra != nullptr && extra->is_boolean() && !extra->get<bool>()) {
        for (auto it = instance.begin(); it != instance.end(); ++it) {
          if (!props->contains(it.key())) return false;
        }
      }
      for (auto it = instance.begin(); it != instance.end(); ++it) {
        const Json* sub = find_member(*props, it.key());
        if (sub != nullptr && !accepts(registry, document, sub, it.value(), depth + 1)) return false;
      }
    }
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Reads `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !read_digits(s, 5, 2, month) ||
      s[7] != '-' || !read_digits(s, 8, 2, day) || s[10] != 'T' || !read_digits(s, 11, 2, hour) ||
      s[13] != ':' || !read_digits(s, 14, 2, minute) || s[16] != ':' || !read_digits(s, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;  // 60: a leap second
  std::size_t pos = 19;
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  int off_hour = 0, off_minute = 0;
  if (!read_digits(s, pos + 1, 2, off_hour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
      !read_digits(s, pos + 4, 2, off_minute)) {
    return false;
  }
  return pos + 6 == s.size() && off_hour <= 23 && off_minute <= 59;
}

const SchemaRegistry& schema_registry() {
  static const SchemaRegistry registry = [] {
    SchemaRegistry r;
    for (std::string_view text : {builtin_adapter_schema_text(), builtin_send_receipts_schema_text()}) {
      auto parsed = norvi::parse_strict(text);
      if (!parsed.ok()) continue;
      const Json* id = find_member(*parsed, "$id");
      if (id == nullptr || !id->is_string()) continue;
      r.emplace(id->get<std::string>(), std::move(parsed).value());
    }
    return r;
  }();
  return registry;
}

bool schema_accepts(const SchemaRegistry& registry, const Json& current_document, const Json& schema,
                    const Json& instance, std::size_t depth) {
  return accepts(registry, &current_document, &schema, instance, depth);
}

std::optional<std::string> validate_definition(const SchemaRegistry& registry, std::string_view name,
                                               const Json& value) {
  auto adapter = registry.find(kAdapterSchemaId);
  if (adapter == registry.end()) return std::string("RC_SCHEMA_UNRESOLVED:adapter");
  if (registry.find(kSendReceiptsSchemaId) == registry.end()) return std::string("RC_SCHEMA_UNRESOLVED:send");
  const Json* defs = find_member(adapter->second, "$defs");
  const Json* definition = defs == nullptr ? nullptr : find_member(*defs, name);
  if (definition == nullptr || !accepts(registry, &adapter->second, definition, value, 0)) {
    return "RC_SCHEMA_MISMATCH:" + std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> validate_definition(std::string_view name, const Json& value) {
  return validate_definition(schema_registry(), name, value);
}

// The two documents, as built-in text.

std::string_view builtin_adapter_schema_text() {
  static constexpr std::string_view kText = R"json(
{
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:velko:norvi:wevra-tarve-routing-consent-adapter:v1.2",
  "title": "NORVI_WEVRA_TARVE_ROUTING_CONSENT_ADAPTER_V1_2",
  "oneOf": [
    {"$ref": "#/$defs/RC_GET_STATE_V1"},
    {"$ref": "#/$defs/RC_SET_CONSENT_V1"},
    {"$ref": "#/$defs/RC_REVOKE_CONSENT_V1"},
    {"$ref": "#/$defs/RC_SEND_TURN_V1"},
    {"$ref": "#/$defs/RC_ROTATE_BRAIN_V1"},
    {"$ref": "#/$defs/RC_END_SESSION_V1"},
    {"$ref": "#/$defs/RC_TURN_STATUS_V1"},
    {"$ref": "#/$defs/RC_RESPONSE_V1"},
    {"$ref": "#/$defs/receipt"}
  ],
  "$defs": {
    "sha256": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
    "id": {"type": "string", "minLength": 1, "maxLength": 256},
    "brain": {"enum": ["SOL", "SONNET_5_5"]},
    "route": {
      "type": "object",
      "additionalProperties": false,
      "required": ["brain", "provider", "model_id", "route_generation"],
      "properties": {
        "brain": {"$ref": "#/$defs/brain"},
        "provider": {"$ref": "#/$defs/id"},
        "model_id": {"$ref": "#/$defs/id"},
        "route_generation": {"$ref": "#/$defs/id"}
      }
    },
    "requestBase": {
      "type": "object",
      "required": ["schema", "request_id", "norvi_person_id", "sent_at_utc"],
      "properties": {
        "schema": {"type": "string"},
        "request_id": {"$ref": "#/$defs/id"},
        "norvi_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"}
      }
    },
    "decisionContext": {
      "type": "object",
      "additionalProperties": false,
      "required": ["version", "scope", "source", "route", "consent_record_id", "consent_record_sha256"],
      "properties": {
        "version": {"const": 1},
        "scope": {"enum": ["ONCE", "THIS_SESSION", "FOREVER"]},
        "source": {"enum": ["TURN_OVERRIDE", "SESSION_STATE", "OWNER_STORE"]},
        "route": {"$ref": "#/$defs/route"},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "consent_record_sha256": {"$ref": "#/$defs/sha256"},
        "session_generation": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "owner_store_generation": {"anyOf": [{"type": "integer", "minimum": 0}, {"type": "null"}]}
      },
      "allOf": [
        {
          "if": {"required": ["scope"], "properties": {"scope": {"const": "ONCE"}}},
          "then": {
            "properties": {
              "source": {"const": "TURN_OVERRIDE"},
              "session_generation": {"type": "null"},
              "owner_store_generation": {"type": "null"}
            }
          }
        },
        {
          "if": {"required": ["scope"], "properties": {"scope": {"const": "THIS_SESSION"}}},
          "then": {
            "required": ["session_generation"],
            "properties": {
              "session_generation": {"$ref": "#/$defs/id"},
              "source": {"const": "SESSION_STATE"},
              "owner_store_generation": {"type": "null"}
            }
          }
        },
        {
          "if": {"required": ["scope"], "properties": {"scope": {"const": "FOREVER"}}},
          "then": {
            "required": ["owner_store_generation"],
            "properties": {
              "owner_store_generation": {"type": "integer", "minimum": 0},
              "source": {"const": "OWNER_STORE"},
              "session_generation": {"type": "null"}
            }
          }
        }
      ]
    },
    "RC_GET_STATE_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "request_id", "norvi_person_id", "sent_at_utc"],
      "properties": {
        "schema": {"const": "RC_GET_STATE_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "norvi_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"}
      }
    },
    "RC_SET_CONSENT_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "schema",
        "request_id",
        "norvi_person_id",
        "sent_at_utc",
        "route",
        "scope",
        "session_generation",
        "owner_store_generation",
        "consent_record_id",
        "consent_record_sha256"
      ],
      "properties": {
        "schema": {"const": "RC_SET_CONSENT_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "norvi_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "route": {"$ref": "#/$defs/route"},
        "scope": {"enum": ["THIS_SESSION", "FOREVER"]},
        "session_generation": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "owner_store_generation": {"anyOf": [{"type": "integer", "minimum": 0}, {"type": "null"}]},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "consent_record_sha256": {"$ref": "#/$defs/sha256"}
      },
      "allOf": [
        {
          "if": {"required": ["scope"], "properties": {"scope": {"const": "THIS_SESSION"}}},
          "then": {
            "properties": {"session_generation": {"$ref": "#/$defs/id"}, "owner_store_generation": {"type": "null"}}
          }
        },
        {
          "if": {"required": ["scope"], "properties": {"scope": {"const": "FOREVER"}}},
          "then": {
            "properties": {
              "session_generation": {"type": "null"},
              "owner_store_generation": {"type": "integer", "minimum": 0}
            }
          }
        }
      ]
    },
    "RC_REVOKE_CONSENT_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "schema",
        "request_id",
        "norvi_person_id",
        "sent_at_utc",
        "route",
        "revoked_scope",
        "consent_record_id",
        "consent_record_sha256"
      ],
      "properties": {
        "schema": {"const": "RC_REVOKE_CONSENT_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "norvi_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "route": {"$ref": "#/$defs/route"},
        "revoked_scope": {"enum": ["THIS_SESSION", "FOREVER"]},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "consent_record_sha256": {"$ref": "#/$defs/sha256"}
      }
    },
    "RC_SEND_TURN_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "schema",
        "request_id",
        "norvi_person_id",
        "sent_at_utc",
        "turn_id",
        "thread_id",
        "client_message_id",
        "payload",
        "payload_sha256",
        "expected_route",
        "expected_lease_id",
        "decision_context"
      ],
      "properties": {
        "schema": {"const": "RC_SEND_TURN_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "norvi_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "turn_id": {"$ref": "#/$defs/id"},
        "thread_id": {"$ref": "#/$defs/id"},
        "client_message_id": {"$ref": "#/$defs/id"},
        "payload": {"type": "string"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "expected_route": {"$ref": "#/$defs/route"},
        "expected_lease_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "decision_context": {"$ref": "#/$defs/decisionContext"}
      }
    },
    "RC_ROTATE_BRAIN_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "schema",
        "request_id",
        "norvi_person_id",
        "sent_at_utc",
        "target_brain",
        "expected_active_brain",
        "expected_lease_id",
        "rotate_request_id"
      ],
      "properties": {
        "schema": {"const": "RC_ROTATE_BRAIN_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "norvi_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "target_brain": {"$ref": "#/$defs/brain"},
        "expected_active_brain": {"$ref": "#/$defs/brain"},
        "expected_lease_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "rotate_request_id": {"$ref": "#/$defs/id"}
      }
    },
    "RC_END_SESSION_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "request_id", "norvi_person_id", "sent_at_utc", "session_generation", "reason"],
      "properties": {
        "schema": {"const": "RC_END_SESSION_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "norvi_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "session_generation": {"$ref": "#/$defs/id"},
        "reason": {"enum": ["END_SESSION", "APP_CLOSE", "COLD_STOP", "RESTORE"]}
      }
    },
    "RC_TURN_STATUS_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "request_id", "norvi_person_id", "sent_at_utc", "turn_id", "payload_sha256"],
      "properties": {
        "schema": {"const": "RC_TURN_STATUS_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "norvi_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "turn_id": {"$ref": "#/$defs/id"},
        "payload_sha256": {"$ref": "#/$defs/sha256"}
      }
    },
    "leaseState": {
      "type": "object",
      "additionalProperties": false,
      "required": ["state", "lease_id", "started_at_utc", "deadline_at_utc"],
      "properties": {
        "state": {"enum": ["NONE", "ACTIVE", "ROTATION_DEFERRED", "SESSION_EXHAUSTED_WAIT", "STOPPED", "HOLD"]},
        "lease_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "started_at_utc": {"anyOf": [{"type": "string", "format": "date-time"}, {"type": "null"}]},
        "deadline_at_utc": {"anyOf": [{"type": "string", "format": "date-time"}, {"type": "null"}]}
      }
    },
    "tarveState": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "active_route",
        "lease",
        "target_brain",
        "target_available",
        "guard_state",
        "flash_state",
        "hands_state",
        "model_id_verified"
      ],
      "properties": {
        "active_route": {"$ref": "#/$defs/route"},
        "lease": {"$ref": "#/$defs/leaseState"},
        "target_brain": {"$ref": "#/$defs/brain"},
        "target_available": {"type": "boolean"},
        "guard_state": {"enum": ["LIVE", "HOLD", "UNAVAILABLE"]},
        "flash_state": {"const": "OFF"},
        "hands_state": {"enum": ["CLOSED", "OPEN"]},
        "model_id_verified": {"type": "boolean"}
      }
    },
    "failure": {
      "type": "object",
      "additionalProperties": false,
      "required": ["code", "cloud_bytes_sent"],
      "properties": {
        "code": {
          "enum": [
            "TARVE_UNAVAILABLE",
            "TARVE_HOLD",
            "STOPPED",
            "CONSENT_INVALID",
            "CONSENT_STALE",
            "ROUTE_STALE",
            "ROUTE_CLOSED",
            "MODEL_CHANGED",
            "TURN_ID_REUSE_MISMATCH",
            "GUARD_REFUSED",
            "PRIVATE_CLASS_REFUSED",
            "PROVIDER_REFUSED",
            "PROVIDER_TIMEOUT",
            "PROVIDER_5XX",
            "PROVIDER_RATE_LIMITED",
            "PROVIDER_AUTH_FAILED",
            "PROVIDER_UNAVAILABLE",
            "PROVIDER_SESSION_EXHAUSTED",
            "PROVIDER_RESPONSE_INVALID",
            "TARGET_UNAVAILABLE",
            "CONTINUITY_HOLD",
            "UNKNOWN_ROUTING_FAILURE",
            "DISPATCH_OUTCOME_UNKNOWN",
            "REPLY_COMMIT_FAILED"
          ]
        },
        "cloud_bytes_sent": {"type": ["boolean", "null"]},
        "provider_code": {"type": ["string", "null"]},
        "safe_detail": {"type": ["string", "null"]}
      },
      "allOf": [
        {
          "if": {"required": ["code"], "properties": {"code": {"const": "DISPATCH_OUTCOME_UNKNOWN"}}},
          "then": {"properties": {"cloud_bytes_sent": {"type": "null"}}}
        },
        {
          "if": {"required": ["code"], "properties": {"code": {"const": "REPLY_COMMIT_FAILED"}}},
          "then": {"properties": {"cloud_bytes_sent": {"const": true}}}
        },
        {
          "if": {
            "required": ["code"],
            "properties": {
              "code": {
                "enum": [
                  "TARVE_UNAVAILABLE",
                  "TARVE_HOLD",
                  "STOPPED",
                  "CONSENT_INVALID",
                  "CONSENT_STALE",
                  "ROUTE_STALE",
                  "ROUTE_CLOSED",
                  "MODEL_CHANGED",
                  "TURN_ID_REUSE_MISMATCH",
                  "GUARD_REFUSED",
                  "PRIVATE_CLASS_REFUSED",
                  "PROVIDER_REFUSED",
                  "PROVIDER_TIMEOUT",
                  "PROVIDER_5XX",
                  "PROVIDER_RATE_LIMITED",
                  "PROVIDER_AUTH_FAILED",
                  "PROVIDER_UNAVAILABLE",
                  "PROVIDER_SESSION_EXHAUSTED",
                  "PROVIDER_RESPONSE_INVALID",
                  "TARGET_UNAVAILABLE",
                  "CONTINUITY_HOLD",
                  "UNKNOWN_ROUTING_FAILURE"
                ]
              }
            }
          },
          "then": {"properties": {"cloud_bytes_sent": {"type": "boolean"}}}
        }
      ]
    },
    "receiptEnvelope": {
      "type": "object",
      "additionalProperties": false,
      "required": ["receipt_id", "receipt_type", "journal_seq", "occurred_at_utc", "authority_effect", "receipt_sha256"],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"type": "string"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]}
      }
    },
    "ROUTE_CONSENT_GRANTED_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "route",
        "scope",
        "consent_record_id",
        "consent_record_sha256"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_CONSENT_GRANTED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"$ref": "#/$defs/route"},
        "scope": {"enum": ["ONCE", "THIS_SESSION", "FOREVER"]},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "consent_record_sha256": {"$ref": "#/$defs/sha256"}
      },
      "allOf": [
        {
          "if": {"required": ["scope"], "properties": {"scope": {"const": "ONCE"}}},
          "then": {"required": ["turn_id"], "properties": {"turn_id": {"$ref": "#/$defs/id"}}}
        }
      ]
    },
    "ROUTE_CONSENT_REVOKED_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "route",
        "revoked_scope",
        "consent_record_id"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_CONSENT_REVOKED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"$ref": "#/$defs/route"},
        "revoked_scope": {"enum": ["THIS_SESSION", "FOREVER"]},
        "consent_record_id": {"$ref": "#/$defs/id"}
      }
    },
    "ROUTE_SEND_AUTHORIZED_V1": {"$ref": "urn:velko:norvi:route-send-receipts:v1.2#/$defs/ROUTE_SEND_AUTHORIZED_V1"},
    "ROUTE_SEND_BLOCKED_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "turn_id",
        "route",
        "reason",
        "cloud_bytes_sent"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_SEND_BLOCKED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "reason": {
          "enum": [
            "CONSENT_REQUIRED",
            "CONSENT_WRITE_FAILED",
            "CONSENT_REVOKED",
            "CONSENT_STALE",
            "ONCE_ALREADY_CONSUMED",
            "ROUTE_CLOSED",
            "ROUTE_CHANGED",
            "MODEL_CHANGED",
            "TARVE_HOLD",
            "GUARD_REFUSED",
            "PRIVATE_CLASS_REFUSED",
            "STOPPED",
            "NO_BRAIN_AVAILABLE",
            "TARGET_UNAVAILABLE"
          ]
        },
        "cloud_bytes_sent": {"const": false}
      }
    },
    "ROUTE_DISPATCH_INTENT_V1": {"$ref": "urn:velko:norvi:route-send-receipts:v1.2#/$defs/ROUTE_DISPATCH_INTENT_V1"},
    "ROUTE_DISPATCH_V1": {"$ref": "urn:velko:norvi:route-send-receipts:v1.2#/$defs/ROUTE_DISPATCH_V1"},
    "ROUTE_TURN_TERMINAL_V1": {"$ref": "urn:velko:norvi:route-send-receipts:v1.2#/$defs/ROUTE_TURN_TERMINAL_V1"},
    "BRAIN_LEASE_START_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "lease_id",
        "brain",
        "first_turn_id"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_LEASE_START_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "lease_id": {"$ref": "#/$defs/id"},
        "brain": {"$ref": "#/$defs/brain"},
        "first_turn_id": {"$ref": "#/$defs/id"}
      }
    },
    "BRAIN_LEASE_END_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "lease_id",
        "brain",
        "reason"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_LEASE_END_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "lease_id": {"$ref": "#/$defs/id"},
        "brain": {"$ref": "#/$defs/brain"},
        "reason": {"enum": ["SESSION_EXHAUSTED", "LEASE_7D_EXPIRED", "OWNER_REQUESTED"]}
      }
    },
    "BRAIN_HANDOFF_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "handoff_id",
        "generation",
        "from_brain",
        "to_brain"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_HANDOFF_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "handoff_id": {"$ref": "#/$defs/id"},
        "generation": {"type": "integer", "minimum": 1},
        "from_brain": {"$ref": "#/$defs/brain"},
        "to_brain": {"$ref": "#/$defs/brain"}
      }
    },
    "BRAIN_ROTATION_DEFERRED_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "due_reason",
        "target_status",
        "new_lease_started",
        "deadline_changed"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_ROTATION_DEFERRED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "due_reason": {"const": "LEASE_7D_EXPIRED"},
        "target_status": {"const": "UNAVAILABLE"},
        "new_lease_started": {"const": false},
        "deadline_changed": {"const": false}
      }
    },
    "BRAIN_ROTATION_QUEUED_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "due_reason",
        "in_flight_turn_id",
        "lease_id"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_ROTATION_QUEUED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "due_reason": {"const": "LEASE_7D_EXPIRED"},
        "in_flight_turn_id": {"$ref": "#/$defs/id"},
        "lease_id": {"$ref": "#/$defs/id"}
      }
    },
    "OWNER_ROTATE_REQUESTED_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "rotate_request_id",
        "target_brain",
        "queued"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "OWNER_ROTATE_REQUESTED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "rotate_request_id": {"$ref": "#/$defs/id"},
        "target_brain": {"$ref": "#/$defs/brain"},
        "queued": {"type": "boolean"}
      }
    },
    "NORVI_STOP_OBSERVED_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "new_dispatch_allowed"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "NORVI_STOP_OBSERVED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "new_dispatch_allowed": {"const": false}
      }
    },
    "NORVI_RESTORED_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "resulting_state",
        "session_consent_restored"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "NORVI_RESTORED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "resulting_state": {"enum": ["ACTIVE", "UNBOUND", "ROTATION_QUEUED"]},
        "session_consent_restored": {"const": false}
      }
    },
    "receipt": {
      "oneOf": [
        {"$ref": "#/$defs/ROUTE_CONSENT_GRANTED_V1"},
        {"$ref": "#/$defs/ROUTE_CONSENT_REVOKED_V1"},
        {"$ref": "#/$defs/ROUTE_SEND_AUTHORIZED_V1"},
        {"$ref": "#/$defs/ROUTE_SEND_BLOCKED_V1"},
        {"$ref": "#/$defs/ROUTE_DISPATCH_INTENT_V1"},
        {"$ref": "#/$defs/ROUTE_DISPATCH_V1"},
        {"$ref": "#/$defs/ROUTE_TURN_TERMINAL_V1"},
        {"$ref": "#/$defs/BRAIN_LEASE_START_V1"},
        {"$ref": "#/$defs/BRAIN_LEASE_END_V1"},
        {"$ref": "#/$defs/BRAIN_HANDOFF_V1"},
        {"$ref": "#/$defs/BRAIN_ROTATION_DEFERRED_V1"},
        {"$ref": "#/$defs/BRAIN_ROTATION_QUEUED_V1"},
        {"$ref": "#/$defs/OWNER_ROTATE_REQUESTED_V1"},
        {"$ref": "#/$defs/NORVI_STOP_OBSERVED_V1"},
        {"$ref": "#/$defs/NORVI_RESTORED_V1"}
      ]
    },
    "RC_RESPONSE_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "request_id", "status", "tarve_state", "receipts"],
      "properties": {
        "schema": {"const": "RC_RESPONSE_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "status": {"enum": ["OK", "HELD", "BLOCKED", "FAILED_OPEN", "TERMINAL"]},
        "tarve_state": {"$ref": "#/$defs/tarveState"},
        "receipts": {"type": "array", "items": {"$ref": "#/$defs/receipt"}},
        "failure": {"anyOf": [{"$ref": "#/$defs/failure"}, {"type": "null"}]},
        "turn_result": {"type": ["object", "null"]}
      }
    }
  }
}
)json";
  return kText;
}

std::string_view builtin_send_receipts_schema_text() {
  static constexpr std::string_view kText = R"json(
{
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:velko:norvi:route-send-receipts:v1.2",
  "title": "NORVI_ROUTE_SEND_RECEIPTS_V1_2",
  "oneOf": [
    {"$ref": "#/$defs/ROUTE_SEND_AUTHORIZED_V1"},
    {"$ref": "#/$defs/ROUTE_DISPATCH_INTENT_V1"},
    {"$ref": "#/$defs/ROUTE_DISPATCH_V1"},
    {"$ref": "#/$defs/ROUTE_TURN_TERMINAL_V1"}
  ],
  "$defs": {
    "id": {"type": "string", "minLength": 1, "maxLength": 256},
    "sha256": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
    "brain": {"enum": ["SOL", "SONNET_5_5"]},
    "scope": {"enum": ["ONCE", "THIS_SESSION", "FOREVER"]},
    "route": {
      "type": "object",
      "additionalProperties": false,
      "required": ["brain", "provider", "model_id", "route_generation"],
      "properties": {
        "brain": {"$ref": "#/$defs/brain"},
        "provider": {"$ref": "#/$defs/id"},
        "model_id": {"$ref": "#/$defs/id"},
        "route_generation": {"$ref": "#/$defs/id"}
      }
    },
    "ROUTE_SEND_AUTHORIZED_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "turn_id",
        "route",
        "scope_used",
        "payload_sha256",
        "receipt_sha256",
        "consent_receipt_id",
        "route_check_1",
        "route_check_2",
        "guard_result",
        "dispatch_allowed"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_SEND_AUTHORIZED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {
          "type": "string",
          "format": "date-time",
          "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$"
        },
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "scope_used": {"$ref": "#/$defs/scope"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "consent_receipt_id": {"$ref": "#/$defs/id"},
        "route_check_1": {"const": "PASS"},
        "route_check_2": {"const": "PASS"},
        "guard_result": {"const": "PASS"},
        "dispatch_allowed": {"const": true}
      }
    },
    "ROUTE_DISPATCH_INTENT_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "turn_id",
        "route",
        "scope_used",
        "payload_sha256",
        "receipt_sha256",
        "authorization_receipt_id",
        "dispatch_attempt_id",
        "provider_request_sha256",
        "provider_request_bytes",
        "cloud_bytes_sent"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_DISPATCH_INTENT_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {
          "type": "string",
          "format": "date-time",
          "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$"
        },
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "scope_used": {"$ref": "#/$defs/scope"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "authorization_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_attempt_id": {"$ref": "#/$defs/id"},
        "provider_request_sha256": {"$ref": "#/$defs/sha256"},
        "provider_request_bytes": {"type": "integer", "minimum": 1},
        "cloud_bytes_sent": {"const": false}
      }
    },
    "ROUTE_DISPATCH_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "turn_id",
        "route",
        "scope_used",
        "payload_sha256",
        "receipt_sha256",
        "authorization_receipt_id",
        "dispatch_intent_receipt_id",
        "dispatch_attempt_id",
        "provider_request_sha256",
        "provider_request_bytes",
        "cloud_bytes_sent",
        "transport_result",
        "provider_request_id"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_DISPATCH_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {
          "type": "string",
          "format": "date-time",
          "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$"
        },
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "scope_used": {"$ref": "#/$defs/scope"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "authorization_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_intent_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_attempt_id": {"$ref": "#/$defs/id"},
        "provider_request_sha256": {"$ref": "#/$defs/sha256"},
        "provider_request_bytes": {"type": "integer", "minimum": 1},
        "cloud_bytes_sent": {"const": true},
        "transport_result": {"const": "HANDED_OFF"},
        "provider_request_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]}
      }
    },
    "ROUTE_TURN_TERMINAL_V1": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "turn_id",
        "route",
        "scope_used",
        "payload_sha256",
        "receipt_sha256",
        "authorization_receipt_id",
        "dispatch_intent_receipt_id",
        "dispatch_receipt_id",
        "dispatch_attempt_id",
        "terminal_class",
        "reply_committed",
        "provider_code",
        "provider_response_sha256",
        "provider_observed_model_id",
        "lease_changed",
        "lease_change_receipt_id"
      ],
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_TURN_TERMINAL_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {
          "type": "string",
          "format": "date-time",
          "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$"
        },
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "scope_used": {"$ref": "#/$defs/scope"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "authorization_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_intent_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_receipt_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "dispatch_attempt_id": {"$ref": "#/$defs/id"},
        "terminal_class": {
          "enum": [
            "ANSWER",
            "SESSION_EXHAUSTED",
            "REFUSED",
            "TIMEOUT",
            "PROVIDER_5XX",
            "RATE_LIMITED",
            "AUTH_FAILED",
            "PROVIDER_UNAVAILABLE",
            "MALFORMED_RESPONSE",
            "REPLY_COMMIT_FAILED",
            "CANCELLED_BY_STOP",
            "DISPATCH_OUTCOME_UNKNOWN"
          ]
        },
        "reply_committed": {"type": "boolean"},
        "provider_code": {"type": ["string", "null"]},
        "provider_response_sha256": {"anyOf": [{"$ref": "#/$defs/sha256"}, {"type": "null"}]},
        "provider_observed_model_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "lease_changed": {"type": "boolean"},
        "lease_change_receipt_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]}
      },
      "allOf": [
        {
          "if": {"required": ["terminal_class"], "properties": {"terminal_class": {"const": "ANSWER"}}},
          "then": {
            "properties": {
              "reply_committed": {"const": true},
              "dispatch_receipt_id": {"$ref": "#/$defs/id"},
              "provider_response_sha256": {"$ref": "#/$defs/sha256"}
            }
          }
        },
        {
          "if": {"required": ["terminal_class"], "properties": {"terminal_class": {"const": "SESSION_EXHAUSTED"}}},
          "then": {
            "properties": {
              "reply_committed": {"const": false},
              "dispatch_receipt_id": {"$ref": "#/$defs/id"},
              "lease_changed": {"const": true},
              "lease_change_receipt_id": {"$ref": "#/$defs/id"}
            }
          }
        },
        {
          "if": {
            "required": ["terminal_class"],
            "properties": {
              "terminal_class": {
                "enum": [
                  "REFUSED",
                  "PROVIDER_5XX",
                  "RATE_LIMITED",
                  "AUTH_FAILED",
                  "MALFORMED_RESPONSE",
                  "REPLY_COMMIT_FAILED"
                ]
              }
            }
          },
          "then": {"properties": {"dispatch_receipt_id": {"$ref": "#/$defs/id"}}}
        },
        {
          "if": {
            "required": ["terminal_class"],
            "properties": {
              "terminal_class": {
                "enum": [
                  "REFUSED",
                  "TIMEOUT",
                  "PROVIDER_5XX",
                  "RATE_LIMITED",
                  "AUTH_FAILED",
                  "PROVIDER_UNAVAILABLE",
                  "MALFORMED_RESPONSE",
                  "REPLY_COMMIT_FAILED",
                  "CANCELLED_BY_STOP",
                  "DISPATCH_OUTCOME_UNKNOWN"
                ]
              }
            }
          },
          "then": {"properties": {"lease_changed": {"const": false}, "lease_change_receipt_id": {"type": "null"}}}
        },
        {
          "if": {"required": ["terminal_class"], "properties": {"terminal_class": {"const": "REPLY_COMMIT_FAILED"}}},
          "then": {"properties": {"reply_committed": {"const": false}}}
        },
        {
          "if": {"required": ["lease_changed"], "properties": {"lease_changed": {"const": true}}},
          "then": {"properties": {"lease_change_receipt_id": {"$ref": "#/$defs/id"}}}
        },
        {
          "if": {"required": ["lease_changed"], "properties": {"lease_changed": {"const": false}}},
          "then": {"properties": {"lease_change_receipt_id": {"type": "null"}}}
        },
        {
          "if": {
            "required": ["terminal_class"],
            "properties": {"terminal_class": {"const": "DISPATCH_OUTCOME_UNKNOWN"}}
          },
          "then": {
            "properties": {
              "dispatch_receipt_id": {"type": "null"},
              "reply_committed": {"const": false},
              "provider_response_sha256": {"type": "null"},
              "provider_observed_model_id": {"type": "null"}
            }
          }
        },
        {
          "if": {
            "required": ["terminal_class"],
            "properties": {"terminal_class": {"enum": ["TIMEOUT", "PROVIDER_UNAVAILABLE", "CANCELLED_BY_STOP"]}}
          },
          "then": {
            "properties": {
              "reply_committed": {"const": false},
              "provider_response_sha256": {"type": "null"},
              "provider_observed_model_id": {"type": "null"}
            }
          }
        },
        {
          "if": {
            "required": ["terminal_class"],
            "properties": {
              "terminal_class": {"enum": ["PROVIDER_5XX", "RATE_LIMITED", "AUTH_FAILED", "MALFORMED_RESPONSE"]}
            }
          },
          "then": {"properties": {"reply_committed": {"const": false}}}
        },
        {
          "if": {"required": ["terminal_class"], "properties": {"terminal_class": {"const": "REFUSED"}}},
          "then": {"properties": {"reply_committed": {"const": false}}}
        }
      ]
    }
  }
}
)json";
  return kText;
}

}  // namespace tarve_client::routing_wire
