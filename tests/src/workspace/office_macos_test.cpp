/*
 * Checks the Office application code from its text helper up to a full verification. cf_text and
 * same_copy are tried on values made in memory, while verify_application runs against a package
 * tree built in a temporary folder. That last case shares one ContentMemo between its calls, so
 * their order matters: verify, verify again unchanged, then rewrite the executable and verify once
 * more.
 */
#include "workspace/office_macos.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "tests/support/fs_fixtures.hpp"
#include "tests/support/rig.hpp"

namespace office_macos {
namespace {

TEST(OfficeText, PlatformTextsAreBoundedUtf8) {
  // 2,047 bytes is the longest text accepted; one more is refused.
  EXPECT_TRUE(cf_text(std::string(2047, 'a')).ok());
  EXPECT_EQ(cf_text(std::string(2048, 'a')).status().text(), "macOS Office setting is invalid.");
  EXPECT_EQ(cf_text("a\xff").status().text(), "macOS Office setting is invalid.");
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end at
  // "a". An embedded NUL has its own error text, apart from the one for length and encoding.
  EXPECT_EQ(cf_text(std::string("a\0b", 3)).status().text(), "macOS Office setting contains invalid string data.");
}

TEST(OfficeCopies, SameCopyComparesEveryField) {
  VerifiedOfficeApp a{"/usr/lib/libreoffice", std::string(64, 'a'), 1, 2, 3, 4, 0, 0x81ed};
  EXPECT_TRUE(same_copy(a, a));
  VerifiedOfficeApp b = a;
  // Paths are compared by meaning: a doubled or trailing slash still names the same copy.
  b.app_path = "/usr//lib/libreoffice/";
  EXPECT_TRUE(same_copy(a, b));
  // Each function changes one field of a fresh copy, so no change can hide behind another. The
  // mode 0x81fd is octal 100775, which differs from 0x81ed (100755) only in the group write bit.
  for (auto change : std::vector<void (*)(VerifiedOfficeApp&)>{
           [](VerifiedOfficeApp& v) { v.app_path = "/usr/lib/libreoffice2"; },
           [](VerifiedOfficeApp& v) { v.executable_sha256[0] = 'b'; },
           [](VerifiedOfficeApp& v) { v.app_inode = 9; }, [](VerifiedOfficeApp& v) { v.executable_device = 9; },
           [](VerifiedOfficeApp& v) { v.executable_owner = 1000; }, [](VerifiedOfficeApp& v) { v.executable_mode = 0x81fd; }}) {
    VerifiedOfficeApp c = a;
    change(c);
    EXPECT_FALSE(same_copy(a, c));
  }
}

// A state document reads an unchanged executable once; a changed one is read again.
TEST(OfficeVerification, TheMemoOnlyKeepsUnchangedBytes) {
  NORVI_NEEDS_ROOT("the package database must be owned by user 0");
  test_support::TempDir dir;
  const std::string root = dir / "root";
  // Must succeed before anything else, since the calls below read the tree it builds under root.
  ASSERT_EQ(std::system(("python3 -c \"import sys; sys.path.insert(0, '" NORVI_SOURCE_DIR "/tests'); "
                         "import office_fixtures as of; of.build_root('" + root + "', '/usr/bin/true')\"").c_str()),
            0);
  OfficeEnvironment env = system_office_environment();
  // Points the verification at the built tree instead of the machine's own.
  env.root = root;
  ContentMemo memo;
  const std::string bundle = office_bundle(env);
  auto first = verify_application(env, bundle, AppKind::kOffice, &memo);
  ASSERT_TRUE(first.ok()) << first.status().text();
  auto again = verify_application(env, bundle, AppKind::kOffice, &memo);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(same_copy(*first, *again));
  // The same inode rewritten: its status changes, so the bytes are read and judged again.
  const std::string exe = bundle + "/program/oosplash";
  std::string bytes = test_support::slurp(exe);
  // "#!" is how a script starts, so the file no longer looks like a native executable although its
  // length is unchanged.
  bytes[0] = '#';
  bytes[1] = '!';
  ASSERT_EQ(std::system(("truncate -s 0 '" + exe + "'").c_str()), 0);
  test_support::write_file(exe, bytes, 0755);
  EXPECT_EQ(verify_application(env, bundle, AppKind::kOffice, &memo).status().text(),
            "Office executable is not a native application.");
}

}  // namespace
}  // namespace office_macos
