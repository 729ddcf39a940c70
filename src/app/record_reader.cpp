/*
 * Turns loosely shaped JSON into typed values, answering a "DECODE" refusal for whatever does not
 * fit. A codec first calls fields_of, which accepts an object or an array and gives one pointer
 * per field position, then hands each pointer to a reader such as text_of or u64_of. An absent
 * field travels as nullptr: the opt_ readers answer an empty optional for it, the others refuse
 * it. The pointers lead into the given JSON, which must outlive them.
 */
#include "app/record_reader.hpp"

#include <algorithm>
#include <cstring>

namespace record_reader {

Status refuse(const std::string& why) { return Status::Error(kRefused, why); }

Result<std::vector<const Json*>> fields_of(const Json& v, const std::vector<const char*>& names,
                                           std::size_t min_array, std::size_t max_array) {
  std::vector<const Json*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      // Length and bytes are both compared, so a key holding a zero byte after a valid name does
      // not pass for that name.
      auto pos = std::find_if(names.begin(), names.end(), [&](const char* n) {
        return key.size() == std::strlen(n) && std::memcmp(key.data(), n, key.size()) == 0;
      });
      if (pos == names.end()) return refuse("unknown field " + key);
      out[static_cast<std::size_t>(pos - names.begin())] = &it.value();
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() < min_array) return refuse("too few elements");
    if (v.size() > max_array) return refuse("too many elements");
    // One slot exists per name, so max_array must not exceed the number of names; elements the
    // array leaves off stay nullptr.
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return refuse("expected a record");
}

Status require_fields(const std::vector<const Json*>& fields, const std::vector<const char*>& names,
                      std::initializer_list<std::size_t> required) {
  for (std::size_t i : required) {
    if (i < fields.size() && !fields[i]) return refuse(std::string("missing field ") + names[i]);
  }
  return Status::Ok();
}

bool is_null_or_absent(const Json* v) { return !v || v->is_null(); }

bool is_unsigned(const Json& v) {
  // The unsigned test comes first: 2^63 does not fit in int64_t, so it must not reach the signed
  // comparison.
  return v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0);
}

Result<std::string> text_of(const Json* v) {
  if (!v || !v->is_string()) return refuse("expected text");
  return v->get<std::string>();
}

Result<std::optional<std::string>> opt_text_of(const Json* v) {
  if (is_null_or_absent(v)) return std::optional<std::string>();
  if (!v->is_string()) return refuse("expected text or null");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::uint64_t> u64_of(const Json* v, std::uint64_t max) {
  if (!v || !is_unsigned(*v)) return refuse("expected an unsigned integer");
  const auto n = v->get<std::uint64_t>();
  if (n > max) return refuse("integer out of range");
  return n;
}

Result<std::optional<std::uint64_t>> opt_u64_of(const Json* v, std::uint64_t max) {
  if (is_null_or_absent(v)) return std::optional<std::uint64_t>();
  Result<std::uint64_t> n = u64_of(v, max);
  if (!n.ok()) return n.status();
  return std::optional<std::uint64_t>(*n);
}

Result<bool> bool_of(const Json* v) {
  if (!v || !v->is_boolean()) return refuse("expected a boolean");
  return v->get<bool>();
}

Result<std::vector<std::string>> texts_of(const Json* v) {
  return list_of<std::string>(v, [](const Json& entry) -> Result<std::string> {
    if (!entry.is_string()) return refuse("expected a list of texts");
    return entry.get<std::string>();
  });
}

Result<std::string> enum_word_of(const Json* v, bool in_request) {
  if (!v) return refuse("missing enumeration");
  if (v->is_string()) return v->get<std::string>();
  if (v->is_object() && v->size() == 1) {
    const Json& inner = v->begin().value();
    const bool empty_object = inner.is_object() && inner.empty();
    // With in_request, {"other": {}} gives "other"; without it, the value has to be null.
    if (!inner.is_null() && !(in_request && empty_object)) return refuse("enumeration with a value");
    return v->begin().key();
  }
  return refuse("expected an enumeration word");
}

}  // namespace record_reader
