// The module host: the application's side of the module registry. It opens the one registry of the application
// at start-up and keeps it with the core setup folder and the modules the owner enabled, as the shared state
// `velko_norvi::Modules` behind one fair lock. It supplies the bodies of the module commands (the list, the
// transitions, the weather requests) and core setup's check of the built-in modules.
//
// Every body works on the registry's list document, read afresh for each fact, and moves modules only through
// the registry's lifecycle operations. Activating steps are gated by core setup: it must be COMPLETE, and the
// module's review entry must equal one that the owner reviewed. Failures are one text: a sentence of the host or
// a registry code word.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/poisonable.hpp"
#include "platform/status.hpp"

namespace norvi_brackenfold {
class Registry;
}

namespace module_host {

using norvi::Json;

// The opened module host.
struct ModuleHost {
  std::shared_ptr<norvi_brackenfold::Registry> registry;
  std::string core_path;                  // the core setup folder "core" beside the registry state root
  std::set<std::string> owner_enabled;    // remembered while a module is brought back to READY; empty at start
  // Answers the bundle check's listing in the registry's place when set (tests of core setup); the program
  // leaves it empty.
  std::function<Json()> list_registry;
};

// A host without a registry whose bundle check answers `listing` (core setup's tests).
inline ModuleHost listing_host(std::function<Json()> listing) {
  ModuleHost host;
  host.list_registry = std::move(listing);
  return host;
}

// A module host whose registry did not open: the refusal (its code word, and the file or folder of the registry it
// is about) and the roots it is opened on again.
struct UnopenedHost {
  norvi::Status refused;
  std::string catalogue_root;
  std::string state_root;
};
// What opening the module host gave: the host, a failure's text (a host that cannot be opened on its roots), or a
// registry that did not open.
using HostOutcome = std::variant<ModuleHost, std::string, UnopenedHost>;

// Opens the registry on the catalogue of built-in modules and the registry state folder; otherwise the failure,
// which the module host keeps.
HostOutcome open_host(const std::string& catalogue_root, const std::string& state_root);
// The opened host of `outcome`. A registry that did not open is opened again first (what refused it may have been
// mended since, by a command the refusal told): opened, `outcome` holds it from then on; else the refusal, which
// every module command answers.
norvi::Result<ModuleHost*> opened_host(HostOutcome& outcome);

// ---- The module commands ----

// The registry document with the host's keys on each row (hash_verified, permissions_bound, and while core setup
// is not COMPLETE the hold: state "HOLD", hold_reason, lifecycle_state, no binding, no service pid). Never fails.
Json list_modules(ModuleHost& host);
// Moves a module toward a target word: QUIET or DISCONNECTED (removal while core setup is not COMPLETE), READY
// (install, bind, start, or recover) or REINSTALL (after a disconnection); anything else is refused.
norvi::Result<Json> transition_module(ModuleHost& host, const std::string& module_id, const std::string& target);
// The review entries of all catalogue modules, in module id order, for core setup.
norvi::Result<std::vector<Json>> verify_core_bundles(ModuleHost& host);

// The weather card's requests for the module "norvi.weather": decoded, gated, passed to the module's service,
// and followed by the move to ACTIVE (a place was set) or QUIET (weather turned off).
norvi::Result<Json> weather_request(ModuleHost& host, const Json& request);
// At most 40 characters (scalar values), no white space at either end, no control character, no "<" or ">".
bool valid_weather_label(std::string_view label);

// ---- Helpers of the bodies ----

// The row's state word; "AVAILABLE" when the module has no row or no state text.
std::string module_state(ModuleHost& host, const std::string& module_id);
// Brings an installed module to READY: binds its declared permissions when they wait, then starts it.
norvi::Status enable_module(ModuleHost& host, const std::string& module_id);
// Removes a module (the path that turns a module off before core setup is COMPLETE).
norvi::Result<Json> disconnect_module(ModuleHost& host, const std::string& module_id);
// Core setup COMPLETE, the registry readable, the module listed, its review entry reviewed.
norvi::Status activation_gate(ModuleHost& host, const std::string& module_id);
const Json* find_module_row(const Json& modules, const std::string& module_id);
norvi::Status check_reviewed_bundle(ModuleHost& host, const Json& row);
norvi::Result<Json> bundle_review_entry(const Json& row);
norvi::Result<std::vector<std::string>> parse_permissions(const Json& permissions);
// A failure text as a Status (its code is the text).
norvi::Status failure(std::string text);
// The code word of a registry error, as the text a body fails with.
std::string error_text(const norvi::Status& error);

// The review entries of the rows of a registry listing, in the listing's order, or a text: the listing's own
// "error" text, "CORE_BUNDLES_UNAVAILABLE", a row's "manifest_error" or "CORE_BUNDLE_VERIFICATION_FAILED".
norvi::Result<std::vector<Json>> core_bundles_from_listing(const Json& listing);

}  // namespace module_host

namespace velko_norvi {

// The module host state: its lock around the outcome of opening it at start-up, the opened host or the failure
// (opened again at the next command, module_host::opened_host).
struct Modules : norvi::Poisonable<module_host::HostOutcome> {
  using Poisonable::Poisonable;
  static module_host::HostOutcome open(const std::string& catalogue_root, const std::string& state_root) {
    return module_host::open_host(catalogue_root, state_root);
  }
};

}  // namespace velko_norvi
