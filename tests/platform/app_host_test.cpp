// The program's resource folder: beside it in a build tree, under share/ when installed, never with "..".
#include <gtest/gtest.h>

#include "platform/app_host.hpp"

TEST(ResourceDir, BuildTreeAndInstalledLayoutsHaveNoDotDotPieces) {
  EXPECT_EQ(norvi::resource_dir_for("/work/build/src/velko-norvi-lite", "velko-norvi-lite", true),
            "/work/build/src/resources");
  EXPECT_EQ(norvi::resource_dir_for("/usr/bin/velko-norvi-lite", "velko-norvi-lite", false),
            "/usr/share/velko-norvi-lite");
  EXPECT_EQ(norvi::resource_dir_for("/opt/norvi/bin/velko-norvi-lite", "velko-norvi-lite", false),
            "/opt/norvi/share/velko-norvi-lite");
}
