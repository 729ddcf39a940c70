#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/src/mail/toolkit/journal_fixture.hpp"
#include "tests/support/flock_holder.hpp"

using journal_test::code_of;
using journal_test::JournalFolder;
using test_support::exists;
using test_support::FlockHolder;
using test_support::write_file;
namespace journal = gmail_outgoing::journal;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST_F(JournalFolder, JournalLockIsBusyAfterHalfASecondWhileAnotherHoldsTheFolder) {
  auto root = open_root();
  {
    FlockHolder holder(root_path, 60);
    ASSERT_TRUE(holder.held());
    const auto start = std::chrono::steady_clock::now();
    // Busy while the holder keeps the lock for a minute; its upper end is measured by bench/lock_wait_bench.
    EXPECT_EQ(code_of(journal::lock_journal(root)), "JOURNAL_BUSY");
    EXPECT_GE(seconds_since(start), 0.5);
  }
  // Released: the lock is won, ".outgoing.lock" created empty and private.
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok()) << code_of(lock);
  EXPECT_EQ(test_support::mode_of(at(".outgoing.lock")), 0600u);
  // A second lock from this same process is busy too: the lock belongs to the open folder, not to the process.
  EXPECT_EQ(code_of(journal::lock_journal(root)), "JOURNAL_BUSY");
}

TEST_F(JournalFolder, JournalLockFileMustStayTheSameEmptyFile) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(journal::check_journal_lock(*lock).ok());

  write_file(at(".outgoing.lock"), "x", 0600);
  EXPECT_EQ(code_of(journal::check_journal_lock(*lock)), "JOURNAL_LOCK_CUSTODY");
  ASSERT_EQ(::truncate(at(".outgoing.lock").c_str(), 0), 0);
  EXPECT_TRUE(journal::check_journal_lock(*lock).ok());

  ASSERT_EQ(::rename(at(".outgoing.lock").c_str(), (t / "old.lock").c_str()), 0);
  EXPECT_EQ(code_of(journal::check_journal_lock(*lock)), "JOURNAL_LOCK_REPLACED");
  write_file(at(".outgoing.lock"), "", 0600);
  EXPECT_EQ(code_of(journal::check_journal_lock(*lock)), "JOURNAL_LOCK_REPLACED");

  // Everything run under the lock re-checks it.
  EXPECT_EQ(code_of(journal::read_journal_file(*lock, journal_test::record_name(1))), "JOURNAL_LOCK_REPLACED");
  EXPECT_EQ(code_of(journal::list_journal_entries(*lock)), "JOURNAL_LOCK_REPLACED");
}

// The lock file's name is judged by what opening it without following a link finds: a link to the held file is
// a replacement, a stranger's file out of custody fails custody, for the journal's lock as for a source's.
TEST_F(JournalFolder, LockNamesAreJudgedAsOpeningThemWouldFind) {
  struct Case {
    const char* what;
    bool make_link;  // else a file of mode 0644
    const char* journal_code;
    const char* source_code;
  };
  const Case cases[] = {
      {"a link to the held lock file", true, "JOURNAL_LOCK_REPLACED", "SOURCE_LOCK_REPLACED"},
      {"another file out of custody", false, "JOURNAL_FILE_CUSTODY", "JOURNAL_FILE_CUSTODY"},
  };
  for (const Case& c : cases) {
    for (const char* name : {".outgoing.lock", ".transmit.lock"}) {
      const bool journal_lock = std::string(name) == ".outgoing.lock";
      std::filesystem::remove_all(root_path);
      std::filesystem::create_directory(root_path);
      ASSERT_EQ(::chmod(root_path.c_str(), 0700), 0);
      if (!journal_lock) write_file(at(name), "", 0600);
      auto root = open_root();
      std::optional<journal::JournalLock> jl;
      std::optional<journal::SourceLock> sl;
      if (journal_lock) {
        auto l = journal::lock_journal(root);
        ASSERT_TRUE(l.ok()) << code_of(l);
        jl.emplace(std::move(*l));
      } else {
        auto l = journal::lock_source(root, name);
        ASSERT_TRUE(l.ok()) << code_of(l);
        sl.emplace(std::move(*l));
      }
      auto check = [&] { return journal_lock ? journal::check_journal_lock(*jl) : journal::check_source_lock(*sl); };
      ASSERT_TRUE(check().ok()) << c.what << " " << name;
      const std::string aside = root_path + "/aside.lock";
      ASSERT_EQ(::rename(at(name).c_str(), aside.c_str()), 0);
      if (c.make_link) {
        ASSERT_EQ(::symlink(aside.c_str(), at(name).c_str()), 0);
      } else {
        write_file(at(name), "", 0644);
      }
      EXPECT_EQ(code_of(check()), journal_lock ? c.journal_code : c.source_code) << c.what << " " << name;
    }
  }
}

TEST_F(JournalFolder, SourceLockOnlyOpensAnExistingEmptyLockFile) {
  auto root = open_root();
  EXPECT_EQ(code_of(journal::lock_source(root, ".family.lock")), "SOURCE_LOCK_NAME");
  EXPECT_EQ(code_of(journal::lock_source(root, ".transmit.lock")), "SOURCE_EXISTING_LOCK_REQUIRED");
  EXPECT_FALSE(exists(at(".transmit.lock")));
  EXPECT_TRUE(test_support::names_in(root_path).empty());

  write_file(at(".transmit.lock"), "x", 0600);
  EXPECT_EQ(code_of(journal::lock_source(root, ".transmit.lock")), "SOURCE_LOCK_CUSTODY");
  write_file(at(".transmit.lock"), "", 0644);
  EXPECT_EQ(code_of(journal::lock_source(root, ".transmit.lock")), "JOURNAL_FILE_CUSTODY");
  ASSERT_EQ(::chmod(at(".transmit.lock").c_str(), 0600), 0);

  {
    FlockHolder holder(at(".transmit.lock"), 60);
    EXPECT_EQ(code_of(journal::lock_source(root, ".transmit.lock")), "SOURCE_BUSY");
  }
  auto lock = journal::lock_source(root, ".transmit.lock");
  ASSERT_TRUE(lock.ok()) << code_of(lock);
  EXPECT_EQ(lock->stamp().bytes, 0u);

  // A change of permissions and back moves only the change time.
  ASSERT_EQ(::chmod(at(".transmit.lock").c_str(), 0400), 0);
  ASSERT_EQ(::chmod(at(".transmit.lock").c_str(), 0600), 0);
  EXPECT_TRUE(journal::check_source_lock(*lock).ok());
  // A touch moves the modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, at(".transmit.lock").c_str(), nullptr, 0), 0);
  EXPECT_EQ(code_of(journal::check_source_lock(*lock)), "SOURCE_LOCK_REPLACED");
  ASSERT_EQ(::rename(at(".transmit.lock").c_str(), (t / "moved.lock").c_str()), 0);
  EXPECT_EQ(code_of(journal::check_source_lock(*lock)), "SOURCE_LOCK_REPLACED");
}

// A store whose lock file is missing is held by its folder alone, which its own writers lock first; the lock file
// is never made, and one that appears (or anything under its name) ends the hold.
TEST_F(JournalFolder, ASourceWithoutItsLockFileIsHeldByItsFolder) {
  auto root = open_root();
  EXPECT_EQ(code_of(journal::lock_source_folder(root, ".family.lock")), "SOURCE_LOCK_NAME");
  {
    FlockHolder holder(root_path, 60);
    EXPECT_EQ(code_of(journal::lock_source_folder(root, ".transmit.lock")), "SOURCE_BUSY");
  }
  for (const bool link : {false, true}) {
    auto lock = journal::lock_source_folder(root, ".transmit.lock");
    ASSERT_TRUE(lock.ok()) << code_of(lock);
    EXPECT_FALSE(lock->has_lock_file());
    EXPECT_TRUE(test_support::names_in(root_path).empty());
    EXPECT_TRUE(journal::check_source_lock(*lock).ok());
    if (link) {
      ASSERT_EQ(::symlink("elsewhere", at(".transmit.lock").c_str()), 0);
    } else {
      write_file(at(".transmit.lock"), "", 0600);
    }
    EXPECT_EQ(code_of(journal::check_source_lock(*lock)), "SOURCE_LOCK_REPLACED");
    ASSERT_EQ(::unlink(at(".transmit.lock").c_str()), 0);
  }
}

TEST_F(JournalFolder, SourceLockFolderIsBusyWhileHeldElsewhere) {
  auto root = open_root();
  write_file(at(".outgoing.lock"), "", 0600);
  FlockHolder holder(root_path, 60);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(journal::lock_source(root, ".outgoing.lock")), "SOURCE_BUSY");
  EXPECT_GE(seconds_since(start), 0.5);
  EXPECT_EQ(code_of(journal::lock_source_absent(root, "transmit-drafts-v1.json", ".transmit.lock")), "SOURCE_BUSY");
}

TEST_F(JournalFolder, AbsenceLockNoticesTheStoreAppearing) {
  auto root = open_root();
  EXPECT_EQ(code_of(journal::lock_source_absent(root, "drafts.json", ".transmit.lock")), "SOURCE_ABSENCE_NAME");
  {
    auto lock = journal::lock_source_absent(root, "transmit-drafts-v1.json", ".transmit.lock");
    ASSERT_TRUE(lock.ok()) << code_of(lock);
    EXPECT_TRUE(journal::check_source_absence(*lock).ok());
    write_file(at("transmit-drafts-v1.json"), "{}", 0600);
    EXPECT_EQ(code_of(journal::check_source_absence(*lock)), "SOURCE_ABSENCE_CHANGED");
    ::unlink(at("transmit-drafts-v1.json").c_str());
    write_file(at(".transmit.lock"), "", 0600);
    EXPECT_EQ(code_of(journal::check_source_absence(*lock)), "SOURCE_ABSENCE_CHANGED");
  }
  // A store folder that already holds its lock file cannot be locked as absent.
  EXPECT_EQ(code_of(journal::lock_source_absent(root, "transmit-drafts-v1.json", ".transmit.lock")),
            "SOURCE_ABSENCE_CHANGED");
}
