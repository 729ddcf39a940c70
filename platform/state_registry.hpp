// Shared state by type, registered during setup and read by command handlers afterwards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <typeindex>

#include "platform/status.hpp"

namespace norvi {

// Readable name of a type ("velko_norvi::CoreSetup").
std::string type_name(const std::type_info& type);

class StateRegistry {
 public:
  // Registers a value for its type. Only called during setup, before any reader runs; a second value for the
  // same type is ignored and false is returned.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }

  // The registered value, or the error "state() called before manage() for <type>".
  template <typename T>
  Result<std::shared_ptr<T>> state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return missing(typeid(T));
    return std::static_pointer_cast<T>(it->second);
  }

  template <typename T>
  bool has() const {
    return states_.count(std::type_index(typeid(T))) != 0;
  }

 private:
  static Status missing(const std::type_info& type);
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace norvi
