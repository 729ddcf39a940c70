// The module host: opening the registry, the module list with the host's keys, the module transitions, the
// activation gate with core setup's review, and the bundle check core setup asks for.
#include "modules/module_host.hpp"

#include "app/core_setup_state.hpp"
#include "app/told_refusal.hpp"
#include "brackenfold/src/registry.hpp"
#include "platform/private_files.hpp"

namespace module_host {

using norvi::Status;

namespace {

using norvi::member;
constexpr char kBundlesUnavailable[] = "CORE_BUNDLES_UNAVAILABLE";
constexpr char kBundleFailed[] = "CORE_BUNDLE_VERIFICATION_FAILED";
constexpr char kIncomplete[] = "CORE_SETUP_INCOMPLETE";
constexpr char kUnknown[] = "MODULE_UNKNOWN";
constexpr char kNoDeclaration[] = "Verified module declaration is unavailable";
constexpr char kSpawnFailed[] = "MODULE_SERVICE_SPAWN_FAILED";
constexpr char kServiceAsRoot[] = "MODULE_SERVICE_AS_ROOT";

// Anything but an object holding exactly this text under the key gives false, so callers may ask
// about a row without checking its form first.
bool text_is(const Json& object, const char* key, const char* word) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == word;
}

// The error text of a registry document, when it is the error form.
std::optional<std::string> document_error(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  // An "error" that is not text does not make the document an error form; such a document goes on
  // to be read for its modules.
  auto it = document.find("error");
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer leads into `document`, which must outlive it. Null means there is no array; an empty
// array still gives a pointer.
const Json* modules_of(const Json& document) {
  if (!document.is_object()) return nullptr;
  auto it = document.find("modules");
  return it != document.end() && it->is_array() ? &*it : nullptr;
}

// Core setup's answer as the hold it puts on the modules: none when COMPLETE, else CORE_SETUP_INCOMPLETE or the
// code with which its state could not be read.
std::optional<std::string> core_hold(const ModuleHost& host) {
  // Core setup is asked anew on every call. A state that cannot be read holds the modules just as
  // an unfinished one does, so a read failure never opens the gate.
  auto complete = core_setup::is_complete(velko_norvi::CoreSetup{host.core_path});
  if (!complete.ok()) return complete.status().code();
  if (!*complete) return std::string(kIncomplete);
  return std::nullopt;
}

// A registry failure ends a body with its code word. The supervisor never starts a service as the root user, so
// a service that could not start while this program runs as root is said as that reason.
Status registry_failure(const norvi::Status& e) {
  // Both conditions are needed: the same code under an ordinary user stays as the registry gave
  // it.
  if (e.code() == kSpawnFailed && norvi::fs::effective_uid() == 0) return failure(kServiceAsRoot);
  return failure(error_text(e)).about(e.about());
}

// The failure of a registry document in its error form, with the file or folder of the registry it is about.
std::optional<Status> document_failure(const Json& document, const norvi::Status& refused) {
  // `document` and `refused` must come from the same list call. The document alone decides whether
  // there is a failure; `refused` only adds what it is about.
  auto e = document_error(document);
  if (!e) return std::nullopt;
  return failure(*e).about(refused.about());
}

}  // namespace

Status failure(std::string text) { return Status::Error(std::move(text)); }

std::string error_text(const norvi::Status& error) { return error.code(); }

// The outcome takes one of three forms. A registry that would not open keeps both roots, so that
// opened_host can try again; a state root that gives no place for core setup is kept as plain
// text, which is not tried again; otherwise the host is ready.
HostOutcome open_host(const std::string& catalogue_root, const std::string& state_root) {
  auto opened = norvi_brackenfold::Registry::open(catalogue_root, state_root);
  if (!opened.ok()) {
    return UnopenedHost{failure(error_text(opened.status())).about(opened.status().about()), catalogue_root,
                        state_root};
  }
  // Core setup's folder is the sibling "core" of the state root, so trailing slashes must go
  // first: "/data/registry//" becomes "/data/registry" and gives "/data/core", while "/registry"
  // gives "/core". A name without a slash, or "/" itself, has no sibling to derive and is refused.
  std::string root = state_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const auto slash = root.rfind('/');
  if (slash == std::string::npos || root == "/") return std::string("CORE_STATE_CUSTODY");
  ModuleHost host;
  host.registry = std::make_shared<norvi_brackenfold::Registry>(std::move(*opened));
  host.core_path = (slash == 0 ? std::string("/") : root.substr(0, slash + 1)) + "core";
  return host;
}

// The pointer leads into `outcome` and holds only until that is assigned again, so the caller
// keeps the lock around both this call and its use of the host.
norvi::Result<ModuleHost*> opened_host(HostOutcome& outcome) {
  if (auto* host = std::get_if<ModuleHost>(&outcome)) return host;
  if (const auto* text = std::get_if<std::string>(&outcome)) return failure(*text);
  // A copy, because the assignment below replaces the alternative that holds these roots.
  const UnopenedHost unopened = std::get<UnopenedHost>(outcome);
  // One new attempt per call. Its result is stored, so a success serves later calls too, and a new
  // failure takes the place of the old one along with its reason.
  outcome = open_host(unopened.catalogue_root, unopened.state_root);
  if (auto* host = std::get_if<ModuleHost>(&outcome)) return host;
  if (const auto* text = std::get_if<std::string>(&outcome)) return failure(*text);
  return std::get<UnopenedHost>(outcome).refused;
}

// ---- Rows and review entries ----

const Json* find_module_row(const Json& modules, const std::string& module_id) {
  if (!modules.is_array()) return nullptr;
  for (const Json& row : modules) {
    if (text_is(row, "module_id", module_id.c_str())) return &row;
  }
  return nullptr;
}

// Reads a fresh listing each time, so a caller sees what its last registry call did. An error
// document, an unknown module and a row without a text state all answer AVAILABLE; callers that
// must tell these apart look at the row themselves.
std::string module_state(ModuleHost& host, const std::string& module_id) {
  const Json document = host.registry->list();
  const Json* modules = modules_of(document);
  const Json* row = modules ? find_module_row(*modules, module_id) : nullptr;
  if (row) {
    auto state = row->find("state");
    if (state != row->end() && state->is_string()) return state->get<std::string>();
  }
  return "AVAILABLE";
}

// One entry that is not text refuses the whole list, so a module is not bound with part of its
// permissions. The order is kept, and the caller has already made sure that this is an array.
norvi::Result<std::vector<std::string>> parse_permissions(const Json& permissions) {
  std::vector<std::string> out;
  for (const Json& p : permissions) {
    if (!p.is_string()) return failure("Invalid module permission");
    out.push_back(p.get<std::string>());
  }
  return out;
}

// Builds the form in which a bundle is both shown for review and compared with that review later.
// A key added or changed here therefore makes entries of an earlier completed review stop matching
// in check_reviewed_bundle.
norvi::Result<Json> bundle_review_entry(const Json& row) {
  if (!text_is(row, "manifest_status", "VERIFIED")) {
    if (row.is_object()) {
      auto err = row.find("manifest_error");
      if (err != row.end() && err->is_string()) return failure(err->get<std::string>());
    }
    return failure(kBundleFailed);
  }
  const Json manifest = member(row, "manifest");
  const Json files = manifest.is_object() ? member(manifest, "files") : Json(nullptr);
  if (!files.is_object()) return failure(kBundleFailed);
  Json entry = Json::object();
  entry["module_id"] = member(manifest, "module_id");
  entry["display_name"] = member(manifest, "module_id");
  entry["module_version"] = member(manifest, "module_version");
  entry["module_sha256"] = member(manifest, "module_sha256");
  entry["permissions"] = member(manifest, "permissions");
  entry["asset_count"] = static_cast<std::uint64_t>(files.size());
  entry["verified"] = true;
  return entry;
}

norvi::Result<std::vector<Json>> core_bundles_from_listing(const Json& listing) {
  if (auto e = document_error(listing)) return failure(*e);
  const Json* modules = modules_of(listing);
  // A listing of 33 rows is refused whole, not cut to 32.
  if (!modules || modules->empty() || modules->size() > 32) return failure(kBundlesUnavailable);
  std::vector<Json> entries;
  for (const Json& row : *modules) {
    auto entry = bundle_review_entry(row);
    if (!entry) return entry.status();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

norvi::Result<std::vector<Json>> verify_core_bundles(ModuleHost& host) {
  if (host.list_registry) return core_bundles_from_listing(host.list_registry());
  if (!host.registry) return failure(kBundlesUnavailable);
  norvi::Status refused;
  const Json listing = host.registry->list(&refused);
  // Taken before core_bundles_from_listing sees the document, since that would keep the error text
  // but lose the file or folder it is about.
  if (auto e = document_failure(listing, refused)) return *e;
  return core_bundles_from_listing(listing);
}

Status check_reviewed_bundle(ModuleHost& host, const Json& row) {
  auto entry = bundle_review_entry(row);
  if (!entry) return entry.status();
  auto reviewed = core_setup::completed_bundled_review(velko_norvi::CoreSetup{host.core_path});
  if (!reviewed.ok()) return failure(reviewed.status().code());
  for (const Json& e : *reviewed) {
    // The whole entry is compared, not just the module id. A module reviewed with an asset_count
    // of 4 that now lists 5 files matches no entry and is refused, as is one with another digest,
    // version or permission list; an empty review matches nothing.
    if (norvi::strict_equal(e, *entry)) return Status::Ok();
  }
  return failure("CORE_BUNDLED_REVIEW_CHANGED");
}

Status activation_gate(ModuleHost& host, const std::string& module_id) {
  // The hold comes first, so an unfinished core setup is the reason given even for a module that
  // does not exist.
  if (auto hold = core_hold(host)) return failure(*hold);
  norvi::Status refused;
  const Json document = host.registry->list(&refused);
  if (auto e = document_failure(document, refused)) return *e;
  const Json* modules = modules_of(document);
  const Json* row = modules ? find_module_row(*modules, module_id) : nullptr;
  if (!row) return failure(kUnknown);
  return check_reviewed_bundle(host, *row);
}

// ---- Bringing a module to READY, and removing it ----

Status enable_module(ModuleHost& host, const std::string& module_id) {
  {
    // The review is checked on a new listing although activation_gate did so already, because
    // transition_module may have removed or installed the module in between.
    norvi::Status refused;
    const Json document = host.registry->list(&refused);
    if (auto e = document_failure(document, refused)) return *e;
    const Json* modules = modules_of(document);
    const Json* row = modules ? find_module_row(*modules, module_id) : nullptr;
    if (!row) return failure(kNoDeclaration);
    if (Status s = check_reviewed_bundle(host, *row); !s.ok()) return s;
  }
  // The state is read again before each step, so one call can carry a module from PERMISSIONS to
  // BOUND and on to READY, while one already BOUND skips the binding. In any other state neither
  // step runs and the answer is Ok.
  if (module_state(host, module_id) == "PERMISSIONS") {
    const Json document = host.registry->list();
    const Json* modules = modules_of(document);
    const Json* row = modules ? find_module_row(*modules, module_id) : nullptr;
    if (!row) return failure(kNoDeclaration);
    if (!text_is(*row, "manifest_status", "VERIFIED")) return failure("Module verification is incomplete");
    const Json manifest = member(*row, "manifest");
    const Json permissions = manifest.is_object() ? member(manifest, "permissions") : Json(nullptr);
    if (!permissions.is_array()) return failure("Missing module permission declaration");
    auto parsed = parse_permissions(permissions);
    if (!parsed) return parsed.status();
    // What is bound is the list in the verified manifest; the caller has no say in the
    // permissions.
    auto bound = host.registry->bind_permissions(module_id, *parsed);
    if (!bound) return registry_failure(bound.status());
  }
  if (module_state(host, module_id) == "BOUND") {
    auto ready = host.registry->transition(module_id, "READY");
    if (!ready) return registry_failure(ready.status());
  }
  return Status::Ok();
}

norvi::Result<Json> disconnect_module(ModuleHost& host, const std::string& module_id) {
  norvi::Status refused;
  const Json document = host.registry->list(&refused);
  if (auto e = document_failure(document, refused)) return *e;
  const Json* modules = modules_of(document);
  const Json* row = modules ? find_module_row(*modules, module_id) : nullptr;
  if (!row) return failure(kUnknown);
  auto removed = row->find("removed");
  // A module already removed or not installed answers with its row as it stands, so turning it off
  // twice is no error. Only a boolean true counts as removed.
  if ((removed != row->end() && removed->is_boolean() && removed->get<bool>()) || text_is(*row, "state", "AVAILABLE")) {
    return *row;
  }
  auto gone = host.registry->remove(module_id);
  if (!gone) return registry_failure(gone.status());
  return std::move(*gone);
}

// ---- The module commands ----

Json list_modules(ModuleHost& host) {
  norvi::Status refused;
  Json document = host.registry->list(&refused);
  // The error form names the file or folder of the registry it is about, with what mends it.
  if (!refused.ok() && document.is_object()) velko_norvi::tell_refused(document, refused);
  // Read once for the whole list, so every row is under the same hold.
  const std::optional<std::string> hold = core_hold(host);
  auto modules = document.is_object() ? document.find("modules") : document.end();
  // Without rows to mark, the document goes back as it is, including the error form.
  if (modules == document.end() || !modules->is_array()) return document;
  for (Json& row : *modules) {
    if (!row.is_object()) continue;
    const bool verified = text_is(row, "manifest_status", "VERIFIED");
    // These three states count as having their permissions bound, though only while the manifest
    // is verified.
    const bool running_state =
        text_is(row, "state", "ACTIVE") || text_is(row, "state", "READY") || text_is(row, "state", "QUIET");
    row["hash_verified"] = verified;
    row["permissions_bound"] = verified && running_state;
    if (hold) {
      // The real state must be saved before HOLD overwrites it. A verified ACTIVE row under a hold
      // ends with lifecycle_state ACTIVE, state HOLD, permissions_bound false and no service_pid.
      // Only the answer changes; the registry keeps its own state.
      row["lifecycle_state"] = member(row, "state");
      row["state"] = "HOLD";
      row["hold_reason"] = *hold;
      row["permissions_bound"] = false;
      row["service_pid"] = nullptr;
    }
  }
  return document;
}

norvi::Result<Json> transition_module(ModuleHost& host, const std::string& module_id, const std::string& target) {
  // Turning a module off does not pass the activation gate, so one whose bundle no longer matches
  // its review can still be stopped.
  if (target == "QUIET" || target == "DISCONNECTED") {
    if (core_hold(host)) {
      // Before core setup is COMPLETE a module is turned off by removing it.
      host.owner_enabled.erase(module_id);
      // The owner's mark is gone by now even if the removal fails.
      return disconnect_module(host, module_id);
    }
    auto moved = host.registry->transition(module_id, target);
    if (!moved) return registry_failure(moved.status());
    // Here the mark goes only once the registry has moved the module; a refused transition leaves
    // it in place.
    host.owner_enabled.erase(module_id);
    return std::move(*moved);
  }
  // Every other target passes the gate before its word is looked at, so an unknown word under a
  // hold answers with the hold.
  if (Status gate = activation_gate(host, module_id); !gate.ok()) return gate;

  Json result;
  bool keep = false;
  if (target == "READY") {
    // Must be read before anything below changes the state. A module that is ACTIVE now keeps the
    // owner's mark after it returns to READY, as does one that already had it.
    keep = module_state(host, module_id) == "ACTIVE" || host.owner_enabled.count(module_id) != 0;
    const std::string state = module_state(host, module_id);
    if (state == "DISCONNECTED") return failure("Reinstall the module before activating it.");
    // These states are short of READY and go through enable_module, after an install where the
    // module is only AVAILABLE. The states left over, such as QUIET or ACTIVE, are recovered by
    // the registry, and its own document is the answer in place of the module list.
    if (state == "BOUND" || state == "PERMISSIONS" || state == "AVAILABLE") {
      if (state == "AVAILABLE") {
        auto installed = host.registry->install(module_id);
        if (!installed) return registry_failure(installed.status());
      }
      if (Status s = enable_module(host, module_id); !s.ok()) return s;
      result = list_modules(host);
    } else {
      auto recovered = host.registry->recover(module_id);
      if (!recovered) return registry_failure(recovered.status());
      result = std::move(*recovered);
    }
  } else if (target == "REINSTALL") {
    const std::string state = module_state(host, module_id);
    if (state == "DISCONNECTED") {
      const Json document = host.registry->list();
      const Json* modules = modules_of(document);
      const Json* row = modules ? find_module_row(*modules, module_id) : nullptr;
      if (!row) return failure("Module identity is unavailable");
      auto removed = row->find("removed");
      // A disconnected module is removed before it is installed anew, unless its row already says
      // so with a boolean true.
      if (removed == row->end() || !removed->is_boolean() || !removed->get<bool>()) {
        auto gone = host.registry->remove(module_id);
        if (!gone) return registry_failure(gone.status());
      }
      auto installed = host.registry->install(module_id);
      if (!installed) return registry_failure(installed.status());
    } else if (state != "BOUND" && state != "PERMISSIONS") {
      return failure("Disconnect the module before reinstalling it.");
    }
    if (Status s = enable_module(host, module_id); !s.ok()) return s;
    result = list_modules(host);
  } else {
    // ACTIVE as a target ends here too; this function does not take a module to that state on
    // request.
    return failure("Owner enablement is required before activation.");
  }
  // Reached only on success, so an early return leaves the mark as it was. REINSTALL never sets
  // `keep`, so a reinstalled module loses the owner's mark.
  if (keep) {
    host.owner_enabled.insert(module_id);
  } else {
    host.owner_enabled.erase(module_id);
  }
  return result;
}

}  // namespace module_host
