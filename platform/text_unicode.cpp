// The character rules that need Unicode's tables (general categories, case mappings), taken from GLib so they
// never depend on the process locale. Kept apart from text.cpp, which stands on its own.
#include <glib.h>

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
