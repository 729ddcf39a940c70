/*
 * Reads a module's sealed manifest and checks the module's folder on disk against it.
 * verify_module_folder drives the work: it parses module.json, turns it into a Manifest with
 * decode_manifest, applies the rules of validate_manifest, compares the result with the catalogue
 * row and with its own seal, and then compares the files on disk with the declared set and
 * digests. The checks on text come first, so no module file is opened for hashing until the
 * manifest has passed them. A failed check returns at once with its error code.
 */
#include "brackenfold/src/manifest.hpp"

#include "brackenfold/src/code_digest.hpp"
#include "brackenfold/src/linux_supervision.hpp"
#include "brackenfold/src/registry_files.hpp"
#include "brackenfold/src/values.hpp"
#include "platform/registry_io.hpp"

namespace norvi_brackenfold {
namespace {

bool text(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Strings are appended to out as they are read, so after a false return out may hold the ones
// before the bad element; decode_manifest then drops the whole Manifest.
bool text_list(const Json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return false;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// The folder must not be empty, because back() has no meaning on an empty string. Both /a and /a/
// joined with m1 give /a/m1.
std::string join(const std::string& folder, const std::string& name) {
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

Result<Manifest> decode_manifest(const Json& v) {
  // The count together with a successful lookup of each expected name rules out unknown members:
  // 20 members that include the 20 names leave room for no other.
  if (!v.is_object() || v.size() != 20) return error("MANIFEST_INVALID");
  Manifest m;
  auto entry = v.find("entrypoints");
  auto files = v.find("files");
  if (entry == v.end() || !entry->is_object() || entry->size() != 2 || !text(*entry, "service", m.entrypoints.service) ||
      !text_list(*entry, "ui", m.entrypoints.ui) || files == v.end() || !files->is_object()) {
    return error("MANIFEST_INVALID");
  }
  for (const auto& [path, digest] : files->items()) {
    if (!digest.is_string()) return error("MANIFEST_INVALID");
    m.files.emplace(path, digest.get<std::string>());
  }
  if (!text(v, "schema", m.schema) || !text(v, "module_id", m.module_id) ||
      !text(v, "module_version", m.module_version) || !text(v, "module_sha256", m.module_sha256) ||
      !text(v, "publisher", m.publisher) || !text_list(v, "ui_surfaces", m.ui_surfaces) ||
      !text(v, "service_entrypoint", m.service_entrypoint) || !text(v, "authority_effect", m.authority_effect) ||
      !text_list(v, "Tarve_reads", m.Tarve_reads) || !text_list(v, "Tarve_writes", m.Tarve_writes) ||
      !text_list(v, "network_hosts", m.network_hosts) || !text_list(v, "secrets", m.secrets) ||
      !text_list(v, "filesystem_scope", m.filesystem_scope) || !text(v, "Marlit_access", m.Marlit_access) ||
      !text_list(v, "permissions", m.permissions) || !text_list(v, "dependencies", m.dependencies) ||
      !text(v, "state_schema", m.state_schema) || !text(v, "lifecycle_schema", m.lifecycle_schema)) {
    return error("MANIFEST_INVALID");
  }
  return m;
}

// The reverse of decode_manifest; a member added to one has to be added to the other and to the
// count there.
Json manifest_value(const Manifest& m) {
  Json v = Json::object();
  v["schema"] = m.schema;
  v["module_id"] = m.module_id;
  v["module_version"] = m.module_version;
  v["module_sha256"] = m.module_sha256;
  v["publisher"] = m.publisher;
  v["entrypoints"] = Json{{"service", m.entrypoints.service}, {"ui", m.entrypoints.ui}};
  v["ui_surfaces"] = m.ui_surfaces;
  v["service_entrypoint"] = m.service_entrypoint;
  v["authority_effect"] = m.authority_effect;
  v["Tarve_reads"] = m.Tarve_reads;
  v["Tarve_writes"] = m.Tarve_writes;
  v["network_hosts"] = m.network_hosts;
  v["secrets"] = m.secrets;
  v["filesystem_scope"] = m.filesystem_scope;
  v["Marlit_access"] = m.Marlit_access;
  v["permissions"] = m.permissions;
  v["dependencies"] = m.dependencies;
  v["state_schema"] = m.state_schema;
  v["lifecycle_schema"] = m.lifecycle_schema;
  Json files = Json::object();
  for (const auto& [path, digest] : m.files) files[path] = digest;
  v["files"] = std::move(files);
  return v;
}

// Accepts lower-case labels of letters, digits and inner hyphens, separated by dots. Upper case is
// refused rather than folded.
bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  // Running i up to and including size() lets the end of the text close the last label as a dot
  // does. For a.b the labels end at i = 1 and i = 3; a trailing dot leaves an empty label and is
  // refused.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      const std::string_view label = host.substr(start, i - start);
      if (label.empty() || label.front() == '-' || label.back() == '-') return false;
      for (char c : label) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
      }
      start = i + 1;
    }
  }
  return true;
}

bool valid_scope(std::string_view scope) {
  constexpr std::string_view kHome = "$XDG_DATA_HOME";
  if (scope == kHome) return true;
  // The prefix with its slash is 15 characters and more must follow, so $XDG_DATA_HOME/ alone
  // fails, while $XDG_DATA_HOME/notes hands notes to valid_relative_path. The variable is compared
  // as text and not expanded here.
  return scope.size() > kHome.size() + 1 && scope.substr(0, kHome.size() + 1) == "$XDG_DATA_HOME/" &&
         valid_relative_path(scope.substr(kHome.size() + 1));
}

// The first broken rule decides the code that is returned, so moving a check changes what callers
// see for a manifest that breaks several.
Error validate_manifest(const Manifest& m) {
  if (m.schema != "NORVI_MODULE_MANIFEST_V1" || !valid_module_id(m.module_id) ||
      !check_module_version(m.module_version) || !valid_short_text(m.publisher) || !valid_short_text(m.state_schema) ||
      m.lifecycle_schema != "NORVI_MODULE_LIFECYCLE_V1") {
    return error("MANIFEST_INVALID");
  }
  if (!is_digest_text(m.module_sha256)) return error("MODULE_HASH_INVALID");
  for (const auto& [path, digest] : m.files) {
    if (!is_digest_text(digest)) return error("MODULE_HASH_INVALID");
  }
  if (m.authority_effect != "NONE" || m.Marlit_access != "NONE") return error("MODULE_AUTHORITY_FORBIDDEN");
  // These three lists must be empty, which is why they do not appear in the check_text_list loop
  // below.
  if (!m.Tarve_reads.empty() || !m.Tarve_writes.empty() || !m.secrets.empty()) {
    return error("MODULE_CAPABILITY_FORBIDDEN");
  }
  for (const auto* list : {&m.ui_surfaces, &m.network_hosts, &m.filesystem_scope, &m.permissions, &m.dependencies,
                           &m.entrypoints.ui}) {
    if (Error e = check_text_list(*list); !e.ok()) return e;
  }
  if (has_forbidden_permission(m.permissions)) return error("MODULE_AUTHORITY_PERMISSION_FORBIDDEN");
  if (!m.service_entrypoint.empty() && !valid_relative_path(m.service_entrypoint)) return error("MODULE_PATH_INVALID");
  for (const auto& [path, digest] : m.files) {
    // A manifest cannot carry the digest of its own file, so module.json may not be listed;
    // verify_module_folder adds that name to the expected set itself.
    if (!valid_relative_path(path) || path == "module.json") return error("MODULE_PATH_INVALID");
  }
  for (const auto& ui : m.entrypoints.ui) {
    if (!valid_relative_path(ui)) return error("MODULE_PATH_INVALID");
  }
  // The service is named in two places and both must agree. A named service must be a listed file,
  // and a module without a service needs at least one ui entry.
  if (m.entrypoints.service != m.service_entrypoint ||
      (!m.service_entrypoint.empty() && m.files.count(m.service_entrypoint) == 0) ||
      (m.service_entrypoint.empty() && m.entrypoints.ui.empty())) {
    return error("MODULE_ENTRYPOINT_UNDECLARED");
  }
  for (const auto& ui : m.entrypoints.ui) {
    if (m.files.count(ui) == 0) return error("MODULE_ENTRYPOINT_UNDECLARED");
  }
  for (const auto& dep : m.dependencies) {
    // Only a direct dependency on itself is caught here; longer cycles come to light in
    // check_dependencies, which follows the manifests of other modules.
    if (!valid_module_id(dep) || dep == m.module_id) return error("MODULE_DEPENDENCY_INVALID");
  }
  for (const auto& host : m.network_hosts) {
    if (!valid_host_name(host)) return error("MODULE_NETWORK_HOST_INVALID");
  }
  for (const auto& scope : m.filesystem_scope) {
    if (!valid_scope(scope)) return error("MODULE_FILESYSTEM_SCOPE_INVALID");
  }
  return Error::Ok();
}

// Walks depth first and stops at the first refusal, leaving in found what was added so far. folder
// is the path used for opening, relative the path below the module folder that goes into found.
Error scan_module_files(const std::string& folder, const std::string& relative, std::set<std::string>& found,
                        int depth) {
  // The module folder itself is depth 0, so a folder at depth 16 is still read and one at depth 17
  // is refused.
  if (depth > 16 || found.size() > 10000) return error("MODULE_FILE_SET_MISMATCH");
  if (Error e = check_root_path(folder); !e.ok()) return e;
  auto dir = open_folder(folder);
  if (!dir) return error(dir.kind() == fs::FsError::kNotDirectory ? "MODULE_DIRECTORY_INVALID" : "MODULE_PATH_UNAVAILABLE");
  auto id = fs::identity_of(dir->fd());
  if (!id) return error("MODULE_PATH_UNAVAILABLE");
  // 022 covers the write bits of group and others: mode 0755 gives 0 and passes, 0775 gives 020
  // and is refused.
  if (!id->is_directory() || (id->mode & 022) != 0) return error("MODULE_DIRECTORY_INVALID");
  auto names = fs::list_names(dir->fd(), static_cast<std::size_t>(-1));
  if (!names) return error("MODULE_PATH_UNAVAILABLE");
  for (const auto& name : *names) {
    if (!valid_utf8(name)) return error("MODULE_PATH_INVALID");
    const std::string path = relative.empty() ? name : relative + "/" + name;
    if (!valid_relative_path(path)) return error("MODULE_PATH_INVALID");
    auto entry = fs::identity_at(dir->fd(), name);
    if (!entry || !entry->has_value()) return error("MODULE_PATH_UNAVAILABLE");
    const fs::FileIdentity& e = **entry;
    if (e.is_directory()) {
      if (Error err = scan_module_files(join(folder, name), path, found, depth + 1); !err.ok()) return err;
    } else if (e.is_regular()) {
      found.insert(path);
    } else if (e.is_symlink()) {
      return error("MODULE_SYMLINK_REFUSED");
    } else {
      return error("MODULE_FILE_NOT_REGULAR");
    }
  }
  return Error::Ok();
}

Result<std::string> file_digest(int fd) {
  std::string buffer;
  return file_digest(fd, buffer);
}

Result<std::string> file_digest(int fd, std::string& buffer) {
  // Read whole, sized from the file's status (a file that grew meanwhile is still read to its end); one byte beyond
  // the limit is enough to refuse.
  auto id = fs::identity_of(fd);
  auto bytes = fs::read_to_end_into(fd, static_cast<std::size_t>(kLargestModuleFile),
                                    id && id->bytes <= kLargestModuleFile ? id->bytes : 0, buffer);
  if (!bytes) return error(bytes.kind() == fs::FsError::kTooLarge ? "MODULE_FILE_HASH_MISMATCH" : "MODULE_PATH_UNAVAILABLE");
  auto pin = pin_digest(*bytes);
  if (!pin) return error("MODULE_FILE_HASH_MISMATCH");
  return pin->digest;
}

Result<Manifest> verify_module_folder(const std::string& catalogue_root, const std::string& module_id,
                                      const std::string& row_version, const std::string& row_sha256) {
  const std::string folder = join(catalogue_root, module_id);
  if (Error e = check_root_path(folder); !e.ok()) return e;
  auto bytes = read_bounded_file(join(folder, "module.json"));
  if (!bytes) return bytes.status();
  auto value = parse_strict_json(*bytes);
  if (!value) return value.status();
  auto manifest = decode_manifest(*value);
  if (!manifest) return manifest.status();
  const Manifest& m = *manifest;
  if (Error e = validate_manifest(m); !e.ok()) return e;
  if (m.module_id != module_id || m.module_version != row_version || m.module_sha256 != row_sha256) {
    return error("MODULE_CATALOGUE_MISMATCH");
  }
  // The seal is computed from the parsed JSON value, not from the decoded Manifest, and must equal
  // the digest the manifest declares, which was matched with the row just before.
  auto seal = module_sha256(*value);
  if (!seal) return seal.status();
  if (*seal != m.module_sha256) return error("MODULE_CATALOGUE_MISMATCH");

  std::set<std::string> found;
  if (Error e = scan_module_files(folder, "", found, 0); !e.ok()) return e;
  std::set<std::string> expected{"module.json"};
  for (const auto& [path, digest] : m.files) expected.insert(path);
  if (found != expected) return error("MODULE_FILE_SET_MISMATCH");

  std::string buffer;
  for (const auto& [path, digest] : m.files) {  // the map walks in byte order of the paths
    auto fd = open_module_file(join(folder, path));
    if (!fd) return fd.status();
    auto id = fs::identity_of(fd->get());
    if (!id) return error("MODULE_PATH_UNAVAILABLE");
    // Tested here so that an oversized file gets its own code; file_digest reports one that
    // outgrows the limit during reading as a hash mismatch.
    if (id->bytes > kLargestModuleFile) return error("MODULE_FILE_TOO_LARGE");
    auto actual = file_digest(fd->get(), buffer);
    if (!actual) return actual.status();
    if (*actual != digest) return error("MODULE_FILE_HASH_MISMATCH");
  }
  // A module with ui entries alone skips this step, since it has no service to run.
  if (!m.service_entrypoint.empty()) {
    auto fd = open_module_file(join(folder, m.service_entrypoint));
    if (!fd) return fd.status();
    if (!linux_supervision::check_executable(fd->get())) return error("MODULE_EXECUTABLE_INVALID");
  }
  return manifest;
}

}  // namespace norvi_brackenfold
