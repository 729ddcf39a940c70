// The character rules that need Unicode's tables (general categories, case mappings), taken from GLib so they
// never depend on the process locale, and the shell word, which writes out the characters they class as hidden.
// Kept apart from text.cpp, which stands on its own.
#include <glib.h>

#include <algorithm>

#include "platform/text.hpp"

namespace norvi::text {

bool is_letter_or_number(char32_t c) {
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_hidden(char32_t c) {
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string shell_word(std::string_view bytes) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
  };
  if (!bytes.empty() && std::all_of(bytes.begin(), bytes.end(), plain)) return std::string(bytes);
  bool quotable = true;
  for (std::size_t i = 0; i < bytes.size() && quotable;) {
    const CodePoint cp = decode_at(bytes, i);
    quotable = cp.length != 0 && !is_hidden(cp.value);
    i += cp.length;
  }
  std::string out;
  if (quotable) {
    out = "'";
    for (const char c : bytes) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    return out + "'";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&out](std::string_view part) {
    for (const char c : part) {
      const auto b = static_cast<unsigned char>(c);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  };
  out = "$'";
  for (std::size_t i = 0; i < bytes.size();) {
    const CodePoint cp = decode_at(bytes, i);
    const std::size_t n = cp.length == 0 ? 1 : cp.length;
    const std::string_view part = bytes.substr(i, n);
    if (cp.length == 0 || is_hidden(cp.value)) {
      hex(part);
    } else if (part == "'" || part == "\\") {
      out.push_back('\\');
      out.append(part);
    } else {
      out.append(part);
    }
    i += n;
  }
  return out + "'";
}

char32_t to_lower(char32_t c) { return static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))); }

std::optional<std::string> to_lower_per_code_point(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint cp = decode_at(s, i);
    if (cp.length == 0) return std::nullopt;
    if (!append_utf8(out, to_lower(cp.value))) return std::nullopt;
    i += cp.length;
  }
  return out;
}

}  // namespace norvi::text
