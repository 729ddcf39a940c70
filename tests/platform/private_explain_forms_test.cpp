// The forms a told command takes: each acts on the one entry it names, in the folder it pins, and on nothing a link
// put there, or on the way, leads to; a guard that stops it says so in one sentence; paths are told in their plain
// form.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/private_files.hpp"
#include "platform/text.hpp"
#include "tests/platform/private_explain_cases.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace {

using namespace explain_test;

// What the owner keeps outside Norvi's folders that a link put in place of `at` (an entry looked at as it stands now)
// leads to: the same name and kind, open to others as the owner's shared files are (a folder 0755 holding a file 0644,
// or a file 0644), in the folder `outside`.
void owners_same_named(const std::string& at, const std::string& outside) {
  struct stat st {};
  const std::string name = at.substr(at.rfind('/') + 1);
  const std::string p = outside + "/" + name;
  if (::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    make_dir(p, 0755);
    make_file(p + "/shared.txt", "the owner's shared notes", 0644);
  } else {
    make_file(p, "{\"the owner's\": \"shared record\"}", 0644);
  }
}

// The folder `into` of the owner's, holding an entry of the owner's of the same name and kind for each entry of
// `folder`: a folder of Norvi's, mirrored for a swap.
void mirror(const std::string& folder, const std::string& into) {
  make_dir(into, 0755);
  for (const std::string& name : test_support::names_in(folder)) owners_same_named(folder + "/" + name, into);
}

// How the owner (or anything running as them) may change what a command names between its telling and its paste.
struct Swap {
  const char* what;
  // Made for the entry `path`, in Norvi's folder `data` (which holds `sub`, which holds the entry); `outside` is the
  // owner's folder the swap's link leads into.
  std::function<void(const std::string& path, const std::string& data, const std::string& outside)> make;
};

void swap_for_link(const std::string& at, const std::string& to) {
  ASSERT_EQ(::rename(at.c_str(), (at + ".was").c_str()), 0) << at;
  ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0);
}

std::vector<Swap> swaps() {
  return {
      {"nothing", [](const std::string&, const std::string&, const std::string&) {}},
      {"the entry, for a link to the owner's of its name",
       [](const std::string& path, const std::string&, const std::string& outside) {
         owners_same_named(path, outside);
         swap_for_link(path, outside + path.substr(path.rfind('/')));
       }},
      {"the entry, for a file of the owner's",
       [](const std::string& path, const std::string&, const std::string&) {
         ASSERT_EQ(::rename(path.c_str(), (path + ".was").c_str()), 0);
         make_file(path, "the owner's own file", 0644);
       }},
      {"the entry, for a FIFO",
       [](const std::string& path, const std::string&, const std::string&) {
         ASSERT_EQ(::rename(path.c_str(), (path + ".was").c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
      {"the folder that holds it, for a link to the owner's folder of the same names",
       [](const std::string& path, const std::string&, const std::string& outside) {
         const std::string sub = path.substr(0, path.rfind('/'));
         mirror(sub, outside + "/sub");
         swap_for_link(sub, outside + "/sub");
       }},
      {"the folder above that, for a link to the owner's folder of the same names",
       [](const std::string& path, const std::string& data, const std::string& outside) {
         mirror(data, outside + "/data");
         owners_same_named(path, outside + "/data/sub");
         swap_for_link(data, outside + "/data");
       }},
  };
}

// What a guard said on standard error, by the words after the path it names.
const char* const kGuards[] = {"is a symbolic link now;", "is no longer a symbolic link;", "is no longer a file;",
                               "leads through a symbolic link to"};

}  // namespace

// Every command a fault is told with (each form a mend makes), run after the owner changed what it names: the entry
// swapped for a link to a file or folder of theirs of the same name, for a file of theirs, or for a FIFO, or a folder on
// its way swapped for a link to a folder of theirs holding the same names. Whatever it does, nothing of the owner's the
// links lead to changes (names, kinds, modes, bytes); where a guard stops it, standard error holds one sentence that
// names the path and what was found there, and the command fails. Unswapped, it mends.
TEST(PrivateFilesForms, EveryToldCommandTouchesOnlyItsEntryWhateverWasSwappedBeforeItRan) {
  std::set<std::string> guards_met;
  int cells = 0;
  for (const char* name : kAwkwardNames) {
    for (const ExplainCase& c : explain_cases()) {
      for (const Swap& swap : swaps()) {
        SCOPED_TRACE(std::string(c.fault) + " / " + name + " / swapped: " + swap.what);
        TempDir temp;
        const std::string base = physical(temp.path());
        const std::string data = base + "/data";
        const std::string path = data + "/sub/" + name;
        make_dir(data, 0700);
        make_dir(data + "/sub", 0700);
        c.make(path);
        const auto mend = fs::mend_refused_path({path, c.form});
        ASSERT_TRUE(mend.has_value());
        ASSERT_FALSE(mend->command.empty()) << fs::told_mend(*mend);
        ++cells;
        const std::string outside = base + "/owners";
        make_dir(outside, 0755);
        swap.make(path, data, outside);
        const auto before = tree_of(outside);
        write_file(base + "/mend.sh", mend->command + "\n");
        const std::string said = base + "/said";
        const int rc = std::system(("bash " + norvi::text::shell_word(base + "/mend.sh") + " 2>" +
                                    norvi::text::shell_word(said) + " </dev/null")
                                       .c_str());
        EXPECT_EQ(tree_of(outside), before) << mend->command;
        const std::string err = test_support::slurp(said);
        if (std::string(swap.what) == "nothing") {
          EXPECT_EQ(rc, 0) << mend->command << "\n" << err;
          EXPECT_FALSE(fs::mend_refused_path({path, c.form}).has_value()) << mend->command;
          continue;
        }
        if (rc == 0) continue;
        // One sentence, naming a path on the way to the entry or the entry, and what was found there.
        ASSERT_EQ(err.rfind("Stopped: " + base + "/data", 0), 0u) << mend->command << "\n" << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        for (const char* guard : kGuards) {
          if (err.find(guard) != std::string::npos) guards_met.insert(guard);
        }
      }
    }
  }
  EXPECT_GT(cells, 0);
  // Every guard met one of the swaps: the table reaches each.
  for (const char* guard : kGuards) EXPECT_EQ(guards_met.count(guard), 1u) << guard;
}

// A path given with repeated "/", "." pieces or a trailing "/" (HOME as the owner typed it): the entry is told, and
// every command pins its folder, in the plain form the shell's $PWD has, so the pin passes and the command mends; once
// nothing else is wrong, a "." piece is told in words, since Norvi keeps its files only on a path without one.
TEST(PrivateFilesForms, PathsAreToldInTheirPlainForm) {
  for (const char* name : kAwkwardNames) {
    for (const ExplainCase& c : explain_cases()) {
      for (const char* odd : {"//data//sub/", "/./data/./sub/", "/data/sub//"}) {
        SCOPED_TRACE(std::string(c.fault) + " / " + name + " / " + odd);
        TempDir temp;
        const std::string base = physical(temp.path());
        const std::string plain = base + "/data/sub/" + name;
        make_dir(base + "/data", 0700);
        make_dir(base + "/data/sub", 0700);
        c.make(plain);
        const std::string given = base + odd + name;
        const auto mend = fs::mend_refused_path({given, c.form});
        ASSERT_TRUE(mend.has_value());
        const std::string told = fs::told_mend(*mend);
        EXPECT_EQ(told.rfind(norvi::text::shell_word(plain) + " ", 0), 0u) << told;
        EXPECT_EQ(mend->command.find("//"), std::string::npos) << mend->command;
        EXPECT_EQ(mend->command.find("/./"), std::string::npos) << mend->command;
        ASSERT_EQ(run_told(temp, mend->command), 0) << mend->command;
        const auto after = fs::mend_refused_path({given, c.form});
        if (std::string(odd).find("/./") == std::string::npos) {
          EXPECT_FALSE(after.has_value()) << fs::told_mend(*after);
          continue;
        }
        // Nothing else wrong, the "." piece it was given with is told, in words: Norvi keeps its files on no such path.
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(after->command.empty()) << after->command;
        EXPECT_EQ(fs::told_mend(*after).rfind(norvi::text::shell_word(plain) + " is given with a \".\" piece", 0), 0u)
            << fs::told_mend(*after);
      }
    }
  }
  // Each form given such a path pins the plain folder.
  const std::string odd = "/home/ada//.local/./share/org.velko.norvi.lite/";
  const std::string pin = "cd -P -- /home/ada/.local/share && { test \"$PWD\" = /home/ada/.local/share || ";
  for (const std::string& command :
       {fs::move_aside_command(odd), fs::link_aside_command(odd), fs::owner_chmod_command(odd, "700"),
        fs::copy_back_command(odd), fs::give_back_command(odd, "ada", true, "-R u=rw,go=,u+X")}) {
    EXPECT_EQ(command.rfind(pin, 0), 0u) << command;
    EXPECT_NE(command.find(" -- org.velko.norvi.lite"), std::string::npos) << command;
  }
  EXPECT_EQ(fs::plain_path("/"), "/");
  EXPECT_EQ(fs::plain_path("//"), "/");
  EXPECT_EQ(fs::plain_path("/a/./b//c/"), "/a/b/c");
}
