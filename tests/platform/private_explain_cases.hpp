// The faults of an owner's file or folder that a told mend mends, made at a path, and what the tests of told mends
// look at: shared by the tests of the mends and of the forms of their commands.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/private_files.hpp"
#include "platform/text.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace explain_test {

namespace fs = norvi::fs;
using Form = norvi::RefusedPath::Form;
using test_support::TempDir;
using test_support::names_in;
using test_support::write_file;

// One fault of an owner's file or folder, made at a path, with words its finding holds and what must be found beside
// the path, as it was, once the told command has run (a suffix of the path, and the bytes there or in a file below it).
struct ExplainCase {
  const char* fault;
  Form form;
  std::function<void(const std::string&)> make;
  const char* finding;
  std::vector<std::pair<std::string, std::string>> kept;
};

// `p`'s folder and name: Norvi's own moved out keeps its name, in a folder beside it.
inline std::string moved_out(const std::string& p) {
  const std::string away = p.substr(0, p.rfind('/')) + "/away";
  ::mkdir(away.c_str(), 0700);
  return away + p.substr(p.rfind('/'));
}

inline void make_dir(const std::string& p, mode_t mode) {
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
  ::chmod(p.c_str(), mode);
}

inline void make_file(const std::string& p, const std::string& text, mode_t mode) {
  write_file(p, text);
  ::chmod(p.c_str(), mode);
}

inline std::vector<ExplainCase> explain_cases() {
  return {
      {"a folder open to others", Form::kFolder, [](const std::string& p) { make_dir(p, 0755); }, "has mode 0755", {}},
      {"a folder shut to its owner", Form::kFolder, [](const std::string& p) { make_dir(p, 0); }, "has mode 0000", {}},
      {"a record open to others", Form::kRecord, [](const std::string& p) { make_file(p, "x", 0644); }, "has mode 0644",
       {}},
      {"a record with two names", Form::kRecord,
       [](const std::string& p) { make_file(p, "x", 0600); ASSERT_EQ(::link(p.c_str(), (p + "-2").c_str()), 0); },
       "has 2 names", {{"", "x"}, {"-2", "x"}}},
      {"a record with two names, with its copy name taken", Form::kRecord,
       [](const std::string& p) {
         make_file(p, "x", 0600);
         ASSERT_EQ(::link(p.c_str(), (p + "-2").c_str()), 0);
         make_file(p + ".copy", "kept", 0600);
       },
       "has 2 names", {{"", "x"}, {".copy", "kept"}}},
      // A link is set aside alone, whatever it leads to: what it leads to stays where it is, read through the link.
      {"a folder moved and linked back", Form::kFolder,
       [](const std::string& p) {
         make_dir(moved_out(p), 0700);
         write_file(moved_out(p) + "/in", "yours");
         ASSERT_EQ(::symlink(moved_out(p).c_str(), p.c_str()), 0);
       },
       "is a symbolic link to", {{".aside/in", "yours"}}},
      {"a record moved and linked back by a relative link", Form::kRecord,
       [](const std::string& p) {
         make_file(moved_out(p), "yours", 0600);
         ASSERT_EQ(::symlink(("away" + p.substr(p.rfind('/'))).c_str(), p.c_str()), 0);
       },
       "is a symbolic link to", {{".aside", "yours"}}},
      {"a link to a file of another name", Form::kRecord,
       [](const std::string& p) {
         make_file(p + ".mine", "yours", 0600);
         ASSERT_EQ(::symlink((p + ".mine").c_str(), p.c_str()), 0);
       },
       "is a symbolic link to", {{".mine", "yours"}, {".aside", "yours"}}},
      {"a folder where a record belongs", Form::kRecord,
       [](const std::string& p) { make_dir(p, 0700); write_file(p + "/in", "yours"); }, "is not a regular file",
       {{".aside/in", "yours"}}},
      {"a record where a folder belongs, with its aside name taken", Form::kFolder,
       [](const std::string& p) { make_file(p, "x", 0600); make_file(p + ".aside", "kept", 0600); },
       "is not a folder", {{".aside", "kept"}, {".aside-2", "x"}}},
      {"a record that is not JSON", Form::kJsonRecord, [](const std::string& p) { make_file(p, "{\"cut", 0600); },
       "does not hold valid JSON", {{".broken", "{\"cut"}}},
      {"an identity record open to others", Form::kKeyRecord, [](const std::string& p) { make_file(p, "{}", 0644); },
       "has mode 0644", {{"", "{}"}}},
      // Nothing bound to it yet: set aside as it is, it makes room for a new identity.
      {"an identity record that is not JSON, nothing bound to it", Form::kKeyRecord,
       [](const std::string& p) { make_file(p, "not the owner's identity", 0600); }, "does not hold valid JSON",
       {{".broken", "not the owner's identity"}}},
      {"an identity record that is not JSON, nothing bound to it, its set-aside name taken", Form::kKeyRecord,
       [](const std::string& p) { make_file(p, "{\"cut", 0600); make_file(p + ".broken", "kept", 0600); },
       "does not hold valid JSON", {{".broken", "kept"}, {".broken-2", "{\"cut"}}},
      // Where Norvi keeps an empty file of its own (a lock file), whatever stands there is moved aside as it is:
      // never emptied, and a link never replaced by what it leads to.
      {"a lock file that holds a byte", Form::kEmptyRecord, [](const std::string& p) { make_file(p, "x", 0600); },
       "holds 1 byte where Norvi keeps an empty file of its own", {{".aside", "x"}}},
      {"a lock file that is a link to a file of the owner's", Form::kEmptyRecord,
       [](const std::string& p) {
         make_file(p + ".mine", "yours", 0600);
         ASSERT_EQ(::symlink((p + ".mine").c_str(), p.c_str()), 0);
       },
       ", where Norvi keeps an empty file of its own", {{".mine", "yours"}, {".aside", "yours"}}},
      {"a lock file that is a link leading nowhere", Form::kEmptyRecord,
       [](const std::string& p) { ASSERT_EQ(::symlink((p + ".gone").c_str(), p.c_str()), 0); },
       ", where Norvi keeps an empty file of its own", {}},
      {"a lock file that is a folder holding a file", Form::kEmptyRecord,
       [](const std::string& p) { make_dir(p, 0700); write_file(p + "/in", "yours"); },
       "is not a regular file, where Norvi keeps an empty file", {{".aside/in", "yours"}}},
      {"a lock file that is a FIFO", Form::kEmptyRecord,
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file, where Norvi keeps an empty file", {}},
      {"a lock file that holds a byte and two names", Form::kEmptyRecord,
       [](const std::string& p) { make_file(p, "x", 0600); ASSERT_EQ(::link(p.c_str(), (p + "-2").c_str()), 0); },
       "holds 1 byte", {{".aside", "x"}, {"-2", "x"}}},
  };
}

// The names made for the file or folder at `path` that the told `command` names (a suffix and "-N" after the path,
// as the command writes them) and nothing holds yet: the names a command makes beside what it mends.
inline std::vector<std::string> names_made(const std::string& path, const std::string& command) {
  std::vector<std::string> made;
  for (const char* suffix : {fs::kAsideSuffix, fs::kMovingSuffix, fs::kCopySuffix, fs::kBrokenSuffix}) {
    for (int n = 1; n <= 5; ++n) {
      const std::string name = path + suffix + (n == 1 ? std::string() : "-" + std::to_string(n));
      if (!test_support::exists(name) && command.find(norvi::text::shell_word(name)) != std::string::npos) {
        made.push_back(name);
      }
    }
  }
  return made;
}

inline int run_told(const TempDir& dir, const std::string& command) {
  write_file(dir / "mend.sh", command + "\n");
  return std::system(("bash " + (dir / "mend.sh")).c_str());
}

// Every entry below `dir`, by its path relative to it: its type, mode and bytes (a link: its target; a folder:
// nothing more), for a look before and after that shows whether anything there changed.
inline std::map<std::string, std::string> tree_of(const std::string& dir, const std::string& below = std::string()) {
  std::map<std::string, std::string> out;
  for (const std::string& name : names_in(below.empty() ? dir : dir + "/" + below)) {
    const std::string rel = below.empty() ? name : below + "/" + name;
    const std::string full = dir + "/" + rel;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    std::string seen = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(4096);
      const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      seen += std::string(target.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      seen += test_support::slurp(full);
    } else if (S_ISDIR(st.st_mode)) {
      const auto inner = tree_of(dir, rel);
      out.insert(inner.begin(), inner.end());
    }
    out[rel] = seen;
  }
  return out;
}

// The physical path of `path` (every link followed): a told path names folders as the shell's $PWD has them.
inline std::string physical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string out = real != nullptr ? real : std::string();
  std::free(real);
  return out;
}

inline const char* const kAwkwardNames[] = {"plain", "with space and 'quote' $HOME", "caf\xe9 \x01"};


}  // namespace explain_test
