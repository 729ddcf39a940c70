/*
 * Runs twin_local against real files in temporary directories and compares each refusal with its
 * exact code text. The path under test starts with resolve_layout, which turns HOME, the XDG
 * variables and a data root into paths. create_layout_directories then makes those directories,
 * and pin_shared_authority writes a small JSON file in the shared folder once and checks it on
 * later calls. Many cases also look at the disk afterwards, because a refusal must leave modes,
 * links and files as they were. The environment belongs to the whole process, so an EnvScope has
 * to be alive before a test sets HOME and resolves a layout.
 */
#include "twin_local/twin_local.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/flock_holder.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "tests/support/rig.hpp"
#include "twin_local/canonical_records_roots.hpp"
#include "twin_local/channel_ids.hpp"

namespace {

using test_support::TempDir;
using test_support::exists;
using test_support::mode_of;
using test_support::slurp;
using test_support::write_file;

// Sets HOME and the XDG homes for one test and puts the old values back afterwards.
class EnvScope {
 public:
  // Leaves all four variables unset, so a test sees only what it sets itself and not the account
  // that runs it.
  EnvScope() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. nullopt
      // keeps "was unset" apart from "was set to nothing", and the destructor needs that
      // difference.
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(n);
    }
  }
  ~EnvScope() {
    for (auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
  // Only names listed in kNames are restored; any other name set here would stay set for the tests
  // that follow.
  void set(const char* n, const std::string& v) { ::setenv(n, v.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"};
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sixty-four lower-case hex digits, the form a fingerprint must have; the refusal cases below
// shorten it to 63 or put a "g" in it.
const std::string kFingerprint(64, 'a');

}  // namespace

TEST(TwinLayout, FreshAccountGetsSixPrivateDirectories) {
  TempDir t;
  EnvScope env;
  const std::string home = t / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  env.set("HOME", home);
  // The data root is handed in by the caller and comes back unchanged, while the state, cache and
  // shared paths are built from the environment.
  const std::string data_root = home + "/.local/share/" + velko_norvi::channel_ids::kLiteAppId;
  auto layout = twin_local::resolve_layout(data_root);
  ASSERT_TRUE(layout.ok()) << layout.status().text();
  EXPECT_EQ(layout->data_root, data_root);
  EXPECT_EQ(layout->state_dir, home + "/.local/state/velko-norvi/lite");
  EXPECT_EQ(layout->cache_dir, home + "/.cache/velko-norvi/lite");
  EXPECT_EQ(layout->logs_dir, home + "/.local/state/velko-norvi/lite/logs");
  EXPECT_EQ(layout->route_receipts_dir, home + "/.local/state/velko-norvi/lite/route-receipts");
  EXPECT_EQ(layout->experiments_dir, home + "/.local/state/velko-norvi/lite/experiments");
  EXPECT_EQ(layout->shared_dir, home + "/.local/share/velko-norvi/shared");
  // The records root hangs under the data root, so it moves with the caller's argument and not
  // with XDG_STATE_HOME.
  EXPECT_EQ(layout->records_root, data_root + "/local-records-v1");

  ASSERT_TRUE(twin_local::create_layout_directories(*layout).ok());
  // After the six layout directories come the ancestors that had to be made on the way. They must
  // be 0700 too: checking only the last component would miss a parent that others can enter.
  for (const std::string& d :
       {layout->state_dir, layout->cache_dir, layout->logs_dir, layout->route_receipts_dir, layout->experiments_dir,
        layout->shared_dir, home + "/.local", home + "/.local/state", home + "/.local/share",
        home + "/.local/share/velko-norvi", home + "/.cache"}) {
    EXPECT_EQ(mode_of(d), 0700u) << d;
  }
  EXPECT_FALSE(exists(data_root));  // neither the data root nor the records root is made here
  // Running again over what exists is quiet.
  EXPECT_TRUE(twin_local::create_layout_directories(*layout).ok());
}

TEST(TwinLayout, ResolveRefusals) {
  struct Case {
    // An empty optional leaves its variable unset, which is a different case from setting it to
    // "".
    const char* name;
    std::optional<std::string> home, data, state, cache;
    std::string data_root;
    const char* code;  // nullptr: accepted
  };
  // The first row shows that HOME is needed even when all three XDG homes are given. An empty HOME
  // counts as set and fails later, as a path that is not absolute. A ".." is refused even where it
  // would resolve neatly, as in /h/../state, while "." components pass.
  const Case cases[] = {
      {"home unset, all homes set", std::nullopt, "/x/d", "/x/s", "/x/c", "/x/d/app", "TWIN_HOME_REQUIRED"},
      {"home empty, defaults relative", "", std::nullopt, std::nullopt, std::nullopt, "/x/app",
       "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"empty state home falls back", "/h", std::nullopt, "", std::nullopt, "/x/app", nullptr},
      {"relative state home", "/h", std::nullopt, "rel/state", std::nullopt, "/x/app",
       "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"state home with ..", "/h", std::nullopt, "/h/../state", std::nullopt, "/x/app",
       "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"relative data root", "/h", std::nullopt, std::nullopt, std::nullopt, "app", "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"data root with ..", "/h", std::nullopt, std::nullopt, std::nullopt, "/x/../app",
       "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"dot components pass", "/h", "/h/./d", std::nullopt, std::nullopt, "/x/./app", nullptr},
  };
  for (const Case& c : cases) {
    // A fresh scope for each row keeps the values of one row from reaching the next.
    EnvScope env;
    if (c.home) env.set("HOME", *c.home);
    if (c.data) env.set("XDG_DATA_HOME", *c.data);
    if (c.state) env.set("XDG_STATE_HOME", *c.state);
    if (c.cache) env.set("XDG_CACHE_HOME", *c.cache);
    auto layout = twin_local::resolve_layout(c.data_root);
    if (c.code == nullptr) {
      EXPECT_TRUE(layout.ok()) << c.name << ": " << layout.status().text();
    } else {
      ASSERT_FALSE(layout.ok()) << c.name;
      EXPECT_EQ(layout.status().text(), c.code) << c.name;
      EXPECT_EQ(layout.status().message(), "") << c.name;  // the code is the whole error
    }
  }
  // The table only shows that an empty state home is accepted. This checks the value: the default
  // under HOME is used, just as if the variable were unset.
  EnvScope env;
  env.set("HOME", "/h");
  env.set("XDG_STATE_HOME", "");
  EXPECT_EQ(twin_local::resolve_layout("/x/app")->state_dir, "/h/.local/state/velko-norvi/lite");
}

TEST(TwinLayout, CreateRefusalsLeaveModesAlone) {
  struct Case {
    const char* name;
    // A failed ASSERT inside this function returns from the function only; the test is marked
    // failed, but the loop goes on with the case.
    std::function<void(const std::string& home)> arrange;
    const char* code;
    // May be empty, so it is tested before it is called.
    std::function<void(const std::string& home)> check;
  };
  const Case cases[] = {
      {"shared folder 0755",
       [](const std::string& h) {
         // The mode that mkdir gives depends on the umask, so the chmod that follows fixes it at
         // 0755.
         ASSERT_EQ(std::system(("mkdir -p '" + h + "/.local/share/velko-norvi/shared'").c_str()), 0);
         ::chmod((h + "/.local/share/velko-norvi/shared").c_str(), 0755);
       },
       "TWIN_PRIVATE_DIRECTORY_REQUIRED",
       [](const std::string& h) { EXPECT_EQ(mode_of(h + "/.local/share/velko-norvi/shared"), 0755u); }},
      {"state home is a link",
       [](const std::string& h) {
         // The link's target is itself a private 0700 directory, so the link alone is the reason
         // for the refusal. The check then looks in the target, where a directory would appear if
         // the link had been followed.
         ASSERT_EQ(::mkdir((h + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((h + "/.local").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((h + "/elsewhere").c_str(), (h + "/.local/state").c_str()), 0);
       },
       "TWIN_SYMLINK_DIRECTORY_REFUSED",
       [](const std::string& h) { EXPECT_FALSE(exists(h + "/elsewhere/velko-norvi")); }},
      {"state home passes through a link",
       [](const std::string& h) {
         // Here the link is an ancestor, .local, and not the state home itself. Looking only at
         // the last component would miss it and create "state" inside the target.
         ASSERT_EQ(::mkdir((h + "/real").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((h + "/real").c_str(), (h + "/.local").c_str()), 0);
       },
       "TWIN_SYMLINK_DIRECTORY_REFUSED",
       [](const std::string& h) { EXPECT_FALSE(exists(h + "/real/state")); }},
      {"regular file where logs should be",
       [](const std::string& h) {
         // With umask 077 every directory made on the way is private, which leaves the file named
         // logs as the only obstacle.
         ASSERT_EQ(std::system(("umask 077; mkdir -p '" + h + "/.local/state/velko-norvi/lite'").c_str()), 0);
         write_file(h + "/.local/state/velko-norvi/lite/logs", "x", 0600);
       },
       "TWIN_DIRECTORY_REQUIRED", nullptr},
      {"regular file on the way",
       [](const std::string& h) {
         // The file now stands where a directory has to be passed through, at .local/state. That
         // gives TWIN_DIRECTORY_CREATE_FAILED, whereas a file in the final place gives
         // TWIN_DIRECTORY_REQUIRED.
         ASSERT_EQ(::mkdir((h + "/.local").c_str(), 0700), 0);
         write_file(h + "/.local/state", "x", 0600);
       },
       "TWIN_DIRECTORY_CREATE_FAILED", nullptr},
  };
  for (const Case& c : cases) {
    TempDir t;
    EnvScope env;
    const std::string home = t / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    env.set("HOME", home);
    c.arrange(home);
    // Resolving succeeds for every one of these trees, links and files included; the refusals come
    // from creating the directories.
    auto layout = twin_local::resolve_layout(home + "/.local/share/app");
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(twin_local::create_layout_directories(*layout).text(), c.code) << c.name;
    if (c.check) c.check(home);
  }
}

TEST(TwinLayout, ForeignOwnedDirectoryRefused) {
  NORVI_NEEDS_ROOT("needs root to make a directory owned by another user");
  TempDir t;
  const std::string dir = t / "foreign";
  // The mode is already right, so ownership is the only thing left to refuse after the chown.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(twin_local::ensure_private_directory(dir).text(), "TWIN_PRIVATE_DIRECTORY_REQUIRED");
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(TwinLayout, EnsureDirectoryRules) {
  TempDir t;
  EXPECT_EQ(twin_local::ensure_private_directory("rel/dir").text(), "TWIN_ABSOLUTE_PATH_REQUIRED");
  // Refused for the ".." in the text, although the path is absolute.
  EXPECT_EQ(twin_local::ensure_private_directory(t / "a/../b").text(), "TWIN_ABSOLUTE_PATH_REQUIRED");
  // The "." components are skipped and both missing levels, a and then b, are made.
  EXPECT_TRUE(twin_local::ensure_private_directory(t / "./a/./b").ok());
  EXPECT_EQ(mode_of(t / "a/b"), 0700u);
  // 0500 and 0300 have no group or other bits and pass.
  ASSERT_EQ(::mkdir((t / "ro").c_str(), 0500), 0);
  EXPECT_TRUE(twin_local::ensure_private_directory(t / "ro").ok());
  ASSERT_EQ(::mkdir((t / "wx").c_str(), 0300), 0);
  EXPECT_TRUE(twin_local::ensure_private_directory(t / "wx").ok());
  // Makes p and q but not the last component, which is taken as the name of a file still to be
  // written.
  EXPECT_TRUE(twin_local::ensure_parent_directory(t / "p/q/file.json").ok());
  EXPECT_EQ(mode_of(t / "p/q"), 0700u);
  EXPECT_FALSE(exists(t / "p/q/file.json"));
  // A bare file name has no directory part, so there is nothing to make and the call succeeds,
  // although ensure_private_directory refuses a relative path.
  EXPECT_TRUE(twin_local::ensure_parent_directory("file.json").ok());
}

// Run as an unprivileged user: root would create the directory anyway.
TEST(TwinLayoutPerms, UnwritableParentGivesCreateFailed) {
  NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits; run as an unprivileged user");
  TempDir t;
  // Mode 0500 lets the owner list and enter the directory but not add an entry to it.
  ASSERT_EQ(::mkdir((t / "locked").c_str(), 0500), 0);
  EXPECT_EQ(twin_local::ensure_private_directory(t / "locked/sub").text(), "TWIN_DIRECTORY_CREATE_FAILED");
  EXPECT_FALSE(exists(t / "locked/sub"));
  // A directory on the way that may be searched but not read is walked like the system walks it.
  ASSERT_EQ(::mkdir((t / "search").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "search/inner").c_str(), 0700), 0);
  // With 0100 a path can be looked up through the directory, but opening the directory for reading
  // fails, so a walk that opens each level for reading would stop here. The mode goes back to 0700
  // afterwards so that the contents can be listed and removed again.
  ASSERT_EQ(::chmod((t / "search").c_str(), 0100), 0);
  EXPECT_TRUE(twin_local::ensure_private_directory(t / "search/inner").ok());
  ::chmod((t / "search").c_str(), 0700);
}

TEST(TwinAuthorityPin, WritesOnceAndConfirmsByteForByte) {
  TempDir t;
  // None of the three levels exists yet; the first call has to make them before it can write the
  // pin.
  const std::string shared = t / "share/velko-norvi/shared";
  const std::string pin = shared + "/tarve-authority-v1.json";
  ASSERT_TRUE(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "tarve-1", kFingerprint).ok());
  EXPECT_EQ(mode_of(shared), 0700u);
  EXPECT_EQ(mode_of(pin), 0600u);
  // The exact bytes are fixed: compact JSON, keys in alphabetical order and no newline at the end.
  const std::string expected = "{\"fingerprint\":\"" + kFingerprint +
                               "\",\"schema\":\"NORVI_TWIN_LOCAL_AUTHORITY_PIN_V1\",\"tarve_id\":\"tarve-1\","
                               "\"url\":\"http://127.0.0.1:7433\"}";
  EXPECT_EQ(slurp(pin), expected);
  struct stat before;
  ASSERT_EQ(::stat(pin.c_str(), &before), 0);
  ASSERT_TRUE(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "tarve-1", kFingerprint).ok());
  struct stat after;
  ASSERT_EQ(::stat(pin.c_str(), &after), 0);
  EXPECT_EQ(slurp(pin), expected);
  // The same inode shows that the file was not replaced by a new one, and the same modification
  // time that it was not written again in place. Equal contents alone would prove neither.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Another hub, in any member: refused and the pin keeps the first values.
  EXPECT_EQ(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "tarve-2", kFingerprint).text(),
            "TWIN_SHARED_AUTHORITY_MISMATCH");
  // A change in the fingerprint alone is enough, as the change of identifier was above.
  EXPECT_EQ(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "tarve-1", std::string(64, 'b')).text(),
            "TWIN_SHARED_AUTHORITY_MISMATCH");
  // Upper-case hex is a valid fingerprint, but not the pinned one.
  EXPECT_EQ(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "tarve-1", std::string(64, 'A')).text(),
            "TWIN_SHARED_AUTHORITY_MISMATCH");
  EXPECT_EQ(slurp(pin), expected);

  // The same values by hand in another order and with spaces are accepted; an extra key is not.
  write_file(pin,
             "{ \"url\": \"http://127.0.0.1:7433\", \"tarve_id\": \"tarve-1\", \"schema\": "
             "\"NORVI_TWIN_LOCAL_AUTHORITY_PIN_V1\", \"fingerprint\": \"" + kFingerprint + "\" }\n",
             0600);
  EXPECT_TRUE(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "tarve-1", kFingerprint).ok());
  // Cuts off the closing brace and adds one more member, which gives valid JSON holding every
  // expected value plus "extra".
  write_file(pin, expected.substr(0, expected.size() - 1) + ",\"extra\":\"x\"}", 0600);
  EXPECT_EQ(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "tarve-1", kFingerprint).text(),
            "TWIN_SHARED_AUTHORITY_MISMATCH");
  // Text that is not JSON gets a code of its own; the mismatch code is for a pin that can be read
  // but says something else.
  write_file(pin, "{\"fingerprint\":", 0600);
  EXPECT_EQ(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "tarve-1", kFingerprint).text(),
            "TWIN_AUTHORITY_PIN_INVALID");
}

TEST(TwinAuthorityPin, InputRefusalsTouchNothing) {
  TempDir t;
  const std::string shared = t / "shared";
  struct Case {
    std::string url, id, fingerprint;
    const char* code;
  };
  // The URL must match exactly: a trailing slash, https, the name localhost or another port is
  // refused. The identifier is tried just outside its limits, at 0 and 257 bytes, and the
  // fingerprint with 63 digits and with one letter that is not hex.
  const Case cases[] = {
      {"http://127.0.0.1:7433/", "t", kFingerprint, "TWIN_LOCAL_TARVE_REQUIRED"},
      {"https://127.0.0.1:7433", "t", kFingerprint, "TWIN_LOCAL_TARVE_REQUIRED"},
      {"http://localhost:7433", "t", kFingerprint, "TWIN_LOCAL_TARVE_REQUIRED"},
      {"http://127.0.0.1:7434", "t", kFingerprint, "TWIN_LOCAL_TARVE_REQUIRED"},
      {"http://127.0.0.1:7433", "", kFingerprint, "TWIN_TARVE_IDENTITY_REQUIRED"},
      {"http://127.0.0.1:7433", std::string(257, 'x'), kFingerprint, "TWIN_TARVE_IDENTITY_REQUIRED"},
      {"http://127.0.0.1:7433", "t", std::string(63, 'a'), "TWIN_TARVE_IDENTITY_REQUIRED"},
      {"http://127.0.0.1:7433", "t", std::string(63, 'a') + "g", "TWIN_TARVE_IDENTITY_REQUIRED"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(twin_local::pin_shared_authority(shared, c.url, c.id, c.fingerprint).text(), c.code) << c.url;
    // The arguments are judged before the disk is touched, so even the shared folder has not been
    // made. That is why one folder can serve all the rows.
    EXPECT_FALSE(exists(shared)) << c.url;
  }
  // The accepted side of the limits: 256 bytes of identifier, and a fingerprint in upper-case hex.
  EXPECT_TRUE(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", std::string(256, 'x'),
                                               std::string(64, 'F'))
                  .ok());
}

TEST(TwinAuthorityPin, UnsafePinsRefusedAndKept) {
  struct Case {
    const char* name;
    std::function<void(const std::string& shared, const std::string& pin)> arrange;
    const char* code;
  };
  // Holds just what the call below asks for, so a refusal can only come from the kind, mode, size
  // or links of the file and not from its contents.
  const std::string good = "{\"fingerprint\":\"" + kFingerprint +
                           "\",\"schema\":\"NORVI_TWIN_LOCAL_AUTHORITY_PIN_V1\",\"tarve_id\":\"t\","
                           "\"url\":\"http://127.0.0.1:7433\"}";
  // The two padded rows mark the size limit: spaces bring the same JSON to 4096 bytes, which is
  // accepted, or to 4097, which is refused. White space after the object does no harm by itself.
  const Case cases[] = {
      {"mode 0644", [&](const std::string&, const std::string& p) { write_file(p, good, 0644); },
       "TWIN_AUTHORITY_PIN_UNSAFE"},
      {"4097 bytes", [&](const std::string&, const std::string& p) { write_file(p, good + std::string(4097 - good.size(), ' '), 0600); },
       "TWIN_AUTHORITY_PIN_UNSAFE"},
      {"4096 bytes with trailing white space",
       [&](const std::string&, const std::string& p) { write_file(p, good + std::string(4096 - good.size(), ' '), 0600); },
       nullptr},
      {"second hard link",
       [&](const std::string& s, const std::string& p) {
         // The second name raises the link count to 2 while mode and contents stay right, so the
         // same file could also be changed through "other".
         write_file(p, good, 0600);
         ASSERT_EQ(::link(p.c_str(), (s + "/other").c_str()), 0);
       },
       "TWIN_AUTHORITY_PIN_UNSAFE"},
      {"symbolic link",
       [&](const std::string& s, const std::string& p) {
         // The target would be accepted as a pin in its own right; only reaching it through a link
         // is refused.
         write_file(s + "/target", good, 0600);
         ASSERT_EQ(::symlink((s + "/target").c_str(), p.c_str()), 0);
       },
       "TWIN_AUTHORITY_PIN_UNSAFE"},
      {"a directory", [&](const std::string&, const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "TWIN_AUTHORITY_PIN_UNSAFE"},
  };
  for (const Case& c : cases) {
    TempDir t;
    const std::string shared = t / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    const std::string pin = shared + "/tarve-authority-v1.json";
    c.arrange(shared, pin);
    struct stat before;
    // lstat describes the link itself. With stat the symbolic link row would compare the target,
    // and a replaced link could go unnoticed.
    ASSERT_EQ(::lstat(pin.c_str(), &before), 0);
    auto s = twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "t", kFingerprint);
    if (c.code) {
      EXPECT_EQ(s.text(), c.code) << c.name;
    } else {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.text();
    }
    struct stat after;
    ASSERT_EQ(::lstat(pin.c_str(), &after), 0);
    // Inode, mode and size stay the same in every row: a refused pin is neither repaired nor
    // replaced, and the accepted padded one is not rewritten in compact form.
    EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
    EXPECT_EQ(before.st_mode, after.st_mode) << c.name;
    EXPECT_EQ(before.st_size, after.st_size) << c.name;
  }
}

TEST(TwinAuthorityPin, UnsafeSharedFolderRefused) {
  TempDir t;
  const std::string shared = t / "shared";
  // The chmod after this makes the mode 0755 whatever the umask took away.
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ::chmod(shared.c_str(), 0755);
  EXPECT_EQ(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "t", kFingerprint).text(),
            "TWIN_PRIVATE_DIRECTORY_REQUIRED");
  // The folder is refused as it stands; its mode is not tightened on the caller's behalf.
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_FALSE(exists(shared + "/tarve-authority-v1.json"));
}

TEST(TwinAuthorityPin, UnencodableIdentifierLeavesNoPin) {
  TempDir t;
  const std::string shared = t / "shared";
  // The byte 0xFF never occurs in UTF-8, so the identifier passes the length rule but cannot be
  // put into JSON. The failure has to come before a pin file is left in the folder.
  EXPECT_EQ(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "bad\xff", kFingerprint).text(),
            "TWIN_AUTHORITY_PIN_ENCODING_FAILED");
  EXPECT_FALSE(exists(shared + "/tarve-authority-v1.json"));
}

// Run as an unprivileged user: an ancestor that may be searched but not read does not stop the pin.
TEST(TwinAuthorityPinPerms, SearchOnlyAncestor) {
  NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits; run as an unprivileged user");
  TempDir t;
  ASSERT_EQ(::mkdir((t / "gate").c_str(), 0700), 0);
  const std::string shared = t / "gate/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((t / "gate").c_str(), 0100), 0);
  EXPECT_TRUE(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "t", kFingerprint).ok());
  // The first call writes the pin and the second reads and confirms it, so both ways are tried
  // through the search-only directory.
  EXPECT_TRUE(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "t", kFingerprint).ok());
  ::chmod((t / "gate").c_str(), 0700);
  EXPECT_EQ(mode_of(shared + "/tarve-authority-v1.json"), 0600u);
}

// A pin whose write fails half-way must not stay behind: it would make every later start fail.
TEST(TwinAuthorityPin, FailedWriteLeavesNoPin) {
  TempDir t;
  const std::string shared = t / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // The file size limit and the ignored signal hold for a whole process, so they are set in a
  // child; the parent must still be able to write the pin at the end.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // By default SIGXFSZ would kill the child at the limit. Once it is ignored, the write returns an
  // error that the code under test can report.
  if (child == 0) {
    // A file size limit of 16 bytes cuts the write short, then fails it.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The result travels back as the exit code. _exit runs no destructors, so the child's copy of
    // `t` does nothing to the directory that the parent checks next.
    auto s = twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "tarve-1", kFingerprint);
    ::_exit(s.text() == "TWIN_AUTHORITY_PIN_SAVE_FAILED" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported as TWIN_AUTHORITY_PIN_SAVE_FAILED";
  EXPECT_FALSE(exists(shared + "/tarve-authority-v1.json"));
  // The next start writes the pin normally.
  EXPECT_TRUE(twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "tarve-1", kFingerprint).ok());
}

namespace {

// True while thread `tid` of this process sleeps in flock(2) asking for an exclusive lock, as /proc shows the
// system call it is blocked in: its number, then its arguments in hexadecimal.
bool waits_in_exclusive_flock(pid_t tid) {
  // A thread that is not blocked shows the word "running" here, so reading the number fails and
  // the answer is false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string fd, operation;
  // On x86-64 a waiting thread's line might begin "73 0x5 0x2": flock, the descriptor, LOCK_EX.
  // The comparison is exact, so a request with LOCK_NB added does not count. stoul runs only after
  // all three fields were read and the number matched, so it is not given an empty string.
  return static_cast<bool>(in >> number >> fd >> operation) && number == SYS_flock &&
         std::stoul(operation, nullptr, 16) == LOCK_EX;
}

}  // namespace

TEST(TwinAuthorityPin, WaitsForTheOtherChannelsLock) {
  TempDir t;
  const std::string shared = t / "shared";
  const std::string pin = shared + "/tarve-authority-v1.json";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // Another process holds the shared folder's lock until it is released here.
  test_support::FlockHolder other(shared, 300);
  // Without the lock held elsewhere the call would not wait, and the checks below would prove
  // nothing.
  ASSERT_TRUE(other.held());
  // Written by the worker and read by this thread, hence atomic; 0 means that the worker has not
  // started yet.
  std::atomic<pid_t> caller{0};
  // launch::async forces a thread of its own. A deferred call would not start until its result was
  // asked for, and could never be seen waiting.
  auto pinned = std::async(std::launch::async, [&] {
    // /proc names its task directories by the kernel's thread id, which std::thread::id does not
    // give.
    caller = static_cast<pid_t>(::syscall(SYS_gettid));
    return twin_local::pin_shared_authority(shared, "http://127.0.0.1:7433", "t", kFingerprint);
  });
  // The call waits in the lock, and writes nothing while it waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends when the worker is seen in flock, when the deadline passes, or when the call returns
  // early. The one-millisecond wait on the future is also the pause between looks, so the body is
  // empty.
  while (!(caller != 0 && waits_in_exclusive_flock(caller)) && std::chrono::steady_clock::now() < deadline &&
         pinned.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
  }
  // Looks again, because the loop may also have ended by the deadline or an early return, and both
  // must fail the test.
  EXPECT_TRUE(caller != 0 && waits_in_exclusive_flock(caller));
  EXPECT_EQ(pinned.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(exists(pin));
  // Released, the lock is taken and the pin written.
  other.release();
  // Waiting with a limit first keeps get() from hanging the test if the lock is never taken.
  ASSERT_EQ(pinned.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(pinned.get().ok());
  EXPECT_TRUE(exists(pin));
}

// The two descriptors differ only in app_id and channel. Whole strings are compared, so an added
// or renamed key fails here too.
TEST(TwinLocalMisc, ChannelDescriptorAndDigest) {
  EXPECT_EQ(norvi::dump_compact(twin_local::channel_descriptor(true)),
            "{\"app_id\":\"org.velko.norvi.lite\",\"authority_writer\":\"EXISTING_LOCAL_TARVE\",\"channel\":\"lite\","
            "\"jev_cloud_enabled\":false,\"jev_default_mode\":\"SHADOW\",\"starts_authority_service\":false}");
  EXPECT_EQ(norvi::dump_compact(twin_local::channel_descriptor(false)),
            "{\"app_id\":\"org.velko.norvi.free\",\"authority_writer\":\"EXISTING_LOCAL_TARVE\",\"channel\":\"free\","
            "\"jev_cloud_enabled\":false,\"jev_default_mode\":\"SHADOW\",\"starts_authority_service\":false}");
  // The well-known SHA-256 example value for "abc".
  EXPECT_EQ(twin_local::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(canonical_records_roots::is_sha256_hex(twin_local::sha256_hex("")));
  // Stricter than the pin's fingerprint rule, which accepts upper-case hex: a digest counts only
  // in lower case.
  EXPECT_FALSE(canonical_records_roots::is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(canonical_records_roots::is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(canonical_records_roots::is_sha256_hex(nullptr));
}
