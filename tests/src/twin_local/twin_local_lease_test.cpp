// The migration lease, the link-free walk and the hub client lock snapshot.
#include "twin_local/twin_local_lease.hpp"

#include <sys/file.h>

#include <chrono>

#include <gtest/gtest.h>

#include "tests/src/twin_local/twin_local_fixtures.hpp"
#include "twin_local/twin_local_locks.hpp"

namespace {

using test_support::TempDir;
using test_support::mode_of;
using test_support::write_file;
using twin_test::FlockHolder;
using twin_test::code_of;

}  // namespace

// The inner scope ends the first lease, so the second take runs against a lock file that a
// finished lease left behind.
TEST(MigrationLease, FirstTakeLeavesAnEmptyPrivateLockFileThatLaterRunsReuse) {
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  const std::string lock = root + "/.channel-migration-v1.lock";
  {
    auto lease = twin_local::take_migration_lease(root);
    ASSERT_TRUE(lease.ok()) << code_of(lease);
    // The mode is compared in octal: 0600 is read and write for the owner and nothing for group or
    // others.
    EXPECT_EQ(mode_of(lock), 0600u);
    EXPECT_EQ(test_support::slurp(lock), "");
    EXPECT_TRUE(twin_local::verify_migration_lease(*lease).ok());
    // Another descriptor, even in this process, is another claimant.
    EXPECT_EQ(code_of(twin_local::take_migration_lease(root)), "TWIN_MIGRATION_BUSY");
  }
  // The inode number is read before and after the second take. Equal numbers show that the file
  // was neither deleted nor recreated, which matters because two claimants locking different
  // inodes under one name would not exclude each other.
  struct stat before;
  ASSERT_EQ(::stat(lock.c_str(), &before), 0);
  auto again = twin_local::take_migration_lease(root);
  ASSERT_TRUE(again.ok()) << code_of(again);
  struct stat after;
  ASSERT_EQ(::stat(lock.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(MigrationLease, AnotherProcessHoldingItGivesBusyAtOnce) {
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  { ASSERT_TRUE(twin_local::take_migration_lease(root).ok()); }
  // The lease taken above was a temporary that ended with its statement, so it leaves the lock
  // file in place but unlocked for the holder to lock.
  FlockHolder holder(root + "/.channel-migration-v1.lock");
  ASSERT_TRUE(holder.held()) << "flock(1) is needed for this test";
  // Busy while the holder holds it for seconds more: the lease does not wait for the holder (how fast it
  // answers is measured by bench/lock_wait_bench).
  auto lease = twin_local::take_migration_lease(root);
  // The file itself is in order here, so the answer must be the busy code and not the unsafe one.
  EXPECT_EQ(code_of(lease), "TWIN_MIGRATION_BUSY");
}

TEST(MigrationLease, LockFilesThatAreNotEmptyPrivateSingleLinkFilesAreUnsafe) {
  // Each case gets the root and the lock path and puts something at that path before a lease has
  // ever been taken there.
  const std::vector<std::pair<const char*, std::function<void(const std::string&, const std::string&)>>> cases = {
      {"one byte", [](const std::string&, const std::string& lock) { write_file(lock, "x"); }},
      {"mode 0644", [](const std::string&, const std::string& lock) { write_file(lock, "", 0644); }},
      {"two links",
       [](const std::string& root, const std::string& lock) {
         // The file is empty and private, so the link count of two is the one thing wrong with it.
         write_file(lock, "");
         ASSERT_EQ(::link(lock.c_str(), (root + "/second").c_str()), 0);
       }},
      {"symbolic link",
       [](const std::string& root, const std::string& lock) {
         // The target would pass as a lock file on its own, so the refusal has to come from the
         // link and not from what it leads to.
         write_file(root + "/target", "");
         ASSERT_EQ(::symlink("target", lock.c_str()), 0);
       }},
      {"fifo", [](const std::string&, const std::string& lock) { twin_test::make_fifo(lock); }},
  };
  // Each case has its own directory, so an odd lock file or extra name from one case cannot reach
  // the next.
  for (const auto& [label, make] : cases) {
    TempDir t;
    const std::string root = twin_test::lite_root(t);
    const std::string lock = root + "/.channel-migration-v1.lock";
    make(root, lock);
    EXPECT_EQ(code_of(twin_local::take_migration_lease(root)), "TWIN_MIGRATION_LEASE_UNSAFE") << label;
  }
}

// Three leases are taken in turn, and each is checked after its lock file or its root has changed
// underneath it.
TEST(MigrationLease, ReplacedLockFileOrRootIsChanged) {
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  const std::string lock = root + "/.channel-migration-v1.lock";
  {
    auto lease = twin_local::take_migration_lease(root);
    ASSERT_TRUE(lease.ok());
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    // The new file has the same name, size and mode as the old one. The lease still holds the
    // unlinked file open, so the two cannot share an inode number, and identity alone tells them
    // apart.
    write_file(lock, "");
    EXPECT_EQ(code_of(twin_local::verify_migration_lease(*lease)), "TWIN_MIGRATION_LEASE_CHANGED");
  }
  {
    // This lease takes the replacement file left by the block above, which is pristine and free
    // again because the first lease has ended.
    auto lease = twin_local::take_migration_lease(root);
    ASSERT_TRUE(lease.ok());
    // Here the inode stays the same and the size goes from 0 to 1, so a check of identity alone
    // would not notice it.
    ASSERT_EQ(::truncate(lock.c_str(), 1), 0);  // written to
    EXPECT_EQ(code_of(twin_local::verify_migration_lease(*lease)), "TWIN_MIGRATION_LEASE_CHANGED");
    // The file is emptied again because the next block takes a lease on it, and a lock file of one
    // byte would be refused as unsafe.
    ASSERT_EQ(::truncate(lock.c_str(), 0), 0);
  }
  {
    auto lease = twin_local::take_migration_lease(root);
    ASSERT_TRUE(lease.ok());
    // The locked file is untouched inside the renamed directory. Verification has to look at the
    // root path again to see that another directory now stands there.
    ASSERT_EQ(::rename(root.c_str(), (t / "aside").c_str()), 0);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    write_file(lock, "");
    EXPECT_EQ(code_of(twin_local::verify_migration_lease(*lease)), "TWIN_MIGRATION_LEASE_CHANGED");
  }
}

TEST(MigrationLease, PathsWalkWithoutLinksDotsOrLooseModes) {
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  auto plain = twin_local::open_path_chain(root);
  ASSERT_TRUE(plain.ok());
  // If the temporary directory were /tmp/x, this would give //tmp/x//, the app id and a closing
  // slash. Repeated and trailing slashes are accepted and yield the same chain as the plain
  // spelling.
  const std::string doubled = "/" + t.path() + "//" + velko_norvi::channel_ids::kLiteAppId + "/";
  auto walked = twin_local::open_path_chain(doubled);
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(walked->chain, plain->chain);
  EXPECT_TRUE(twin_local::take_migration_lease(doubled).ok());

  const std::string app = velko_norvi::channel_ids::kLiteAppId;
  // The refusal goes by the spelling: the first two paths would resolve to the valid root itself.
  // The others end in a parent step, pass through a name that was not created, or are relative.
  for (const std::string& bad : {t.path() + "/./" + app, root + "/.", root + "/..", t.path() + "/x/../" + app,
                                 std::string("relative/") + app}) {
    EXPECT_EQ(code_of(twin_local::take_migration_lease(bad)), "TWIN_MIGRATION_LEASE_UNSAFE") << bad;
  }
  // A linked parent on the way.
  ASSERT_EQ(::symlink(t.path().c_str(), (t / "linked").c_str()), 0);
  // The link leads to the real parent, so this path would reach the valid root if links were
  // followed.
  EXPECT_EQ(code_of(twin_local::take_migration_lease(t / "linked/" + app)), "TWIN_MIGRATION_LEASE_UNSAFE");
  // A loose root is refused and left as it is.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  EXPECT_EQ(code_of(twin_local::take_migration_lease(root)), "TWIN_MIGRATION_LEASE_UNSAFE");
  EXPECT_EQ(mode_of(root), 0755u);
}

TEST(NativeLockSnapshot, FlockTrafficPassesButCreationAndReplacementDoNot) {
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  {
    // Absence is part of what the snapshot records, which is why creating a lock file later counts
    // as a change.
    auto snapshot = twin_local::snapshot_native_locks(root);  // both absent
    ASSERT_TRUE(snapshot.ok()) << code_of(snapshot);
    EXPECT_TRUE(twin_local::verify_native_locks(*snapshot).ok());
    write_file(root + "/.drafts.lock", "");
    EXPECT_EQ(code_of(twin_local::verify_native_locks(*snapshot)), "TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED");
  }
  write_file(root + "/.device.lock", "");
  {
    auto snapshot = twin_local::snapshot_native_locks(root);
    ASSERT_TRUE(snapshot.ok()) << code_of(snapshot);
    { FlockHolder holder(root + "/.device.lock"); ASSERT_TRUE(holder.held()); }
    // Locking and unlocking leave the file itself as it was, so a client that merely used the lock
    // does not upset the snapshot.
    EXPECT_TRUE(twin_local::verify_native_locks(*snapshot).ok());
    ASSERT_EQ(::unlink((root + "/.device.lock").c_str()), 0);
    write_file(root + "/.device.lock", "");
    EXPECT_EQ(code_of(twin_local::verify_native_locks(*snapshot)), "TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED");
  }
  {
    // Both lock files exist by now: the drafts one from the first block and the recreated device
    // one from the second.
    auto snapshot = twin_local::snapshot_native_locks(root);
    ASSERT_TRUE(snapshot.ok());
    ASSERT_EQ(::rename(root.c_str(), (t / "aside").c_str()), 0);
    ASSERT_EQ(::rename((t / "aside").c_str(), root.c_str()), 0);
    EXPECT_TRUE(twin_local::verify_native_locks(*snapshot).ok());  // the same directory back in place
    ASSERT_EQ(::rename(root.c_str(), (t / "aside").c_str()), 0);
    // The root is built anew with both lock files, so the same names are present as in the
    // snapshot and only the identity of the directory and files differs.
    twin_test::lite_root(t);
    write_file(root + "/.device.lock", "");
    write_file(root + "/.drafts.lock", "");
    EXPECT_EQ(code_of(twin_local::verify_native_locks(*snapshot)), "TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED");
  }
}

TEST(NativeLockSnapshot, LockFilesThatAreNotPristineAreUnsafe) {
  // Each case spoils the drafts lock and leaves the device lock absent, which is acceptable, so
  // the answer comes from the one file.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
      {"one byte", [](const std::string& root) { write_file(root + "/.drafts.lock", "x"); }},
      {"mode 0644", [](const std::string& root) { write_file(root + "/.drafts.lock", "", 0644); }},
      {"two links",
       [](const std::string& root) {
         write_file(root + "/.drafts.lock", "");
         ::link((root + "/.drafts.lock").c_str(), (root + "/other").c_str());
       }},
      {"symbolic link",
       [](const std::string& root) {
         // The target is an empty file that would do as a lock file, so the link alone is refused.
         write_file(root + "/real", "");
         ::symlink("real", (root + "/.drafts.lock").c_str());
       }},
  };
  for (const auto& [label, make] : cases) {
    TempDir t;
    const std::string root = twin_test::lite_root(t);
    make(root);
    EXPECT_EQ(code_of(twin_local::snapshot_native_locks(root)), "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE") << label;
  }
  // At verification as well.
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  write_file(root + "/.device.lock", "");
  auto snapshot = twin_local::snapshot_native_locks(root);
  ASSERT_TRUE(snapshot.ok());
  // The inode is unchanged, but the mode no longer fits. Verification reports this as unsafe,
  // while a created or replaced file is reported as changed.
  ASSERT_EQ(::chmod((root + "/.device.lock").c_str(), 0644), 0);
  EXPECT_EQ(code_of(twin_local::verify_native_locks(*snapshot)), "TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE");
  // A root that cannot be opened is answered with the lease's code, not with one of the lock
  // snapshot's own.
  EXPECT_EQ(code_of(twin_local::snapshot_native_locks(t / "missing")), "TWIN_MIGRATION_LEASE_UNSAFE");
}
