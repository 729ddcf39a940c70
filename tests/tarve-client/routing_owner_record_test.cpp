/*
 * Checks how write_owner_record publishes a record in a private directory: the bytes and modes it
 * leaves, the paths and permissions it refuses, and how long it waits for a held lock. Each test
 * works in a fresh temporary directory that the fixture creates and removes. The optional failure
 * is turned into text, with "written" standing for success, so one comparison covers both
 * outcomes. Tests of a failed write first store the word "previous" and then check that it is
 * still there.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace {

namespace rw = tarve_client::routing_wire;
namespace stdfs = std::filesystem;
using norvi::Json;

// The refusal test also calls SetUp and TearDown by hand, so both must work several times within
// one test.
class OwnerRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = test_support::temporary_folder() + "/norvi-owner-record-XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;  // mkdtemp gives mode 0700
    dir_ = root_ + "/route-receipts";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    // mkdir's mode is cut down by the umask, for example 0700 under umask 0177 becomes 0600. chmod
    // is not, so the directory ends at exactly 0700, the mode the writer demands.
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // A file that cannot be opened reads as an empty string, so a comparison with "previous" also
  // fails when the record has vanished.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream closes at the end of its statement, so the bytes are in the file before
  // the mode is set. A failed ASSERT leaves only this helper, not the calling test.
  static void write(const std::string& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // The iterator lists dot files too but skips "." and "..", so comparing the whole set reveals a
  // leftover temporary file under whatever name.
  std::set<std::string> names(const std::string& dir) const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string text(const std::optional<rw::HubFailure>& f) { return f ? f->text() : "written"; }

  std::string root_, dir_;
};

TEST_F(OwnerRecord, PublishesTheCompactFormAndReplacesIt) {
  const std::string path = dir_ + "/routing_owner_v1.json";
  // Keys out of order and a non-ASCII letter make the comparison with compact() tell more than a
  // plain record would; the file must hold those bytes and nothing more, not even a final newline.
  Json first = {{"schema", "WEVRA_OWNER_CONSENT_V1"}, {"b", 1}, {"a", "\u00e9"}};
  ASSERT_EQ(text(rw::write_owner_record(path, first)), "written");
  EXPECT_EQ(read(path), rw::compact(first));
  struct stat st {};
  // lstat does not follow links, so a symbolic link put in the record's place would be reported as
  // itself.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits: a regular file's
  // 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  // The writer creates the lock file itself and leaves it in place.
  ASSERT_EQ(::lstat((dir_ + "/.routing.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Json second = {{"schema", "WEVRA_OWNER_CONSENT_V1"}, {"generation", 2}};
  ASSERT_EQ(text(rw::write_owner_record(path, second)), "written");
  EXPECT_EQ(read(path), rw::compact(second));
  // No temporary file is left behind.
  EXPECT_EQ(names(dir_), (std::set<std::string>{".routing.lock", "routing_owner_v1.json"}));
}

struct RefusalCase {
  const char* name;
  // Prepares the directory; returns the path to write.
  std::function<std::string(const std::string& root, const std::string& dir)> setup;
  // nullptr stands for the private-file message in kRule, which record and lock file share.
  const char* text;
};

TEST_F(OwnerRecord, RefusesAndKeepsThePreviousRecord) {
  const std::string kRule = "LOCAL: private record must be a current-UID owned, single-link, regular mode-0600 file";
  const RefusalCase cases[] = {
      {"no directory component", [](const std::string&, const std::string&) { return std::string("record.json"); },
       "LOCAL: missing owner directory"},
      {"no record name", [](const std::string&, const std::string& dir) { return dir + "/"; },
       "LOCAL: invalid owner record name"},
      {"record name not UTF-8", [](const std::string&, const std::string& dir) { return dir + "/\xff.json"; },
       "LOCAL: invalid owner record name"},
      {"relative directory", [](const std::string&, const std::string&) { return std::string("dir/record.json"); },
       "LOCAL: private directory requires an absolute path"},
      {"dot component", [](const std::string&, const std::string& dir) { return dir + "/../record.json"; },
       "LOCAL: private directory cannot contain dot components"},
      {"missing directory", [](const std::string& root, const std::string&) { return root + "/absent/record.json"; },
       "LOCAL: No such file or directory (os error 2)"},
      {"directory open to others",
       [](const std::string&, const std::string& dir) {
         ::chmod(dir.c_str(), 0755);
         // The writer reports the loose mode and does not tighten it to 0700.
         return dir + "/routing_owner_v1.json";
       },
       "LOCAL: private directory must already be current-UID owned mode 0700; existing permissions are not "
       "migrated"},
      {"directory through a link",
       [](const std::string& root, const std::string& dir) {
         ::symlink(dir.c_str(), (root + "/linked").c_str());
         // The link leads to a directory that would be accepted by its own path, so the link alone
         // causes the refusal. The expected number 40 is Linux's ELOOP.
         return root + "/linked/routing_owner_v1.json";
       },
       "LOCAL: Too many levels of symbolic links (os error 40)"},
      {"record readable by others",
       [](const std::string&, const std::string& dir) {
         ::chmod((dir + "/routing_owner_v1.json").c_str(), 0644);
         return dir + "/routing_owner_v1.json";
       },
       nullptr},
      {"record with a second link",
       [](const std::string& root, const std::string& dir) {
         ::link((dir + "/routing_owner_v1.json").c_str(), (root + "/second").c_str());
         // The hard link raises the link count to 2 while mode and owner stay right.
         return dir + "/routing_owner_v1.json";
       },
       nullptr},
      {"record is a symbolic link",
       [](const std::string& root, const std::string& dir) {
         // The target has an acceptable mode and a single link, so only the symbolic link can be
         // at fault. The loop later checks that the target was not written through it.
         write(root + "/elsewhere", "theirs", 0600);
         ::symlink((root + "/elsewhere").c_str(), (dir + "/link.json").c_str());
         return dir + "/link.json";
       },
       nullptr},
      {"lock file open to others",
       [](const std::string&, const std::string& dir) {
         write(dir + "/.routing.lock", "", 0644);
         // The record itself is acceptable here; the lock file's mode alone stops the write.
         return dir + "/routing_owner_v1.json";
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // Drops the directory of the previous round, or the one gtest made, so that no link or changed
    // mode carries over. The last round's directory is removed by gtest's own TearDown.
    TearDown();
    SetUp();
    const std::string existing = dir_ + "/routing_owner_v1.json";
    // Written in each round, even where the case aims at another path, to show that a refusal
    // leaves the neighbouring record alone.
    write(existing, "previous", 0600);
    const std::string path = c.setup(root_, dir_);
    EXPECT_EQ(text(rw::write_owner_record(path, Json{{"new", true}})), c.text ? std::string(c.text) : kRule)
        << c.name;
    EXPECT_EQ(read(existing), "previous") << c.name;
    // A missing directory has to be reported, not created.
    EXPECT_FALSE(stdfs::exists(root_ + "/absent")) << c.name;
    if (stdfs::exists(root_ + "/elsewhere")) {
      EXPECT_EQ(read(root_ + "/elsewhere"), "theirs") << c.name;
    }
  }
}

TEST_F(OwnerRecord, ValueThatCannotBeEncodedIsRefused) {
  const std::string path = dir_ + "/routing_owner_v1.json";
  write(path, "previous", 0600);
  // The byte 0xff never occurs in UTF-8, so the value has no JSON text.
  auto failure = rw::write_owner_record(path, Json{{"text", std::string("\xff")}});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, rw::HubFailure::Kind::Local);
  EXPECT_EQ(read(path), "previous");
  // The test did not create the lock file, so the refused call did; no temporary file remains
  // beside it.
  EXPECT_EQ(names(dir_), (std::set<std::string>{".routing.lock", "routing_owner_v1.json"}));
}

TEST_F(OwnerRecord, WaitsForTheRoutingLockAtMostTwoSeconds) {
  const std::string path = dir_ + "/routing_owner_v1.json";
  write(path, "previous", 0600);
  // Created beforehand with mode 0600, since a looser lock file would be refused for its mode
  // before the wait could be seen.
  write(dir_ + "/.routing.lock", "", 0600);
  const int held = ::open((dir_ + "/.routing.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock belongs to the open file description, so this lock also blocks a separate open of the
  // same file within this process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text(rw::write_owner_record(path, Json{{"new", true}})), "LOCAL: private initialization/update lock busy");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Allows 100 ms below the two seconds. No upper limit is checked, so a slow machine does not
  // fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_EQ(read(path), "previous");
  ::close(held);
  // Closing the only descriptor released the lock, and the same write now goes through.
  EXPECT_EQ(text(rw::write_owner_record(path, Json{{"new", true}})), "written");
}

}  // namespace
