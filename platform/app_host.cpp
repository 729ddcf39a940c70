#include "app_host.hpp"

#include <cstdlib>

namespace norvi {

Result<std::string> default_data_root(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/" + identifier;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/" + identifier;
  return Status::Error("DATA_DIR", "unknown path");
}

}  // namespace norvi
