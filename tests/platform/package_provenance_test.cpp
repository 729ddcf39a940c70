/*
 * Builds a small dpkg database in a temporary folder and asks check_installed_file whether given
 * bytes are what an installed package put at a path. A test first writes the status file and the
 * package's list and sum files through the fixture, then calls check(). The answer depends on
 * these records agreeing with each other and with the bytes, and on the owner, mode and kind of
 * the database's files and folders. One test spoils these one by one and expects the database to
 * be reported as unavailable rather than as not matching.
 */
#include "platform/package_provenance.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto.hpp"
#include "platform/file_paths.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "tests/support/rig.hpp"

namespace norvi::packages {
namespace {

using test_support::TempDir;
using test_support::write_file;

constexpr const char kPath[] = "/usr/lib/libreoffice/program/oosplash";
// The literal is split because a hex escape takes every hex digit that follows: in "\x7fELF" the E
// would become part of the number. The length 4 covers the byte 0x7f and the three letters.
const std::string kBytes = std::string("\x7f" "ELF", 4) + "fixture bytes";

// A dpkg folder holding one package's records; the folder and files are made by the test's user.
class PackageDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVI_NEEDS_ROOT("the database must be owned by user 0");
    dpkg_ = dir_ / "dpkg";
    ::mkdir(dpkg_.c_str(), 0755);
    ::mkdir((dpkg_ + "/info").c_str(), 0755);
  }

  void status(const std::string& text) { write_file(dpkg_ + "/status", text, 0644); }
  // The stem is the file name without its ending, which lets a test file the records under a name
  // with an architecture, such as libreoffice-core:arm64.
  void records(const std::string& stem, const std::string& list, const std::string& sums) {
    write_file(dpkg_ + "/info/" + stem + ".list", list, 0644);
    write_file(dpkg_ + "/info/" + stem + ".md5sums", sums, 0644);
  }
  // A sum line is the hex digest, two spaces and the path without its leading slash, while the
  // list file spells the same path with the slash.
  std::string sum_line() { return *crypto::md5_hex(kBytes) + "  usr/lib/libreoffice/program/oosplash\n"; }
  // The bytes are passed in, and the fixture creates no file at kPath, so the result does not
  // depend on what the machine has installed.
  Provenance check(std::string_view bytes = kBytes) {
    return check_installed_file(dpkg_, "libreoffice-core", kPath, bytes);
  }

  TempDir dir_;
  std::string dpkg_;
};

// A blank line ends each package's entry, and the wanted one comes second so that the first cannot
// be taken by mistake. The final line starts with a space and so continues the description; its
// "Package:" must not be read as a field.
constexpr const char kInstalled[] =
    "Package: bash\nStatus: install ok installed\nArchitecture: amd64\n\n"
    "Package: libreoffice-core\nStatus: install ok installed\nPriority: optional\nArchitecture: amd64\n"
    "Description: office\n Package: not-a-field\n\n";

TEST_F(PackageDatabase, InstalledListedAndSummedMatches) {
  status(kInstalled);
  // The first sum line belongs to another path and must be passed over to reach the right one.
  records("libreoffice-core", "/.\n/usr/lib/libreoffice/program/oosplash\n", "00  x\n" + sum_line());
  EXPECT_EQ(check(), Provenance::kMatches);
  EXPECT_EQ(check("other bytes"), Provenance::kNotMatching);
}

TEST_F(PackageDatabase, MultiArchRecordsAreFoundUnderTheirArchitecture) {
  // No blank line closes this entry, so the end of the file has to do so.
  status("Package: libreoffice-core\nStatus: install ok installed\nArchitecture: arm64\nMulti-Arch: same\n");
  records("libreoffice-core:arm64", std::string(kPath) + "\n", sum_line());
  EXPECT_EQ(check(), Provenance::kMatches);
}

TEST_F(PackageDatabase, WhatIsNotTheInstalledFile) {
  struct Case {
    const char* name;
    std::string status, list, sums;
    Provenance want;
  };
  const std::string ok_list = std::string(kPath) + "\n";
  // Each row changes one thing from a matching set. Two of them use names that merely begin with
  // the wanted one, libreoffice-core-nogui and oosplash.bin, to catch prefix matching. The last
  // row is the exception that still matches, as the letter case of a hex digest carries no
  // meaning.
  const std::vector<Case> cases = {
      {"removed, config files kept", "Package: libreoffice-core\nStatus: deinstall ok config-files\n", ok_list,
       sum_line(), Provenance::kNotMatching},
      {"another package", "Package: libreoffice-core-nogui\nStatus: install ok installed\n", ok_list, sum_line(),
       Provenance::kNotMatching},
      {"not listed", kInstalled, "/usr/lib/libreoffice/program/oosplash.bin\n", sum_line(), Provenance::kNotMatching},
      {"no sum", kInstalled, ok_list, "", Provenance::kNotMatching},
      {"one space", kInstalled, ok_list, *crypto::md5_hex(kBytes) + " usr/lib/libreoffice/program/oosplash\n",
       Provenance::kNotMatching},
      {"upper-case sum", kInstalled, ok_list,
       [] {
         std::string s = *crypto::md5_hex(kBytes);
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s + "  usr/lib/libreoffice/program/oosplash\n";
       }(),
       Provenance::kMatches},
  };
  for (const auto& c : cases) {
    status(c.status);
    records("libreoffice-core", c.list, c.sums);
    EXPECT_EQ(check(), c.want) << c.name;
  }
}

TEST_F(PackageDatabase, AnUnsafeOrMissingDatabaseIsUnavailable) {
  status(kInstalled);
  records("libreoffice-core", std::string(kPath) + "\n", sum_line());
  // A match at the start proves the records are good, so each later answer comes from the one
  // change made before it. Every mode and owner is put back before the next step for the same
  // reason.
  ASSERT_EQ(check(), Provenance::kMatches);
  ::chmod((dpkg_ + "/status").c_str(), 0664);
  EXPECT_EQ(check(), Provenance::kDatabaseUnavailable);
  ::chmod((dpkg_ + "/status").c_str(), 0644);
  ::chown((dpkg_ + "/info/libreoffice-core.md5sums").c_str(), 65534, 65534);
  EXPECT_EQ(check(), Provenance::kDatabaseUnavailable);
  ::chown((dpkg_ + "/info/libreoffice-core.md5sums").c_str(), 0, 0);
  ::chmod((dpkg_ + "/info").c_str(), 0775);
  EXPECT_EQ(check(), Provenance::kDatabaseUnavailable);
  ::chmod((dpkg_ + "/info").c_str(), 0755);
  ::unlink((dpkg_ + "/info/libreoffice-core.list").c_str());
  EXPECT_EQ(check(), Provenance::kDatabaseUnavailable);
  // A link in place of the folder is not followed.
  ::rename(dpkg_.c_str(), (dpkg_ + "-real").c_str());
  ::symlink((dpkg_ + "-real").c_str(), dpkg_.c_str());
  // This writes through the link into the renamed folder and restores the list file deleted above.
  // Without it the last check would fail for the missing list and prove nothing about the link.
  records("libreoffice-core", std::string(kPath) + "\n", sum_line());
  // The same records match by their real path, which leaves the link as the only cause of the next
  // answer.
  EXPECT_EQ(check_installed_file(dpkg_ + "-real", "libreoffice-core", kPath, kBytes), Provenance::kMatches);
  EXPECT_EQ(check(), Provenance::kDatabaseUnavailable);
}

}  // namespace
}  // namespace norvi::packages
