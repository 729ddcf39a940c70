// Permission cases that only an ordinary user sees: root passes every permission bit.
#include "brackenfold/src/registry.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/brackenfold/registry_fixture.hpp"
#include "tests/support/rig.hpp"

namespace norvi_brackenfold {
namespace {

// Each test gets its own copy of the built catalogue in a temporary folder, so the mode changes
// below never reach the shared build.
class RegistryPermsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVI_NEEDS_ORDINARY_USER("root passes permission bits; run as an ordinary user");
    catalogue = dir.path() + "/catalogue";
    state = dir.path() + "/state";
    test::copy_tree(test::built_catalogue(), catalogue);
  }
  test::TempDir dir;
  std::string catalogue, state;
};

TEST_F(RegistryPermsTest, StateRootThatCannotBeCreated) {
  const std::string parent = dir.path() + "/closed";
  // Mode 0500 lets the owner list and enter the parent but not add to it, so the state folder
  // under it cannot be made.
  ASSERT_EQ(::mkdir(parent.c_str(), 0500), 0);
  EXPECT_EQ(Registry::open(catalogue, parent + "/state").status().code(), "STATE_PATH_INVALID");
}

TEST_F(RegistryPermsTest, CatalogueRootThatCannotBeLookedAt) {
  const std::string closed = dir.path() + "/closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  // The copy has to be made while the folder is still 0700. Mode 0000 then takes away search, so
  // even looking up the catalogue below it fails.
  test::copy_tree(catalogue, closed + "/catalogue");
  ASSERT_EQ(::chmod(closed.c_str(), 0000), 0);
  EXPECT_EQ(Registry::open(closed + "/catalogue", state).status().code(), "MODULE_PATH_UNAVAILABLE");
}

TEST_F(RegistryPermsTest, ModuleFilesThatCannotBeRead) {
  auto registry = Registry::open(catalogue, state);
  ASSERT_TRUE(registry.ok()) << registry.status().text();
  // The mode changes after the open, so the refusal has to come from load_manifest reading the
  // payload file itself.
  ASSERT_EQ(::chmod((catalogue + "/norvi.clocks/payload/vk-clocks.js").c_str(), 0000), 0);
  EXPECT_EQ(load_manifest(*registry, "norvi.clocks").status().code(), "MODULE_PATH_UNAVAILABLE");
  ASSERT_EQ(::chmod((catalogue + "/norvi.weather/payload").c_str(), 0311), 0);  // searchable, not listable
  EXPECT_EQ(load_manifest(*registry, "norvi.weather").status().code(), "MODULE_PATH_UNAVAILABLE");
  // The folder gets its mode back first, so that the next refusal can come only from module.json,
  // which 0200 leaves writable but not readable.
  ASSERT_EQ(::chmod((catalogue + "/norvi.weather/payload").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((catalogue + "/norvi.weather/module.json").c_str(), 0200), 0);
  EXPECT_EQ(load_manifest(*registry, "norvi.weather").status().code(), "MODULE_PATH_UNAVAILABLE");
  // The clocks payload file is still at 0000. The listing carries that failure inside the module's
  // own row.
  const Json doc = registry->list();
  EXPECT_EQ(doc["modules"][0]["manifest_error"], "MODULE_PATH_UNAVAILABLE");
}

TEST_F(RegistryPermsTest, StateFileOfAnotherMode) {
  { auto registry = Registry::open(catalogue, state); ASSERT_TRUE(registry.ok()); }
  // An identity the registry cannot read is refused, not repaired.
  ASSERT_EQ(::chmod((state + "/registry.identity").c_str(), 0200), 0);
  EXPECT_EQ(Registry::open(catalogue, state).status().code(), "JOURNAL_INVALID");
  // The mode is still 0200, so the failed open did not set it back to the usual 0600.
  EXPECT_EQ(test::mode_of(state + "/registry.identity"), 0200u);
}

}  // namespace
}  // namespace norvi_brackenfold
