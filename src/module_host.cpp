/*
 * Opens the module registry and turns its listing into the entries core setup reviews. The listing
 * comes from the host's callback or from the registry itself, and both ways end in
 * core_bundles_from_listing, which alone judges the document. The answer is all or nothing: the
 * first row that is not verified or lacks its manifest or files ends the whole listing with an
 * error, so a partial list is not handed out.
 */
#include "module_host.hpp"

// Both libraries name their main header lib.hpp; this is the registry's.
#include "../brackenfold/src/lib.hpp"

namespace module_host {

using norvi::Json;
using norvi::Status;

namespace {
constexpr const char kUnavailable[] = "CORE_BUNDLES_UNAVAILABLE";
constexpr const char kFailed[] = "CORE_BUNDLE_VERIFICATION_FAILED";

// An absent key becomes null, so an entry has the same keys whatever its manifest leaves out.
Json member_or_null(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}
}  // namespace

norvi::Result<std::vector<Json>> core_bundles_from_listing(const Json& listing) {
  if (listing.is_object()) {
    if (auto e = listing.find("error"); e != listing.end() && e->is_string()) {
      return Status::Error(e->get<std::string>());
    }
  }
  const Json* modules = nullptr;
  if (listing.is_object()) {
    if (auto m = listing.find("modules"); m != listing.end()) modules = &*m;
  }
  // From 1 to 32 rows are accepted; an empty list counts as unavailable, not as a check that
  // passed with nothing to verify.
  if (!modules || !modules->is_array() || modules->empty() || modules->size() > 32) {
    return Status::Error(kUnavailable);
  }
  std::vector<Json> entries;
  for (const Json& row : *modules) {
    if (!row.is_object()) return Status::Error(kFailed);
    auto status = row.find("manifest_status");
    // A missing status or one that is not text is refused like a wrong one, and the row's own
    // error text goes before the general code.
    if (status == row.end() || !status->is_string() || status->get<std::string>() != "VERIFIED") {
      auto err = row.find("manifest_error");
      if (err != row.end() && err->is_string()) return Status::Error(err->get<std::string>());
      return Status::Error(kFailed);
    }
    auto manifest = row.find("manifest");
    if (manifest == row.end() || !manifest->is_object()) return Status::Error(kFailed);
    auto files = manifest->find("files");
    if (files == manifest->end() || !files->is_object()) return Status::Error(kFailed);
    Json entry = Json::object();
    entry["module_id"] = member_or_null(*manifest, "module_id");
    entry["display_name"] = member_or_null(*manifest, "module_id");
    entry["module_version"] = member_or_null(*manifest, "module_version");
    entry["module_sha256"] = member_or_null(*manifest, "module_sha256");
    entry["permissions"] = member_or_null(*manifest, "permissions");
    entry["asset_count"] = static_cast<std::uint64_t>(files->size());
    entry["verified"] = true;
    entries.push_back(std::move(entry));
  }
  return entries;
}

norvi::Result<std::vector<Json>> verify_core_bundles(norvi_brackenfold::Registry& registry) {
  return core_bundles_from_listing(registry.list());
}

norvi::Result<std::vector<Json>> verify_core_bundles(const OpenedHost& host) {
  // The callback wins even when a registry is set; with neither there is nothing to list.
  if (host.list_registry) return core_bundles_from_listing(host.list_registry());
  if (host.registry) return verify_core_bundles(*host.registry);
  return Status::Error(kUnavailable);
}

std::variant<OpenedHost, std::string> open_host(const std::string& catalogue_root, const std::string& state_root) {
  auto opened = norvi_brackenfold::Registry::open(catalogue_root, state_root);
  if (!opened.ok()) return opened.status().text();
  OpenedHost host;
  // Copies of the host share this one registry.
  host.registry = std::make_shared<norvi_brackenfold::Registry>(std::move(*opened));
  return host;
}

}  // namespace module_host
