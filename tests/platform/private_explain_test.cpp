#include "platform/environment.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"
#include "tests/platform/private_explain_cases.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "tests/support/rig.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = norvi::fs;

namespace {

using namespace explain_test;

}  // namespace

// Each fault an owner's file or folder can have is told with a command that mends it: run by the shell, on names
// the shell would misread unquoted, it leaves nothing to tell, and nothing that was there is gone: what stood in the
// way is beside it, as it was, and a name taken before is left as it was.
TEST(PrivateFilesExplain, EveryMendToldMendsWhenTheShellRunsIt) {
  for (const char* name : kAwkwardNames) {
    for (const ExplainCase& c : explain_cases()) {
      SCOPED_TRACE(std::string(c.fault) + " / " + name);
      TempDir dir;
      const std::string path = dir / name;
      c.make(path);
      auto mend = fs::mend_refused_path({path, c.form});
      ASSERT_TRUE(mend.has_value());
      const std::string told = fs::explain_refused_path({path, c.form});
      EXPECT_NE(told.find(c.finding), std::string::npos) << told;
      // Only of a file Norvi made is it said that it holds nothing of the owner's.
      EXPECT_EQ(told.find("nothing of yours"), std::string::npos) << told;
      // The command comes last on the line, where the owner copies it from.
      ASSERT_FALSE(mend->command.empty()) << told;
      EXPECT_EQ(told.substr(told.size() - mend->command.size()), mend->command) << told;
      EXPECT_NE(told.find(". To mend it: "), std::string::npos) << told;
      ASSERT_EQ(run_told(dir, mend->command), 0) << mend->command;
      EXPECT_FALSE(fs::mend_refused_path({path, c.form}).has_value())
          << fs::explain_refused_path({path, c.form});
      EXPECT_EQ(fs::explain_refused_path({path, c.form}).rfind("the file or folder concerned: ", 0), 0u);
      for (const auto& [suffix, bytes] : c.kept) {
        EXPECT_EQ(test_support::slurp(path + suffix), bytes) << suffix;
      }
    }
  }
}

// A command is run some time after it is told. A name it makes that something took meanwhile is left as it is: the
// command stops there, having destroyed nothing, says on standard error which name was taken, and the next start
// tells it again. Every name a command makes is known by its shape as one a told command made of the name it mends.
TEST(PrivateFilesExplain, ANameTakenBeforeTheCommandRunsStopsItAndKeepsWhatTookIt) {
  int taken_cases = 0;
  for (const char* name : kAwkwardNames) {
    for (const ExplainCase& c : explain_cases()) {
      TempDir dir;
      const std::string path = dir / name;
      c.make(path);
      auto mend = fs::mend_refused_path({path, c.form});
      ASSERT_TRUE(mend.has_value()) << c.fault;
      for (const std::string& made : names_made(path, mend->command)) {
        SCOPED_TRACE(std::string(c.fault) + " / " + name + " / " + made);
        const std::string base = path.substr(path.rfind('/') + 1);
        EXPECT_EQ(fs::mend_leftover_base(made.substr(made.rfind('/') + 1)), std::optional<std::string_view>(base));
        ++taken_cases;
        TempDir again;
        const std::string there = again / name;
        c.make(there);
        auto told = fs::mend_refused_path({there, c.form});
        ASSERT_TRUE(told.has_value());
        const std::string taken = again / made.substr(dir.path().size() + 1);
        make_file(taken, "someone's", 0600);
        write_file(again / "mend.sh", told->command + "\n");
        const auto before = tree_of(again.path());
        const std::string said = dir / "said";
        EXPECT_NE(std::system(("bash " + (again / "mend.sh") + " 2>" + norvi::text::shell_word(said)).c_str()), 0)
            << told->command;
        // Nothing was changed, so it is told again; the owner is told why it stopped, by the name taken.
        EXPECT_EQ(tree_of(again.path()), before) << told->command;
        EXPECT_TRUE(fs::mend_refused_path({there, c.form}).has_value());
        EXPECT_EQ(test_support::slurp(said),
                  "Stopped: " + taken + " is taken; move it out of the way, then paste this again\n")
            << told->command;
      }
    }
  }
  EXPECT_GT(taken_cases, 0);
}

// The administrator's command is one root pastes as it is into a root shell: no sudo, which a system installed with a
// root password alone does not have. It gives the owner only what stands in a folder of their own: a folder of
// another user's that HOME leads Norvi into (a user started with root's HOME, say) is told as that user's, with the
// variable that led there, and no command gives it away.
TEST(PrivateFilesExplain, TheAdministratorsCommandIsRootsAsItIsAndGivesOnlyWhatStandsInTheOwnersOwnFolder) {
  NORVI_NEEDS_ROOT("needs root to give a file or folder to another user");
  TempDir dir;
  const uid_t other = 65534;
  const std::string theirs = dir / "theirs";
  // As a copy made by another user leaves it: folders 0755, files 0644.
  make_dir(theirs, 0755);
  make_file(theirs + "/in", "x", 0644);
  make_dir(theirs + "/below", 0755);
  make_file(theirs + "/below/in", "y", 0644);
  for (const char* rel : {"", "/in", "/below", "/below/in"}) {
    ASSERT_EQ(::chown((theirs + rel).c_str(), other, other), 0);
  }
  auto mend = fs::mend_refused_path({theirs, Form::kFolder});
  ASSERT_TRUE(mend.has_value());
  EXPECT_TRUE(mend->administrator);
  const std::string told = fs::told_mend(*mend);
  EXPECT_NE(told.find(std::string(". To mend it") + fs::kAsRoot + ": " + mend->command), std::string::npos) << told;
  EXPECT_EQ(told.find("sudo chown"), std::string::npos) << told;
  EXPECT_EQ(mend->command.find("sudo"), std::string::npos) << mend->command;
  // Root runs it as it is, with no sudo to be found.
  write_file(dir / "mend.sh", mend->command + "\n");
  ASSERT_EQ(std::system(("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin bash " + (dir / "mend.sh")).c_str()), 0);
  // One command mends the folder and all in it: nothing is told of it, nor of a file or folder in it, after.
  EXPECT_FALSE(fs::mend_refused_path({theirs, Form::kFolder}).has_value());
  EXPECT_FALSE(fs::mend_refused_path({theirs + "/below", Form::kFolder}).has_value());
  for (const char* rel : {"/in", "/below/in"}) {
    auto left = fs::mend_refused_path({theirs + rel, Form::kRecord});
    EXPECT_FALSE(left.has_value()) << fs::told_mend(*left);
  }
  EXPECT_EQ(test_support::slurp(theirs + "/below/in"), "y");

  // A folder of another user's inside another folder of theirs, where HOME leads Norvi.
  const std::string outer = dir / "their-home";
  make_dir(outer, 0700);
  const std::string inner = outer + "/.local";
  make_dir(inner, 0700);
  ASSERT_EQ(::chown(inner.c_str(), other, other), 0);
  ASSERT_EQ(::chown(outer.c_str(), other, other), 0);
  const std::optional<std::string> home = norvi::env_value("HOME");
  ::setenv("HOME", outer.c_str(), 1);
  auto words = fs::mend_refused_path({inner, Form::kFolder});
  if (home) ::setenv("HOME", home->c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(words.has_value());
  EXPECT_TRUE(words->command.empty()) << words->command;
  EXPECT_FALSE(words->administrator);
  const std::string said = fs::told_mend(*words);
  EXPECT_NE(said.find("belongs to the user"), std::string::npos) << said;
  EXPECT_NE(said.find("HOME (" + norvi::text::shell_word(outer) + ") leads Norvi there"), std::string::npos) << said;
  EXPECT_NE(said.find("To mend it: set HOME to "), std::string::npos) << said;
  EXPECT_EQ(said.find("chown"), std::string::npos) << said;
}

// An identity record that records beside it were made under cannot be moved aside for Norvi to start without it (it
// never makes one anew beside what is bound to it): damaged or missing, only the record itself mends it, from where
// it lies set aside (named where one there holds JSON) or from a backup, and no command is told. A link set aside in
// its place is named with where it led, which may be Norvi's own record, moved there by the owner, or another's (the
// Free edition's): only the owner's own hand moves it back.
TEST(PrivateFilesExplain, ABoundIdentityRecordDamagedOrMissingIsToldToComeBack) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"damaged", [](const std::string& p) { make_file(p, "{\"cut", 0600); },
       "does not hold valid JSON. To mend it: put it back from a backup"},
      {"missing", [](const std::string&) {}, "is missing, and what Norvi keeps beside it"},
      {"missing, a damaged one and a link to a file of the owner's set aside beside it",
       [](const std::string& p) {
         make_file(p + ".broken", "{\"cut", 0600);
         make_file(p + ".mine", "the owner's diary", 0600);
         ASSERT_EQ(::symlink((p + ".mine").c_str(), (p + ".aside").c_str()), 0);
       },
       "To mend it: put it back from a backup, then start Norvi again"},
      {"missing, a link to a record set aside beside it",
       [](const std::string& p) {
         make_file(p + ".disk", "{\"device_id\": \"dev-1\"}", 0600);
         ASSERT_EQ(::symlink((p + ".disk").c_str(), (p + ".aside").c_str()), 0);
       },
       "the symbolic link set aside as PATH.aside leads to PATH.disk. To mend it: if PATH.disk is Norvi's own, moved "
       "there by you, move it back to PATH yourself, then start Norvi again; if it is not (the Free edition's, say, or "
       "another program's), leave it where it is, and put it back from a backup, then start Norvi again"},
      {"missing, set aside beside it",
       [](const std::string& p) {
         make_file(p + ".broken", "{\"cut", 0600);
         make_file(p + ".aside-2", "{\"device_id\": \"dev-1\"}", 0600);
       },
       "To mend it: put it back from PATH.aside-2, where it lies set aside, or from a backup, then start Norvi again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "device.json";
    c.make(path);
    auto mend = fs::mend_refused_path({path, Form::kBoundKeyRecord});
    ASSERT_TRUE(mend.has_value());
    EXPECT_TRUE(mend->command.empty()) << mend->command;
    std::string said = c.said;
    for (std::size_t at = said.find("PATH"); at != std::string::npos; at = said.find("PATH")) {
      said.replace(at, 4, path);
    }
    const std::string told = fs::told_mend(*mend);
    EXPECT_NE(told.find(said), std::string::npos) << told;
  }
}

// What a told command leaves is known by its exact shape only: a name that merely looks like one is not.
TEST(PrivateFilesExplain, OnlyTheShapesACommandMakesAreKnownAsItsLeftovers) {
  for (const char* suffix : {fs::kAsideSuffix, fs::kMovingSuffix, fs::kCopySuffix, fs::kBrokenSuffix}) {
    const std::string s = suffix;
    for (const std::string& made : {".lock" + s, ".lock" + s + "-2", ".lock" + s + "-" +
                                                                         std::to_string(fs::kLastLeftoverNumber)}) {
      EXPECT_EQ(fs::mend_leftover_base(made), std::optional<std::string_view>(".lock")) << made;
    }
    for (const std::string& other : {s, ".lock" + s + "-1", ".lock" + s + "-02", ".lock" + s + "-" +
                                         std::to_string(fs::kLastLeftoverNumber + 1), ".lock" + s + "x",
                                     ".lock" + s.substr(0, s.size() - 1)}) {
      EXPECT_FALSE(fs::mend_leftover_base(other).has_value()) << other;
    }
  }
}

// A link whose target is gone (a disk not mounted) is told as leading nowhere, by its target, with nothing to run.
// Brought back, it is told with where it leads, which may be Norvi's own moved there (to be moved back by the owner's
// own hand), and the command that sets the link alone aside; run once the target is gone again, that command still
// moves only the link, which keeps saying where it led, and never removes anything.
TEST(PrivateFilesExplain, ALinkThatLeadsNowhereIsToldSoAndNoCommandRemovesIt) {
  using Form = norvi::RefusedPath::Form;
  for (const Form form : {Form::kFolder, Form::kRecord}) {
    SCOPED_TRACE(form == Form::kFolder ? "folder" : "record");
    TempDir temp;
    const std::string dir = physical(temp.path());
    const std::string path = dir + "/data";
    const std::string away = dir + "/disk";
    ASSERT_EQ(::mkdir(away.c_str(), 0700), 0);
    const std::string target = away + "/data";
    const auto make_target = [&] {
      if (form == Form::kFolder) {
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        write_file(target + "/kept", "yours");
      } else {
        write_file(target, "yours");
        ::chmod(target.c_str(), 0600);
      }
    };
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    auto nowhere = fs::mend_refused_path({path, form});
    ASSERT_TRUE(nowhere.has_value());
    EXPECT_TRUE(nowhere->command.empty()) << nowhere->command;
    const std::string told = fs::explain_refused_path({path, form});
    EXPECT_NE(told.find("leads nowhere"), std::string::npos) << told;
    EXPECT_NE(nowhere->words.find("bring " + target + " back"), std::string::npos) << told;

    // Brought back: where it leads may be Norvi's own, moved back by the owner alone; the command sets the link aside.
    make_target();
    auto working = fs::mend_refused_path({path, form});
    ASSERT_TRUE(working.has_value());
    ASSERT_FALSE(working->command.empty());
    EXPECT_EQ(working->words.rfind("if " + target + " is Norvi's own, moved there by you, move it back to " + path +
                                       " yourself, then start Norvi again; if it is not, set the link alone aside",
                                   0),
              0u)
        << fs::told_mend(*working);
    // Gone again before the command runs: the link alone moves, as it is, still saying where it led.
    ASSERT_EQ(::rename(away.c_str(), (dir + "/unmounted").c_str()), 0);
    EXPECT_EQ(run_told(temp, working->command), 0) << working->command;
    char led[4096] = {};
    ASSERT_GT(::readlink((path + ".aside").c_str(), led, sizeof led - 1), 0);
    EXPECT_EQ(std::string(led), target);
    ASSERT_EQ(::rename((dir + "/unmounted").c_str(), away.c_str()), 0);
    EXPECT_EQ(test_support::slurp(form == Form::kFolder ? target + "/kept" : target), "yours");
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
  }
}

namespace {

// Where Norvi keeps a file or folder of each form: the name it bears there.
struct Place {
  Form form;
  const char* name;
};

const Place kPlaces[] = {
    {Form::kFolder, "org.velko.norvi.lite"},  {Form::kFolder, "core"},
    {Form::kRecord, "route_forever.json"},    {Form::kJsonRecord, "state.json"},
    {Form::kJsonRecord, "drafts.json"},       {Form::kKeyRecord, "device.json"},
    {Form::kBoundKeyRecord, "device.json"},   {Form::kEmptyRecord, ".device.lock"},
    {Form::kTakenFolder, "recovered-mail-v1"}, {Form::kTakenRecord, "family.json"},
};

bool folder_form(Form form) { return form == Form::kFolder || form == Form::kTakenFolder; }

// Where Norvi keeps what it may have been moved from, by the owner: a folder or a record (not what it keeps empty, nor
// a place whatever stands at is set aside).
bool may_be_moved_out(Form form) {
  return form != Form::kEmptyRecord && form != Form::kTakenFolder && form != Form::kTakenRecord;
}

// What a link at a place may lead to, made in the folder `outside` for the place `at`: its path, and whether it is of
// the kind Norvi keeps there (a folder for a folder, a file for a record).
struct LinkTarget {
  const char* what;
  std::function<std::string(const std::string& outside, const Place& at)> make;
  bool folder;
};

constexpr const char* kRecordLike = "{\"device_id\":\"dev-0123456789abcdef\",\"schema\":\"NORVI_CHANNEL_MIGRATION_V2\"}";

std::vector<LinkTarget> link_targets() {
  const auto photos = [](const std::string& p) {
    make_dir(p, 0700);
    write_file(p + "/p.jpg", "the owner's photo");
    return p;
  };
  return {
      {"a text file of the owner's",
       [](const std::string& o, const Place&) { make_file(o + "/mine.txt", "the owner's diary\n", 0644); return o + "/mine.txt"; },
       false},
      {"a JSON file of another name, that reads as Norvi's record",
       [](const std::string& o, const Place&) { make_file(o + "/budget.json", kRecordLike, 0644); return o + "/budget.json"; },
       false},
      // The owner's, or another edition's, bearing Norvi's own name and shape: nothing tells whose it is.
      {"a file of the link's own name, that reads as Norvi's record",
       [](const std::string& o, const Place& at) {
         make_file(o + "/" + at.name, kRecordLike, 0644);
         return o + "/" + at.name;
       },
       false},
      {"a folder of photos", [photos](const std::string& o, const Place&) { return photos(o + "/Photos"); }, true},
      {"a folder of the link's own name, holding a record of Norvi's names",
       [](const std::string& o, const Place& at) {
         const std::string p = o + "/" + at.name;
         make_dir(p, 0755);
         make_file(p + "/state.json", kRecordLike, 0644);
         make_file(p + "/device.json", kRecordLike, 0644);
         return p;
       },
       true},
  };
}

}  // namespace

// A link where Norvi keeps a file or folder is set aside alone, whatever it leads to: a file or folder of the owner's,
// or of another edition's, bearing Norvi's own name and shape, stays where it is, as it is (its bytes and mode), and
// the told line says where the link led. Where what it leads to is of the kind Norvi keeps there, the words say it may
// be Norvi's own, moved there by the owner, and that only their own hand moves it back. Where the link first leads
// nowhere, and what it leads to is brought back, the same holds.
TEST(PrivateFilesExplain, ALinkAtNorvisEntryIsSetAsideAloneWhateverItLeadsTo) {
  int cases = 0;
  for (const Place& at : kPlaces) {
    for (const LinkTarget& t : link_targets()) {
      for (const bool brought_back : {false, true}) {
        SCOPED_TRACE(std::string(t.what) + (brought_back ? ", brought back" : "") + " / at " + at.name);
        ++cases;
        TempDir temp;
        const std::string dir = physical(temp.path());
        const std::string path = dir + "/" + at.name;
        make_dir(dir + "/outside", 0700);
        const std::string led = t.make(dir + "/outside", at);
        ASSERT_EQ(::symlink(led.c_str(), path.c_str()), 0);
        const norvi::RefusedPath refused{path, at.form};
        if (brought_back && may_be_moved_out(at.form)) {
          // Told while it leads nowhere (its disk not mounted): words alone, nothing run.
          ASSERT_EQ(::rename((dir + "/outside").c_str(), (dir + "/unmounted").c_str()), 0);
          auto nowhere = fs::mend_refused_path(refused);
          ASSERT_TRUE(nowhere.has_value());
          EXPECT_TRUE(nowhere->command.empty()) << nowhere->command;
          ASSERT_EQ(::rename((dir + "/unmounted").c_str(), (dir + "/outside").c_str()), 0);
        }
        const auto outside = tree_of(dir + "/outside");
        auto mend = fs::mend_refused_path(refused);
        ASSERT_TRUE(mend.has_value());
        const std::string told = fs::told_mend(*mend);
        ASSERT_FALSE(mend->command.empty()) << told;
        EXPECT_FALSE(mend->administrator) << told;
        EXPECT_NE(told.find("is a symbolic link to " + norvi::text::shell_word(led)), std::string::npos) << told;
        const bool may_be_own = may_be_moved_out(at.form) && t.folder == folder_form(at.form);
        EXPECT_EQ(told.find("if " + norvi::text::shell_word(led) + " is Norvi's own, moved there by you, ") !=
                      std::string::npos,
                  may_be_own)
            << told;
        ASSERT_EQ(run_told(temp, mend->command), 0) << mend->command;
        // What the link led to stays where it was, as it was; the link is set aside, and nothing stands in its place.
        EXPECT_EQ(tree_of(dir + "/outside"), outside) << told;
        struct stat st {};
        EXPECT_NE(::lstat(path.c_str(), &st), 0);
        ASSERT_EQ(::lstat((path + fs::kAsideSuffix).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        if (at.form == Form::kBoundKeyRecord) {
          // An identity bound to what lies beside it, its link set aside, is missing: told to come back, nothing run;
          // where the link led to a record, that is named as what may be Norvi's own.
          auto missing = fs::mend_refused_path(refused);
          ASSERT_TRUE(missing.has_value());
          EXPECT_TRUE(missing->command.empty()) << missing->command;
          const std::string again = fs::told_mend(*missing);
          EXPECT_NE(again.find("is missing"), std::string::npos) << again;
          EXPECT_EQ(again.find("set aside as " + norvi::text::shell_word(path + fs::kAsideSuffix) + " leads to " +
                               norvi::text::shell_word(led)) != std::string::npos,
                    !t.folder && std::string(t.what).find("reads as") != std::string::npos)
              << again;
        } else {
          EXPECT_FALSE(fs::mend_refused_path(refused).has_value()) << fs::explain_refused_path(refused);
        }
      }
    }
  }
  EXPECT_GT(cases, 0);
}

// Where the owner moved Norvi's folder in a home of its files to another disk and linked it back, the words name the
// variable that reaches it there with no link; set as told, nothing is told of it any more, and nothing moved. With
// the Free edition's folder beside the link (and none on the disk), which the variable would hide, they name only
// putting it back.
TEST(PrivateFilesExplain, NorvisFolderMovedAndLinkedBackIsToldWithTheVariableThatReachesIt) {
  TempDir dir;
  const std::string base = physical(dir.path());
  ASSERT_EQ(std::system(("mkdir -p " + norvi::text::shell_word(base + "/home/.local/share") + " " +
                         norvi::text::shell_word(base + "/disk/org.velko.norvi.lite/core") + " && chmod -R 700 " +
                         norvi::text::shell_word(base + "/disk")).c_str()),
            0);
  const std::string data = base + "/home/.local/share/org.velko.norvi.lite";
  ASSERT_EQ(::symlink((base + "/disk/org.velko.norvi.lite").c_str(), data.c_str()), 0);
  const char* names[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : names) saved.emplace_back(name, norvi::env_value(name));
  for (const char* name : names) ::unsetenv(name);
  ::setenv("HOME", (base + "/home").c_str(), 1);
  const auto before = tree_of(base);
  const auto mend = fs::mend_refused_path({data + "/core", Form::kFolder});
  ::setenv("XDG_DATA_HOME", (base + "/disk").c_str(), 1);
  const auto after = fs::mend_refused_path({base + "/disk/org.velko.norvi.lite/core", Form::kFolder});
  // The Free edition's folder beside the link, and none on the disk: the variable would hide it from Norvi, so only
  // putting the folder back is told.
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_EQ(::mkdir((base + "/home/.local/share/org.velko.norvi.free").c_str(), 0700), 0);
  const auto beside_free = fs::mend_refused_path({data + "/core", Form::kFolder});
  ASSERT_EQ(::rmdir((base + "/home/.local/share/org.velko.norvi.free").c_str()), 0);
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
  }
  ASSERT_TRUE(mend.has_value());
  EXPECT_EQ(mend->path, data);
  EXPECT_EQ(mend->words.rfind("if " + norvi::text::shell_word(base + "/disk/org.velko.norvi.lite") +
                                  " is Norvi's own, moved there by you, keep it there by setting XDG_DATA_HOME to " +
                                  norvi::text::shell_word(base + "/disk") + ", which reaches it with no link, or move it "
                                  "back to " + norvi::text::shell_word(data) + " yourself",
                              0),
            0u)
      << fs::told_mend(*mend);
  EXPECT_FALSE(after.has_value()) << fs::told_mend(*after);
  ASSERT_TRUE(beside_free.has_value());
  EXPECT_EQ(beside_free->words.rfind("if " + norvi::text::shell_word(base + "/disk/org.velko.norvi.lite") +
                                         " is Norvi's own, moved there by you, move it back to " +
                                         norvi::text::shell_word(data) + " yourself",
                                     0),
            0u)
      << fs::told_mend(*beside_free);
  EXPECT_EQ(tree_of(base), before);
}

namespace {

// The variables that lead Norvi to its files, set for one case and put back as they were after it.
class ScopedHomes {
 public:
  explicit ScopedHomes(const std::vector<std::pair<const char*, std::string>>& set) {
    for (const char* name : kNames) {
      if (const char* was = std::getenv(name)) saved_.emplace_back(name, was);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) ::setenv(name, value.c_str(), 1);
  }
  ~ScopedHomes() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedHomes(const ScopedHomes&) = delete;
  ScopedHomes& operator=(const ScopedHomes&) = delete;

 private:
  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                           "XDG_CONFIG_HOME"};
  std::vector<std::pair<std::string, std::string>> saved_;
};


// A link above Norvi's folders, made in `base`: the variables set, the link, Norvi's refused path, the variable told,
// where that variable is then to lead (physical), and Norvi's path then.
struct AboveCase {
  const char* what;
  std::function<void(const std::string& base)> make;
  std::vector<std::pair<const char*, std::string>> env;  // relative to base
  const char* link;
  const char* refused;
  const char* variable;
  const char* leads_to;  // relative to base, made physical; then joined with `then`
  const char* then;
};

}  // namespace

// A link at HOME, at a home of Norvi's files (data, state, cache) or at a folder above one is the owner's (a second
// disk, a dotfiles manager): told with the variable that leads past it, set to where it leads, never with a command
// that moves what it leads to (every other program's files there). Done as told, nothing is told of the link again,
// and nothing was changed.
TEST(PrivateFilesExplain, ALinkAboveNorvisFoldersIsToldWithTheVariableThatLeadsPastIt) {
  const auto folder = [](const std::string& p) {
    ASSERT_EQ(std::system(("mkdir -p " + norvi::text::shell_word(p)).c_str()), 0);
  };
  const auto link = [](const std::string& to, const std::string& at) { ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0); };
  const std::vector<AboveCase> cases = {
      {"~/.local/share, a link to a second disk",
       [&](const std::string& b) {
         folder(b + "/home/.local");
         folder(b + "/disk/share/other-program");
         write_file(b + "/disk/share/other-program/data.db", "another program's data");
         link("../../disk/share", b + "/home/.local/share");
       },
       {{"HOME", "/home"}}, "/home/.local/share", "/home/.local/share/org.velko.norvi.lite", "XDG_DATA_HOME",
       "/disk/share", "/org.velko.norvi.lite"},
      {"~/.local, a link a dotfiles manager made",
       [&](const std::string& b) {
         folder(b + "/home");
         folder(b + "/dotfiles/.local/state");
         link(b + "/dotfiles/.local", b + "/home/.local");
       },
       {{"HOME", "/home"}}, "/home/.local", "/home/.local/state/velko-norvi/lite", "XDG_STATE_HOME",
       "/dotfiles/.local/state", "/velko-norvi/lite"},
      {"HOME itself a link",
       [&](const std::string& b) {
         folder(b + "/real-home/.local/share");
         link(b + "/real-home", b + "/home");
       },
       {{"HOME", "/home"}}, "/home", "/home/.local/share/org.velko.norvi.lite", "HOME", "/real-home",
       "/.local/share/org.velko.norvi.lite"},
      {"a folder above HOME a link (/home on another disk)",
       [&](const std::string& b) {
         folder(b + "/var-home/ada/.cache");
         link(b + "/var-home", b + "/home");
       },
       {{"HOME", "/home/ada"}}, "/home", "/home/ada/.cache/velko-norvi/lite", "HOME", "/var-home/ada",
       "/.cache/velko-norvi/lite"},
      {"XDG_DATA_HOME set to a link, HOME a folder",
       [&](const std::string& b) {
         folder(b + "/home");
         folder(b + "/data-disk");
         link(b + "/data-disk", b + "/data");
       },
       {{"HOME", "/home"}, {"XDG_DATA_HOME", "/data"}}, "/data", "/data/velko-norvi/shared", "XDG_DATA_HOME",
       "/data-disk", "/velko-norvi/shared"},
  };
  for (const AboveCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string base = physical(dir.path());
    c.make(base);
    std::vector<std::pair<const char*, std::string>> env;
    for (const auto& [name, value] : c.env) env.emplace_back(name, base + value);
    const auto before = tree_of(base);
    std::string where;
    {
      ScopedHomes homes(env);
      const norvi::RefusedPath refused{base + c.refused, Form::kFolder};
      auto mend = fs::mend_refused_path(refused);
      ASSERT_TRUE(mend.has_value());
      const std::string told = fs::told_mend(*mend);
      EXPECT_EQ(mend->path, base + c.link) << told;
      EXPECT_TRUE(mend->command.empty()) << told;
      EXPECT_FALSE(mend->administrator) << told;
      where = physical(base + c.leads_to);
      ASSERT_FALSE(where.empty());
      EXPECT_EQ(mend->words, std::string("set ") + c.variable + " to " + norvi::text::shell_word(where) +
                                 ", where it leads, then start Norvi again")
          << told;
    }
    EXPECT_EQ(tree_of(base), before);
    // Done as told: the variable leads past the link, and nothing is told of it again.
    env.emplace_back(c.variable, where);
    ScopedHomes homes(env);
    const std::optional<fs::PathMend> after = fs::mend_refused_path({where + c.then, Form::kFolder});
    EXPECT_FALSE(after.has_value()) << fs::told_mend(*after);
  }
}

// Norvi's folder moved out of its home and linked back: the variable is offered only where Norvi finds, where it
// leads, all it reads beside its folder in the home (the Free edition's folders); else following it would leave
// them behind, and only putting Norvi's own back by hand keeps everything.
TEST(PrivateFilesExplain, TheVariableIsOfferedOnlyWhereNothingNorviReadsBesideIsLeftBehind) {
  struct Case {
    const char* what;
    std::vector<const char*> folders;  // made below base, besides the two homes
    const char* own;                   // Norvi's folder, below base/home; the same below base/disk where it lies now
    bool whole;
  };
  const char* data = "org.velko.norvi.lite";
  const char* state = "velko-norvi/lite";
  const std::vector<Case> cases = {
      {"the data folder, nothing beside it", {}, data, true},
      {"the data folder, the Free edition's beside it", {"home/org.velko.norvi.free"}, data, false},
      {"the data folder, the Free edition's beside it here and there",
       {"home/org.velko.norvi.free", "disk/org.velko.norvi.free"}, data, true},
      {"the data folder, another program's beside it", {"home/org.example.notes", "home/velko"}, data, true},
      {"the data folder, the link set aside beside it", {"home/org.velko.norvi.lite.aside"}, data, true},
      {"the state folder, nothing beside it", {}, state, true},
      {"the state folder, the Free edition's beside it", {"home/velko-norvi/free"}, state, false},
      {"the state folder, the Free edition's beside it here and there",
       {"home/velko-norvi/free", "disk/velko-norvi/free"}, state, true},
      {"the state folder, another program's beside its parent", {"home/other-program"}, state, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string base = physical(dir.path());
    const std::string own = base + "/home/" + c.own;
    const std::string there = base + "/disk/" + c.own;
    std::string made = "mkdir -p " + norvi::text::shell_word(there) + " " + norvi::text::shell_word(base + "/home");
    for (const char* folder : c.folders) made += " " + norvi::text::shell_word(base + "/" + folder);
    ASSERT_EQ(std::system(made.c_str()), 0);
    ASSERT_EQ(std::system(("mkdir -p " + norvi::text::shell_word(own.substr(0, own.rfind('/'))) + " && ln -s " +
                           norvi::text::shell_word(there) + " " + norvi::text::shell_word(own)).c_str()),
              0);
    const auto before = tree_of(base);
    EXPECT_EQ(fs::home_moves_whole(base + "/home", base + "/disk", own), c.whole);
    // Where the link stands in the home itself, the words offer the variable as the table says.
    if (std::string_view(c.own) == data) {
      ScopedHomes homes({{"HOME", base + "/nohome"}, {"XDG_DATA_HOME", base + "/home"}});
      const std::string words = fs::kept_there_words(own, there);
      EXPECT_EQ(words.find("XDG_DATA_HOME") != std::string::npos, c.whole) << words;
      EXPECT_NE(words.find("move it back to " + norvi::text::shell_word(own) + " yourself"), std::string::npos)
          << words;
    }
    EXPECT_EQ(tree_of(base), before);
  }
}

namespace {

// The ordinary user a root command is told for: nvtest where it exists, else nobody.
uid_t ordinary_uid() {
  const struct passwd* user = ::getpwnam("nvtest");
  return user != nullptr ? user->pw_uid : 65534;
}

// The command told to the user `uid` for `refused` (as that user alone, in a child), with whether it is the
// administrator's; nothing when nothing is told, or words alone.
std::optional<std::pair<std::string, bool>> told_to(uid_t uid, const norvi::RefusedPath& refused) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const struct passwd* user = ::getpwuid(uid);
    const gid_t gid = user != nullptr ? user->pw_gid : uid;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const std::optional<fs::PathMend> mend = fs::mend_refused_path(refused);
    if (!mend || mend->command.empty()) ::_exit(1);
    const std::string out = (mend->administrator ? "A" : "O") + mend->command;
    const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.empty()) return std::nullopt;
  return std::make_pair(got.substr(1), got[0] == 'A');
}

// Each entry at and below `path`, not following links: its owner, mode and bytes (a link: its target).
std::map<std::string, std::string> held(const std::string& path) {
  std::map<std::string, std::string> out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return out;
  out[""] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_mode) + ":" +
            (S_ISREG(st.st_mode) ? test_support::slurp(path) : std::string());
  if (S_ISDIR(st.st_mode)) {
    for (const auto& [rel, seen] : tree_of(path)) {
      struct stat in {};
      ::lstat((path + "/" + rel).c_str(), &in);
      out[rel] = std::to_string(in.st_uid) + ":" + seen;
    }
  }
  return out;
}

// Something of root's that root's command must never reach: a root-only file (0600), or a folder tree of root's as
// the system's own are (folders 0755, files 0644).
void make_roots(const std::string& p, bool folder) {
  if (!folder) {
    make_file(p, "root's secret", 0600);
    return;
  }
  make_dir(p, 0755);
  make_file(p + "/system.conf", "root's settings", 0644);
  make_dir(p + "/lib", 0755);
  make_file(p + "/lib/part", "root's part", 0644);
}

// Where root's command gives something back: what of another user's stands in the owner's folder `sub`, Norvi's path
// refused there, the entry the command acts on (relative to `sub`) and whether it is a folder; and what of another
// program's lies below it that no command may change (relative to `sub`; none where empty).
struct RootCase {
  const char* what;
  std::function<void(const std::string& sub)> make;
  const char* refused;
  Form form;
  const char* entry;
  bool folder;
  const char* others = "";
};

// Another program's files of root's in `folder`: an executable script (0755) and its data (0644), in a folder (0755).
void other_programs(const std::string& folder) {
  make_dir(folder + "/other-program", 0755);
  make_file(folder + "/other-program/run.sh", "#!/bin/sh\necho another program\n", 0755);
  make_file(folder + "/other-program/data.db", "another program's data", 0644);
  for (const char* rel : {"/other-program", "/other-program/run.sh", "/other-program/data.db"}) {
    ASSERT_EQ(::chown((folder + rel).c_str(), 0, 0), 0);
  }
}

std::vector<RootCase> root_cases() {
  const auto roots_file = [](const char* name, const char* bytes, mode_t mode) {
    return [=](const std::string& sub) { make_file(sub + "/" + name, bytes, mode); ASSERT_EQ(::chown((sub + "/" + name).c_str(), 0, 0), 0); };
  };
  return {
      {"another user's record, open to others", roots_file("rec", "x", 0644), "rec", Form::kRecord, "rec", false},
      {"another user's lock file", roots_file(".device.lock", "", 0600), ".device.lock", Form::kEmptyRecord,
       ".device.lock", false},
      {"another user's identity record", roots_file("device.json", "{\"device_id\":\"d\"}", 0600), "device.json",
       Form::kKeyRecord, "device.json", false},
      {"another user's folder, as a copy made with sudo leaves it",
       [](const std::string& sub) { make_roots(sub + "/data", true); }, "data", Form::kFolder, "data", true},
      {"another user's folder where Norvi makes its own",
       [](const std::string& sub) { make_dir(sub + "/share", 0755); }, "share/org.velko.norvi.lite", Form::kFolder,
       "share", true},
      {"another user's folder on the way, shut to the owner",
       [](const std::string& sub) { make_dir(sub + "/locked", 0700); make_dir(sub + "/locked/in", 0700); },
       "locked/in/x", Form::kRecord, "locked", true},
      // As a home's ~/.local/share of root's leaves it: every other program's files there keep their owner and mode.
      {"a folder of root's on the way (0700), holding another program's files",
       [](const std::string& sub) {
         make_dir(sub + "/share", 0700);
         other_programs(sub + "/share");
       },
       "share/org.velko.norvi.lite/device.json", Form::kKeyRecord, "share", true, "share/other-program"},
      {"a folder of root's on the way (0755), holding another program's files, where Norvi makes its own",
       [](const std::string& sub) {
         make_dir(sub + "/share", 0755);
         other_programs(sub + "/share");
       },
       "share/org.velko.norvi.lite", Form::kFolder, "share", true, "share/other-program"},
      {"a folder of root's above that (~/.local, 0700), holding ~/.local/bin of another program's",
       [](const std::string& sub) {
         make_dir(sub + "/local", 0700);
         make_dir(sub + "/local/bin", 0755);
         make_file(sub + "/local/bin/tool", "#!/bin/sh\n", 0755);
         for (const char* rel : {"/local/bin", "/local/bin/tool"}) ASSERT_EQ(::chown((sub + rel).c_str(), 0, 0), 0);
         make_dir(sub + "/local/share", 0700);
         other_programs(sub + "/local/share");
       },
       "local/share/org.velko.norvi.lite", Form::kFolder, "local", true, "local/bin"},
  };
}

int run_as_root(const TempDir& dir, const std::string& command) {
  write_file(dir / "root.sh", command + "\n");
  return std::system(("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin bash " + (dir / "root.sh") + " 2>/dev/null").c_str());
}

int run_as(uid_t uid, const TempDir& dir, const std::string& command) {
  write_file(dir / "owner.sh", command + "\n");
  ::chmod((dir / "owner.sh").c_str(), 0644);
  return std::system(("env -i PATH=/usr/bin:/bin setpriv --reuid=" + std::to_string(uid) + " --regid=" +
                      std::to_string(uid) + " --clear-groups bash " + (dir / "owner.sh") + " 2>/dev/null")
                         .c_str());
}

// The owner's own, which a link the owner puts in place of the entry or of a folder on its way leads to: a file open to
// others (0644), or a folder of theirs (0755) holding a file and a folder of the same shape.
void make_owners(const std::string& p, bool folder, uid_t owner) {
  if (!folder) {
    make_file(p, "the owner's shared notes", 0644);
  } else {
    make_dir(p, 0755);
    make_file(p + "/system.conf", "the owner's settings", 0644);
    make_dir(p + "/lib", 0755);
    make_file(p + "/lib/part", "the owner's part", 0644);
  }
  ASSERT_EQ(std::system(("chown -R " + std::to_string(owner) + ":" + std::to_string(owner) + " " +
                         norvi::text::shell_word(p)).c_str()),
            0);
}

}  // namespace

// Root's command names a path inside a folder the owner controls, so the owner (or anything running as the owner)
// can put a link there between the telling and root's paste: at the entry itself, or at a folder on its way. Swapped
// for a link to something of root's (a root-only file, a folder tree of root's), or of the owner's (files open to
// others, a folder of theirs of the same shape), root's command, run exactly as told, leaves that as it was: its
// owner, mode and bytes. Unswapped, what each start tells followed (root's as root, the owner's as the owner), the entry
// is given back and nothing is told of it; a folder on the way is given back alone, and what another program keeps in
// it keeps its owner and mode.
TEST(PrivateFilesExplain, RootsCommandNeverActsThroughALinkPutThereAfterItWasTold) {
  NORVI_NEEDS_ROOT("needs root to give files to an ordinary user and run the administrator's command");
  const uid_t owner = ordinary_uid();
  int cases = 0;
  for (const RootCase& c : root_cases()) {
    for (const std::string swap : {"", "the entry, to root's", "the folder on its way, to root's",
                                   "the entry, to the owner's", "the folder on its way, to the owner's"}) {
      SCOPED_TRACE(std::string(c.what) + (swap.empty() ? "" : " / swapped: ") + swap);
      ++cases;
      TempDir dir;
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      const std::string home = physical(dir.path()) + "/home";
      const std::string sub = home + "/sub";
      make_dir(home, 0700);
      make_dir(sub, 0700);
      c.make(sub);
      for (const std::string& own : {home, sub}) ASSERT_EQ(::chown(own.c_str(), owner, owner), 0);
      const norvi::RefusedPath refused{sub + "/" + c.refused, c.form};
      const auto told = told_to(owner, refused);
      ASSERT_TRUE(told.has_value());
      EXPECT_TRUE(told->second) << told->first;
      const std::string entry = sub + "/" + c.entry;
      if (swap.empty()) {
        const auto others = *c.others ? held(sub + "/" + c.others) : std::map<std::string, std::string>();
        std::optional<std::pair<std::string, bool>> next = told;
        for (int round = 0; next && round < 5; ++round, next = told_to(owner, refused)) {
          EXPECT_EQ(next->second ? run_as_root(dir, next->first) : run_as(owner, dir, next->first), 0) << next->first;
        }
        EXPECT_FALSE(next.has_value()) << next->first;
        EXPECT_EQ(held(entry)[""].substr(0, held(entry)[""].find(':')), std::to_string(owner));
        if (*c.others) {
          EXPECT_EQ(held(sub + "/" + c.others), others) << told->first;
        }
        continue;
      }
      const bool roots = swap.find("root's") != std::string::npos;
      const std::string outside = physical(dir.path()) + (roots ? "/roots" : "/owners");
      make_dir(outside, 0755);
      if (!roots) {
        ASSERT_EQ(::chown(outside.c_str(), owner, owner), 0);
      }
      std::string reached = outside + "/" + c.entry;
      if (roots) {
        make_roots(reached, c.folder);
      } else {
        make_owners(reached, c.folder, owner);
      }
      if (swap.rfind("the entry", 0) == 0) {
        ASSERT_EQ(::rename(entry.c_str(), (entry + ".was").c_str()), 0);
        ASSERT_EQ(::symlink(reached.c_str(), entry.c_str()), 0);
        ASSERT_EQ(::lchown(entry.c_str(), owner, owner), 0);
      } else {
        ASSERT_EQ(::rename(sub.c_str(), (sub + ".was").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), sub.c_str()), 0);
        ASSERT_EQ(::lchown(sub.c_str(), owner, owner), 0);
        reached = outside;
      }
      const auto before = held(reached);
      run_as_root(dir, told->first);
      EXPECT_EQ(held(reached), before) << told->first;
    }
  }
  EXPECT_GT(cases, 0);
}

// A link that leads nowhere where a store keeps its file or folder (what stood there moved to a disk not mounted),
// told for a store Norvi asks while it runs: the link alone is set aside, as it is, by a command that goes on only
// while it is a link, and the store then makes its own anew. A link above Norvi's folders stays the owner's: words
// alone, as for a start.
TEST(PrivateFilesExplain, ALinkThatLeadsNowhereWhereAStoreKeepsItsFileIsSetAsideAlone) {
  struct Case {
    const char* what;
    const char* link;     // below the data folder; "" the data home itself
    const char* refused;  // below the data folder
    Form form;
    bool told_command;
  } cases[] = {
      {"a record", "family.json", "family.json", Form::kJsonRecord, true},
      {"a lock file", "core/state.lock", "core/state.lock", Form::kEmptyRecord, true},
      {"a store's folder", "gmail", "gmail", Form::kFolder, true},
      {"a store's folder on the way to its record", "core", "core/state.json", Form::kJsonRecord, true},
      {"the data home, above Norvi's folders", "", "core/state.json", Form::kJsonRecord, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string base = physical(dir.path());
    const std::string data = base + "/home/.local/share/norvi";
    const std::string link = std::string(c.link).empty() ? base + "/home/.local/share" : data + "/" + c.link;
    ASSERT_EQ(std::system(("mkdir -p " + norvi::text::shell_word(link.substr(0, link.rfind('/')))).c_str()), 0);
    const std::string nowhere = base + "/unmounted-disk/entry";
    ASSERT_EQ(::symlink(nowhere.c_str(), link.c_str()), 0);
    ScopedHomes homes({{"HOME", base + "/home"}});
    const norvi::RefusedPath refused{data + "/" + c.refused, c.form};
    const std::optional<fs::PathMend> mend = fs::mend_refused_store_path(refused);
    ASSERT_TRUE(mend.has_value());
    const std::string told = fs::told_mend(*mend);
    EXPECT_EQ(mend->path, link) << told;
    EXPECT_NE(told.find(nowhere), std::string::npos) << told;  // says where it led
    if (!c.told_command) {
      EXPECT_TRUE(mend->command.empty()) << told;
      EXPECT_EQ(fs::mend_refused_path(refused)->words, mend->words);
      continue;
    }
    ASSERT_FALSE(mend->command.empty()) << told;
    EXPECT_FALSE(mend->administrator) << told;
    EXPECT_NE(mend->command.find(" && { test -L " + norvi::text::shell_word(link.substr(link.rfind('/') + 1)) + " || "),
              std::string::npos)
        << told;
    const auto before = tree_of(base);
    write_file(base + "/mend.sh", mend->command + "\n");
    ASSERT_EQ(std::system(("bash " + norvi::text::shell_word(base + "/mend.sh")).c_str()), 0) << told;
    // The link kept beside, as it was; nothing else changed; nothing is told of the place again.
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
    char target[4096] = {};
    ASSERT_GT(::readlink((link + ".aside").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), nowhere);
    auto after = tree_of(base);
    after.erase("mend.sh");
    auto expected = before;
    expected.erase("mend.sh");
    const std::string rel = link.substr(base.size() + 1);
    ASSERT_EQ(expected.count(rel), 1u);
    expected[rel + ".aside"] = expected[rel];
    expected.erase(rel);
    EXPECT_EQ(after, expected);
    // A name taken between the telling and the running is left as it is, and the command stops.
    ASSERT_EQ(::rename((link + ".aside").c_str(), link.c_str()), 0);
    const std::string again = fs::mend_refused_store_path(refused)->command;
    write_file(link + ".aside", "the owner's own");
    write_file(base + "/mend.sh", again + "\n");
    EXPECT_NE(std::system(("bash " + norvi::text::shell_word(base + "/mend.sh") + " 2>/dev/null").c_str()), 0);
    EXPECT_EQ(test_support::slurp(link + ".aside"), "the owner's own");
    EXPECT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}
