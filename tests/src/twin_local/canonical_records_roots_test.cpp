// The records path chains and the canonical records root binding over temporary data homes: walk rules, recorded
// entries, the split domain and its frozen binding, the store override.
#include "twin_local/canonical_records_roots.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/src/twin_local/twin_local_fixtures.hpp"
#include "twin_local/channel_ids.hpp"

namespace {

namespace crr = canonical_records_roots;
using norvi::Json;
using twin_test::code_of;
using velko_norvi::channel_ids::kFreeAppId;
using velko_norvi::channel_ids::kLiteAppId;

// The mode passed to mkdir is cut by the process umask, so the chmod after it sets the exact bits;
// 0775 under umask 022 would otherwise end as 0755. It also resets the mode of a folder that
// already exists. Neither result is checked, so a failed call shows up only in the assertions that
// follow.
std::string make_dir(const std::string& path, mode_t mode) {
  ::mkdir(path.c_str(), mode);
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(RecordsPathChains, SharedParentRuleAndRecordedMode) {
  test_support::TempDir t;
  const std::string home = make_dir(t / "home", 0755);
  auto walked = crr::open_path_chain_entry(home + "//", crr::PathChainRole::kOwnedSharedParent);
  ASSERT_TRUE(walked.ok()) << twin_test::code_of(walked);
  // Modes are recorded as plain numbers holding just the permission bits: 0755 octal is 7*64 + 5*8
  // + 5 = 493.
  EXPECT_EQ(walked->entry["mode"], 493);
  // The entry keeps the path exactly as it was given, trailing slashes included.
  EXPECT_EQ(walked->entry["path"], home + "//");
  // The chain ends at the opened folder itself, as a [device, inode] pair that must agree with the
  // entry's own fields.
  EXPECT_EQ(walked->entry["chain"].back(), Json::array({walked->entry["device"], walked->entry["inode"]}));
  // Each mode adds one write bit to the accepted 0755: 0775 for the group, 0757 for everyone else.
  // Either one alone is enough for a refusal.
  for (mode_t bad : {0775, 0757}) {
    ::chmod(home.c_str(), bad);
    EXPECT_EQ(twin_test::code_of(crr::open_path_chain_entry(home, crr::PathChainRole::kOwnedSharedParent)),
              crr::kRecordsParentUnsafe);
  }
  ::chmod(home.c_str(), 0755);
  // The link leads to a folder that is acceptable by itself, so the refusals below come from the
  // link and not from its target. The role picks which code reports it.
  ASSERT_EQ(::symlink(home.c_str(), (t / "link").c_str()), 0);
  EXPECT_EQ(twin_test::code_of(crr::open_path_chain_entry(t / "link", crr::PathChainRole::kOwnedSharedParent)),
            crr::kRecordsParentUnsafe);
  EXPECT_EQ(twin_test::code_of(crr::open_path_chain_entry(t / "link", crr::PathChainRole::kPrivateChannel)),
            "TWIN_MIGRATION_LEASE_UNSAFE");
  // A held parent re-moded within its rule is a changed root, not a walk refusal.
  auto held = crr::open_path_chain_entry(home, crr::PathChainRole::kOwnedSharedParent);
  ASSERT_TRUE(held.ok());
  ::chmod(home.c_str(), 0750);
  EXPECT_EQ(twin_test::code_of(crr::verify_path_chain(*held)), crr::kRecordsRootChanged);
  // A path that is not UTF-8 is refused, never a crash.
  EXPECT_EQ(twin_test::code_of(crr::open_path_chain_entry(home + "/\xff\xfe", crr::PathChainRole::kPrivateChannel)),
            crr::kRecordsChannelPathInvalid);
}

TEST(RecordsPathChains, RecordedPrivateEntryShape) {
  test_support::TempDir t;
  const std::string dir = make_dir(t / "private", 0700);
  auto held = crr::open_path_chain_entry(dir, crr::PathChainRole::kPrivateChannel);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(crr::is_private_channel_entry(held->entry, dir));
  struct Case {
    const char* what;
    const char* key;
    Json value;
  };
  // Each case spoils one field of a valid entry. 448.0 has the same value as the 0700 mode (448)
  // but is not an integer, so comparing by value alone would let it through.
  for (const Case& c : {Case{"float mode", "mode", Json(448.0)}, Case{"shared role", "role", Json("OWNED_SHARED_PARENT")},
                        Case{"empty chain", "chain", Json::array()}, Case{"other uid", "uid", Json(::geteuid() + 1)}}) {
    // A fresh copy for each case keeps one spoiled field from hiding the next.
    Json entry = held->entry;
    entry[c.key] = c.value;
    EXPECT_FALSE(crr::is_private_channel_entry(entry, dir)) << c.what;
  }
  // The path is matched as text: a trailing slash names the same folder and still fails.
  EXPECT_FALSE(crr::is_private_channel_entry(held->entry, dir + "/"));
}

// A data home with the free and lite domain directories, and the channels' data roots elsewhere (split domain).
struct SplitDomain {
  // Members are initialised in the order they are declared, so the temporary folder has to come
  // before the paths built under it, and `apps` before the two roots inside it.
  test_support::TempDir t;
  std::string home = make_dir(t / "home", 0755);
  std::string apps = make_dir(t / "apps", 0755);
  std::string free_root = make_dir(apps + "/" + kFreeAppId, 0700);
  std::string lite_root = make_dir(apps + "/" + kLiteAppId, 0700);
  // Only the path is formed here. Neither this folder nor its parent under `home` exists until
  // something creates it.
  std::string records_root = home + "/" + kLiteAppId + "/local-records-v1";
};

TEST(RecordsRootBinding, SplitDomainCreatesTheDestinationAndFreezesItsBinding) {
  SplitDomain d;
  make_dir(d.home + "/" + kFreeAppId, 0700);
  make_dir(d.home + "/" + kFreeAppId + "/local-records-v1", 0700);
  test_support::write_file(d.home + "/" + kFreeAppId + "/local-records-v1/.hidden", "x");
  auto first = crr::bind_records_root(d.free_root, d.lite_root, d.records_root, nullptr);
  ASSERT_TRUE(first.ok()) << twin_test::code_of(first);
  EXPECT_TRUE(first->domain_split);
  EXPECT_TRUE(first->source_present);
  // The fixture never made this folder; the bind did, and with owner-only access.
  EXPECT_EQ(test_support::mode_of(d.home + "/" + kLiteAppId), 0700u);
  EXPECT_EQ(first->binding_object["destination_root"]["mode"], 448);
  EXPECT_TRUE(crr::check_recorded_binding(first->binding_object).ok());

  const Json recorded = first->binding_object;
  auto again = crr::bind_records_root(d.free_root, d.lite_root, d.records_root, &recorded);
  ASSERT_TRUE(again.ok()) << twin_test::code_of(again);
  EXPECT_EQ(again->binding_object, recorded);

  Json changed = recorded;
  // Element [0][1] is the inode of the chain's first pair, so one number off in an ancestor, with
  // the destination itself untouched, must be enough to break the frozen binding.
  changed["data"]["chain"][0][1] = changed["data"]["chain"][0][1].get<std::uint64_t>() + 1;
  EXPECT_EQ(twin_test::code_of(crr::bind_records_root(d.free_root, d.lite_root, d.records_root, &changed)),
            crr::kRecordsFrozenChanged);
  // The two calls differ on an unknown key: binding against the record tolerates it, while the
  // check of the record's own shape refuses it. A record therefore needs that check as well as a
  // successful bind.
  Json extra = recorded;
  extra["more"] = 1;
  EXPECT_TRUE(crr::bind_records_root(d.free_root, d.lite_root, d.records_root, &extra).ok());
  EXPECT_EQ(twin_test::code_of(crr::check_recorded_binding(extra)), crr::kRecordsBindingInvalid);
}

TEST(RecordsRootBinding, SplitDomainRefusalsAndAbsences) {
  {
    // Each block builds its own domain, since a bind creates folders that would change the
    // starting state of the next case.
    SplitDomain d;
    // Here the records folder sits inside the free data root instead of under the data home.
    make_dir(d.free_root + "/local-records-v1", 0700);
    EXPECT_EQ(twin_test::code_of(crr::bind_records_root(d.free_root, d.lite_root, d.records_root, nullptr)),
              crr::kRecordsLegacyAmbiguous);
  }
  {
    SplitDomain d;
    auto bound = crr::bind_records_root(d.free_root, d.lite_root, d.records_root, nullptr);
    ASSERT_TRUE(bound.ok()) << twin_test::code_of(bound);
    EXPECT_FALSE(bound->source_present);
    EXPECT_TRUE(bound->binding_object["source_root"].is_null());
    // A path recorded absent that is now a dangling link.
    ASSERT_EQ(::symlink("/nonexistent", (d.home + "/" + kFreeAppId).c_str()), 0);
    // The link's target does not exist, so a test that follows links would still report the path
    // as absent. The check has to notice the link itself.
    EXPECT_EQ(twin_test::code_of(crr::verify_records_root_binding(*bound)), crr::kRecordsAbsenceChanged);
  }
  {
    SplitDomain d;
    // The parent folder is the expected one; only the last component differs from
    // `local-records-v1`.
    EXPECT_EQ(twin_test::code_of(crr::bind_records_root(d.free_root, d.lite_root, d.home + "/" + kLiteAppId + "/records",
                                             nullptr)),
              crr::kRecordsChannelPathInvalid);
    // The lite root stands in the free root's place, so both arguments name the same folder.
    EXPECT_EQ(twin_test::code_of(crr::bind_records_root(d.lite_root, d.lite_root, d.records_root, nullptr)),
              crr::kRecordsChannelPathInvalid);
    EXPECT_EQ(twin_test::code_of(crr::capture_source_owner(d.lite_root)), "TWIN_SOURCE_OWNER_UNSAFE");
  }
}

// The variable belongs to the whole process, so it must be cleared before other tests bind. The
// checks after it is set are EXPECT, which carry on after a failure and so still reach the
// unsetenv; an ASSERT would return early and leave it set. A relative value such as "x" does not
// block the bind.
TEST(RecordsRootBinding, StoreOverrideIsRefusedWhenAbsolute) {
  SplitDomain d;
  ::setenv(crr::kStoreOverrideVariable, "/x", 1);
  EXPECT_EQ(twin_test::code_of(crr::bind_records_root(d.free_root, d.lite_root, d.records_root, nullptr)),
            crr::kRecordsStoreOverride);
  ::setenv(crr::kStoreOverrideVariable, "x", 1);
  EXPECT_TRUE(crr::bind_records_root(d.free_root, d.lite_root, d.records_root, nullptr).ok());
  ::unsetenv(crr::kStoreOverrideVariable);
}

}  // namespace
