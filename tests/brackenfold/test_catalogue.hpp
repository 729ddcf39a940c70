// Test catalogues: module descriptions written to a fresh folder and sealed with the build's own sealing tool,
// with the CMake-built test services as their service programs.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "brackenfold/src/registry.hpp"
#include "tests/brackenfold/registry_fixture.hpp"

// Passed to posix_spawn so that the sealing tool runs with this process's environment; POSIX
// leaves the declaration to the program.
extern char** environ;

namespace norvi_brackenfold::test {

// Only joins the build's service folder and the name; whether the program exists is not checked
// here.
inline std::string test_service(const std::string& name) { return std::string(NORVI_TEST_SERVICE_DIR) + "/" + name; }

// An aggregate, so tests write {"test.echo", "echo"} and take the defaults for the rest. The
// default permission is the one ServiceTest::bind binds when given none: change both together.
struct ModuleSpec {
  std::string id;
  std::string service;  // a test service's name ("echo", "prober", ...), or "" for a module without one
  std::string version = "1.0.0";
  std::vector<std::string> permissions = {"test.local_store"};
  std::vector<std::string> dependencies = {};
  std::vector<std::string> network_hosts = {};
};

// Seals `modules` into `catalogue` (replacing what is there), using `work` for the sources.
inline void seal_catalogue(const std::string& work, const std::string& catalogue, const std::vector<ModuleSpec>& modules) {
  namespace fsys = std::filesystem;
  const std::string sources = work + "/sources";
  const std::string payload = work + "/payload";
  // Descriptions of an earlier sealing in the same work folder must not linger beside the new
  // ones. The payload folder is not cleared.
  fsys::remove_all(sources);
  fsys::create_directories(sources);
  Json order = {{"modules", Json::array()}};
  std::vector<std::string> args = {NORVI_TEST_SEAL_TOOL, "--sources", sources, "--payload-root", payload};
  for (const auto& m : modules) {
    order["modules"].push_back(m.id);
    // The manifest names this path twice, as entrypoints.service and as service_entrypoint; "echo"
    // gives "service/echo", and no service gives "" in both.
    const std::string service_path = m.service.empty() ? "" : "service/" + m.service;
    Json ui = Json::array();
    Json files = Json::array();
    // A module without a service still needs a file to list, so a one-line script is written for
    // it. Its text holds the id and version, so sealing the same id at another version gives
    // different bytes.
    if (m.service.empty()) {
      fsys::create_directories(payload + "/" + m.id + "/payload");
      write_file(payload + "/" + m.id + "/payload/ui.js", "// " + m.id + " " + m.version + "\n");
      ui.push_back("payload/ui.js");
      files.push_back("payload/ui.js");
    } else {
      files.push_back(service_path);
      args.push_back("--built");
      // Pairs the module's file with the built program it comes from, as in
      // "test.echo/service/echo=" followed by the path of the built echo.
      args.push_back(m.id + "/" + service_path + "=" + test_service(m.service));
    }
    Json manifest = {{"schema", "NORVI_MODULE_MANIFEST_V1"},
                     {"module_id", m.id},
                     {"module_version", m.version},
                     {"publisher", "VelkoArray"},
                     {"entrypoints", {{"service", service_path}, {"ui", ui}}},
                     {"ui_surfaces", Json::array({"HOME"})},
                     {"service_entrypoint", service_path},
                     {"authority_effect", "NONE"},
                     {"Tarve_reads", Json::array()},
                     {"Tarve_writes", Json::array()},
                     {"network_hosts", m.network_hosts},
                     {"secrets", Json::array()},
                     {"filesystem_scope", Json::array()},
                     {"Marlit_access", "NONE"},
                     {"permissions", m.permissions},
                     {"dependencies", m.dependencies},
                     {"state_schema", "NORVI_TEST_STATE_V1"},
                     {"lifecycle_schema", "NORVI_MODULE_LIFECYCLE_V1"}};
    // "built" stays empty here because the built programs are named on the command line instead.
    Json description = {{"manifest", manifest}, {"files", files}, {"built", Json::array()}};
    write_file(sources + "/" + m.id + ".json", description.dump(2));
  }
  write_file(sources + "/catalogue.json", order.dump(2));
  args.push_back("--out");
  args.push_back(catalogue);

  // These pointers reach into the strings of args, so they are taken only after its last
  // push_back: a growing vector moves its strings and would leave them dangling.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the tool must be given as a path; it returns an error
  // number, with 0 for success.
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("seal");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An end by signal counts as a failure too, and WEXITSTATUS is read only after WIFEXITED holds.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sealing the test catalogue failed");
  // The sealing tool leaves modules of an earlier sealing in place; a fresh catalogue holds only these.
  for (const auto& entry : fsys::directory_iterator(catalogue)) {
    const std::string name = entry.path().filename().string();
    // Besides the sealed modules' folders, only the catalogue's own registry.json is kept.
    bool wanted = name == "registry.json";
    for (const auto& m : modules) wanted = wanted || name == m.id;
    if (!wanted) fsys::remove_all(entry.path());
  }
}

}  // namespace norvi_brackenfold::test
