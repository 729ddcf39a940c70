#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/src/mail/toolkit/journal_fixture.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/rig.hpp"

using journal_test::code_of;
using journal_test::JournalFolder;
using journal_test::record_name;
using test_support::exists;
using test_support::mode_of;
using test_support::write_file;
namespace journal = gmail_outgoing::journal;

TEST_F(JournalFolder, WalkRefusesLinksDotPiecesAndLooseModes) {
  ASSERT_EQ(::mkdir((t / "real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "real/inner").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "mid").c_str()), 0);
  ASSERT_EQ(::symlink((t / "real/inner").c_str(), (t / "last").c_str()), 0);
  EXPECT_EQ(code_of(journal::open_private_root(t / "mid/inner")), "PRIVATE_ROOT_CUSTODY");
  EXPECT_EQ(code_of(journal::open_private_root(t / "last")), "PRIVATE_ROOT_CUSTODY");

  for (const std::string& bad : {t / "real/./inner", t / "real/../real/inner", std::string("relative/path")}) {
    EXPECT_EQ(code_of(journal::open_private_root(bad)), "INVALID_PRIVATE_ROOT") << bad;
  }
  EXPECT_EQ(code_of(journal::open_private_root(std::string("/tmp\0/x", 7))), "INVALID_PRIVATE_ROOT");

  // Doubled and trailing slashes are only empty pieces.
  std::string doubled = "/";
  for (char c : t.path() + "/real/inner") doubled += c == '/' ? std::string("//") : std::string(1, c);
  auto root = journal::open_private_root(doubled + "/");
  ASSERT_TRUE(root.ok()) << code_of(root);
  EXPECT_TRUE(journal::check_private_root(*root).ok());

  // A folder that is not exactly 0700 is refused and left as it is.
  for (mode_t mode : {0750, 0701, 0300}) {
    ASSERT_EQ(::chmod(root_path.c_str(), mode), 0);
    EXPECT_EQ(code_of(journal::open_private_root(root_path)), "PRIVATE_ROOT_CUSTODY") << std::oct << mode;
    EXPECT_EQ(mode_of(root_path), static_cast<unsigned>(mode));
  }
  write_file(t / "plain", "x");
  EXPECT_EQ(code_of(journal::open_private_root(t / "plain")), "PRIVATE_ROOT_CUSTODY");
}

TEST_F(JournalFolder, HeldRootNoticesARootOrAncestorReplacedByAFreshFolder) {
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "a/b").c_str(), 0700), 0);
  const std::string deep = t / "a/b/root";
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  auto root = journal::open_private_root(deep);
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(journal::check_private_root(*root).ok());

  // The root itself moved away, a new 0700 folder in its place.
  ASSERT_EQ(::rename(deep.c_str(), (t / "a/b/moved").c_str()), 0);
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  EXPECT_EQ(code_of(journal::check_private_root(*root)), "PRIVATE_ROOT_REPLACED");
  ASSERT_EQ(::rmdir(deep.c_str()), 0);
  ASSERT_EQ(::rename((t / "a/b/moved").c_str(), deep.c_str()), 0);
  EXPECT_TRUE(journal::check_private_root(*root).ok());

  // An ancestor replaced by a fresh tree of the same names.
  ASSERT_EQ(::rename((t / "a").c_str(), (t / "old-a").c_str()), 0);
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "a/b").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  EXPECT_EQ(code_of(journal::check_private_root(*root)), "PRIVATE_ROOT_REPLACED");

  // The walk's own codes come first: a root that turned into a link.
  ASSERT_EQ(::rmdir(deep.c_str()), 0);
  ASSERT_EQ(::symlink((t / "old-a/b/root").c_str(), deep.c_str()), 0);
  EXPECT_EQ(code_of(journal::check_private_root(*root)), "PRIVATE_ROOT_CUSTODY");
}

// Changes that leave every held directory as it was but the path no longer leading to it, or no longer private:
// the re-check must answer as its walk from "/" does, and pass again once the change is undone.
TEST_F(JournalFolder, HeldRootRefusedWhenItsPathNoLongerLeadsToTheHeldFolders) {
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "a/b").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "a/b/root").c_str(), 0700), 0);
  auto root = journal::open_private_root(t / "a/b/root");
  ASSERT_TRUE(root.ok());
  auto moved = [&](const std::string& from, const std::string& to) {
    return ::rename((t / from).c_str(), (t / to).c_str()) == 0;
  };
  auto linked = [&](const std::string& from, const std::string& to) {
    return moved(from, to) && ::symlink((t / to).c_str(), (t / from).c_str()) == 0;
  };
  auto unlinked = [&](const std::string& from, const std::string& to) {
    return ::unlink((t / from).c_str()) == 0 && moved(to, from);
  };
  struct Case {
    const char* what;
    std::function<bool()> change;
    std::function<bool()> undo;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"ancestor renamed away", [&] { return moved("a", "gone"); }, [&] { return moved("gone", "a"); },
       "PRIVATE_ROOT_CUSTODY"},
      {"ancestor behind a link to itself", [&] { return linked("a", "real-a"); },
       [&] { return unlinked("a", "real-a"); }, "PRIVATE_ROOT_CUSTODY"},
      {"middle folder behind a link to itself", [&] { return linked("a/b", "a/real-b"); },
       [&] { return unlinked("a/b", "a/real-b"); }, "PRIVATE_ROOT_CUSTODY"},
      {"root behind a link to itself", [&] { return linked("a/b/root", "a/b/real-root"); },
       [&] { return unlinked("a/b/root", "a/b/real-root"); }, "PRIVATE_ROOT_CUSTODY"},
      {"root no longer 0700", [&] { return ::chmod((t / "a/b/root").c_str(), 0750) == 0; },
       [&] { return ::chmod((t / "a/b/root").c_str(), 0700) == 0; }, "PRIVATE_ROOT_CUSTODY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.change());
    EXPECT_EQ(code_of(journal::check_private_root(*root)), c.code);
    ASSERT_TRUE(c.undo());
    EXPECT_TRUE(journal::check_private_root(*root).ok());
  }
}

// A mount stacked over the root's path: an ancestor bound onto itself, then another folder bound below it. The
// held folders are all still there, but the path leads to the other folder's root now, and the re-check answers as
// its walk from "/" does. Runs as root in a mount namespace of its own (ctest starts it under unshare -m).
class JournalFolderMounts : public JournalFolder {};

TEST_F(JournalFolderMounts, HeldRootRefusedWhenAStackedMountLeadsItsPathElsewhere) {
  if (!test_support::in_own_mount_namespace()) {
    NORVI_RIG_MISSING("runs as root in a mount namespace of its own (unshare -m)");
  }
  for (const char* dir : {"a", "a/b", "a/b/root", "other", "other/root"}) {
    ASSERT_EQ(::mkdir((t / dir).c_str(), 0700), 0) << dir;
  }
  auto root = journal::open_private_root(t / "a/b/root");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(journal::check_private_root(*root).ok());
  ASSERT_TRUE(test_support::bind_mount(t / "a", t / "a"));
  EXPECT_TRUE(journal::check_private_root(*root).ok());
  ASSERT_TRUE(test_support::bind_mount(t / "other", t / "a/b"));
  EXPECT_EQ(code_of(journal::check_private_root(*root)), "PRIVATE_ROOT_REPLACED");
  ASSERT_EQ(::umount2((t / "a/b").c_str(), MNT_DETACH), 0);
  EXPECT_TRUE(journal::check_private_root(*root).ok());
  ASSERT_EQ(::umount2((t / "a").c_str(), MNT_DETACH), 0);
  EXPECT_TRUE(journal::check_private_root(*root).ok());
}

TEST_F(JournalFolder, RecordsOutsideCustodyAreRefusedAndMissingOnesAreAbsent) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok()) << code_of(lock);

  const std::string name = record_name(1);
  EXPECT_FALSE(journal::read_journal_file(*lock, name)->has_value());

  write_file(at(name), "{}", 0600);
  auto read = journal::read_journal_file(*lock, name);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->bytes, "{}");
  EXPECT_EQ((*read)->digest, journal::sha256_hex_of("{}"));

  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  const std::vector<Case> cases = {
      {"mode 0644", [&] { ::chmod(at(name).c_str(), 0644); }, [&] { ::chmod(at(name).c_str(), 0600); }},
      {"setuid bit", [&] { ::chmod(at(name).c_str(), 04600); }, [&] { ::chmod(at(name).c_str(), 0600); }},
      {"a second link", [&] { ::link(at(name).c_str(), (t / "second").c_str()); },
       [&] { ::unlink((t / "second").c_str()); }},
      {"over 64 MiB", [&] { ::truncate(at(name).c_str(), journal::kFileLimit + 1); },
       [&] { write_file(at(name), "{}", 0600); }},
  };
  for (const Case& c : cases) {
    c.spoil();
    EXPECT_EQ(code_of(journal::read_journal_file(*lock, name)), "JOURNAL_FILE_CUSTODY") << c.what;
    c.mend();
    EXPECT_TRUE(journal::read_journal_file(*lock, name).ok()) << c.what;
  }
  // Exactly 64 MiB is still in custody.
  ASSERT_EQ(::truncate(at(name).c_str(), journal::kFileLimit), 0);
  auto full = journal::read_journal_file(*lock, name);
  ASSERT_TRUE(full.ok()) << code_of(full);
  EXPECT_EQ((*full)->bytes.size(), journal::kFileLimit);

  // A link or a folder under a record name is not a record.
  ASSERT_EQ(::symlink(at(name).c_str(), at(record_name(2)).c_str()), 0);
  EXPECT_EQ(code_of(journal::read_journal_file(*lock, record_name(2))), "JOURNAL_READ_CUSTODY");
  EXPECT_EQ(code_of(journal::read_journal_file(*lock, "README")), "JOURNAL_NAME_CUSTODY");
}

TEST_F(JournalFolder, RecordOfAnotherOwnerIsRefused) {
  NORVI_NEEDS_ROOT("needs root to give a file to another user");
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  write_file(at(record_name(1)), "{}", 0600);
  ASSERT_EQ(::chown(at(record_name(1)).c_str(), 65534, 65534), 0);
  EXPECT_EQ(code_of(journal::read_journal_file(*lock, record_name(1))), "JOURNAL_FILE_CUSTODY");
}

TEST_F(JournalFolder, ListingSkipsLocksAndTemporariesAndRefusesStrayNames) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  write_file(at(record_name(2)), "{}");
  write_file(at(record_name(1)), "{}");
  write_file(at(".outgoing-owner-v1"), "{}");
  write_file(at(".outgoing-session-v1"), "{}");
  write_file(at(".tmp-0123456789abcdef0123456789abcdef"), "partial");
  auto listed = journal::list_journal_entries(*lock);
  ASSERT_TRUE(listed.ok()) << code_of(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{record_name(1), record_name(2)}));

  for (const std::string& stray : {std::string("README"), std::string("0123456789ABCDEF0123456789ABCDEF.json"),
                                   std::string("abc"), std::string(".tmp-0123"), std::string("\xff\xfe")}) {
    write_file(at(stray), "x");
    auto refused = journal::list_journal_entries(*lock);
    EXPECT_EQ(code_of(refused), "JOURNAL_NAME_CUSTODY") << stray;
    // The refusal carries the name it refused.
    ASSERT_TRUE(refused.status().entry().has_value()) << stray;
    EXPECT_EQ(refused.status().entry()->path, stray);
    ::unlink(at(stray).c_str());
  }

  for (unsigned i = 3; i <= 1024; ++i) write_file(at(record_name(i)), "{}");
  auto full = journal::list_journal_entries(*lock);
  ASSERT_TRUE(full.ok()) << code_of(full);
  EXPECT_EQ(full->size(), 1024u);
  EXPECT_TRUE(std::is_sorted(full->begin(), full->end()));
  write_file(at(record_name(1025)), "{}");
  EXPECT_EQ(code_of(journal::list_journal_entries(*lock)), "JOURNAL_OPERATION_LIMIT");

  // The other listings take every name, up to 4096.
  auto all = journal::list_transfer_entries(root);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1025u + 4);  // the records, the lock, owner, session and temporary files
}

TEST_F(JournalFolder, SourceReadsAreBoundedAndStamped) {
  auto root = open_root();
  write_file(at(".transmit.lock"), "");
  auto lock = journal::lock_source(root, ".transmit.lock");
  ASSERT_TRUE(lock.ok()) << code_of(lock);
  write_file(at("transmit-drafts-v1.json"), "0123456789");

  auto read = journal::read_source_file(*lock, "transmit-drafts-v1.json", 10);
  ASSERT_TRUE(read.ok() && read->has_value()) << code_of(read);
  EXPECT_EQ((*read)->bytes, "0123456789");
  EXPECT_EQ((*read)->stamp.bytes, 10u);
  EXPECT_EQ(code_of(journal::read_source_file(*lock, "transmit-drafts-v1.json", 9)), "SOURCE_SIZE_LIMIT");
  EXPECT_FALSE(journal::read_source_file(*lock, "missing.json", 10)->has_value());
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(code_of(journal::read_source_file(*lock, bad, 10)), "SOURCE_NAME_OR_LIMIT") << bad;
  }
  EXPECT_EQ(code_of(journal::read_source_file(*lock, "x", journal::kFileLimit + 1)), "SOURCE_NAME_OR_LIMIT");
  ::chmod(at("transmit-drafts-v1.json").c_str(), 0640);
  EXPECT_EQ(code_of(journal::read_source_file(*lock, "transmit-drafts-v1.json", 10)), "JOURNAL_FILE_CUSTODY");
  auto names = journal::list_source_entries(*lock);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{".transmit.lock", "transmit-drafts-v1.json"}));
  // A name outside UTF-8 refuses the listing, which carries it.
  for (const std::string& stray : {std::string("caf\xE9.txt"), std::string(100, '\xFF')}) {
    write_file(at(stray), "x");
    auto refused = journal::list_source_entries(*lock);
    EXPECT_EQ(code_of(refused), "SOURCE_NAME_CUSTODY");
    ASSERT_TRUE(refused.status().entry().has_value());
    EXPECT_EQ(refused.status().entry()->path, stray);
    ::unlink(at(stray).c_str());
  }

  // A stamp through the held lock answers as a read would: the stamp of the file itself, never of a link's target.
  write_file(at("item.json"), "abc", 0600);
  auto stamp = journal::stat_source_file(*lock, "item.json");
  auto read_stamp = journal::read_source_file(*lock, "item.json", 10);
  ASSERT_TRUE(stamp.ok() && stamp->has_value() && read_stamp.ok() && read_stamp->has_value()) << code_of(stamp);
  EXPECT_TRUE(journal::stamp_eq(**stamp, (*read_stamp)->stamp));
  EXPECT_FALSE(journal::stat_source_file(*lock, "missing.json")->has_value());
  ASSERT_EQ(::symlink("item.json", at("link.json").c_str()), 0);
  ASSERT_EQ(::link(at("item.json").c_str(), at("second.json").c_str()), 0);
  const struct {
    const char* name;
    const char* code;
  } refused[] = {{"link.json", "SOURCE_READ_CUSTODY"},          // a link is not followed
                 {"second.json", "JOURNAL_FILE_CUSTODY"},       // two names for one file
                 {"transmit-drafts-v1.json", "JOURNAL_FILE_CUSTODY"},  // mode 0640
                 {"a/b", "SOURCE_NAME_OR_LIMIT"}};
  for (const auto& c : refused) EXPECT_EQ(code_of(journal::stat_source_file(*lock, c.name)), c.code) << c.name;
}

// The stamp a file of three bytes at mode 0600 must have, from what stat says of it now.
static std::string expected_stamp_json(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "stat failed";
  return "{\"dev\":" + std::to_string(st.st_dev) + ",\"ino\":" + std::to_string(st.st_ino) +
         ",\"uid\":" + std::to_string(st.st_uid) + ",\"mode\":33152,\"links\":1,\"bytes\":3,\"mt\":" +
         std::to_string(st.st_mtim.tv_sec) + ",\"mtn\":" + std::to_string(st.st_mtim.tv_nsec) +
         ",\"ct\":" + std::to_string(st.st_ctim.tv_sec) + ",\"ctn\":" + std::to_string(st.st_ctim.tv_nsec) + "}";
}

// A group other than 0 (the owner's own group for anyone but root) is no part of the stamp.
TEST_F(JournalFolder, StampOfAFileOfAnotherGroupHasNoGroup) {
  NORVI_NEEDS_ROOT("giving a file to another user's group needs root");
  auto root = open_root();
  write_file(at("a.json"), "abc", 0600);
  ASSERT_EQ(::chown(at("a.json").c_str(), static_cast<uid_t>(-1), 65534), 0);
  auto stamp = journal::stat_transfer_file(root, "a.json");
  ASSERT_TRUE(stamp.ok() && stamp->has_value()) << code_of(stamp);
  EXPECT_EQ(journal::stamp_json(**stamp), expected_stamp_json(at("a.json")));
}

TEST_F(JournalFolder, StampOfAFreshPrivateFileHasTheTenKeysInOrder) {
  auto root = open_root();
  write_file(at("a.json"), "abc", 0600);
  auto stamp = journal::stat_transfer_file(root, "a.json");
  ASSERT_TRUE(stamp.ok() && stamp->has_value()) << code_of(stamp);
  const std::string text = journal::stamp_json(**stamp);
  EXPECT_EQ(text, expected_stamp_json(at("a.json")));

  auto parsed = norvi::parse_strict(text);
  ASSERT_TRUE(parsed.ok());
  auto back = journal::stamp_from_json(*parsed);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(journal::stamp_eq(*back, **stamp));
  for (const char* bad : {R"({"dev":1,"ino":1,"uid":1,"mode":1,"links":1,"bytes":1,"mt":1,"mtn":1,"ct":1,"ctn":1,"x":1})",
                          R"({"dev":1,"ino":1,"uid":1,"mode":1,"links":1,"bytes":1,"mt":1,"mtn":1,"ct":1})",
                          R"({"dev":-1,"ino":1,"uid":1,"mode":1,"links":1,"bytes":1,"mt":1,"mtn":1,"ct":1,"ctn":1})",
                          R"({"dev":1,"ino":1,"uid":4294967296,"mode":1,"links":1,"bytes":1,"mt":1,"mtn":1,"ct":1,"ctn":1})",
                          R"({"dev":1,"ino":1,"uid":1,"mode":1,"links":1,"bytes":1.0,"mt":1,"mtn":1,"ct":1,"ctn":1})"}) {
    EXPECT_EQ(code_of(journal::stamp_from_json(*norvi::parse_strict(bad))), "SOURCE_STAMP_INVALID") << bad;
  }

  // Missing, or a name that is no plain name.
  EXPECT_FALSE(journal::stat_transfer_file(root, "missing")->has_value());
  EXPECT_EQ(code_of(journal::stat_transfer_file(root, "a/b")), "TRANSFER_NAME");
  EXPECT_EQ(code_of(journal::stat_transfer_file(root, std::string("a\0b", 3))), "INVALID_JOURNAL_NAME");

  // A name that is not one file in custody answers as opening it finds it.
  ASSERT_EQ(::symlink(at("a.json").c_str(), at("link.json").c_str()), 0);
  ASSERT_EQ(::link(at("a.json").c_str(), at("second.json").c_str()), 0);
  write_file(at("open.json"), "abc", 0640);
  const struct {
    const char* name;
    const char* code;
  } refused[] = {{"link.json", "TRANSFER_FILE_CUSTODY"},     // a link is never followed
                 {"second.json", "JOURNAL_FILE_CUSTODY"},    // two names for one file
                 {"open.json", "JOURNAL_FILE_CUSTODY"}};     // mode 0640
  for (const auto& c : refused) EXPECT_EQ(code_of(journal::stat_transfer_file(root, c.name)), c.code) << c.name;
}

// Run as an unprivileged user: root searches and reads whatever the permission bits say.
TEST_F(JournalFolder, PermsUnsearchableAncestorAndUnreadableRecord) {
  NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits; run as an unprivileged user");
  ASSERT_EQ(::mkdir((t / "gate").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "gate/root").c_str(), 0700), 0);
  auto held = journal::open_private_root(t / "gate/root");
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(::chmod((t / "gate").c_str(), 0600), 0);
  EXPECT_EQ(code_of(journal::open_private_root(t / "gate/root")), "PRIVATE_ROOT_CUSTODY");
  EXPECT_EQ(code_of(journal::check_private_root(*held)), "PRIVATE_ROOT_CUSTODY");
  // Searchable but not readable: the re-check still refuses a folder on the way that we may not open to read.
  ASSERT_EQ(::chmod((t / "gate").c_str(), 0300), 0);
  EXPECT_EQ(code_of(journal::open_private_root(t / "gate/root")), "PRIVATE_ROOT_CUSTODY");
  EXPECT_EQ(code_of(journal::check_private_root(*held)), "PRIVATE_ROOT_CUSTODY");
  ASSERT_EQ(::chmod((t / "gate").c_str(), 0700), 0);
  EXPECT_TRUE(journal::check_private_root(*held).ok());

  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  write_file(at(record_name(1)), "{}", 0200);
  EXPECT_EQ(code_of(journal::read_journal_file(*lock, record_name(1))), "JOURNAL_READ_CUSTODY");
}
