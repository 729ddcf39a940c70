/*
 * Checks JSON values against definitions in two JSON Schema documents that are built into the
 * program. The registry parses both once and keys them by "$id"; validate_definition looks up a
 * named entry under "$defs" of the adapter document, and accepts walks it recursively together
 * with the value, following references within and between the documents. Only the keywords handled
 * in accepts have an effect. Patterns and formats it does not know refuse the value instead of
 * letting it pass.
 */
#include "desktop/tarve-client/src/routing_schemas.hpp"

#include <mutex>

extern "C" {
// The end symbols stand just past the last byte. The length comes from subtracting the two
// addresses, so the text needs no terminating zero.
extern const char norvi_routing_adapter_schema[], norvi_routing_adapter_schema_end[];
extern const char norvi_route_send_receipts_schema[], norvi_route_send_receipts_schema_end[];
}

namespace tarve_client::routing_wire {
namespace {

using norvi::find_member;
using norvi::Json;

// Counts both nested schemas and followed references, so a schema that refers to itself without
// end is refused instead of exhausting the stack.
constexpr std::size_t kMaxSchemaDepth = 64;
// Patterns are recognised by their exact text and matched by hand-written code, without a regular
// expression engine. If a schema spells a pattern differently, even with the same meaning,
// pattern_accepts refuses every string for it until a matcher is added.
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
  // Twenty characters is the form without a fraction, as in 2024-01-02T03:04:05Z. The test also
  // makes the fixed positions below valid to read.
  if (s.size() < 20) return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!is_digit(s[i])) return false;
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s.back() != 'Z') return false;
  if (s.size() == 20) return true;
  // A fraction adds the point and one to nine digits: 19 + 1 + 1 + 1 = 22 characters at least and
  // 19 + 1 + 9 + 1 = 30 at most. The loop stops before the final Z, which was checked above.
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
    // For example, "é" is the bytes C3 A9 and counts as one, since A9 has the continuation form
    // 10xxxxxx. The count is exact only for valid UTF-8.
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
  // Goes by how the number is stored, so 1.0 is a "number" but not an "integer".
  if (t == "integer") return instance.is_number_integer();
  return false;
}

// JSON Pointer (RFC 6901) inside `document`; the empty pointer is the document itself.
const Json* resolve_pointer(const Json& document, std::string_view pointer) {
  if (pointer.empty()) return &document;
  if (pointer.front() != '/') return nullptr;
  const Json* at = &document;
  std::size_t pos = 1;
  while (true) {
    // Takes one token per round: "/$defs/id" steps to the member "$defs" and then to "id" inside
    // it. A trailing slash gives an empty last token, which names the member with the empty key.
    std::size_t end = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token.push_back(raw[i]);
        continue;
      }
      if (i + 1 >= raw.size()) return nullptr;
      // Both escapes are decoded in a single pass, so "~01" becomes "~1" and is not decoded again
      // into a slash. A tilde before anything else makes the pointer invalid.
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
      // An array index has no leading zeros, so "0" is valid and "01" is not.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        // Stops once the index has passed the array size, before the next multiplication, so a
        // very long digit string cannot overflow and wrap round to a valid index.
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
  if (depth > kMaxSchemaDepth) return false;

  // References: the target replaces the schema entirely.
  while (true) {
    const Json* ref = find_member(*schema, "$ref");
    if (ref == nullptr || !ref->is_string()) break;
    // Each reference costs one level. A pair of references that point at each other therefore ends
    // in a refusal instead of looping for ever.
    ++depth;
    const auto& text = ref->get_ref<const std::string&>();
    std::size_t hash = text.find('#');
    if (hash == std::string::npos) return false;
    std::string_view doc_part = std::string_view(text).substr(0, hash);
    if (!doc_part.empty()) {
      auto it = registry.find(doc_part);
      if (it == registry.end()) return false;
      // The target's document becomes the current one, so a later reference that starts with "#"
      // is resolved there and not in the document the walk came from.
      document = &it->second;
    }
    // The part after the hash is used as a JSON Pointer: "#/$defs/id" gives "/$defs/id", and "#"
    // alone gives the whole document. A plain name after the hash is no pointer and is refused.
    const Json* target = resolve_pointer(*document, std::string_view(text).substr(hash + 1));
    if (target == nullptr) return false;
    if (depth >= kMaxSchemaDepth + 1) return false;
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
    // The call stands to the left of `ok`, so short-circuiting never skips it; swapping the
    // operands would stop the calls after the first failure.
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
    // Exactly one alternative must accept: a value that fits two of them is refused just like one
    // that fits none.
    if (yes != 1) return false;
  }

  if (const Json* cond = find_member(*schema, "if")) {
    // A value that the condition does not accept is not refused by it; it merely escapes the
    // "then" part.
    if (accepts(registry, document, cond, instance, depth + 1)) {
      if (const Json* then = find_member(*schema, "then")) {
        if (!accepts(registry, document, then, instance, depth + 1)) return false;
      }
    }
  }

  // From here the keywords depend on the type of the value, so "minLength" has no effect on a
  // number, for example. A schema that needs a certain type must say so with "type".
  if (instance.is_number()) {
    if (const Json* min = find_member(*schema, "minimum"); min != nullptr && min->is_number()) {
      if (instance.get<double>() < min->get<double>()) return false;
    }
  } else if (instance.is_string()) {
    const auto& s = instance.get_ref<const std::string&>();
    const std::size_t length = character_count(s);
    // A bound that is absent, negative or not stored as an integer gives no value and so sets no
    // limit.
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
      // "date-time" is the one format known here; any other format name refuses the string.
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
      // Only a literal false closes the object. With any other value, members that "properties"
      // does not list are accepted unchecked by the loop below.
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
  // The century rule makes 2000 a leap year and 1900 a common one. The month must already be
  // within 1 to 12, because it indexes the table.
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
  // The order of these tests matters: the length is known to be at least 20 before any single
  // character is read.
  if (!read_digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !read_digits(s, 5, 2, month) ||
      s[7] != '-' || !read_digits(s, 8, 2, day) || s[10] != 'T' || !read_digits(s, 11, 2, hour) ||
      s[13] != ':' || !read_digits(s, 14, 2, minute) || s[16] != ':' || !read_digits(s, 17, 2, second)) {
    return false;
  }
  // The month is tested first, so days_in_month is never called with one outside its table.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;  // 60: a leap second
  std::size_t pos = 19;
  // A fraction may have any number of digits but needs at least one, so "05.Z" is refused.
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  int off_hour = 0, off_minute = 0;
  // Expects an offset such as +02:00. The final test wants the text to end six characters after
  // the sign's position, so nothing may follow the minutes.
  if (!read_digits(s, pos + 1, 2, off_hour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
      !read_digits(s, pos + 4, 2, off_minute)) {
    return false;
  }
  return pos + 6 == s.size() && off_hour <= 23 && off_minute <= 59;
}

const SchemaRegistry& schema_registry() {
  // Built on first use; C++ runs the initialiser of a local static once, even when several threads
  // arrive together, and later calls share the result.
  static const SchemaRegistry registry = [] {
    SchemaRegistry r;
    for (std::string_view text : {builtin_adapter_schema_text(), builtin_send_receipts_schema_text()}) {
      auto parsed = norvi::parse_strict(text);
      // A document that does not parse or has no string "$id" is left out here. The failure shows
      // up later, as an RC_SCHEMA_UNRESOLVED code from validate_definition.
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
  // `schema` must belong to `current_document`, since references that start with "#" are looked up
  // there.
  return accepts(registry, &current_document, &schema, instance, depth);
}

std::optional<std::string> validate_definition(const SchemaRegistry& registry, std::string_view name,
                                               const Json& value) {
  auto adapter = registry.find(kAdapterSchemaId);
  if (adapter == registry.end()) return std::string("RC_SCHEMA_UNRESOLVED:adapter");
  // The send document is required even when the definition asked for never refers to it, so an
  // incomplete registry fails for every name in the same way.
  if (registry.find(kSendReceiptsSchemaId) == registry.end()) return std::string("RC_SCHEMA_UNRESOLVED:send");
  const Json* defs = find_member(adapter->second, "$defs");
  const Json* definition = defs == nullptr ? nullptr : find_member(*defs, name);
  // A name that "$defs" does not hold gives the same mismatch code as a value that does not fit.
  // The adapter document is passed along as the starting point for local references.
  if (definition == nullptr || !accepts(registry, &adapter->second, definition, value, 0)) {
    return "RC_SCHEMA_MISMATCH:" + std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> validate_definition(std::string_view name, const Json& value) {
  return validate_definition(schema_registry(), name, value);
}

// The two documents, embedded by the build from "schemas/" byte for byte.

std::string_view builtin_adapter_schema_text() {
  return std::string_view(norvi_routing_adapter_schema,
                          static_cast<std::size_t>(norvi_routing_adapter_schema_end - norvi_routing_adapter_schema));
}

std::string_view builtin_send_receipts_schema_text() {
  return std::string_view(
      norvi_route_send_receipts_schema,
      static_cast<std::size_t>(norvi_route_send_receipts_schema_end - norvi_route_send_receipts_schema));
}

}  // namespace tarve_client::routing_wire
