#include "app_host.hpp"

#include "environment.hpp"

namespace norvi {

Result<std::string> default_data_root(const std::string& identifier) {
  if (auto xdg = env_value("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg + "/" + identifier;
  if (auto home = env_value("HOME"); home && !home->empty() && home->front() == '/') return *home + "/.local/share/" + identifier;
  return Status::Error("DATA_DIR", "unknown path");
}

}  // namespace norvi
