/*
 * Runs MachineBoundStore against real folders, links, modes and locks under a temporary directory.
 * Opening makes and locks a private root, a read hands out the data with a stamp, and a write
 * takes that stamp back and refuses if the document is no longer the one that was read. Results
 * are compared as error codes, so the tests also fix which check speaks first. A store holds its
 * lock for as long as it lives, so a test has to end the scope or overwrite the result before
 * another open can succeed.
 */
#include "setup/machine_bound_store.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "tests/support/rig.hpp"

extern char** environ;

namespace velko_norvi {
namespace {

using norvi::Json;
using test_support::TempDir;

// Hooks that take any data: the store's own rules, apart from the onboarding record's.
StoreHooks plain_hooks() {
  StoreHooks hooks;
  // This is what a read hands back when there is no document yet, which lets a test tell a fresh
  // start from stored data.
  hooks.new_document = [] { return Json{{"fresh", true}}; };
  hooks.check_keys = [](const Json& v, const std::vector<std::string>& keys) -> norvi::Status {
    if (!v.is_object()) return norvi::Status::Error("T_OBJECT_REQUIRED");
    // With the sizes equal and the expected keys distinct, finding each expected key below proves
    // that there is no extra one either.
    if (v.size() != keys.size()) return norvi::Status::Error("T_UNKNOWN_OR_MISSING_FIELD");
    for (const auto& k : keys) {
      if (!v.contains(k)) return norvi::Status::Error("T_UNKNOWN_OR_MISSING_FIELD");
    }
    return norvi::Status::Ok();
  };
  hooks.check_data = [](Json data) -> norvi::Result<Json> {
    // The key "refuse" is a marker: it lets a test build an envelope that passes the store's own
    // checks and fails at the data check.
    if (data.contains("refuse")) return norvi::Status::Error("ONBOARDING_STATE_INVALID");
    return data;
  };
  return hooks;
}

// Turning a status into text lets one EXPECT_EQ cover success and failure, and a mismatch prints
// the code that came instead.
std::string store_code(const norvi::Status& s) { return s.ok() ? "ok" : s.code(); }
template <typename T>
std::string store_code(const norvi::Result<T>& r) { return store_code(r.status()); }

// Fixture with a fresh parent folder for each test. The path helpers spell out the names the
// onboarding row is expected to use, so a renamed file shows up as a failure here.
class StoreTest : public ::testing::Test {
 protected:
  const StoreInstance& onboarding = onboarding_store_instance();
  TempDir tmp;
  std::string parent() const { return tmp.path(); }
  std::string root() const { return tmp / "onboarding-v1"; }
  std::string doc() const { return root() + "/preferences.json"; }
  std::string lock() const { return root() + "/.onboarding.lock"; }

  // The returned result owns the store and with it the lock. A result that is not kept, as in
  // ASSERT_TRUE(open().ok()), frees the lock at the end of that statement.
  norvi::Result<MachineBoundStore> open(const StoreFaults* faults = nullptr) {
    return MachineBoundStore::open(onboarding, plain_hooks(), parent(), faults);
  }
  // A document written through the store: {"n": n}.
  void put(int n, const std::string& machine = "machine-a") {
    // The local store ends with this helper, so the caller can open its own right afterwards. A
    // failed ASSERT leaves put() but not the calling test.
    auto store = open();
    ASSERT_TRUE(store.ok()) << store_code(store);
    // The read comes first because write needs its stamp: absent for a first document, otherwise
    // that of the document being replaced.
    auto read = store->read(machine);
    ASSERT_TRUE(read.ok()) << store_code(read);
    ASSERT_EQ(store_code(store->write(machine, Json{{"n", n}}, read->stamp)), "ok");
  }
  std::string envelope(const std::string& machine, const Json& data) {
    auto bytes = encode_envelope(onboarding, machine, data);
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns a string.
    EXPECT_TRUE(bytes.ok());
    return *bytes;
  }
};

TEST_F(StoreTest, FirstOpenMakesThePrivateFolderAndLockAndAWriteMakesTheDocument) {
  auto store = open();
  ASSERT_TRUE(store.ok()) << store_code(store);
  EXPECT_EQ(test_support::mode_of(root()), 0700u);
  EXPECT_EQ(test_support::mode_of(lock()), 0600u);
  EXPECT_EQ(store->root_path(), root());
  auto read = store->read("machine-a");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->data, (Json{{"fresh", true}}));
  // An absent stamp tells the later write that no document is expected at that path.
  EXPECT_TRUE(read->stamp.absent());
  EXPECT_FALSE(test_support::exists(doc()));

  // The unsorted keys, the letter outside ASCII and the pair 1 and 1.0 each test one part of the
  // encoding: the stored form has "a" before "b" and keeps the integer and the float apart.
  const Json data = {{"b", "x\u00e9"}, {"a", {1, 1.0, nullptr}}};
  ASSERT_EQ(store_code(store->write("machine-a", data, read->stamp)), "ok");
  EXPECT_EQ(test_support::mode_of(doc()), 0600u);
  auto names = test_support::names_in(root());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".onboarding.lock", "preferences.json"}));
  // Compact, keys sorted, checksum over [tag, machine id, data].
  const std::string checksum = tarve_client::routing_wire::json_digest(
      Json::array({"velko.norvi.onboarding.storage.v1", "machine-a", data}));
  EXPECT_EQ(test_support::slurp(doc()),
            "{\"checksum\":\"" + checksum + "\",\"data\":{\"a\":[1,1.0,null],\"b\":\"x\u00e9\"}," +
                "\"machine_id\":\"machine-a\",\"schema\":\"velko.norvi.onboarding-store.v1\"}");
  auto again = store->read("machine-a");
  ASSERT_TRUE(again.ok()) << store_code(again);
  // The comparison is the strict one because the list holds both 1 and 1.0, and the round trip has
  // to keep their number types as well as their values.
  EXPECT_TRUE(norvi::strict_equal(again->data, data));
  EXPECT_FALSE(again->stamp.absent());
}

TEST_F(StoreTest, PathsAndFoldersThatAreNotPrivateAreRefusedAndLeftAsTheyAre) {
  EXPECT_EQ(store_code(MachineBoundStore::open(onboarding, plain_hooks(), "relative/dir")), "ONBOARDING_PATH_REQUIRED");
  EXPECT_EQ(store_code(MachineBoundStore::open(onboarding, plain_hooks(), parent() + "/../x")), "ONBOARDING_PATH_INVALID");
  // "." pieces and repeated separators do not count.
  EXPECT_EQ(store_code(MachineBoundStore::open(onboarding, plain_hooks(), parent() + "/./")), "ok");

  ::mkdir((tmp / "open").c_str(), 0700);
  ::chmod((tmp / "open").c_str(), 0755);
  // The chmod above sets 0755 exactly, whereas a mode given to mkdir would first be cut by the
  // umask.
  EXPECT_EQ(store_code(MachineBoundStore::open(onboarding, plain_hooks(), tmp / "open")), "ONBOARDING_UNSAFE_ROOT");
  // The parent is judged before anything is made in it, so a refusal leaves no root behind.
  EXPECT_FALSE(test_support::exists(tmp / "open/onboarding-v1"));

  ::mkdir((tmp / "real").c_str(), 0700);
  ::symlink((tmp / "real").c_str(), (tmp / "link").c_str());
  // The link points at a folder of mode 0700, so it is the link itself that is refused and not its
  // target.
  EXPECT_EQ(store_code(MachineBoundStore::open(onboarding, plain_hooks(), tmp / "link")), "ONBOARDING_UNSAFE_ROOT");
  // Here the link is a middle piece of the path, so looking at the last piece alone would not find
  // it.
  EXPECT_EQ(store_code(MachineBoundStore::open(onboarding, plain_hooks(), tmp / "link/inner")), "ONBOARDING_UNSAFE_ROOT");

  // A root that is a link, or a folder of another mode, is refused and never repaired.
  ::mkdir((tmp / "p1").c_str(), 0700);
  ::symlink((tmp / "real").c_str(), (tmp / "p1/onboarding-v1").c_str());
  EXPECT_EQ(store_code(MachineBoundStore::open(onboarding, plain_hooks(), tmp / "p1")), "ONBOARDING_UNSAFE_ROOT");
  ::mkdir((tmp / "p2").c_str(), 0700);
  ::mkdir((tmp / "p2/onboarding-v1").c_str(), 0700);
  ::chmod((tmp / "p2/onboarding-v1").c_str(), 0750);
  EXPECT_EQ(store_code(MachineBoundStore::open(onboarding, plain_hooks(), tmp / "p2")), "ONBOARDING_UNSAFE_ROOT");
  // The mode is still 0750: opening did not tighten it to 0700.
  EXPECT_EQ(test_support::mode_of(tmp / "p2/onboarding-v1"), 0750u);
  // "/" is no private folder of anyone's.
  EXPECT_EQ(store_code(MachineBoundStore::open(onboarding, plain_hooks(), "/")), "ONBOARDING_UNSAFE_ROOT");
  ::mkdir((tmp / "p3").c_str(), 0700);
  // A regular file in the root's place gets the same code as a link or a wrong mode.
  test_support::write_file(tmp / "p3/onboarding-v1", "x");
  EXPECT_EQ(store_code(MachineBoundStore::open(onboarding, plain_hooks(), tmp / "p3")), "ONBOARDING_UNSAFE_ROOT");
}

TEST_F(StoreTest, LockFilesThatAreNotPrivateRegularFilesAreRefused) {
  // This open creates the root and the lock file, and its store is gone by the end of the line.
  // The cases below therefore fail on the kind of file they find and not on a held lock.
  ASSERT_TRUE(open().ok());
  ::chmod(lock().c_str(), 0644);
  EXPECT_EQ(store_code(open()), "ONBOARDING_UNSAFE_FILE");
  EXPECT_EQ(test_support::mode_of(lock()), 0644u);
  ::unlink(lock().c_str());
  // The link target is a plain empty file, which leaves the link as the reason for the refusal.
  test_support::write_file(tmp / "elsewhere", "");
  ::symlink((tmp / "elsewhere").c_str(), lock().c_str());
  EXPECT_EQ(store_code(open()), "ONBOARDING_UNSAFE_FILE");
  ::unlink(lock().c_str());
  ::mkfifo(lock().c_str(), 0600);
  // Opening one end of a FIFO can block until the other end is opened, so this case also shows
  // that the refusal comes without hanging.
  EXPECT_EQ(store_code(open()), "ONBOARDING_UNSAFE_FILE");
  ::unlink(lock().c_str());
  test_support::write_file(lock(), "");
  ::link(lock().c_str(), (tmp / "second-name").c_str());
  // The lock file is a regular file again, but it now has two names, and a link count of two is
  // enough to refuse it.
  EXPECT_EQ(store_code(open()), "ONBOARDING_UNSAFE_FILE");
}

TEST_F(StoreTest, ASecondOpenWaitsAboutOneSecondThenIsBusy) {
  auto first = open();
  ASSERT_TRUE(first.ok());
  const auto start = std::chrono::steady_clock::now();
  // Both stores live in this one process. A classic fcntl lock belongs to the process and would
  // let the second open through, so the lock has to conflict between two opens as well.
  EXPECT_EQ(store_code(open()), "ONBOARDING_STORE_BUSY");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The bound sits 100 ms below the second that the test names, to leave room for timing.
  EXPECT_GE(waited, std::chrono::milliseconds(900));  // its upper end is measured by bench/lock_wait_bench
  // Assigning an error destroys the store held in the result, and that releases the lock.
  first = norvi::Status::Error("dropped");
  EXPECT_EQ(store_code(open()), "ok");
}

TEST_F(StoreTest, AChildProcessNeverKeepsTheLock) {
  auto store = open();
  ASSERT_TRUE(store.ok());
  pid_t child = 0;
  char sleep_path[] = "/bin/sleep";
  // Five seconds outlast the wait of about one second in the open below, so the child is still
  // running when the lock is tried.
  char seconds[] = "5";
  char* argv[] = {sleep_path, seconds, nullptr};
  // With no file actions given, the child inherits each descriptor that is not marked
  // close-on-exec. A lock descriptor without that mark would show up in the listing below.
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  // The child holds none of the store's descriptors.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    // A descriptor whose link can't be read gives an empty target and no exception, and an empty
    // target passes the check.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    EXPECT_EQ(target.find(root()), std::string::npos) << target;
  }
  // Dropped by us, the lock is free although the child still runs: a lock it kept would make this open busy.
  store = norvi::Status::Error("dropped");
  EXPECT_EQ(store_code(open()), "ok");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(StoreTest, TheSizeCapHoldsForTheDocumentOnDiskAndForANewOne) {
  ASSERT_TRUE(open().ok());
  const std::string bytes = envelope("m", Json{{"pad", "x"}});
  // White space after the document keeps it valid: exactly the cap is read, one byte more is refused.
  test_support::write_file(doc(), bytes + std::string(onboarding.size_cap - bytes.size(), ' '));
  {
    // The inner scope drops this store, so the open further down finds the lock free.
    auto store = open();
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store_code(store->read("m")), "ok");
  }
  test_support::write_file(doc(), bytes + std::string(onboarding.size_cap - bytes.size() + 1, ' '));
  const std::string before = test_support::slurp(doc());
  auto store = open();
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store_code(store->read("m")), "ONBOARDING_STORE_LIMIT");
  // An encoding above the cap is refused before anything is touched.
  const std::size_t overhead = envelope("m", Json{{"pad", ""}}).size();
  // The empty stamp does not match the document on disk either. That the answer is the limit code
  // shows that the size is checked before the stamp.
  EXPECT_EQ(store_code(store->write("m", Json{{"pad", std::string(onboarding.size_cap - overhead + 1, 'y')}}, StoreStamp{})),
            "ONBOARDING_STORE_LIMIT");
  EXPECT_EQ(test_support::slurp(doc()), before);
}

TEST_F(StoreTest, DocumentsThatAreNotThisDevicesEnvelopeAreRefusedUnchanged) {
  put(1);
  const std::string good = test_support::slurp(doc());
  // Puts the given bytes in place, reads them through a new store and checks that the refused file
  // was left as it was. The store ends with the call, so the next case can open again.
  auto with = [&](const std::string& bytes) {
    test_support::write_file(doc(), bytes);
    auto store = open();
    EXPECT_TRUE(store.ok());
    auto read = store->read("machine-a");
    EXPECT_EQ(test_support::slurp(doc()), bytes);
    return store_code(read);
  };
  Json parsed = Json::parse(good);
  // Edits a copy and leaves the old checksum in place, so a change to the data shows up as a
  // broken binding.
  auto edited = [&](auto change) {
    Json copy = parsed;
    change(copy);
    return copy.dump();
  };
  // The codes show the order of the checks: parsing, where a repeated key counts as corrupt, then
  // the envelope's keys, then schema, machine and checksum, and last the hook's data check. The
  // number 1.0 in place of 1 breaks the checksum because the two encode differently. The envelope
  // for machine-b has a correct checksum of its own and is still refused for machine-a.
  const struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"{not json", "ONBOARDING_STORE_CORRUPT"},
      {"{\"a\":1,\"a\":2}", "ONBOARDING_STORE_CORRUPT"},
      {"[1]", "T_OBJECT_REQUIRED"},
      {edited([](Json& d) { d["extra"] = 1; }), "T_UNKNOWN_OR_MISSING_FIELD"},
      {edited([](Json& d) { d.erase("checksum"); }), "T_UNKNOWN_OR_MISSING_FIELD"},
      {edited([](Json& d) { d["data"]["n"] = 2; }), "ONBOARDING_STORE_BINDING_INVALID"},
      {edited([](Json& d) { d["data"]["n"] = 1.0; }), "ONBOARDING_STORE_BINDING_INVALID"},
      {edited([](Json& d) { d["schema"] = "velko.norvi.local-profile-store.v1"; }), "ONBOARDING_STORE_BINDING_INVALID"},
      {edited([](Json& d) { d["machine_id"] = "machine-b"; }), "ONBOARDING_STORE_BINDING_INVALID"},
      {edited([](Json& d) { d["checksum"] = 5; }), "ONBOARDING_STORE_BINDING_INVALID"},
      {envelope("machine-b", Json{{"n", 1}}), "ONBOARDING_STORE_BINDING_INVALID"},
      {envelope("machine-a", Json{{"refuse", 1}}), "ONBOARDING_STATE_INVALID"},
      {good, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.bytes), c.want) << c.bytes;
  ::chmod(doc().c_str(), 0640);
  // The temporary result lives to the end of the full expression, so the store is still open and
  // locked while it reads.
  EXPECT_EQ(store_code(open()->read("machine-a")), "ONBOARDING_UNSAFE_FILE");
  EXPECT_EQ(test_support::mode_of(doc()), 0640u);
}

TEST_F(StoreTest, AWriteReplacesOnlyTheDocumentItRead) {
  put(1);
  const std::string one = test_support::slurp(doc());
  auto store = open();
  ASSERT_TRUE(store.ok());
  auto read = store->read("machine-a");
  ASSERT_TRUE(read.ok());
  // No document was expected, but there is one.
  EXPECT_EQ(store_code(store->write("machine-a", Json{{"n", 2}}, StoreStamp{})), "ONBOARDING_FILE_CHANGED");
  // Touched since it was read: another modification time.
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  // Only the times change here and the bytes stay equal, so the stamp has to cover more than the
  // content.
  ASSERT_EQ(::utimes(doc().c_str(), times), 0);
  EXPECT_EQ(store_code(store->write("machine-a", Json{{"n", 2}}, read->stamp)), "ONBOARDING_FILE_CHANGED");
  EXPECT_EQ(test_support::slurp(doc()), one);
  auto names = test_support::names_in(root());
  // The two names are the lock file and the document.
  EXPECT_EQ(names.size(), 2u) << "no temporary file stays behind";
}

TEST_F(StoreTest, OnlyAWriteRemovesLeftoversAndOnlyThoseOfItsOwnExactForm) {
  put(1);
  // The exact form is the row's prefix followed by 48 lower-case hex digits.
  const std::string hex(48, 'a');
  const std::string own = ".tmp-onboarding-" + hex;
  test_support::write_file(root() + "/" + own, "left by a killed write");
  // Names and files that only look like it: each is someone else's and stays.
  const std::vector<std::string> others = {".tmp-onboarding-" + hex + "0", ".tmp-onboarding-" + hex.substr(1),
                                           ".tmp-onboarding-" + std::string(48, 'A'), ".tmp-onboarding-notes",
                                           ".tmp-local-profile-" + hex, "tmp-onboarding-" + hex};
  // In order these have 49 digits, 47 digits, capitals, a word, the other row's prefix and no
  // leading dot.
  for (const auto& name : others) test_support::write_file(root() + "/" + name, "other");
  // From here on the names are exact and the file itself is what differs: this one has mode 0644,
  // the next has a second link, and the last is a folder.
  const std::string wide = ".tmp-onboarding-" + std::string(48, 'c');
  test_support::write_file(root() + "/" + wide, "readable by others", 0644);
  ::chmod((root() + "/" + wide).c_str(), 0644);
  const std::string linked = ".tmp-onboarding-" + std::string(48, 'd');
  test_support::write_file(root() + "/" + linked, "a second name");
  ASSERT_EQ(::link((root() + "/" + linked).c_str(), (tmp / "elsewhere").c_str()), 0);
  const std::string folder = ".tmp-onboarding-" + std::string(48, 'e');
  ASSERT_EQ(::mkdir((root() + "/" + folder).c_str(), 0700), 0);
  auto present = [&](const std::string& name) { return test_support::exists(root() + "/" + name); };

  // Opening and reading remove nothing.
  auto store = open();
  ASSERT_TRUE(store.ok());
  auto read = store->read("machine-a");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(present(own));
  // A write removes its own form only.
  ASSERT_EQ(store_code(store->write("machine-a", Json{{"n", 2}}, read->stamp)), "ok");
  EXPECT_FALSE(present(own));
  for (const auto& name : others) EXPECT_TRUE(present(name)) << name;
  EXPECT_TRUE(present(wide));
  EXPECT_TRUE(present(linked));
  EXPECT_TRUE(present(folder));
}

TEST_F(StoreTest, AChangeWhileTheTemporaryFileIsWrittenIsCaughtBeforeTheRename) {
  put(1);
  std::string seen_temporary;
  StoreFaults faults;
  // The store calls this hook once the temporary file exists and before the rename, which is the
  // gap that a check made at the start of the write would not cover.
  faults.temporary_written = [&](const std::string& name) {
    seen_temporary = name;
    EXPECT_TRUE(test_support::exists(root() + "/" + name));
    // A writer that does not take the lock replaces the document meanwhile.
    test_support::write_file(doc() + ".other", envelope("machine-a", Json{{"n", 7}}));
    ::rename((doc() + ".other").c_str(), doc().c_str());
  };
  // The store gets the address of faults, so faults is declared first and outlives it.
  auto store = open(&faults);
  ASSERT_TRUE(store.ok());
  auto read = store->read("machine-a");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(store_code(store->write("machine-a", Json{{"n", 2}}, read->stamp)), "ONBOARDING_FILE_CHANGED");
  // rfind with position 0 matches at the start only, which makes it a prefix test.
  EXPECT_EQ(seen_temporary.rfind(".tmp-onboarding-", 0), 0u) << seen_temporary;
  EXPECT_EQ(seen_temporary.size(), std::string(".tmp-onboarding-").size() + 48);
  EXPECT_FALSE(test_support::exists(root() + "/" + seen_temporary));
  // The other writer's 7 stays in place. A rename without a second check would have put 2 over it.
  EXPECT_EQ(Json::parse(test_support::slurp(doc()))["data"]["n"], 7);
}

TEST_F(StoreTest, AMovedRootOrReplacedLockFileNoLongerBindsTheStore) {
  put(1);
  {
    auto store = open();
    ASSERT_TRUE(store.ok());
    ::rename(root().c_str(), (tmp / "moved").c_str());
    ::mkdir(root().c_str(), 0700);
    test_support::write_file(lock(), "");
    // The held folder still exists as "moved", but the path now leads to another folder, so the
    // store must not go on under the old name.
    EXPECT_EQ(store_code(store->read("machine-a")), "ONBOARDING_ROOT_CHANGED");
    EXPECT_EQ(store_code(store->write("machine-a", Json{{"n", 3}}, StoreStamp{})), "ONBOARDING_ROOT_CHANGED");
    // The refused write left nothing in the folder that took the root's place.
    EXPECT_FALSE(test_support::exists(doc()));
  }
  std::filesystem::remove_all(root());
  ::rename((tmp / "moved").c_str(), root().c_str());
  // The first store ended with its block, so the lock in the folder that was moved back is free
  // again.
  auto store = open();
  ASSERT_TRUE(store.ok());
  // The held lock file moves to another name; a new one takes its name.
  ::rename(lock().c_str(), (root() + "/moved-lock").c_str());
  // The root is still the right one, but nothing bears the lock's name any more.
  EXPECT_EQ(store_code(store->read("machine-a")), "ONBOARDING_NOT_FOUND");
  test_support::write_file(lock(), "");
  // The name exists again and belongs to a new file, so finding the name is not enough: it has to
  // be the file that is held.
  EXPECT_EQ(store_code(store->read("machine-a")), "ONBOARDING_LOCK_CHANGED");
  // Removed altogether, the held file is no private file any more.
  ::unlink((root() + "/moved-lock").c_str());
  // Its last name is gone, so the open file has a link count of zero where a private file has one.
  EXPECT_EQ(store_code(store->read("machine-a")), "ONBOARDING_UNSAFE_FILE");
}

TEST_F(StoreTest, TheLocalProfileRowHasItsOwnNamesPrefixAndCap) {
  const StoreInstance& profile = local_profile_store_instance();
  // The cap is 4 * 1024 * 1024 bytes.
  EXPECT_EQ(profile.size_cap, 4194304u);
  EXPECT_NE(profile.checksum_tag, onboarding.checksum_tag);
  // The onboarding tests use the same hooks, so the differences seen below come from the row
  // alone.
  auto store = MachineBoundStore::open(profile, plain_hooks(), parent());
  ASSERT_TRUE(store.ok()) << store_code(store);
  EXPECT_EQ(test_support::mode_of(tmp / "local-profile-v1"), 0700u);
  EXPECT_EQ(test_support::mode_of(tmp / "local-profile-v1/.profile.lock"), 0600u);
  auto read = store->read("owner");
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(store_code(store->write("owner", Json{{"n", 1}}, read->stamp)), "ok");
  const Json written = Json::parse(test_support::slurp(tmp / "local-profile-v1/profile.json"));
  EXPECT_EQ(written["schema"], "velko.norvi.local-profile-store.v1");
  EXPECT_EQ(store_code(store->read("someone-else")), "LOCAL_PROFILE_STORE_BINDING_INVALID");
  // The busy lock and the unsafe lock speak with the row's prefix.
  EXPECT_EQ(store_code(MachineBoundStore::open(profile, plain_hooks(), parent())), "LOCAL_PROFILE_STORE_BUSY");
  // Without this drop the last open would meet a held lock, as the one above did.
  store = norvi::Status::Error("dropped");
  ::chmod((tmp / "local-profile-v1/.profile.lock").c_str(), 0640);
  EXPECT_EQ(store_code(MachineBoundStore::open(profile, plain_hooks(), parent())), "LOCAL_PROFILE_UNSAFE_FILE");
}

// ---- Permission cases (as an ordinary user) -----------------------------------------------------------------------

TEST_F(StoreTest, PermsAnAncestorWithoutSearchPermissionIsAnUnsafeRoot) {
  // For root the mode bits set below would not block the path, and the case would prove nothing.
  NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits; run as an ordinary user (label perms)");
  ::mkdir((tmp / "shut").c_str(), 0700);
  ::mkdir((tmp / "shut/data").c_str(), 0700);
  ::chmod((tmp / "shut").c_str(), 0600);
  // Mode 0600 on "shut" lacks the search bit, so "data" can't be reached although its own mode is
  // 0700.
  EXPECT_EQ(store_code(MachineBoundStore::open(onboarding, plain_hooks(), tmp / "shut/data")), "ONBOARDING_UNSAFE_ROOT");
  ::chmod((tmp / "shut").c_str(), 0700);
  // The mode is restored first, because otherwise this check would miss a folder that does exist.
  EXPECT_FALSE(test_support::exists(tmp / "shut/data/onboarding-v1"));
}


}  // namespace
}  // namespace velko_norvi
