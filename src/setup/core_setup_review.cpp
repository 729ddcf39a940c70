// The review of the built-in modules: their listing from the module host (under its lock only) and the preview
// of what was added or changed since the owner's recorded review.
#include "setup/core_setup.hpp"

#include "modules/module_host.hpp"

namespace core_setup {

using norvi::Result;
using norvi::Status;

Result<std::vector<Json>> list_bundled_modules(velko_norvi::Modules* modules) {
  if (!modules) return Status::Error("CORE_BUNDLES_UNAVAILABLE");
  auto guard = modules->lock();
  if (guard.poisoned()) return Status::Error("Module registry lock failed.");
  auto host = module_host::opened_host(*guard);
  if (!host.ok()) return host.status();
  return module_host::verify_core_bundles(**host);
}

Result<BundledPreview> build_bundled_review(const Core& c, const std::vector<Json>& listing) {
  const Status required = Status::Error("CORE_BUNDLE_VERIFICATION_REQUIRED");
  if (listing.empty() || listing.size() > 32) return required;
  static const std::array<const char*, 7> kKeys{"module_id", "display_name", "module_version", "module_sha256",
                                                "permissions", "asset_count", "verified"};
  std::vector<std::string> seen_ids;
  for (const Json& e : listing) {
    if (!e.is_object() || e.size() != kKeys.size()) return required;
    for (const char* k : kKeys) {
      if (!e.contains(k)) return required;
    }
    const Json& perms = e["permissions"];
    if (!perms.is_array()) return required;
    const std::string id = e["module_id"].is_string() ? e["module_id"].get<std::string>() : std::string();
    if (std::find(seen_ids.begin(), seen_ids.end(), id) != seen_ids.end()) return required;
    seen_ids.push_back(id);
    const Json& name = e["display_name"];
    if (!name.is_string() || !valid_text(name.get<std::string>(), 256, false)) return required;
    const Json& version = e["module_version"];
    if (!version.is_string() || !valid_text(version.get<std::string>(), 128, false)) return required;
    for (std::size_t i = 0; i < perms.size(); ++i) {
      for (std::size_t j = i + 1; j < perms.size(); ++j) {
        if (norvi::strict_equal(perms[i], perms[j])) return required;
      }
    }
  }
  Core copy = c;
  copy.bundled = listing;
  if (!validate_state(copy).ok()) return required;
  BundledPreview p;
  p.listing = listing;
  p.additions = review_additions_of(listing, c.bundled);
  p.permission_changes = changed_module_ids(listing, c.bundled);
  return p;
}

}  // namespace core_setup
