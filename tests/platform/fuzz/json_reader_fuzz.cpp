// Fuzzes the platform's strict JSON reader (page messages, hub answers, every owner-private record): a refusal
// carries one of the reader's codes, both readers agree, the fast road answers exactly as the reference reader
// (value, number kinds and code), each value the large-text road decides is the reference reader's, and whatever is
// read holds no raw NUL, stays within the depth bound, writes as valid compact text and reads back to an equal value
// that writes the same again.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/json_tape.hpp"

namespace {

// Same shape, same kinds (signed and unsigned integers apart), same values.
template <typename J>
bool same_kinds(const J& a, const J& b) {
  std::vector<std::pair<const J*, const J*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_object()) {
      auto i = x->begin(), j = y->begin();
      for (; i != x->end(); ++i, ++j) {
        if (i.key() != j.key()) return false;
        work.emplace_back(&i.value(), &j.value());
      }
    } else if (x->is_array()) {
      for (std::size_t i = 0; i < x->size(); ++i) work.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_number_float()) {
      const double p = x->template get<double>(), q = y->template get<double>();
      if (p != q || std::signbit(p) != std::signbit(q)) return false;
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

template <typename R>
void agree(const R& fast, const R& exact) {
  if (fast.ok() != exact.ok()) std::abort();
  if (!fast.ok()) {
    if (fast.status().code() != exact.status().code()) std::abort();
    return;
  }
  if (!same_kinds(*fast, *exact)) std::abort();
}

// The large-text road decides only values, and each must be the reference reader's.
template <typename R>
void agree_if_decided(const std::optional<R>& fast, const R& exact) {
  if (!fast) return;
  if (!fast->ok() || !exact.ok() || !same_kinds(**fast, *exact)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const norvi::StrictOptions options;
  auto value = norvi::parse_strict(text, options);
  auto ordered = norvi::parse_strict_ordered(text, options);
  if (value.ok() != ordered.ok()) std::abort();
  agree(value, norvi::json_tape::read_exact(text, options));
  agree(ordered, norvi::json_tape::read_exact_ordered(text, options));
  agree_if_decided(norvi::json_tape::read_large(text, options), norvi::json_tape::read_exact(text, options));
  agree_if_decided(norvi::json_tape::read_large_ordered(text, options),
                   norvi::json_tape::read_exact_ordered(text, options));
  // The options that change what a text reads as, together.
  norvi::StrictOptions other;
  other.max_depth = 3;
  other.allow_duplicate_keys = true;
  other.refuse_bom = true;
  other.minus_zero_as_float = true;
  other.wide_integers_as_floats = true;
  agree(norvi::parse_strict(text, other), norvi::json_tape::read_exact(text, other));
  agree(norvi::parse_strict_ordered(text, other), norvi::json_tape::read_exact_ordered(text, other));
  agree_if_decided(norvi::json_tape::read_large(text, other), norvi::json_tape::read_exact(text, other));
  agree_if_decided(norvi::json_tape::read_large_ordered(text, other),
                   norvi::json_tape::read_exact_ordered(text, other));
  if (!value.ok()) {
    const std::string& code = value.status().code();
    if (code != "JSON_SYNTAX" && code != "JSON_DUPLICATE" && code != "JSON_DEPTH") std::abort();
    if (ordered.status().code() != code) std::abort();
    return 0;
  }
  if (text.find('\0') != std::string_view::npos) std::abort();
  if (norvi::json_depth(*value) > options.max_depth) std::abort();
  auto first = norvi::dump_compact_checked(*value);
  if (!first.ok()) std::abort();
  auto again = norvi::parse_strict(*first, options);
  if (!again.ok() || !norvi::strict_equal(*again, *value)) std::abort();
  auto second = norvi::dump_compact_checked(*again);
  if (!second.ok() || *second != *first) std::abort();
  return 0;
}
