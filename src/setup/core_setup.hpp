// First-run core setup: the phase machine behind the command norvi_core_request and the review of the built-in
// modules, over the state record of app/core_setup_state.hpp.
//
// The definitions live by concern: the review of the built-in modules (core_setup_review.cpp) and the phase
// machine with its command (core_setup.cpp).
#pragma once

#include <string>
#include <vector>

#include "app/core_setup_state.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace velko_norvi {
class CommandLayer;
struct Modules;
}  // namespace velko_norvi

namespace core_setup {

// ---- Built-in module review ---------------------------------------------------------------------------------

// The listing of the built-in modules, under the module host's lock only (released before answering).
norvi::Result<std::vector<Json>> list_bundled_modules(velko_norvi::Modules* modules);

struct BundledPreview {
  std::vector<Json> listing;
  std::vector<Json> additions;
  std::vector<Json> permission_changes;
};
norvi::Result<BundledPreview> build_bundled_review(const Core& c, const std::vector<Json>& listing);

// ---- Requests -----------------------------------------------------------------------------------------------

// The view of the record or a code.
norvi::Result<Json> dispatch(const velko_norvi::CoreSetup& state, const Json& request, velko_norvi::Modules* modules);
// The reply object: {"ok": true, "core": view} or {"ok": false, "error": code}, with "folder" (the folder "core")
// when the code is one the owner mends in that folder (`folder_to_mend`).
Json handle_request(const velko_norvi::CoreSetup& state, const std::string& window, const Json& request,
                    velko_norvi::Modules* modules);

}  // namespace core_setup

namespace velko_norvi {
// Installs the body of norvi_core_request.
void register_core_setup_commands(CommandLayer& layer);
}  // namespace velko_norvi
