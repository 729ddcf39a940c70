// Test program of the records component runner: runs one operation of `typed_upgrade` and prints its outcome as
// one JSON line, {"ok": value} or {"error": text}.
//
//   typed_upgrade_probe --resources DIR [--manifest FILE --paths FILE] [--deadline-ms N] OPERATION ARGS...
//
// Operations: verify; interpreter; channel-root FREE LITE; run ACTION FREE LITE [DIGEST]; preflight FREE LITE;
// export FREE LITE; import FREE LITE DIGEST. Without --manifest the built-in manifest is used.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "workspace/typed_upgrade.hpp"

using norvi::Json;

namespace {

int print(const norvi::Result<Json>& r) {
  std::cout << norvi::dump_compact(r.ok() ? Json{{"ok", *r}} : Json{{"error", r.status().text()}}) << std::endl;
  return 0;
}

int print(const norvi::Status& s) { return print(s.ok() ? norvi::Result<Json>(Json(true)) : norvi::Result<Json>(s)); }

}  // namespace

int main(int argc, char** argv) {
  std::string resources, manifest_file, paths_file;
  typed_upgrade::ComponentOptions options;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--resources" && i + 1 < argc) resources = argv[++i];
    else if (a == "--manifest" && i + 1 < argc) manifest_file = argv[++i];
    else if (a == "--paths" && i + 1 < argc) paths_file = argv[++i];
    else if (a == "--deadline-ms" && i + 1 < argc) options.deadline = std::chrono::milliseconds(std::stoll(argv[++i]));
    else rest.push_back(a);
  }
  if (!manifest_file.empty()) {
    std::ifstream m(manifest_file, std::ios::binary), p(paths_file);
    options.manifest.text.assign(std::istreambuf_iterator<char>(m), std::istreambuf_iterator<char>());
    options.manifest.paths.clear();
    for (std::string line; std::getline(p, line);) {
      if (!line.empty()) options.manifest.paths.push_back(line);
    }
  }
  if (rest.empty()) return 2;
  const std::string& op = rest[0];
  const auto arg = [&](std::size_t i) { return i < rest.size() ? rest[i] : std::string(); };
  if (op == "verify") return print(typed_upgrade::verify_resources(resources, options.manifest));
  if (op == "interpreter") {
    auto path = typed_upgrade::python_interpreter(resources);
    return print(path.ok() ? norvi::Result<Json>(Json(*path)) : norvi::Result<Json>(path.status()));
  }
  if (op == "channel-root") return print(typed_upgrade::check_channel_root(arg(1), arg(2)));
  if (op == "run") {
    std::optional<std::string> digest;
    if (rest.size() > 4) digest = rest[4];
    return print(typed_upgrade::run_component(resources, arg(1), arg(2), arg(3), digest, options));
  }
  if (op == "preflight") return print(typed_upgrade::preflight(resources, arg(1), arg(2), options));
  if (op == "export") {
    auto r = typed_upgrade::export_records(resources, arg(1), arg(2), options);
    if (!r.ok()) return print(r.status());
    return print(Json{{"manifest_sha256", r->manifest_sha256}, {"snapshot_sha256", r->snapshot_sha256},
                      {"records", r->records}, {"payload_bytes", r->payload_bytes}});
  }
  if (op == "import") {
    auto r = typed_upgrade::import_records(resources, arg(1), arg(2), arg(3), options);
    if (!r.ok()) return print(r.status());
    return print(Json{{"snapshot_sha256", r->snapshot_sha256}, {"imported", r->imported}, {"existing", r->existing}});
  }
  return 2;
}
