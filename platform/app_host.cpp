/*
 * Forms the data and resource folder paths as text, from environment variables or the program's
 * path.
 */
#include "platform/app_host.hpp"

#include "platform/environment.hpp"

namespace norvi {

Result<std::string> default_data_root(const std::string& identifier) {
  // An empty or relative value counts as unset, and HOME is tried next.
  if (auto xdg = env_value("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg + "/" + identifier;
  if (auto home = env_value("HOME"); home && !home->empty() && home->front() == '/') return *home + "/.local/share/" + identifier;
  return Status::Error("DATA_DIR", "unknown path");
}

std::string resource_dir_for(std::string_view exe_path, std::string_view name, bool in_tree) {
  const auto parent = [](std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  };
  const std::string_view dir = parent(exe_path);
  if (in_tree) return std::string(dir) + "/resources";
  // For "/usr/bin/app" and name "x", `dir` is "/usr/bin" and the result "/usr/share/x".
  return std::string(parent(dir)) + "/share/" + std::string(name);
}

}  // namespace norvi
