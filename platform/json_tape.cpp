#include "platform/json_tape.hpp"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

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

// A string this long (an attachment) gets a fresh buffer advised for huge pages before it is filled.
constexpr std::size_t kLongString = std::size_t{4} << 20;

// A text above the kept capacity: a parser and a document sized to it, released after it. The buffers a parse
// writes as it goes (the structural index, the tape, the strings) are fresh memory that nothing has touched yet, and
// are advised for huge pages before the parse touches them. Only the part of each buffer that simdjson surely
// allocates for a text of this size is advised; the buffers stay simdjson's own.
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
        if (text.size() >= kLongString) {
          value.reserve(text.size());
          json_buffers::advise_huge_pages(value.data(), text.size());
        }
        value.append(text);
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
  LargeReader large;
  if (!large.prepare(text.size())) return std::nullopt;
  // The text is read where it lies when its padding can be read; otherwise from a copy followed by zeros.
  if (json_buffers::readable_past_end(text, simdjson::SIMDJSON_PADDING)) {
    return decide<J>(large.parse(text.data(), text.size()), text, options);
  }
  const std::size_t padded = text.size() + simdjson::SIMDJSON_PADDING;
  const std::unique_ptr<char[]> copy(new (std::nothrow) char[padded]);
  if (!copy) return std::nullopt;
  json_buffers::advise_huge_pages(copy.get(), padded);
  std::memcpy(copy.get(), text.data(), text.size());
  std::memset(copy.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return decide<J>(large.parse(copy.get(), text.size()), text, options);
}

}  // namespace

std::optional<Result<Json>> read(std::string_view text, const StrictOptions& options) {
  return read_with<Json>(text, options);
}
std::optional<Result<OrderedJson>> read_ordered(std::string_view text, const StrictOptions& options) {
  return read_with<OrderedJson>(text, options);
}

}  // namespace norvi::json_tape
