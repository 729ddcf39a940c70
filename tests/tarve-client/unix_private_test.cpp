#include "desktop/tarve-client/src/unix_private.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "tests/support/rig.hpp"

#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace up = tarve_client::unix_private;
using std::chrono::milliseconds;

namespace {

using test_support::TempDir;
using test_support::exists;
using test_support::mode_of;
using test_support::slurp;
using test_support::write_file;
using test_support::names_in;

const char* kRecordRule = "private record must be a current-UID owned, single-link, regular mode-0600 file";
const char* kDirMode =
    "private directory must already be current-UID owned mode 0700; existing permissions are not migrated";

bool has_temporary(const std::string& dir) {
  for (const std::string& n : names_in(dir)) {
    if (n.rfind(".norvi-private-", 0) == 0) return true;
  }
  return false;
}

// A fresh 0700 directory "d" inside a temporary folder, opened.
struct Fixture {
  TempDir tmp;
  std::string dir = tmp / "d";
  up::PrivateDirectory handle;
  Fixture() {
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    auto h = up::open_directory(dir, false);
    EXPECT_TRUE(h.ok()) << h.status().text();
    if (h.ok()) handle = *h;
  }
  std::string at(const std::string& name) const { return dir + "/" + name; }
};

// Waits until `count` descriptors of this process are open on the file that `path` names now: a second one is an
// acquirer that has opened the lock file and is waiting for it.
void wait_for_openers(const std::string& path, int count) {
  struct stat target {};
  ASSERT_EQ(::stat(path.c_str(), &target), 0);
  for (;;) {
    int open = 0;
    for (const std::string& fd : names_in("/proc/self/fd")) {
      struct stat st {};
      if (::stat(("/proc/self/fd/" + fd).c_str(), &st) == 0 && st.st_dev == target.st_dev &&
          st.st_ino == target.st_ino) {
        ++open;
      }
    }
    if (open >= count) return;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// The publication points a case watches, passed to publish_record as its hooks.
struct Seam {
  up::PublishHooks hooks;
  explicit Seam(std::function<void(std::string_view)> f) { hooks.at_point = std::move(f); }
};

}  // namespace

TEST(UnixPrivate, NameAndPathRefusals) {
  for (std::string bad : {"", ".", "..", "a/b", "/"}) {
    auto n = up::record_name(bad);
    ASSERT_FALSE(n.ok()) << bad;
    EXPECT_EQ(n.status().text(), "private record requires one normal filename") << bad;
    EXPECT_EQ(n.status().code(), up::kPermissionDenied);
  }
  EXPECT_EQ(up::record_name(std::string("a\0b", 3)).status().text(), "NUL in private filename");
  EXPECT_TRUE(up::record_name(".device.lock").ok());

  TempDir t;
  struct Case {
    std::string path;
    const char* text;
  };
  const Case cases[] = {
      {"relative/dir", "private directory requires an absolute path"},
      {"", "private directory requires an absolute path"},
      {t / "./x", "private directory cannot contain dot components"},
      {t / "x/..", "private directory cannot contain dot components"},
      {t / "x/../y", "private directory cannot contain dot components"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(up::open_directory(c.path, true).status().text(), c.text) << c.path;
  }
  EXPECT_TRUE(names_in(t.path()).empty());  // refused before anything is opened or made
}

TEST(UnixPrivate, OpenDirectoryRules) {
  TempDir t;
  // Missing: the system's not-found error without creation; created 0700 all the way with it.
  auto missing = up::open_directory(t / "a/b/c", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), up::kOsError);
  EXPECT_EQ(missing.status().text(), "No such file or directory (os error 2)");
  auto made = up::open_directory(t / "a//b/c/", true);
  ASSERT_TRUE(made.ok()) << made.status().text();
  EXPECT_EQ(mode_of(t / "a"), 0700u);
  EXPECT_EQ(mode_of(t / "a/b/c"), 0700u);
  EXPECT_EQ(made->components().back(), "c");

  // Wrong final mode: refused, mode kept. Intermediate modes are not looked at.
  ASSERT_EQ(::mkdir((t / "open").c_str(), 0755), 0);
  ::chmod((t / "open").c_str(), 0755);
  EXPECT_EQ(up::open_directory(t / "open", true).status().text(), kDirMode);
  EXPECT_EQ(mode_of(t / "open"), 0755u);
  ASSERT_EQ(::mkdir((t / "open/inner").c_str(), 0700), 0);
  EXPECT_TRUE(up::open_directory(t / "open/inner", false).ok());

  // A link anywhere on the way fails the walk with the system's error.
  ASSERT_EQ(::symlink((t / "a").c_str(), (t / "link").c_str()), 0);
  auto linked = up::open_directory(t / "link/b", false);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.status().code(), up::kOsError);
  EXPECT_FALSE(exists(t / "a/b/link"));

  // A directory renamed away and replaced after opening: the next operation refuses.
  ASSERT_EQ(::rename((t / "a/b/c").c_str(), (t / "a/b/old").c_str()), 0);
  ASSERT_EQ(::mkdir((t / "a/b/c").c_str(), 0700), 0);
  EXPECT_EQ(up::check_generation(*made).text(), "private directory pathname generation changed");
  EXPECT_EQ(up::read_record(*made, "x").status().text(), "private directory pathname generation changed");
  EXPECT_EQ(up::publish_record(*made, "x", "1").text(), "private directory pathname generation changed");
  EXPECT_FALSE(exists(t / "a/b/c/x"));
  EXPECT_FALSE(exists(t / "a/b/old/x"));

  // The held directory made loose after opening.
  auto loose = up::open_directory(t / "a/b/old", false);
  ASSERT_TRUE(loose.ok());
  ::chmod((t / "a/b/old").c_str(), 0750);
  EXPECT_EQ(up::record_state(*loose, "x").status().text(), kDirMode);
}

// Every component of a held chain, disturbed after opening and then put back: each disturbance is refused with
// the walk's own answer, by every operation, and the directory works again once the very same directories are back.
TEST(UnixPrivate, GenerationCheckSeesEachComponentChangeAndItsUndoing) {
  TempDir t;
  auto held = up::open_directory(t / "a/b/c", true);
  ASSERT_TRUE(held.ok()) << held.status().text();
  ASSERT_TRUE(up::publish_record(*held, "r", "kept").ok());
  const std::string changed = "private directory pathname generation changed";
  struct Disturbance {
    const char* name;
    std::function<void(const std::string& path, const std::string& away)> apply;
    std::string code;
    std::string text;
  };
  const Disturbance disturbances[] = {
      {"replaced by a new directory",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       up::kPermissionDenied, changed},
      {"replaced by a link to the original",
       [](const std::string& path, const std::string& away) { ASSERT_EQ(::symlink(away.c_str(), path.c_str()), 0); },
       up::kOsError, "Too many levels of symbolic links (os error 40)"},
      {"replaced by a file",
       [](const std::string& path, const std::string&) { write_file(path, "x"); },
       up::kOsError, "Not a directory (os error 20)"},
      {"gone", [](const std::string&, const std::string&) {}, up::kOsError, "No such file or directory (os error 2)"},
  };
  for (const std::string& component : {std::string("a"), std::string("a/b"), std::string("a/b/c")}) {
    const std::string path = t / component;
    const std::string away = path + "-away";
    for (const Disturbance& d : disturbances) {
      SCOPED_TRACE(component + " " + d.name);
      ASSERT_EQ(::rename(path.c_str(), away.c_str()), 0);
      d.apply(path, away);
      for (int round = 0; round < 2; ++round) {  // the answer stays the same on a second look
        norvi::Status s = up::check_generation(*held);
        EXPECT_EQ(s.code(), d.code);
        EXPECT_EQ(s.text(), d.text);
      }
      EXPECT_EQ(up::read_record(*held, "r").status().text(), d.text);
      EXPECT_EQ(up::record_state(*held, "r").status().text(), d.text);
      EXPECT_EQ(up::publish_record(*held, "r", "lost").text(), d.text);
      EXPECT_EQ(up::acquire_lock(*held, ".l", milliseconds(0)).status().text(), d.text);
      ASSERT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
      ASSERT_EQ(::rename(away.c_str(), path.c_str()), 0);
      EXPECT_TRUE(up::check_generation(*held).ok());
      auto back = up::read_record(*held, "r");
      ASSERT_TRUE(back.ok()) << back.status().text();
      EXPECT_EQ(back->value_or(""), "kept");
    }
  }
  // The final directory's mode is looked at on every check; the modes above it are not.
  ::chmod((t / "a").c_str(), 0755);
  EXPECT_TRUE(up::check_generation(*held).ok());
  ::chmod((t / "a/b/c").c_str(), 0750);
  EXPECT_EQ(up::check_generation(*held).text(), kDirMode);
  EXPECT_EQ(up::read_record(*held, "r").status().text(), kDirMode);
  ::chmod((t / "a/b/c").c_str(), 0700);
  EXPECT_TRUE(up::check_generation(*held).ok());
  if (::geteuid() == 0) {  // given to another user while held, then given back
    ASSERT_EQ(::chown((t / "a/b/c").c_str(), 65534, 65534), 0);
    EXPECT_EQ(up::check_generation(*held).text(), kDirMode);
    ASSERT_EQ(::chown((t / "a/b/c").c_str(), 0, 0), 0);
    EXPECT_TRUE(up::check_generation(*held).ok());
  }
}

TEST(UnixPrivate, ForeignOwnedDirectoryAndRecordRefused) {
  NORVI_NEEDS_ROOT("needs root to give a fixture to another user");
  Fixture f;
  ASSERT_EQ(::mkdir((f.tmp / "theirs").c_str(), 0700), 0);
  ASSERT_EQ(::chown((f.tmp / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_EQ(up::open_directory(f.tmp / "theirs", false).status().text(), kDirMode);
  write_file(f.at("r.json"), "{}", 0600);
  ASSERT_EQ(::chown(f.at("r.json").c_str(), 65534, 65534), 0);
  EXPECT_EQ(up::read_record(f.handle, "r.json").status().text(), kRecordRule);
  EXPECT_EQ(up::publish_record(f.handle, "r.json", "new").text(), kRecordRule);
  EXPECT_EQ(slurp(f.at("r.json")), "{}");
}

TEST(UnixPrivate, RecordRuleRefusalsKeepTheRecord) {
  struct Case {
    const char* name;
    std::function<void(const Fixture&)> arrange;
  };
  const Case cases[] = {
      {"mode 0644", [](const Fixture& f) { write_file(f.at("r.json"), "{}", 0644); }},
      {"mode 0400", [](const Fixture& f) { write_file(f.at("r.json"), "{}", 0400); }},
      {"second hard link",
       [](const Fixture& f) {
         write_file(f.at("r.json"), "{}", 0600);
         ASSERT_EQ(::link(f.at("r.json").c_str(), f.at("other").c_str()), 0);
       }},
      {"symbolic link",
       [](const Fixture& f) {
         write_file(f.at("target"), "{}", 0600);
         ASSERT_EQ(::symlink("target", f.at("r.json").c_str()), 0);
       }},
      {"a directory", [](const Fixture& f) { ASSERT_EQ(::mkdir(f.at("r.json").c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.arrange(f);
    struct stat before;
    ASSERT_EQ(::lstat(f.at("r.json").c_str(), &before), 0);
    EXPECT_EQ(up::record_state(f.handle, "r.json").status().text(), kRecordRule) << c.name;
    EXPECT_EQ(up::read_record(f.handle, "r.json").status().text(), kRecordRule) << c.name;
    EXPECT_EQ(up::publish_record(f.handle, "r.json", "new").text(), kRecordRule) << c.name;
    EXPECT_EQ(up::acquire_lock(f.handle, "r.json", milliseconds(50)).status().text(), kRecordRule) << c.name;
    struct stat after;
    ASSERT_EQ(::lstat(f.at("r.json").c_str(), &after), 0);
    EXPECT_EQ(before.st_mode, after.st_mode) << c.name;
    EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
    EXPECT_FALSE(has_temporary(f.dir)) << c.name;
  }
}

TEST(UnixPrivate, BoundedReadAt64MiB) {
  Fixture f;
  auto absent = up::read_record(f.handle, "big");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  auto state = up::record_state(f.handle, "big");
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(*state);

  write_file(f.at("big"), "", 0600);
  ASSERT_EQ(::truncate(f.at("big").c_str(), 67108864), 0);
  auto exact = up::read_record(f.handle, "big");
  ASSERT_TRUE(exact.ok()) << exact.status().text();
  ASSERT_TRUE(exact->has_value());
  EXPECT_EQ((*exact)->size(), 67108864u);

  ASSERT_EQ(::truncate(f.at("big").c_str(), 67108865), 0);
  // Refused before opening: the access time is untouched even on a strictatime mount.
  auto over = up::read_record(f.handle, "big");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.status().text(), "private record exceeds bounded read limit");
  EXPECT_EQ(over.status().code(), up::kPermissionDenied);
}

TEST(UnixPrivate, PublishCreatesReplacesAndNeverLeavesTemporaries) {
  Fixture f;
  std::vector<std::string> seen_temporaries;
  {
    Seam seam([&](std::string_view point) {
      if (point == "written") {
        for (const std::string& n : names_in(f.dir)) {
          if (n.rfind(".norvi-private-", 0) == 0) seen_temporaries.push_back(n);
        }
      }
    });
    ASSERT_TRUE(up::publish_record(f.handle, "r.json", "one", seam.hooks).ok());
    ASSERT_TRUE(up::publish_record(f.handle, "r.json", "two", seam.hooks).ok());
  }
  ASSERT_EQ(seen_temporaries.size(), 2u);
  const std::regex temp_name("^\\.norvi-private-[0-9a-f]{32}\\.tmp$");
  for (const std::string& n : seen_temporaries) EXPECT_TRUE(std::regex_match(n, temp_name)) << n;
  EXPECT_NE(seen_temporaries[0], seen_temporaries[1]);
  EXPECT_EQ(slurp(f.at("r.json")), "two");
  EXPECT_EQ(mode_of(f.at("r.json")), 0600u);
  EXPECT_EQ(names_in(f.dir), std::vector<std::string>{"r.json"});
  auto read = up::read_record(f.handle, "r.json");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(**read, "two");
}

TEST(UnixPrivate, PublishRefusesWhatTheReaderWouldRefuse) {
  Fixture f;
  ASSERT_TRUE(up::publish_record(f.handle, "r.json", "small").ok());
  const std::string over(up::kReadLimit + 1, 'x');
  auto s = up::publish_record(f.handle, "r.json", over);
  EXPECT_EQ(s.code(), up::kPermissionDenied);
  EXPECT_EQ(s.text(), "private record would exceed bounded read limit; nothing was written");
  EXPECT_EQ(slurp(f.at("r.json")), "small");
  EXPECT_EQ(names_in(f.dir), std::vector<std::string>{"r.json"});
}

TEST(UnixPrivate, CompetingWriterWins) {
  // Another writer replaces the record after our first validation: ours is refused, theirs stays.
  {
    Fixture f;
    ASSERT_TRUE(up::publish_record(f.handle, "r.json", "mine-1").ok());
    Seam seam([&](std::string_view point) {
      if (point == "written") {
        write_file(f.at("theirs.tmp"), "theirs", 0600);
        ::rename(f.at("theirs.tmp").c_str(), f.at("r.json").c_str());
      }
    });
    EXPECT_EQ(up::publish_record(f.handle, "r.json", "mine-2", seam.hooks).text(),
              "private target generation changed before replace");
    EXPECT_EQ(slurp(f.at("r.json")), "theirs");
    EXPECT_EQ(names_in(f.dir), std::vector<std::string>{"r.json"});
  }
  // The record appears, or vanishes, between the two validations.
  {
    Fixture f;
    Seam seam([&](std::string_view point) {
      if (point == "written") write_file(f.at("r.json"), "theirs", 0600);
    });
    EXPECT_EQ(up::publish_record(f.handle, "r.json", "mine", seam.hooks).text(),
              "private target generation changed before replace");
    EXPECT_EQ(slurp(f.at("r.json")), "theirs");
    EXPECT_FALSE(has_temporary(f.dir));
  }
  {
    Fixture f;
    ASSERT_TRUE(up::publish_record(f.handle, "r.json", "mine-1").ok());
    Seam seam([&](std::string_view point) {
      if (point == "written") ::unlink(f.at("r.json").c_str());
    });
    EXPECT_EQ(up::publish_record(f.handle, "r.json", "mine-2", seam.hooks).text(),
              "private target generation changed before replace");
    EXPECT_TRUE(names_in(f.dir).empty());
  }
  // The record appears after the second validation: the link-if-absent fails with the system's error.
  {
    Fixture f;
    Seam seam([&](std::string_view point) {
      if (point == "replacing") write_file(f.at("r.json"), "theirs", 0600);
    });
    auto s = up::publish_record(f.handle, "r.json", "mine", seam.hooks);
    EXPECT_EQ(s.code(), up::kOsError);
    EXPECT_EQ(s.text(), "File exists (os error 17)");
    EXPECT_EQ(slurp(f.at("r.json")), "theirs");
    EXPECT_EQ(names_in(f.dir), std::vector<std::string>{"r.json"});
  }
}

TEST(UnixPrivate, LockBusyAfterTwoSecondsWhileAnotherProcessHoldsIt) {
  Fixture f;
  // Made by the store first, so flock(1) finds a 0600 file.
  { ASSERT_TRUE(up::acquire_lock(f.handle, ".device.lock", up::kLockTimeout).ok()); }
  // The holder takes the lock, says so on a pipe and waits to be killed.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const std::string path = f.at(".device.lock");
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "L", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1) << "the holder did not take the lock";
  ::close(ready[0]);
  const auto start = std::chrono::steady_clock::now();
  auto busy = up::acquire_lock(f.handle, ".device.lock", up::kLockTimeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.status().text(), "private initialization/update lock busy");
  EXPECT_EQ(busy.status().code(), up::kWouldBlock);
  EXPECT_GE(waited, milliseconds(1900));  // its upper end is measured by bench/lock_wait_bench
  // Once the holder is gone, the lock is taken at once.
  EXPECT_TRUE(up::acquire_lock(f.handle, ".device.lock", up::kLockTimeout).ok());
}

TEST(UnixPrivate, LockTakenWhenReleasedWithinTheWindow) {
  Fixture f;
  auto first = up::acquire_lock(f.handle, ".drafts.lock", up::kLockTimeout);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_EQ(mode_of(f.at(".drafts.lock")), 0600u);
  std::optional<up::PrivateLock> held(std::move(*first));
  // Released 300 ms after the second acquirer has opened the lock file, while it waits.
  std::thread releaser([&] {
    wait_for_openers(f.at(".drafts.lock"), 2);
    std::this_thread::sleep_for(milliseconds(300));
    held.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  auto second = up::acquire_lock(f.handle, ".drafts.lock", up::kLockTimeout);  // another open file description
  const auto waited = std::chrono::steady_clock::now() - start;
  releaser.join();
  ASSERT_TRUE(second.ok()) << second.status().text();
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_TRUE(up::check_lock_binds(f.handle, *second).ok());
}

TEST(UnixPrivate, LockFileReplacedWhileWaiting) {
  Fixture f;
  auto first = up::acquire_lock(f.handle, ".device.lock", up::kLockTimeout);
  ASSERT_TRUE(first.ok());
  // Replaced once the second acquirer has opened the lock file and waits for it.
  std::thread replacer([&] {
    wait_for_openers(f.at(".device.lock"), 2);
    ::unlink(f.at(".device.lock").c_str());
    write_file(f.at(".device.lock"), "", 0600);
  });
  auto second = up::acquire_lock(f.handle, ".device.lock", up::kLockTimeout);
  replacer.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().text(), "private lock pathname changed");
  // The first holder's lock no longer binds either.
  EXPECT_EQ(up::check_lock_binds(f.handle, *first).text(), "private update lock no longer binds this directory");
}

TEST(UnixPrivate, LockBindsOnlyItsOwnHandle) {
  Fixture f;
  auto other = up::open_directory(f.dir, false);
  ASSERT_TRUE(other.ok());
  auto lock = up::acquire_lock(f.handle, ".routing.lock", up::kLockTimeout);
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(up::check_lock_binds(f.handle, *lock).ok());
  EXPECT_EQ(up::check_lock_binds(*other, *lock).text(), "private update lock no longer binds this directory");
  // Dropping the lock releases it: a fresh acquisition succeeds (a lock still held would leave it busy).
  { up::PrivateLock dropped = std::move(*lock); }
  EXPECT_TRUE(up::acquire_lock(*other, ".routing.lock", up::kLockTimeout).ok());
  // A child started while a lock is held does not inherit it.
  auto held = up::acquire_lock(f.handle, ".routing.lock", up::kLockTimeout);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(std::system(("ls -l /proc/self/fd | grep -q '" + f.at(".routing.lock") + "'").c_str()) != 0, true);
}

// Run as an unprivileged user: root passes every permission bit.
TEST(UnixPrivatePerms, UnsearchableComponentGivesTheSystemError) {
  NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits; run as an unprivileged user");
  TempDir t;
  ASSERT_EQ(::mkdir((t / "gate").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "gate/d").c_str(), 0700), 0);
  auto opened = up::open_directory(t / "gate/d", false);
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(::chmod((t / "gate").c_str(), 0600), 0);
  auto denied = up::open_directory(t / "gate/d", false);
  EXPECT_EQ(denied.status().text(), "Permission denied (os error 13)");
  // The held handle cannot re-walk either, so nothing is read through it.
  EXPECT_EQ(up::read_record(*opened, "x").status().text(), "Permission denied (os error 13)");
  // Searchable but not readable: the walk opens each component for reading, so this is refused the same way.
  ASSERT_EQ(::chmod((t / "gate").c_str(), 0300), 0);
  EXPECT_EQ(up::check_generation(*opened).text(), "Permission denied (os error 13)");
  ::chmod((t / "gate").c_str(), 0700);
  EXPECT_TRUE(up::publish_record(*opened, "x", "1").ok());
}
