#include "environment.hpp"

#include <cstdlib>

namespace norvi {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace norvi
