/*
 * Reads JSON text into value trees under tighter rules than the library applies, compares such
 * trees, measures them and writes them as compact text. A read asks the tape reader first; where
 * that gives no answer, nlohmann's parser sends its events to a handler that keeps a stack of open
 * containers and folds each finished one into its parent until a single root is left. A broken
 * rule makes the handler return false, which ends the parse with the recorded error. Parse state
 * belongs to one call, so reads share nothing here. Comparing and measuring use a work list
 * instead of recursion.
 */
#include "platform/json.hpp"

#include "platform/json_tape.hpp"

#include <cmath>
#include <set>
#include <type_traits>
#include <vector>

namespace norvi {
namespace {

// Builds a value tree while checking what nlohmann's parser does not: duplicate keys, depth, integer overflow.
template <typename J>
class StrictSax : public nlohmann::json_sax<J> {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictSax(const StrictOptions& options) : options_(options) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override {
    // nlohmann reads every integer without a minus sign as unsigned, so a signed zero can only be "-0".
    if (v == 0 && options_.minus_zero_as_float) return put(J(-0.0));
    return put(J(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t& text) override {
    // nlohmann reports an integer literal that does not fit 64 bits as a float; refuse it unless asked not to.
    if (text.find_first_of(".eE") == string_t::npos && !options_.wide_integers_as_floats) {
      return fail("JSON_SYNTAX", "number out of range");
    }
    // dump writes a non-finite double as null, so one let in here could not be written back as a
    // number.
    if (!std::isfinite(v)) return fail("JSON_SYNTAX", "number out of range");
    return put(J(v));
  }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(binary_t&) override { return fail("JSON_SYNTAX", "binary value"); }

  bool start_object(std::size_t) override {
    if (!open()) return false;
    stack_.push_back(Frame{J::object(), {}, {}, true});
    return true;
  }
  // A key arrives only while an object is open, so the stack has a top frame. The key waits in
  // that frame until its value is complete, which for a container is when it closes.
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (!options_.allow_duplicate_keys) {
      // A sorted object finds its own keys quickly; an ordered one keeps a set beside it.
      if constexpr (std::is_same_v<J, Json>) {
        if (f.value.contains(k)) return fail("JSON_DUPLICATE", "duplicate key");
      } else if (!f.keys.insert(k).second) {
        return fail("JSON_DUPLICATE", "duplicate key");
      }
    }
    // The set above inserted a copy, so k is still whole and can be moved.
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!open()) return false;
    stack_.push_back(Frame{J::array(), {}, {}, false});
    return true;
  }
  bool end_array() override { return close(); }

  // An error already recorded keeps its code; only a failure found by the library itself becomes
  // JSON_SYNTAX.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (error_.ok()) error_ = Status::Error("JSON_SYNTAX", "malformed JSON");
    return false;
  }

  Status error() const { return error_; }
  J take() { return std::move(root_); }

 private:
  // A container still being filled. keys is used only for ordered objects while duplicates are
  // refused, and pending_key only for objects.
  struct Frame {
    J value;
    std::set<string_t> keys;
    string_t pending_key;
    bool is_object;
  };

  // The stack size is the number of containers already open, so it is checked before the push:
  // with max_depth 2, [[1]] passes and the third bracket of [[[1]]] is refused.
  bool open() {
    if (stack_.size() >= options_.max_depth) return fail("JSON_DEPTH", "JSON nested too deeply");
    return true;
  }
  // The value is moved out before the pop destroys its frame; put then sees the parent on top, or
  // an empty stack when this was the root.
  bool close() {
    J done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }
  bool put(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.is_object) {
      if (options_.allow_duplicate_keys) {
        f.value[f.pending_key] = std::move(v);  // the last of repeated keys wins
      } else {
        // emplace would keep the earlier value of a repeated key, which cannot occur here because
        // key() has refused it. Moving the key out is fine, as the next key() sets it anew.
        f.value.emplace(std::move(f.pending_key), std::move(v));
      }
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }
  bool fail(const char* code, const char* message) {
    error_ = Status::Error(code, message);
    return false;
  }

  // Held by reference, so the options must outlive the parse.
  const StrictOptions& options_;
  std::vector<Frame> stack_;
  J root_;
  Status error_;
};

template <typename J>
Result<J> parse_with(std::string_view text, const StrictOptions& options) {
  if (text.find('\0') != std::string_view::npos) return Status::Error("JSON_SYNTAX", "NUL byte in JSON text");
  // The library's lexer skips a leading mark silently, so it has to be looked for before the
  // parse.
  if (options.refuse_bom && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Status::Error("JSON_SYNTAX", "byte order mark before JSON text");
  }
  StrictSax<J> sax(options);
  bool ok = false;
  try {
    // The final true makes the parser demand the end of the text after the value, so trailing text
    // fails.
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    Status e = sax.error();
    // A parse that ended in an exception may have recorded no error, and an OK status must not be
    // returned as a failure.
    return e.ok() ? Status::Error("JSON_SYNTAX", "malformed JSON") : e;
  }
  return sax.take();
}

template <typename J>
bool equal_impl(const J& a, const J& b) {
  // Iterative walk so hostile depth cannot exhaust the stack.
  std::vector<std::pair<const J*, const J*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // is_number_integer is true for unsigned values too, so 1 against 1.0 gives one true and one
    // false and ends as unequal.
    const bool xi = x->is_number_integer(), yi = y->is_number_integer();
    if (xi || yi) {
      if (!(xi && yi)) return false;
      const bool xu = x->is_number_unsigned(), yu = y->is_number_unsigned();
      if (xu == yu) {
        // Each pair is read in its own signedness: 2^64-1 read as signed would come out as -1.
        if (xu ? x->template get<std::uint64_t>() != y->template get<std::uint64_t>()
               : x->template get<std::int64_t>() != y->template get<std::int64_t>())
          return false;
      } else {
        // One unsigned (never negative), one signed.
        const J* s = xu ? y : x;
        const J* u = xu ? x : y;
        const auto sv = s->template get<std::int64_t>();
        // The sign is tested before the cast, since -1 cast to unsigned would equal 2^64-1.
        if (sv < 0 || static_cast<std::uint64_t>(sv) != u->template get<std::uint64_t>()) return false;
      }
      continue;
    }
    // Must follow the integer branch, because signed and unsigned integers have different type
    // tags though their values may be equal.
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case nlohmann::detail::value_t::object: {
        // With equal sizes and unique keys, finding each key of x in y proves the key sets the
        // same, whatever the member order.
        if (x->size() != y->size()) return false;
        for (auto it = x->begin(); it != x->end(); ++it) {
          auto other = y->find(it.key());
          if (other == y->end()) return false;
          work.emplace_back(&it.value(), &*other);
        }
        break;
      }
      case nlohmann::detail::value_t::array:
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) work.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      case nlohmann::detail::value_t::number_float:
        // Compared as doubles, so -0.0 equals 0.0.
        if (x->template get<double>() != y->template get<double>()) return false;
        break;
      default:
        if (*x != *y) return false;
    }
  }
  return true;
}

// The strict handler throws on invalid UTF-8; the catch turns that into a Result, so callers see
// no exception.
template <typename J>
Result<std::string> dump_checked(const J& v) {
  try {
    return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (...) {
    return Status::Error("JSON_ENCODE", "value could not be encoded");
  }
}

}  // namespace

// The tape reader answers most texts; what it leaves undecided (every text simdjson refuses, and a "-0") is read
// here, so each refusal keeps this reader's code.
Result<Json> parse_strict(std::string_view text, const StrictOptions& options) {
  if (auto fast = json_tape::read(text, options)) return std::move(*fast);
  return json_tape::read_exact(text, options);
}
Result<OrderedJson> parse_strict_ordered(std::string_view text, const StrictOptions& options) {
  if (auto fast = json_tape::read_ordered(text, options)) return std::move(*fast);
  return json_tape::read_exact_ordered(text, options);
}

// Goes straight to the event parser without asking the tape reader.
Result<Json> json_tape::read_exact(std::string_view text, const StrictOptions& options) {
  return parse_with<Json>(text, options);
}
Result<OrderedJson> json_tape::read_exact_ordered(std::string_view text, const StrictOptions& options) {
  return parse_with<OrderedJson>(text, options);
}

bool strict_equal(const Json& a, const Json& b) { return equal_impl(a, b); }
bool strict_equal(const OrderedJson& a, const OrderedJson& b) { return equal_impl(a, b); }

// ReplyChannel converts its answers here before delivering them; replacing bad bytes instead of
// throwing keeps such an answer from being lost.
std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
Result<std::string> dump_compact_checked(const Json& value) { return dump_checked(value); }
Result<std::string> dump_compact_checked(const OrderedJson& value) { return dump_checked(value); }

// Each entry carries the number of containers around it. For {"a":[1]} the object is taken at 0
// and gives 1, the array at 1 gives 2, and the scalar adds nothing. An empty container still
// counts as one level, as it does against max_depth.
std::size_t json_depth(const Json& value) {
  std::size_t best = 0;
  std::vector<std::pair<const Json*, std::size_t>> work{{&value, 0}};
  while (!work.empty()) {
    auto [v, d] = work.back();
    work.pop_back();
    if (v->is_structured()) {
      best = std::max(best, d + 1);
      for (const auto& child : *v) work.emplace_back(&child, d + 1);
    }
  }
  return best;
}

std::optional<std::uint64_t> json_unsigned(const Json& value) {
  // Tested first because the signed read below would turn values above 2^63-1 negative. The signed
  // path serves values such as Json(5), built from an int.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (!value.is_number_integer()) return std::nullopt;
  const auto i = value.get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

}  // namespace norvi
