// The process environment, read as raw bytes. No module calls getenv directly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace norvi {

// The value of `name`, or nullopt when it is unset. An empty value is returned as "".
std::optional<std::string> env_value(const char* name);

// A small system file (such as "/etc/hostname") read whole: nothing when it cannot be opened or read, is not a
// regular file, or holds more than `cap` bytes.
std::optional<std::string> read_small_file(const char* path, std::size_t cap);

}  // namespace norvi
