// The process environment, read as raw bytes. No module calls getenv directly.
#pragma once

#include <optional>
#include <string>

namespace norvi {

// The value of `name`, or nullopt when it is unset. An empty value is returned as "".
std::optional<std::string> env_value(const char* name);

}  // namespace norvi
