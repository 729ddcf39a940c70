// The file work of the build-time writers of resources (the module catalogue's sealer and the records component's
// writer): whole-file reads, writes that leave a file with exactly the mode asked whatever the umask, and the one
// way they fail: a line "<tool>: <message>" on standard error and exit status 1.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace tool_files {

// The tool's name at the start of its failure lines; each tool defines it.
extern const char* const kToolName;

[[noreturn]] inline void fail(const std::string& message) {
  std::cerr << kToolName << ": " << message << "\n";
  std::exit(1);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void set_mode(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) fail("cannot set the mode of " + path.string());
}

// Replaces the file's bytes, then sets its mode.
inline void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + path.string());
    out << bytes;
    if (!out.flush()) fail("cannot write " + path.string());
  }
  set_mode(path, mode);
}

}  // namespace tool_files
