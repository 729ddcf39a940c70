#include "platform/json_tape.hpp"

#include <simdjson.h>

#include <cstring>
#include <memory>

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
      case element_type::STRING:
        out = J(typename J::string_t(element.get_string().value_unsafe()));
        return Outcome::kDone;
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
std::optional<Result<J>> read_with(std::string_view text, const StrictOptions& options) {
  // The raw NUL and the byte order mark are decided as the reference reader decides them.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    return Result<J>(Status::Error("JSON_SYNTAX", "NUL byte in JSON text"));
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    if (options.refuse_bom) return Result<J>(Status::Error("JSON_SYNTAX", "byte order mark before JSON text"));
    text.remove_prefix(3);
  }
  thread_local Reader kept;
  std::unique_ptr<Reader> own;
  Reader* reader = &kept;
  if (text.size() > kKeptCapacity) {
    own = std::make_unique<Reader>();
    reader = own.get();
  }
  simdjson::dom::element root;
  if (reader->parser.parse(reader->padded(text), text.size(), false).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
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

}  // namespace

std::optional<Result<Json>> read(std::string_view text, const StrictOptions& options) {
  return read_with<Json>(text, options);
}
std::optional<Result<OrderedJson>> read_ordered(std::string_view text, const StrictOptions& options) {
  return read_with<OrderedJson>(text, options);
}

}  // namespace norvi::json_tape
