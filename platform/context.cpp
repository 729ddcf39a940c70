/*
 * Parses a version in one pass as three dot-separated unsigned 64-bit numbers, refusing signs,
 * overflow and trailing text.
 */
#include "platform/context.hpp"

#include <charconv>

namespace norvi {

std::optional<SemVer> parse_semver(const std::string& text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    // A zero must stand alone in its part: "0.1.0" passes, "01.1.0" is refused.
    if (p == end || (*p == '0' && p + 1 != end && p[1] != '.')) return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return v;
}

}  // namespace norvi
