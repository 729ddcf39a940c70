/*
 * Turns C++ type identities into readable names and builds the error for a state type that was not
 * registered.
 */
#include "platform/state_registry.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace norvi {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && demangled) ? demangled : type.name();
  // free accepts null, so a failed demangling needs no branch.
  std::free(demangled);
  return out;
}

Status StateRegistry::missing(const std::type_info& type) {
  return Status::Error("STATE_MISSING", "state() called before manage() for " + type_name(type));
}

}  // namespace norvi
