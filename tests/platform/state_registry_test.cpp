/*
 * Checks that StateRegistry keeps one shared object per type, refuses a second, and names the type
 * in the error for a lookup made too early.
 */
#include "platform/state_registry.hpp"

#include <gtest/gtest.h>

namespace velko_norvi {
// The expected error text spells out this type's qualified name, so renaming or moving it breaks
// the test.
struct CoreSetup {
  int value = 0;
};
}  // namespace velko_norvi

namespace norvi {
namespace {

TEST(StateRegistry, LooksUpByTypeAndNamesMissingTypes) {
  StateRegistry r;
  auto missing = r.state<velko_norvi::CoreSetup>();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().text(), "state() called before manage() for velko_norvi::CoreSetup");

  EXPECT_TRUE(r.manage(std::make_shared<velko_norvi::CoreSetup>(velko_norvi::CoreSetup{7})));
  EXPECT_FALSE(r.manage(std::make_shared<velko_norvi::CoreSetup>(velko_norvi::CoreSetup{8})));
  auto got = r.state<velko_norvi::CoreSetup>();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->value, 7);
}

}  // namespace
}  // namespace norvi
