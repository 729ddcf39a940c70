// The setup folder's custody at start-up, the folder check, and the guarded bounded reads of setup files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "tests/src/gmail/gmail_fixtures.hpp"
#include "tests/support/rig.hpp"

namespace {

using namespace gmail_oauth;
using gmail_test::SetupFolder;
using test_support::mode_of;
using test_support::TempDir;
using test_support::write_file;

// The folder is opened twice through the same call: the first creates it, the second must accept
// what the first left, so a restart neither fails nor alters the mode.
TEST(GmailSetupFolderTest, CreatesAPrivateFolderAndKeepsAnExistingOne) {
  TempDir data;
  const std::string folder = data / "gmail";
  ASSERT_TRUE(open_setup_folder(folder).ok());
  EXPECT_EQ(mode_of(folder), 0700u);
  ASSERT_TRUE(open_setup_folder(folder).ok());  // a second start finds it
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(GmailSetupFolderTest, RefusesWhatIsNotAPrivateFolderAndChangesNoMode) {
  struct Case {
    const char* name;
    std::function<void(const std::string& data, const std::string& folder)> make;
  };
  // Each row builds one kind of trouble on disk. mkdir's mode is cut down by the umask, so the
  // chmod after it is what makes 0750 certain.
  const Case cases[] = {
      {"group-readable folder",
       [](const std::string&, const std::string& f) {
         ::mkdir(f.c_str(), 0750);
         ::chmod(f.c_str(), 0750);
       }},
      {"link to a private folder",
       [](const std::string& d, const std::string& f) {
         ::mkdir((d + "/real").c_str(), 0700);
         ::symlink((d + "/real").c_str(), f.c_str());
       }},
      {"a file", [](const std::string&, const std::string& f) { write_file(f, "x"); }},
      {"group-readable data folder", [](const std::string& d, const std::string&) { ::chmod(d.c_str(), 0750); }},
      {"relative path", [](const std::string&, const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new data folder for each row, so that a link, file or loosened mode from one row cannot
    // decide the next.
    TempDir data;
    std::string folder = data / "gmail";
    c.make(data.path(), folder);
    // Taken after the row's setup and before the call, so a refusal that first repaired the mode
    // would show as a difference. In the last two rows nothing exists at this path yet.
    const unsigned before = mode_of(folder);
    // The row's own setup does nothing; only the path handed over changes. The mode is still
    // compared at the absolute place.
    if (std::string(c.name) == "relative path") folder = "gmail";
    EXPECT_EQ(open_setup_folder(folder).text(), kFolderCustodyText);
    EXPECT_EQ(mode_of(data / "gmail"), before);
  }
}

TEST(GmailSetupFolderTest, CheckGivesOneTextPerKindOfTrouble) {
  TempDir data;
  ::mkdir((data / "private").c_str(), 0700);
  ::mkdir((data / "shared").c_str(), 0750);
  ::chmod((data / "shared").c_str(), 0750);
  write_file(data / "file", "x");
  ::symlink((data / "private").c_str(), (data / "link").c_str());
  EXPECT_TRUE(check_setup_folder(data / "private").ok());
  EXPECT_EQ(check_setup_folder(data / "shared").text(), kFolderPrivateText);
  EXPECT_EQ(check_setup_folder(data / "file").text(), kFolderNotDirectoryText);
  // The link leads to the very folder accepted above, so the link itself is what gets refused.
  EXPECT_EQ(check_setup_folder(data / "link").text(), kFolderReviewText);
  EXPECT_EQ(check_setup_folder(data / "link" + "/inner").text(), kFolderReviewText);  // a link on the way
  EXPECT_EQ(check_setup_folder(data / "missing").text(), kFolderReviewText);
  // This resolves to the accepted private folder too; the ".." in the path is enough for a
  // refusal.
  EXPECT_EQ(check_setup_folder(data / "private" + "/../private").text(), kFolderReviewText);
  EXPECT_EQ(check_setup_folder("relative").text(), kFolderReviewText);
}

TEST(GmailSetupFileTest, ReadsUpToTheLimitAndRefusesByKind) {
  SetupFolder s(false);
  const std::string path = s.file("f.json");
  // The limit is inclusive: 32768 bytes pass, and the 32769 written next are one too many.
  write_file(path, std::string(32768, 'a'));
  auto read = read_private_setup_file(path, 32768);
  ASSERT_TRUE(read.ok()) << read.status().text();
  EXPECT_EQ(read->size(), 32768u);

  write_file(path, std::string(32769, 'a'));
  EXPECT_EQ(read_private_setup_file(path, 32768).status().text(), kFileInvalidText);

  write_file(path, "{}", 0640);
  EXPECT_EQ(read_private_setup_file(path, 32768).status().text(), kFilePrivateText);
  // Back to 0600 first, so that the second hard link is the only thing left to refuse.
  write_file(path, "{}", 0600);
  ASSERT_EQ(::link(path.c_str(), s.file("second").c_str()), 0);
  EXPECT_EQ(read_private_setup_file(path, 32768).status().text(), kFilePrivateText);
  ::unlink(s.file("second").c_str());

  ::symlink(path.c_str(), s.file("link").c_str());
  EXPECT_EQ(read_private_setup_file(s.file("link"), 32768).status().text(), kFileUnavailableText);
  EXPECT_EQ(read_private_setup_file(s.file("absent"), 32768).status().text(), kFileUnavailableText);
  ::mkdir(s.file("dir").c_str(), 0700);
  EXPECT_EQ(read_private_setup_file(s.file("dir"), 32768).status().text(), kFileInvalidText);
  ::mkfifo(s.file("fifo").c_str(), 0600);
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // here instead of returning a text.
  EXPECT_EQ(read_private_setup_file(s.file("fifo"), 32768).status().text(), kFileInvalidText);
  EXPECT_EQ(read_private_setup_file("no-parent", 10).status().text(), kPathInvalidText);
  ::chmod(s.folder().c_str(), 0750);
  // The file is still 0600, has one link again and fits the limit; only its folder changed. This
  // stays last because every later read in the folder would meet the same refusal.
  EXPECT_EQ(read_private_setup_file(path, 32768).status().text(), kFolderPrivateText);
}

TEST(GmailSetupFileTest, ForeignOwnedFileIsNotPrivate) {
  NORVI_NEEDS_ROOT("making a file of another user needs root");
  SetupFolder s(false);
  const std::string path = s.file("f.json");
  write_file(path, "{}");
  // Root can open the file whoever owns it, so the refusal has to come from comparing the owner,
  // not from a failed open.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(read_private_setup_file(path, 100).status().text(), kFilePrivateText);
}

TEST(GmailSetupFileTest, ReadingCarriesStampsAndNoticesAChange) {
  SetupFolder s(false);
  const std::string path = s.file("accounts.json");
  write_file(path, "first");
  auto read = read_setup_file(path, 100);
  ASSERT_TRUE(read.ok()) << read.status().text();
  EXPECT_EQ(read->bytes.view(), "first");
  EXPECT_EQ(read->reading.sha256, sha256_hex("first"));
  EXPECT_EQ(read->reading.limit, 100u);

  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The device number is printed unchanged, then the other ten numbers.
  const std::string expected_prefix = std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
                                      std::to_string(st.st_ino) + ":" + std::to_string(st.st_uid) + ":" +
                                      std::to_string(st.st_gid) + ":" + std::to_string(st.st_mode) + ":1:5:";
  // The stamp must start with the prefix, which ends in one link and a size of 5, the length of
  // "first".
  EXPECT_EQ(read->reading.file_stamp.rfind(expected_prefix, 0), 0u) << read->reading.file_stamp;
  // Ten colons separate eleven numbers: the seven in the prefix and four more. The folder's stamp
  // has five.
  EXPECT_EQ(std::count(read->reading.file_stamp.begin(), read->reading.file_stamp.end(), ':'), 10);
  EXPECT_EQ(std::count(read->reading.folder_stamp.begin(), read->reading.folder_stamp.end(), ':'), 4);

  EXPECT_TRUE(verify_setup_file_unchanged(read->reading).ok());
  // Same bytes, but a new file: the stamp moves.
  write_file(s.file("other"), "first");
  // Both files exist until the rename, so their inode numbers differ and the stamp changes
  // although the hash of the bytes would not.
  ASSERT_EQ(::rename(s.file("other").c_str(), path.c_str()), 0);
  EXPECT_EQ(verify_setup_file_unchanged(read->reading).text(), kReadingChangedText);
  // An absent file gets the changed text here, while read_private_setup_file answers the
  // unavailable text for it.
  EXPECT_EQ(read_setup_file(s.file("absent"), 100).status().text(), kReadingChangedText);
}

}  // namespace
