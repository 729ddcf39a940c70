// The permission authority for the shell's own plugin commands ("plugin:window|title" and so on): an allow list
// built when the program is built, checked on every plugin call by command key, window label and origin.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace norvi {

struct PermissionEntry {
  std::string key;                           // "plugin:window|title"
  std::vector<std::string> window_patterns;  // glob patterns of window labels
  bool local_only = true;
};

class PagePermissions {
 public:
  PagePermissions() = default;
  explicit PagePermissions(std::vector<PermissionEntry> allow, std::set<std::string> known_commands = {});

  // Allowed when the key is in the allow list, the window label matches one of its patterns and, for local-only
  // entries, the page is local.
  bool allowed(const std::string& key, const std::string& window_label, bool local_page) const;
  // Whether the shell knows the command at all (allowed or not).
  bool known(const std::string& key) const { return known_.count(key) != 0; }
  const std::vector<PermissionEntry>& allow_list() const { return allow_; }

 private:
  std::vector<PermissionEntry> allow_;
  std::set<std::string> known_;
};

// Shell glob: "*" matches any run, "?" one character; everything else literally.
bool glob_match(const std::string& pattern, const std::string& text);

}  // namespace norvi
