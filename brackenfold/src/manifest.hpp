// A module's sealed manifest "module.json" and the verification of its folder in place.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "brackenfold/src/canonical_json.hpp"

namespace norvi_brackenfold {

struct EntryPoints {
  std::string service;
  std::vector<std::string> ui;
};

struct Manifest {
  std::string schema;
  std::string module_id;
  std::string module_version;
  std::string module_sha256;
  std::string publisher;
  EntryPoints entrypoints;
  std::vector<std::string> ui_surfaces;
  std::string service_entrypoint;
  std::string authority_effect;
  std::vector<std::string> Tarve_reads;
  std::vector<std::string> Tarve_writes;
  std::vector<std::string> network_hosts;
  std::vector<std::string> secrets;
  std::vector<std::string> filesystem_scope;
  std::string Marlit_access;
  std::vector<std::string> permissions;
  std::vector<std::string> dependencies;
  std::string state_schema;
  std::string lifecycle_schema;
  std::map<std::string, std::string> files;
};

inline constexpr std::uint64_t kLargestModuleFile = 536870912;

// The manifest from its JSON value: exactly the 20 members (and the two of entrypoints) with their JSON types.
// MANIFEST_INVALID otherwise.
Result<Manifest> decode_manifest(const Json& value);
// The manifest as a JSON object with all 20 members.
Json manifest_value(const Manifest& manifest);
// Every field rule, in order, with its own code.
Error validate_manifest(const Manifest& manifest);
bool valid_host_name(std::string_view text);
bool valid_scope(std::string_view text);

// Adds the relative paths of the regular files below `folder` to `found` (MODULE_FILE_SET_MISMATCH beyond 16
// levels or 10,000 files, MODULE_DIRECTORY_INVALID for a folder writable by group or others,
// MODULE_SYMLINK_REFUSED, MODULE_FILE_NOT_REGULAR, MODULE_PATH_INVALID, MODULE_PATH_UNAVAILABLE).
Error scan_module_files(const std::string& folder, const std::string& relative, std::set<std::string>& found,
                        int depth);
// `pin_digest` of the whole open file (MODULE_PATH_UNAVAILABLE, MODULE_FILE_HASH_MISMATCH when no digest forms).
Result<std::string> file_digest(int fd);
// The same, reading through the caller's buffer (reused from file to file by a walk that digests many).
Result<std::string> file_digest(int fd, std::string& buffer);

// The check of one module folder against its row: its manifest, seal, file set, file digests and service
// executable. `catalogue_root` and the row come from the open registry.
Result<Manifest> verify_module_folder(const std::string& catalogue_root, const std::string& module_id,
                                      const std::string& row_version, const std::string& row_sha256);

}  // namespace norvi_brackenfold
