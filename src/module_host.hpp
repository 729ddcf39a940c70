// The module host, as far as core setup needs it: the shared state behind the module host's lock, and the
// listing of the built-in modules as review entries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "json.hpp"
#include "poisonable.hpp"
#include "status.hpp"

namespace norvi_brackenfold {
class Registry;
}

namespace module_host {

// The opened module host: the registry. `list_registry`, when set, answers the listing (a JSON document with
// "modules" rows, or "error") in the registry's place.
struct OpenedHost {
  std::function<norvi::Json()> list_registry;
  std::shared_ptr<norvi_brackenfold::Registry> registry;
};

// Opens the registry on the catalogue of built-in modules and the registry state folder; the failure's text
// otherwise, which the module host keeps in its state.
std::variant<OpenedHost, std::string> open_host(const std::string& catalogue_root, const std::string& state_root);

// The review entries of the built-in modules from a registry listing, in the registry's order, or a text:
// the listing's own "error" text, "CORE_BUNDLES_UNAVAILABLE", a row's "manifest_error" or
// "CORE_BUNDLE_VERIFICATION_FAILED".
norvi::Result<std::vector<norvi::Json>> core_bundles_from_listing(const norvi::Json& listing);
// Lists the opened registry and answers its review entries.
norvi::Result<std::vector<norvi::Json>> verify_core_bundles(norvi_brackenfold::Registry& registry);
norvi::Result<std::vector<norvi::Json>> verify_core_bundles(const OpenedHost& host);

}  // namespace module_host

namespace velko_norvi {

// The module host state: its lock around the outcome of opening it at start-up, the opened host or the text of
// the failure.
struct Modules : norvi::Poisonable<std::variant<module_host::OpenedHost, std::string>> {
  using Poisonable::Poisonable;
};

}  // namespace velko_norvi
