/*
 * Turns Json trees into one fixed spelling and reads JSON text back under strict rules. Writing
 * recurses through write_value, which appends to a shared string and stops at the first value it
 * cannot spell; write_canonical_json then cuts the string back to its old length. Reading runs a
 * Reader once over the bytes: its methods share one cursor, and a false from a nested value
 * abandons the whole parse. Both directions count nesting alike, so the writer refuses a tree that
 * would be too deep to read back.
 */
#include "brackenfold/src/canonical_json.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "platform/text.hpp"

namespace norvi_brackenfold {
namespace {

// Length of the UTF-8 sequence starting at p (at most `left` bytes available), or 0 when it is not a valid,
// shortest-form encoding of a Unicode scalar value.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  return norvi::text::utf8_sequence(std::string_view(reinterpret_cast<const char*>(p), left), 0);
}

bool append_string(const std::string& s, std::string& out) { return norvi::text::append_json_string(out, s); }

// Takes the shortest digits from to_chars and lays them out again, because to_chars pads its
// exponent ("1e+02") while the canonical form uses plain notation for exponents from -5 to 15. An
// infinity or NaN becomes null instead of failing the write.
void append_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The sign goes out first and is then dropped from d, so negative zero ends as "-0.0".
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  if (d == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in the form d[.ddd]e±XX.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
  std::string digits;
  for (const char* q = buf; q < e; ++q) {
    if (*q != '.') digits.push_back(*q);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  // from_chars accepts a leading minus but no plus, so a '+' is stepped over: "1e+02" gives 2.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, exponent);
  const int n = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      // The digit "1" with exponent -5 gets four zeros here and becomes 0.00001.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (n > exponent + 1) {
      // Digits "25" with exponent 0 split after the first digit into "2.5".
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1), std::string::npos);
    } else {
      out += digits;
      // 100.0 arrives as digit "1" with exponent 2, so two zeros follow; the ".0" makes the reader
      // take the text as a double again, not as an integer.
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

// `depth` is the number of containers already open around `v`. On false, `out` may end in a partly
// written value, which the outermost caller has to remove.
bool write_value(const Json& v, std::string& out, std::size_t depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_unsigned: {
      // The longest 64-bit decimal takes 20 characters, and to_chars adds no terminator, hence the
      // append up to r.ptr.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    case Json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    case Json::value_t::number_float: append_double(v.get<double>(), out); return true;
    case Json::value_t::string: return append_string(v.get_ref<const std::string&>(), out);
    case Json::value_t::array: {
      // The outermost container has depth 0, so 127 nested containers pass and the 128th fails.
      if (depth + 1 >= kMaxJsonDepth) return false;
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_value(e, out, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      if (depth + 1 >= kMaxJsonDepth) return false;
      out.push_back('{');
      bool first = true;
      // The object's map keeps its keys in ascending byte order.
      for (const auto& [key, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_string(key, out)) return false;
        out.push_back(':');
        if (!write_value(member, out, depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
    default: return false;  // binary and discarded values have no JSON form
  }
}

// A cursor over borrowed bytes, which must outlive the reader. A method that succeeds leaves the
// cursor just behind what it consumed; after a failure neither the cursor nor the output is meant
// to be used.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool document(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool value(Json& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      // The value is set before the word is compared; on a mismatch the false result makes the
      // caller drop it.
      case 't': out = true; return literal("true", 4);
      case 'f': out = false; return literal("false", 5);
      case 'n': out = nullptr; return literal("null", 4);
      // Any other first byte lands in number, which refuses what is neither '-' nor a digit: a
      // byte-order mark, or the ']' after a trailing comma in an array.
      default: return number(out);
    }
  }

  bool object(Json& out, std::size_t depth) {
    // Here `depth` already includes this container. Checking before any member is read also bounds
    // the recursion.
    if (depth >= kMaxJsonDepth) return false;
    ++p_;
    out = Json::object();
    auto& members = *out.get_ptr<Json::object_t*>();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      // This is reached after a comma too, so {"a":1,} is refused.
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      auto [it, inserted] = members.try_emplace(std::move(key));
      if (!inserted) return false;  // the key was already there, escapes resolved
      if (!value(it->second, depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth >= kMaxJsonDepth) return false;
    ++p_;
    out = Json::array();
    auto& elements = *out.get_ptr<Json::array_t*>();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      // The element is built in place. Nested calls grow only their own containers, so the
      // reference from back() holds until value returns.
      elements.emplace_back();
      if (!value(elements.back(), depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  static int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits of either case and moves the cursor only when all four are good.
  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return false;
      out = (out << 4) | static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  // Expects a scalar value, since the caller has already refused lone surrogates and joined pairs.
  // U+20AC takes the three-byte branch and becomes E2 82 AC.
  static void put_utf8(std::uint32_t cp, std::string& s) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Copies plain ASCII in whole runs and stops only at a byte that needs a decision: the closing
  // quote, a raw control character (refused), a multi-byte sequence or a backslash.
  bool string(std::string& s) {
    ++p_;  // opening quote
    for (;;) {
      const unsigned char* run = p_;
      while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      s.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(p_, static_cast<std::size_t>(end_ - p_));
        if (n == 0) return false;
        s.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        continue;
      }
      // A backslash.
      ++p_;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate on its own
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            std::uint32_t low;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(cp, s);
          break;
        }
        default: return false;
      }
    }
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar by hand first, because from_chars alone would accept spellings such as
  // "01", and converts the delimited token afterwards. A fraction or exponent always makes a
  // double, even for 1.0.
  bool number(Json& out) {
    const unsigned char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && digit(*p_)) return false;  // leading zero
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (integral) {
      if (!negative) {
        // A whole number too large for 64 bits is no error: 18446744073709551616 fails here and
        // falls through to the double conversion.
        std::uint64_t u;
        auto r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          out = u;
          return true;
        }
      } else if (last - first > 2 || first[1] != '0') {  // "-0" is the double negative zero
        std::int64_t i;
        auto r = std::from_chars(first, last, i);
        if (r.ec == std::errc() && r.ptr == last) {
          out = i;
          return true;
        }
      }
    }
    double d;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Tell an underflow (a value that rounds to zero or a subnormal) from an overflow.
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
      if (c_locale == static_cast<locale_t>(0)) return false;
      // strtod_l needs a terminated string, and the fixed "C" locale keeps '.' as the decimal
      // point whatever locale the process has set. 1e-400 comes back as zero and is kept; 1e400
      // comes back infinite and is refused.
      const std::string text(first, last);
      d = strtod_l(text.c_str(), nullptr, c_locale);
      if (!std::isfinite(d)) return false;
    } else if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) {
      return false;
    }
    out = d;
    return true;
  }

  // Next unread byte; it never passes `end_`, and each read through it needs a check against
  // `end_` first.
  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

bool valid_utf8(std::string_view bytes) { return norvi::text::valid_utf8(bytes); }

Error write_canonical_json(const Json& value, std::string& out) {
  const std::size_t mark = out.size();
  if (!write_value(value, out, 0)) {
    // Removes whatever was written before the failure but keeps the text the caller already had.
    out.resize(mark);
    return error("JSON_INVALID");
  }
  return Error::Ok();
}

Result<std::string> canonical_json(const Json& value) {
  std::string out;
  Error e = write_canonical_json(value, out);
  if (!e.ok()) return e;
  return out;
}

Result<Json> parse_strict_json(std::string_view bytes) {
  Json value;
  Reader reader(bytes);
  if (!reader.document(value)) return error("JSON_INVALID");
  return value;
}

}  // namespace norvi_brackenfold
