#include "platform/json_tape.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json_buffers.hpp"

namespace norvi::json_tape {
namespace {

// Texts up to this size reuse one parser and one padded copy per thread; a larger text gets its own, released after
// it, so one big record never keeps its buffers alive for the life of the thread (the parser's buffers are about
// 14 bytes for each byte of text, touched as far as the text's structure reaches).
constexpr std::size_t kKeptCapacity = std::size_t{256} << 10;

struct Reader {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> copy;
  std::size_t copy_capacity = 0;

  const char* padded(std::string_view text) {
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (need > copy_capacity) {
      copy.reset(new char[need]);
      copy_capacity = need;
    }
    std::memcpy(copy.get(), text.data(), text.size());
    std::memset(copy.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return copy.get();
  }
};

// A string this long (an attachment) gets a fresh buffer advised for huge pages and faulted in with one call before
// it is filled.
constexpr std::size_t kLongString = std::size_t{4} << 20;

void fill_string(std::string& value, std::string_view from) {
  if (from.size() >= kLongString) {
    value.reserve(from.size());
    json_buffers::advise_huge_pages(value.data(), from.size());
    json_buffers::populate_for_write(value.data(), from.size());
  }
  value.append(from);
}

// A text above the kept capacity that the walk below leaves: a parser and a document sized to it, released after
// it. The buffers a parse writes as it goes (the structural index, the tape, the strings) are fresh memory that
// nothing has touched yet, and are advised for huge pages before the parse touches them. Only the part of each
// buffer that simdjson surely allocates for a text of this size is advised; the buffers stay simdjson's own.
class LargeReader {
 public:
  bool prepare(std::size_t size) {
    if (document_.allocate(size) != simdjson::SUCCESS || parser_.allocate(size) != simdjson::SUCCESS) return false;
    json_buffers::advise_huge_pages(document_.string_buf.get(), size / 3 * 5);
    json_buffers::advise_huge_pages(document_.tape.get(), size * sizeof(std::uint64_t));
    if (parser_.implementation) {
      json_buffers::advise_huge_pages(parser_.implementation->structural_indexes.get(), size * sizeof(std::uint32_t));
    }
    return true;
  }

  simdjson::simdjson_result<simdjson::dom::element> parse(const char* padded, std::size_t size) {
    return parser_.parse_into_document(document_, padded, size, false);
  }

 private:
  simdjson::dom::parser parser_;
  simdjson::dom::document document_;
};

// True when the text holds "-0" as a whole number (not followed by a digit, a fraction or an exponent): the tape
// keeps no sign for an integer zero, so such a text goes to the reference reader.
bool has_minus_zero_number(std::string_view text) {
  std::size_t at = 0;
  while ((at = text.find("-0", at)) != std::string_view::npos) {
    at += 2;
    if (at == text.size()) return true;
    const char next = text[at];
    if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

enum class Outcome { kDone, kFailed, kUndecided };

template <typename J>
class Builder {
 public:
  Builder(std::string_view text, const StrictOptions& options) : text_(text), options_(options) {}

  Outcome build(simdjson::dom::element element, J& out, std::size_t depth) {
    using simdjson::dom::element_type;
    switch (element.type()) {
      case element_type::ARRAY: {
        if (depth >= options_.max_depth) return fail("JSON_DEPTH", "JSON nested too deeply");
        simdjson::dom::array array;
        if (element.get(array) != simdjson::SUCCESS) return Outcome::kUndecided;
        out = J::array();
        auto& items = out.template get_ref<typename J::array_t&>();
        items.reserve(array.size());
        for (simdjson::dom::element child : array) {
          items.emplace_back();
          const Outcome o = build(child, items.back(), depth + 1);
          if (o != Outcome::kDone) return o;
        }
        return Outcome::kDone;
      }
      case element_type::OBJECT: {
        if (depth >= options_.max_depth) return fail("JSON_DEPTH", "JSON nested too deeply");
        out = J::object();
        auto& members = out.template get_ref<typename J::object_t&>();
        simdjson::dom::object object;
        if (element.get(object) != simdjson::SUCCESS) return Outcome::kUndecided;
        for (simdjson::dom::key_value_pair field : object) {
          auto placed = members.emplace(typename J::string_t(field.key), J());
          if (!placed.second) {
            if (!options_.allow_duplicate_keys) return fail("JSON_DUPLICATE", "duplicate key");
            placed.first->second = J();  // the last of repeated keys wins, in the place of the first
          }
          const Outcome o = build(field.value, placed.first->second, depth + 1);
          if (o != Outcome::kDone) return o;
        }
        return Outcome::kDone;
      }
      case element_type::INT64: {
        const std::int64_t v = element.get_int64().value_unsafe();
        if (v < 0) {
          out = J(v);
        } else {
          // Whether a zero was written "-0" cannot be told from the tape; the reference reader decides such texts.
          if (v == 0 && minus_zero()) return Outcome::kUndecided;
          out = J(static_cast<std::uint64_t>(v));  // an integer without a minus sign is held unsigned
        }
        return Outcome::kDone;
      }
      case element_type::UINT64:
        out = J(element.get_uint64().value_unsafe());
        return Outcome::kDone;
      case element_type::DOUBLE:
        out = J(element.get_double().value_unsafe());
        return Outcome::kDone;
      case element_type::STRING: {
        const std::string_view text = element.get_string().value_unsafe();
        typename J::string_t value;
        fill_string(value, text);
        out = J(std::move(value));
        return Outcome::kDone;
      }
      case element_type::BOOL:
        out = J(element.get_bool().value_unsafe());
        return Outcome::kDone;
      case element_type::NULL_VALUE:
        out = J(nullptr);
        return Outcome::kDone;
    }
    return Outcome::kUndecided;
  }

  Status error() const { return error_; }

 private:
  bool minus_zero() {
    if (!minus_zero_checked_) {
      minus_zero_ = has_minus_zero_number(text_);
      minus_zero_checked_ = true;
    }
    return minus_zero_;
  }
  Outcome fail(const char* code, const char* message) {
    error_ = Status::Error(code, message);
    return Outcome::kFailed;
  }

  std::string_view text_;
  const StrictOptions& options_;
  Status error_;
  bool minus_zero_checked_ = false;
  bool minus_zero_ = false;
};

template <typename J>
std::optional<Result<J>> decide(simdjson::simdjson_result<simdjson::dom::element> parsed, std::string_view text,
                                const StrictOptions& options) {
  simdjson::dom::element root;
  if (parsed.get(root) != simdjson::SUCCESS) return std::nullopt;
  Builder<J> builder(text, options);
  J value;
  switch (builder.build(root, value, 0)) {
    case Outcome::kDone:
      return Result<J>(std::move(value));
    case Outcome::kFailed:
      return Result<J>(builder.error());
    case Outcome::kUndecided:
      break;
  }
  return std::nullopt;
}

// The road for a large text: simdjson's On-Demand walk over its structural index. The index pass is the same one
// the tape parser runs first, and checks the same things over the whole text before anything is built: UTF-8, raw
// control characters inside strings, unclosed strings. The walk then checks the grammar token by token as it
// builds the tree, and a string without an escape is copied once, straight from the text into its value; only a
// string with an escape is unescaped through the parser's string buffer. So a record of long base64 strings
// touches no memory of the parser's beyond the index, and its text is read twice (the index pass, the copy)
// instead of three times.
//
// This road decides only what it can answer exactly as the reference reader does: a value. Anything else (any
// simdjson error, a refusal of ours, "-0", a number out of range, nesting past simdjson's own bound, a lone
// scalar) is left to the tape road and then the reference reader, which gives its code.

namespace od = simdjson::ondemand;

// simdjson's tape parser refuses nesting past this bound; the walk leaves such a text to the reference reader too,
// which keeps the walk's recursion as shallow as the tape parser's.
constexpr std::size_t kWalkDepth = simdjson::DEFAULT_MAX_DEPTH;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <typename J>
class Walker {
 public:
  explicit Walker(const StrictOptions& options) : options_(options) {}

  // False when the text is left to the reference reader.
  bool value(od::value v, J& out, std::size_t depth) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    switch (type) {
      case od::json_type::array: {
        od::array array;
        if (!open(depth) || v.get_array().get(array) != simdjson::SUCCESS) return false;
        return items(array, out, depth);
      }
      case od::json_type::object: {
        od::object object;
        if (!open(depth) || v.get_object().get(object) != simdjson::SUCCESS) return false;
        return members(object, out, depth);
      }
      case od::json_type::string:
        return string(v, out);
      case od::json_type::number:
        return number(v, out);
      case od::json_type::boolean: {
        bool b;
        if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
        out = J(b);
        return true;
      }
      case od::json_type::null: {
        bool null;
        if (v.is_null().get(null) != simdjson::SUCCESS || !null) return false;
        out = J(nullptr);
        return true;
      }
    }
    return false;
  }

  bool items(od::array& array, J& out, std::size_t depth) {
    out = J::array();
    auto& list = out.template get_ref<typename J::array_t&>();
    for (auto child : array) {
      od::value v;
      if (std::move(child).get(v) != simdjson::SUCCESS) return false;
      list.emplace_back();
      if (!value(v, list.back(), depth + 1)) return false;
    }
    return true;
  }

  bool members(od::object& object, J& out, std::size_t depth) {
    if constexpr (std::is_same_v<J, OrderedJson>) return ordered_members(object, out, depth);
    out = J::object();
    auto& map = out.template get_ref<typename J::object_t&>();
    for (auto member : object) {
      od::field field;
      std::string_view key;
      if (std::move(member).get(field) != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS) {
        return false;
      }
      auto placed = map.emplace(typename J::string_t(key), J());
      if (!placed.second) {
        // A repeated key is refused unless allowed; the refusal is the reference reader's to give.
        if (!options_.allow_duplicate_keys) return false;
        placed.first->second = J();  // the last of repeated keys wins, in the place of the first
      }
      if (!value(field.value(), placed.first->second, depth + 1)) return false;
    }
    return true;
  }

 private:
  // An ordered object is a vector of pairs with a constant key, which its growth copies rather than moves (a long
  // string with it): the members are gathered beside it first and moved in once.
  bool ordered_members(od::object& object, J& out, std::size_t depth) {
    std::vector<std::pair<std::string, J>> fields;
    for (auto member : object) {
      od::field field;
      std::string_view key;
      if (std::move(member).get(field) != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS) {
        return false;
      }
      auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
      J* slot = nullptr;
      if (same == fields.end()) {
        slot = &fields.emplace_back(std::string(key), J()).second;
      } else {
        if (!options_.allow_duplicate_keys) return false;
        same->second = J();  // the last of repeated keys wins, in the place of the first
        slot = &same->second;
      }
      if (!value(field.value(), *slot, depth + 1)) return false;
    }
    out = J::object();
    auto& map = out.template get_ref<typename J::object_t&>();
    map.reserve(fields.size());
    for (auto& [key, value] : fields) map.emplace_back(std::move(key), std::move(value));
    return true;
  }

  // Too deep for the options (a refusal) or for simdjson's bound: either way the reference reader's.
  bool open(std::size_t depth) const { return depth < options_.max_depth && depth < kWalkDepth; }

  // The token runs from the opening quote to the next token; the index pass has proved that a string ends at the
  // first quote without a backslash before it, so a string whose token holds no backslash ends at the token's last
  // quote and needs no unescaping.
  static bool string(od::value& v, J& out) {
    const std::string_view token = v.raw_json_token();
    std::size_t end = token.size();
    while (end > 1 && is_white(token[end - 1])) --end;
    if (end < 2 || token[0] != '"' || token[end - 1] != '"') return false;
    const std::string_view raw = token.substr(1, end - 2);
    typename J::string_t text;
    if (std::memchr(raw.data(), '\\', raw.size()) == nullptr) {
      od::raw_json_string consumed;
      if (v.get_raw_json_string().get(consumed) != simdjson::SUCCESS) return false;
      fill_string(text, raw);
    } else {
      std::string_view unescaped;
      if (v.get_string().get(unescaped) != simdjson::SUCCESS) return false;
      fill_string(text, unescaped);
    }
    out = J(std::move(text));
    return true;
  }

  static bool number(od::value& v, J& out) {
    // Whether a zero was written "-0" is seen in its token; the reference reader decides such a number.
    const bool minus = v.raw_json_token().front() == '-';
    od::number_type kind;
    if (v.get_number_type().get(kind) != simdjson::SUCCESS) return false;
    switch (kind) {
      case od::number_type::signed_integer: {
        std::int64_t n;
        if (v.get_int64().get(n) != simdjson::SUCCESS) return false;
        if (n < 0) {
          out = J(n);
          return true;
        }
        if (n == 0 && minus) return false;
        out = J(static_cast<std::uint64_t>(n));  // an integer without a minus sign is held unsigned
        return true;
      }
      case od::number_type::unsigned_integer: {
        std::uint64_t n;
        if (v.get_uint64().get(n) != simdjson::SUCCESS) return false;
        out = J(n);
        return true;
      }
      case od::number_type::floating_point_number: {
        // The walk's own conversion misreads some numbers with more digits than a double holds (one came out
        // 0.00074 for 0.4674422337674407370958), so the token is converted here, to the nearest double as the
        // reference reader does; the walk's call only moves past it. Anything from_chars does not take whole
        // (out of range, or white space it left) goes to the readers after this one.
        std::string_view token = v.raw_json_token();
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                                  token.back() == '\r')) {
          token.remove_suffix(1);
        }
        double d = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), d);
        if (error != std::errc() || end != token.data() + token.size() || !std::isfinite(d)) return false;
        double passed;
        if (v.get_double().get(passed) != simdjson::SUCCESS) return false;
        out = J(d);
        return true;
      }
    }
    return false;
  }

  const StrictOptions& options_;
};

template <typename J>
std::optional<Result<J>> walk(const char* padded, std::size_t size, std::size_t capacity,
                              const StrictOptions& options) {
  od::parser parser;
  od::document document;
  if (parser.iterate(padded, size, capacity).get(document) != simdjson::SUCCESS) return std::nullopt;
  od::json_type type;
  if (document.type().get(type) != simdjson::SUCCESS) return std::nullopt;
  Walker<J> walker(options);
  J value;
  if (type == od::json_type::array) {
    od::array array;
    if (options.max_depth == 0 || document.get_array().get(array) != simdjson::SUCCESS ||
        !walker.items(array, value, 0)) {
      return std::nullopt;
    }
  } else if (type == od::json_type::object) {
    od::object object;
    if (options.max_depth == 0 || document.get_object().get(object) != simdjson::SUCCESS ||
        !walker.members(object, value, 0)) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;  // a lone scalar, left to the tape road
  }
  // Nothing may follow the value: the walk must have reached the end of the index.
  if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  return Result<J>(std::move(value));
}

// Runs `parse(padded, size, capacity)` over the text where it lies when its padding can be read, otherwise over a
// copy followed by zeros; nullopt when no copy can be had.
template <typename Parse>
auto with_padding(std::string_view text, Parse&& parse) -> decltype(parse(text.data(), text.size(), text.size())) {
  if (json_buffers::readable_past_end(text, simdjson::SIMDJSON_PADDING)) {
    return parse(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING);
  }
  const std::size_t padded = text.size() + simdjson::SIMDJSON_PADDING;
  const std::unique_ptr<char[]> copy(new (std::nothrow) char[padded]);
  if (!copy) return std::nullopt;
  json_buffers::advise_huge_pages(copy.get(), padded);
  std::memcpy(copy.get(), text.data(), text.size());
  std::memset(copy.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return parse(copy.get(), text.size(), padded);
}

template <typename J>
std::optional<Result<J>> read_large_with(std::string_view text, const StrictOptions& options) {
  if (text.empty()) return std::nullopt;
  return with_padding(text, [&](const char* padded, std::size_t size, std::size_t capacity) {
    return walk<J>(padded, size, capacity, options);
  });
}

template <typename J>
std::optional<Result<J>> read_with(std::string_view text, const StrictOptions& options) {
  // A raw NUL never gets through simdjson (inside a string it is an unescaped control character, elsewhere it
  // starts no token and ends none), so a text holding one is always left to the reference reader, which refuses it
  // before anything else; the text is not searched for one here. A refused byte order mark goes there too, so that
  // a text holding both is refused for its NUL as there.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    if (options.refuse_bom) return std::nullopt;
    text.remove_prefix(3);
  }
  if (text.size() <= kKeptCapacity) {
    thread_local Reader kept;
    return decide<J>(kept.parser.parse(kept.padded(text), text.size(), false), text, options);
  }
  // Most large texts are decided by the walk that copies their strings straight from the text; what it leaves
  // (a refusal, a lone scalar, "-0") goes through the tape before the reference reader.
  if (auto walked = read_large_with<J>(text, options)) return walked;
  LargeReader large;
  if (!large.prepare(text.size())) return std::nullopt;
  return with_padding(text, [&](const char* padded, std::size_t size, std::size_t) {
    return decide<J>(large.parse(padded, size), text, options);
  });
}

}  // namespace

std::optional<Result<Json>> read(std::string_view text, const StrictOptions& options) {
  return read_with<Json>(text, options);
}
std::optional<Result<OrderedJson>> read_ordered(std::string_view text, const StrictOptions& options) {
  return read_with<OrderedJson>(text, options);
}
std::optional<Result<Json>> read_large(std::string_view text, const StrictOptions& options) {
  return read_large_with<Json>(text, options);
}
std::optional<Result<OrderedJson>> read_large_ordered(std::string_view text, const StrictOptions& options) {
  return read_large_with<OrderedJson>(text, options);
}

}  // namespace norvi::json_tape
