// The program trust rule (a program handed a secret must be ours or root's and writable by nobody else) and the
// path of the running executable.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace {

namespace pr = norvi::process;
using test_support::TempDir;

std::string write_program(const std::string& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(ProgramTrust, RegularFilesOfOursOrRootsWritableByNobodyElse) {
  TempDir t;
  EXPECT_TRUE(pr::check_trusted_program(write_program(t / "plain", 0755)).ok());
  EXPECT_TRUE(pr::check_trusted_program(write_program(t / "private", 0700)).ok());
  EXPECT_TRUE(pr::check_trusted_program(write_program(t / "unrunnable", 0644)).ok());  // running it is spawn's matter
  for (mode_t mode : {0775, 0757, 0777, 0620}) {
    auto st = pr::check_trusted_program(write_program(t / "shared", mode));
    EXPECT_EQ(st.code(), pr::kUntrusted) << std::oct << mode;
    EXPECT_EQ(st.message(), "writable by group or others");
  }
  ::mkdir((t / "dir").c_str(), 0755);
  EXPECT_EQ(pr::check_trusted_program(t / "dir").message(), "not a regular file");
  EXPECT_EQ(pr::check_trusted_program(t / "missing").message(), "No such file or directory");
  // A link is followed to the file it names.
  ::symlink((t / "plain").c_str(), (t / "link").c_str());
  EXPECT_TRUE(pr::check_trusted_program(t / "link").ok());
  ::symlink((t / "shared").c_str(), (t / "bad-link").c_str());
  EXPECT_FALSE(pr::check_trusted_program(t / "bad-link").ok());
  // Owned by another user (only root can hand a file over).
  if (::geteuid() == 0) {
    ::chown((t / "plain").c_str(), 65534, 65534);
    EXPECT_EQ(pr::check_trusted_program(t / "plain").message(), "owned by another user");
  }
}

TEST(ProgramTrust, SelfExecutableIsThisTestProgram) {
  auto self = pr::self_executable();
  ASSERT_TRUE(self.ok()) << self.status().text();
  EXPECT_EQ(self->front(), '/');
  EXPECT_EQ(self->substr(self->rfind('/') + 1), "platform_test");
  EXPECT_TRUE(pr::check_trusted_program(*self).ok());
}

}  // namespace
