// Build-time tool: writes the built-in module catalogue (registry.json and one sealed folder per module) from the
// catalogue's source descriptions, the module payload files and the programs built for this platform.
//
//   seal_catalogue --sources <dir> --payload-root <dir> [--built <module id>/<path>=<file>]... --out <dir>
//
// Every file digest, seal and catalogue row is computed with the registry's own canonical form, seal and code
// digest, and the result is checked the way the registry checks it. Folders and programs get mode 0755, every
// other file 0644, whatever the umask.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "brackenfold/src/registry.hpp"
#include "tools/tool_files.hpp"

namespace fsys = std::filesystem;
using norvi::Json;
using tool_files::fail;
using tool_files::read_file;
using tool_files::set_mode;
using tool_files::write_file;
namespace nb = norvi_brackenfold;

// Defines the constant that tool_files.hpp only declares; fail() puts it at the start of each
// error line.
const char* const tool_files::kToolName = "seal_catalogue";

namespace {

// fail() ends the process, so the dereference is reached only when parsing gave a value.
Json read_json(const fsys::path& path) {
  auto value = nb::parse_strict_json(read_file(path));
  if (!value) fail(path.string() + " is not strict JSON");
  return *value;
}

// Walks relative_dir one part at a time and sets the mode on each level, so intermediate folders
// get 0755 too, including ones that already existed. For "bin/x" it handles top/bin, then
// top/bin/x. The mode of top itself is left alone, and an empty relative_dir does nothing.
void make_dirs(const fsys::path& top, const fsys::path& relative_dir) {
  fsys::path at = top;
  for (const auto& part : relative_dir) {
    at /= part;
    if (!fsys::exists(at)) fsys::create_directory(at);
    set_mode(at, 0755);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fsys::path sources, payload_root, out;
  std::map<std::string, fsys::path> built;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so this test runs before the option's name is looked at.
    if (i + 1 >= argc) fail("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--sources") {
      sources = value;
    } else if (arg == "--payload-root") {
      payload_root = value;
    } else if (arg == "--out") {
      out = value;
    } else if (arg == "--built") {
      // Splits at the first "=", so the file path may contain one but the key may not.
      // "m/bin/run=/b/run" stores "/b/run" under "m/bin/run"; a repeated key keeps the last file
      // given.
      const auto eq = value.find('=');
      if (eq == std::string::npos) fail("--built takes <module id>/<path>=<file>");
      built[value.substr(0, eq)] = value.substr(eq + 1);
    } else {
      fail("unknown argument " + arg);
    }
  }
  if (sources.empty() || payload_root.empty() || out.empty()) fail("--sources, --payload-root and --out are required");
  ::umask(022);
  out = fsys::absolute(out);

  const Json order = read_json(sources / "catalogue.json");
  fsys::create_directories(out);
  set_mode(out, 0755);
  Json rows = Json::array();
  for (const auto& id_value : order.at("modules")) {
    const std::string id = id_value.get<std::string>();
    if (!nb::valid_module_id(id)) fail(id + " is not a module identifier");
    const Json description = read_json(sources / (id + ".json"));
    Json manifest = description.at("manifest");
    if (manifest.at("module_id") != id) fail(id + ".json describes another module");

    const fsys::path folder = out / id;
    // Clears the output of an earlier run, so a file dropped from the description does not linger.
    // The identifier must be checked before this, because it becomes part of the path being
    // deleted.
    fsys::remove_all(folder);
    make_dirs(out, id);
    const std::string service = manifest.at("service_entrypoint").get<std::string>();
    Json files = Json::object();
    for (const auto& path_value : description.at("files")) {
      const std::string path = path_value.get<std::string>();
      // module.json is reserved: it is written below from the finished manifest.
      if (!nb::valid_relative_path(path) || path == "module.json") fail(id + ": bad file path " + path);
      auto override = built.find(id + "/" + path);
      const fsys::path source = override != built.end() ? override->second : payload_root / id / path;
      if (!fsys::is_regular_file(source)) fail(id + ": missing file " + source.string());
      const std::string bytes = read_file(source);
      auto pin = nb::pin_digest(bytes);
      if (!pin) fail(id + ": no digest for " + path);
      // The digest is taken from the same bytes that are written out, so the source is read only
      // once.
      files[path] = pin->digest;
      make_dirs(folder, fsys::path(path).parent_path());
      write_file(folder / path, bytes, path == service ? 0755 : 0644);
    }
    manifest["files"] = files;
    // Fills the field while the seal is computed; the real seal replaces it below. The file
    // digests must already be in the manifest by then.
    manifest["module_sha256"] = std::string(64, '0');
    auto seal = nb::module_sha256(manifest);
    if (!seal) fail(id + ": " + seal.status().code());
    manifest["module_sha256"] = *seal;
    auto decoded = nb::decode_manifest(manifest);
    if (!decoded) fail(id + ": " + decoded.status().code());
    if (nb::Error e = nb::validate_manifest(*decoded); !e.ok()) fail(id + ": " + e.code());
    write_file(folder / "module.json", manifest.dump(2) + "\n", 0644);

    // Needs module.json and all listed files on disk, so it comes after the last write.
    auto verified = nb::verify_module_folder(out.string(), id, manifest.at("module_version").get<std::string>(), *seal);
    if (!verified) fail(id + ": the written folder does not verify: " + verified.status().code());
    rows.push_back(Json{{"module_id", id}, {"module_version", manifest.at("module_version")}, {"module_sha256", *seal}});
  }
  const Json catalogue = {{"schema", "NORVI_MODULE_CATALOGUE_V1"}, {"modules", rows}};
  // Written last: a failure in any module exits earlier and leaves registry.json untouched.
  write_file(out / "registry.json", catalogue.dump(2) + "\n", 0644);
  return 0;
}
