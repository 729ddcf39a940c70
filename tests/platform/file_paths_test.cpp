/*
 * Checks path handling in two halves: comparisons and joins that work on the text of a path alone,
 * and existence, reading and canonical paths tried on real files and symbolic links in a temporary
 * folder.
 */
#include "platform/file_paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/support/fs_fixtures.hpp"

namespace norvi::fs {
namespace {

TEST(FilePaths, ComponentComparisons) {
  EXPECT_TRUE(same_components("/home/ann//work/", "/home/ann/work"));
  // The leading slash counts, so a relative path never equals an absolute one.
  EXPECT_FALSE(same_components("/home/ann", "home/ann"));
  EXPECT_FALSE(same_components("/home/ann", "/home/ann2"));
  EXPECT_TRUE(inside_components("/home/ann/work", "/home/ann"));
  // A folder counts as inside itself, and a trailing slash changes nothing.
  EXPECT_TRUE(inside_components("/home/ann", "/home/ann/"));
  // Whole components are compared; a plain prefix test would put /home/ann2 inside /home/ann.
  EXPECT_FALSE(inside_components("/home/ann2/work", "/home/ann"));
  EXPECT_FALSE(inside_components("/home", "/home/ann"));
  EXPECT_TRUE(inside_components("/anything", "/"));
  EXPECT_EQ(join_path("/", "usr/lib"), "/usr/lib");
  EXPECT_EQ(join_path("/root/", "/usr/lib"), "/root/usr/lib");
}

TEST(FilePaths, ExistenceFollowsLinks) {
  test_support::TempDir t;
  test_support::write_file(t / "file", "x");
  ::symlink((t / "file").c_str(), (t / "link").c_str());
  ::symlink((t / "missing").c_str(), (t / "dangling").c_str());
  EXPECT_TRUE(*path_exists(t / "file"));
  EXPECT_TRUE(*path_exists(t / "link"));
  EXPECT_FALSE(*path_exists(t / "dangling"));
  EXPECT_FALSE(*path_exists(t / "missing"));
}

TEST(FilePaths, ReadFollowingIsBoundedAndFollowsLinks) {
  test_support::TempDir dir;
  test_support::write_file(dir / "f", std::string(10, 'x'));
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
  // The limit is inclusive: ten bytes pass with a limit of 10 and are too large with 9.
  auto read = read_following(dir / "link", 10);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->bytes, std::string(10, 'x'));
  EXPECT_EQ(read_following(dir / "f", 9).kind(), FsError::kTooLarge);
  EXPECT_EQ(read_following(dir.path(), 100).kind(), FsError::kNotRegular);
  EXPECT_EQ(read_following(dir / "missing", 100).kind(), FsError::kNotFound);
  auto canonical = canonical_path(dir / "link");
  ASSERT_TRUE(canonical.ok());
  EXPECT_EQ(*canonical, dir / "f");
}

}  // namespace
}  // namespace norvi::fs
