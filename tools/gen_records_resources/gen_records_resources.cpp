// Build-time tool: writes the records component "local-records" into the application's resources and the C++
// source of its built-in manifest.
//
//   gen_records_resources --scripts <dir> --python <file> --stdlib <dir> --out <resources dir> --cpp <file>
//
// The folder is made afresh: the component's scripts (every "*.py" of --scripts) with mode 0644, a byte copy of
// the interpreter --python as "vendor/python-runtime/bin/python3.12" with mode 0755, beside it its standard
// library --stdlib as "vendor/python-runtime/lib/<the library folder's name>" (for Python 3.11 "python3.11"),
// and the interpreter's path file "vendor/python-runtime/bin/python3.12._pth" naming that library and its
// "lib-dynload" as its only module path. The interpreter reads that file at its start before it searches for a
// prefix: with it, it looks for nothing outside this tree (without it, it would look for "lib/python311.zip" in
// every folder above its own, up to "/", and load what it finds there first), takes no environment, and imports
// no `site`. The library is copied whole but for what the component never runs: the test suites and their
// extension modules, the development tools (IDLE, tkinter, turtle demos, 2to3, pip's installer, distutils, venv,
// pydoc's data), the build configuration, site packages, the system's cached byte code and symbolic links; the
// tree's own byte code is then compiled ahead by that interpreter (see `compile_ahead`); and the OpenSSL
// bindings, so that hashing stays with the interpreter's own digests and neither OpenSSL nor its configuration
// file is loaded. Folders get 0755, every other file 0644 and one link, whatever the umask. The manifest then
// describes what was written (covered length, mode and code digest of each file, by the registry's own
// `pin_digest`), written with indentation, beside the table of its paths in ascending byte order. The C++ source
// is rewritten only when it changes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brackenfold/src/code_digest.hpp"
#include "platform/json.hpp"
#include "tools/tool_files.hpp"

namespace fsys = std::filesystem;
using norvi::Json;
using tool_files::fail;
using tool_files::read_file;
using tool_files::set_mode;
using tool_files::write_file;

const char* const tool_files::kToolName = "gen_records_resources";

namespace {

// Folders at the top of the standard library that stay behind.
const std::set<std::string> kLeftFolders = {"test",      "idlelib",     "tkinter",       "turtledemo", "lib2to3",
                                            "ensurepip", "distutils",   "venv",          "pydoc_data", "site-packages",
                                            "dist-packages"};

bool left_behind(const fsys::path& relative, bool is_directory) {
  const std::string first = relative.begin()->string();
  const std::string name = relative.filename().string();
  if (is_directory) {
    if (name == "__pycache__") return true;
    return !relative.has_parent_path() && (kLeftFolders.count(name) > 0 || name.rfind("config-", 0) == 0);
  }
  if (first == "lib-dynload") {
    for (const char* prefix : {"_test", "_ctypes_test", "_xxtestfuzz", "xxlimited", "_hashlib.", "_ssl."}) {
      if (name.rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

// The standard library under `to`: folders 0755, files 0644.
void copy_library(const fsys::path& from, const fsys::path& to) {
  fsys::create_directory(to);
  set_mode(to, 0755);
  for (auto it = fsys::recursive_directory_iterator(from); it != fsys::recursive_directory_iterator(); ++it) {
    const fsys::path relative = fsys::relative(it->path(), from);
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      if (left_behind(relative, true)) {
        it.disable_recursion_pending();
        continue;
      }
      fsys::create_directory(to / relative);
      set_mode(to / relative, 0755);
    } else if (it->is_regular_file() && !left_behind(relative, false)) {
      write_file(to / relative, read_file(it->path()), 0644);
    }
  }
}

// Runs `argv` (a program path first) and fails unless it exits with status 0.
void run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail("cannot start " + argv[0]);
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(argv[0] + " " + argv[1] + " " + argv[2] + " " + argv[3] + " failed");
  }
}

// The byte code of every module of the tree, compiled ahead by the same interpreter into the tree's "__pycache__"
// folders and covered by the manifest like the sources: the component's every start then reads it instead of
// compiling the standard library anew. Each cached file carries its source's hash and is used only while it
// matches that source; folders get 0755, files 0644.
void compile_ahead(const fsys::path& python, const fsys::path& top, const fsys::path& library) {
  run_program({python.string(), "-I", "-m", "compileall", "-q", "-l", "--invalidation-mode", "checked-hash",
               top.string()});
  run_program({python.string(), "-I", "-m", "compileall", "-q", "--invalidation-mode", "checked-hash",
               library.string()});
  for (const auto& entry : fsys::recursive_directory_iterator(top)) {
    if (entry.path().parent_path().filename() != "__pycache__" && entry.path().filename() != "__pycache__") continue;
    set_mode(entry.path(), entry.is_directory() ? 0755 : 0644);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fsys::path scripts, python, stdlib, out, cpp;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--scripts") scripts = argv[i + 1];
    else if (key == "--python") python = argv[i + 1];
    else if (key == "--stdlib") stdlib = argv[i + 1];
    else if (key == "--out") out = argv[i + 1];
    else if (key == "--cpp") cpp = argv[i + 1];
    else fail("unknown option " + key);
  }
  if (scripts.empty() || python.empty() || stdlib.empty() || out.empty() || cpp.empty()) fail("missing option");

  const fsys::path top = out / "local-records";
  fsys::remove_all(top);
  fsys::create_directories(out);
  for (const fsys::path& dir : {top, top / "vendor", top / "vendor/python-runtime", top / "vendor/python-runtime/bin",
                               top / "vendor/python-runtime/lib"}) {
    fsys::create_directory(dir);
    set_mode(dir, 0755);
  }
  std::vector<fsys::path> sources;
  for (const auto& entry : fsys::directory_iterator(scripts)) {
    if (entry.is_regular_file() && entry.path().extension() == ".py") sources.push_back(entry.path());
  }
  for (const auto& source : sources) write_file(top / source.filename(), read_file(source), 0644);
  write_file(top / "vendor/python-runtime/bin/python3.12", read_file(fsys::canonical(python)), 0755);
  const fsys::path library = fsys::canonical(stdlib);
  if (!fsys::is_regular_file(library / "os.py")) fail("no standard library in " + stdlib.string());
  if (!fsys::is_directory(library / "lib-dynload")) fail("no lib-dynload in " + stdlib.string());
  copy_library(library, top / "vendor/python-runtime/lib" / library.filename());
  // The module path, relative to the interpreter's folder. The file lies in the tree, so the manifest covers it.
  const std::string lib = "../lib/" + library.filename().string();
  write_file(top / "vendor/python-runtime/bin/python3.12._pth",
             "# The interpreter's whole module path, inside this tree: no other search, no environment, no site.\n" +
                 lib + "\n" + lib + "/lib-dynload\n",
             0644);
  compile_ahead(fsys::canonical(python), top, top / "vendor/python-runtime/lib" / library.filename());

  // The manifest of what is there now.
  Json files = Json::object();
  for (const auto& entry : fsys::recursive_directory_iterator(top)) {
    if (entry.is_directory()) continue;
    if (!entry.is_regular_file() || entry.is_symlink()) fail("unexpected entry " + entry.path().string());
    const std::string relative = fsys::relative(entry.path(), top).generic_string();
    const std::string bytes = read_file(entry.path());
    auto digest = norvi_brackenfold::pin_digest(bytes);
    if (!digest) fail("no code digest for " + relative);
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0) fail("cannot stat " + relative);
    files[relative] = Json{{"bytes", digest->covered}, {"mode", st.st_mode & 07777}, {"sha256", digest->digest}};
  }
  const Json manifest{{"complete", true}, {"files", files}, {"version", 1}};
  const std::string text = manifest.dump(2) + "\n";
  const std::string delimiter = "norvi_manifest";
  if (text.find(")" + delimiter + "\"") != std::string::npos) fail("the manifest holds the raw string delimiter");

  std::ostringstream source;
  source << "// Generated by gen_records_resources from the shipped \"local-records\" tree. Do not edit.\n"
         << "#include \"workspace/typed_upgrade.hpp\"\n\n#include <iterator>\n\nnamespace typed_upgrade {\n\n"
         << "const ResourceManifest& built_in_manifest() {\n"
         << "  // The paths as a plain table of literals: a std::string each in an initializer list is a\n"
         << "  // constructor call each for the compiler to optimise, over a minute of it for a tree this size.\n"
         << "  static const char* const paths[] = {\n";
  for (auto it = files.begin(); it != files.end(); ++it) source << "    " << Json(it.key()).dump() << ",\n";
  source << "  };\n"
         << "  static const ResourceManifest manifest{std::string(R\"" << delimiter << "(" << text << ")" << delimiter
         << "\"),\n"
         << "                                          std::vector<std::string>(std::begin(paths), std::end(paths))};\n"
         << "  return manifest;\n}\n\n}  // namespace typed_upgrade\n";
  const std::string generated = source.str();
  std::error_code ec;
  if (!fsys::exists(cpp, ec) || read_file(cpp) != generated) write_file(cpp, generated, 0644);
  return 0;
}
