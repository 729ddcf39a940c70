// The held chains behind the owner guard, the lease and the lock snapshot: whatever they prove, each check answers
// as a walk from "/" would, for a change below the data root's parent as much as for one of the root itself.
#include "twin_local/twin_local_chain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/src/twin_local/twin_local_fixtures.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_locks.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace {

using test_support::TempDir;
using twin_test::code_of;

// One change to the tree and the code each of the three verifiers must then give; "ok" is what
// `code_of` yields for success.
struct ChainCase {
  const char* label;
  // Given the temporary folder and the data root <temp>/a/<free id>.
  std::function<void(const TempDir&, const std::string&)> change;
  const char* owner;  // verify_saved_owner
  const char* lease;  // verify_migration_lease
  const char* locks;  // verify_native_locks
};

}  // namespace

// All three guards are captured on an untouched tree, then the change is made, then each is
// verified against what it captured. The codes differ by guard, so a single change can read as
// CHANGED for one and UNSAFE for another.
TEST(HeldChain, EveryGuardAnswersAsAFreshWalk) {
  const char* id = velko_norvi::channel_ids::kFreeAppId;
  const std::vector<ChainCase> cases = {
      {"a file created beside the root",
       [](const TempDir& t, const std::string&) { test_support::write_file(t / "a/note", "x"); }, "ok", "ok",
       "ok"},
      {"the parent swapped for a new folder holding the very same root",
       [id](const TempDir& t, const std::string& root) {
         // The root is moved into `a2` before the folders trade names. A rename keeps the inode,
         // so afterwards the root has the same path and the same identity, and only its parent is
         // a different folder. Comparing the root alone would miss this.
         ASSERT_EQ(::mkdir((t / "a2").c_str(), 0755), 0);
         ASSERT_EQ(::rename(root.c_str(), (t / "a2" + "/" + id).c_str()), 0);
         ASSERT_EQ(::rename((t / "a").c_str(), (t / "a-old").c_str()), 0);
         ASSERT_EQ(::rename((t / "a2").c_str(), (t / "a").c_str()), 0);
       },
       "TWIN_SOURCE_OWNER_CHANGED", "TWIN_MIGRATION_LEASE_CHANGED", "TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED"},
      {"the parent reached through a link",
       [](const TempDir& t, const std::string&) {
         // The relative target "b" resolves beside the link, so the old path still reaches the
         // very same folders and inodes. Only a walk that refuses to follow links can tell.
         ASSERT_EQ(::rename((t / "a").c_str(), (t / "b").c_str()), 0);
         ASSERT_EQ(::symlink("b", (t / "a").c_str()), 0);
       },
       "TWIN_SOURCE_OWNER_CHANGED", "TWIN_MIGRATION_LEASE_UNSAFE", "TWIN_MIGRATION_LEASE_UNSAFE"},
      {"the root opened to its group",
       [](const TempDir&, const std::string& root) { ASSERT_EQ(::chmod(root.c_str(), 0750), 0); },
       "TWIN_SOURCE_OWNER_CHANGED", "TWIN_MIGRATION_LEASE_UNSAFE", "TWIN_MIGRATION_LEASE_UNSAFE"},
  };
  for (const ChainCase& c : cases) {
    // A new folder for every case, because the changes are not undone.
    TempDir t;
    ASSERT_EQ(::mkdir((t / "a").c_str(), 0755), 0);
    const std::string root = t / "a" + "/" + id;
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // Sets the exact mode whatever the umask took from mkdir.
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    test_support::write_file(root + "/device.json", twin_test::device_json("dev-1"));
    auto owner = twin_local::capture_saved_owner(root);
    // Two layers are tested: the capture succeeded, and it found an owner to save. The double
    // dereference below depends on both.
    ASSERT_TRUE(owner.ok() && owner->has_value()) << c.label;
    auto lease = twin_local::take_migration_lease(root);
    ASSERT_TRUE(lease.ok()) << c.label << ": " << code_of(lease);
    auto locks = twin_local::snapshot_native_locks(root);
    ASSERT_TRUE(locks.ok()) << c.label << ": " << code_of(locks);
    // The quick proof stands behind the unchanged chain of each.
    ASSERT_TRUE((*owner)->held_chain && (*owner)->held_chain->proves_same_chain()) << c.label;
    // Without these, a guard that held no chain could still pass the checks below by walking
    // afresh, and the held chain would go untested.
    ASSERT_TRUE(lease->held_chain && locks->held_chain) << c.label;

    // An ASSERT that fails inside the change returns only from that function, so the checks below
    // still run.
    c.change(t, root);
    EXPECT_EQ(code_of(twin_local::verify_saved_owner(**owner)), c.owner) << c.label;
    EXPECT_EQ(code_of(twin_local::verify_migration_lease(*lease)), c.lease) << c.label;
    EXPECT_EQ(code_of(twin_local::verify_native_locks(*locks)), c.locks) << c.label;
  }
}

TEST(HeldChain, HoldsOnlyTheChainItWasGiven) {
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  auto walked = twin_local::open_path_chain(root);
  ASSERT_TRUE(walked.ok());
  EXPECT_NE(twin_local::HeldChain::hold(root, walked->chain), nullptr);
  norvi::fs::PathChain other = walked->chain;
  // One inode off in the last link means the chain no longer describes the folder at `root`.
  other.back().inode += 1;
  EXPECT_EQ(twin_local::HeldChain::hold(root, other), nullptr);
  // Dropping the altered link leaves only correct ones, so this refusal is for a chain that stops
  // one folder short.
  other.pop_back();
  EXPECT_EQ(twin_local::HeldChain::hold(root, other), nullptr);
}
