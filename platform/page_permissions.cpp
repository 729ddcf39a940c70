/*
 * Decides plugin calls from the allow list: the first entry with the asked key settles the call,
 * by its local-only flag and then by glob_match on the window label, and a key without an entry is
 * refused.
 */
#include "platform/page_permissions.hpp"

namespace norvi {

PagePermissions::PagePermissions(std::vector<PermissionEntry> allow, std::set<std::string> known_commands)
    : allow_(std::move(allow)), known_(std::move(known_commands)) {
  for (const auto& e : allow_) known_.insert(e.key);
}

bool PagePermissions::allowed(const std::string& key, const std::string& window_label, bool local_page) const {
  for (const auto& e : allow_) {
    if (e.key != key) continue;
    if (e.local_only && !local_page) return false;
    for (const auto& p : e.window_patterns) {
      if (glob_match(p, window_label)) return true;
    }
    return false;
  }
  return false;
}

bool glob_match(const std::string& pattern, const std::string& text) {
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      // After a mismatch the last star takes one more character and matching resumes behind it:
      // "a*bc" on "abbc" fails at index 2, restarts there and matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace norvi
