// The run's temporary folder, for the scratch folders and homes of tests and their fixtures.
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

// TMPDIR, else /tmp, by its path with no link: TMPDIR may be a link to an open folder (as some systems and users set
// it), and Norvi refuses a folder of its own that is reached through a link, so a home made under the link would be
// refused.
inline std::string temporary_folder() {
  const char* given = std::getenv("TMPDIR");
  const std::string named = given && *given ? given : "/tmp";
  char* physical = ::realpath(named.c_str(), nullptr);
  if (physical == nullptr) return named;
  std::string resolved = physical;
  std::free(physical);
  return resolved;
}

}  // namespace test_support
