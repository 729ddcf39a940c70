#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/src/mail/toolkit/journal_fixture.hpp"

using journal_test::code_of;
using journal_test::JournalFolder;
using journal_test::record_name;
using test_support::exists;
using test_support::mode_of;
using test_support::names_in;
using test_support::slurp;
using test_support::write_file;
namespace journal = gmail_outgoing::journal;

namespace {

using Factory = journal::CommitGuard (*)(journal::GuardCheck, journal::GuardCheck);

// A guard of the given kind that counts its calls (1: before the first read, 2: in the commit, 3: before the
// rename) and runs `at_call` at each; `at_call` answers the call's outcome.
journal::CommitGuard counting_guard(Factory kind, std::function<norvi::Status(int)> at_call) {
  auto calls = std::make_shared<int>(0);
  auto check = [calls, at_call] { return at_call(++*calls); };
  return kind(check, check);
}

bool has_temporary(const std::string& dir) {
  for (const std::string& n : names_in(dir)) {
    if (n.rfind(".tmp-", 0) == 0) return true;
  }
  return false;
}

std::string only_temporary(const std::string& dir) {
  for (const std::string& n : names_in(dir)) {
    if (n.rfind(".tmp-", 0) == 0) return n;
  }
  return {};
}

}  // namespace

TEST_F(JournalFolder, CommitPublishesExactBytesAsAPrivateFileAndLeavesNoTemporary) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  const std::string name = record_name(7);
  ASSERT_TRUE(journal::write_cas(*lock, name, std::nullopt, "first", journal::no_guard()).ok());
  EXPECT_EQ(slurp(at(name)), "first");
  struct stat st;
  ASSERT_EQ(::stat(at(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_FALSE(has_temporary(root_path));

  // Replacing needs the digest of what is there now.
  const std::string old_digest = journal::sha256_hex_of("first");
  ASSERT_TRUE(journal::write_cas(*lock, name, old_digest, "second", journal::no_guard()).ok());
  EXPECT_EQ(slurp(at(name)), "second");
  EXPECT_EQ(code_of(journal::write_cas(*lock, name, old_digest, "third", journal::no_guard())),
            "JOURNAL_CAS_CONFLICT");
  EXPECT_EQ(code_of(journal::write_cas(*lock, name, std::nullopt, "third", journal::no_guard())),
            "JOURNAL_CAS_CONFLICT");
  EXPECT_EQ(code_of(journal::write_cas(*lock, record_name(8), old_digest, "x", journal::no_guard())),
            "JOURNAL_CAS_CONFLICT");
  EXPECT_EQ(slurp(at(name)), "second");
  EXPECT_FALSE(exists(at(record_name(8))));
  EXPECT_FALSE(has_temporary(root_path));

  // The owner and session files are journal names too; an empty file is content like any other.
  EXPECT_TRUE(journal::write_cas(*lock, ".outgoing-owner-v1", std::nullopt, "", journal::no_guard()).ok());
  EXPECT_EQ(slurp(at(".outgoing-owner-v1")), "");
}

TEST_F(JournalFolder, CommitChecksTheNameBeforeTheLockAndBoundsTheSize) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  write_file(at(".outgoing.lock"), "x", 0600);  // a spoiled lock: only the name check may answer before it
  EXPECT_EQ(code_of(journal::write_cas(*lock, "abc.json", std::nullopt, "x", journal::no_guard())),
            "JOURNAL_NAME_CUSTODY");
  EXPECT_EQ(code_of(journal::write_cas(*lock, record_name(1), std::nullopt, "x", journal::no_guard())),
            "JOURNAL_LOCK_CUSTODY");
  ASSERT_EQ(::truncate(at(".outgoing.lock").c_str(), 0), 0);

  const std::string limit(journal::kFileLimit, 'a');
  EXPECT_EQ(code_of(journal::write_cas(*lock, record_name(1), std::nullopt, limit + "a", journal::no_guard())),
            "JOURNAL_SIZE_LIMIT");
  EXPECT_FALSE(exists(at(record_name(1))));
  ASSERT_TRUE(journal::write_cas(*lock, record_name(1), std::nullopt, limit, journal::no_guard()).ok());
  struct stat st;
  ASSERT_EQ(::stat(at(record_name(1)).c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), journal::kFileLimit);
}

// Records larger than the commit's read buffer are checked part by part: a difference in the last byte of the
// last part still counts, both in the target's digest and in the byte comparisons.
TEST_F(JournalFolder, LargeRecordsAreComparedToTheirLastByte) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  const std::string name = record_name(9);
  std::string first(3 * journal::kReadChunk + 17, 'a');
  ASSERT_TRUE(journal::write_cas(*lock, name, std::nullopt, first, journal::no_guard()).ok());
  std::string second = first;
  second.back() = 'b';
  std::string stale = first;
  stale.back() = 'c';
  EXPECT_EQ(code_of(journal::write_cas(*lock, name, journal::sha256_hex_of(stale), second, journal::no_guard())),
            "JOURNAL_CAS_CONFLICT");
  // The digest answered with a write is the one a read of the written file gives, over every part.
  auto written = journal::write_cas_digest(*lock, name, journal::sha256_hex_of(first), second, journal::no_guard());
  ASSERT_TRUE(written.ok()) << code_of(written);
  EXPECT_EQ(slurp(at(name)), second);
  auto read = journal::read_journal_file(*lock, name);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(*written, (*read)->digest);
  EXPECT_EQ(*written, journal::sha256_hex_of(second));
  // A shorter record replaces a longer one completely.
  ASSERT_TRUE(journal::write_cas(*lock, name, journal::sha256_hex_of(second), "short", journal::no_guard()).ok());
  EXPECT_EQ(slurp(at(name)), "short");
  EXPECT_FALSE(has_temporary(root_path));
}

TEST_F(JournalFolder, EveryGuardKindStopsTheWriteWithItsCodeAtEachOfItsThreeCalls) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  const std::string name = record_name(3);
  ASSERT_TRUE(journal::write_cas(*lock, name, std::nullopt, "old", journal::no_guard()).ok());
  const std::string digest = journal::sha256_hex_of("old");

  const std::vector<std::pair<Factory, std::string>> kinds = {
      {journal::live_authority_guard, "LIVE_AUTHORITY_WITHDRAWN"},
      {journal::owner_authority_guard, "OWNER_AUTHORITY_WITHDRAWN"},
      {journal::source_owner_guard, "SOURCE_OWNER_CHANGED"},
      {journal::destination_owner_guard, "DESTINATION_OWNER_CHANGED"},
  };
  for (const auto& [kind, expected] : kinds) {
    for (int k = 1; k <= 3; ++k) {
      auto guard = counting_guard(kind, [k](int call) {
        return call == k ? norvi::Status::Error("TWIN_SOURCE_OWNER_CHANGED", "any text") : norvi::Status();
      });
      EXPECT_EQ(code_of(journal::write_cas(*lock, name, digest, "new", guard)), expected) << expected << " " << k;
      EXPECT_EQ(slurp(at(name)), "old");
      EXPECT_FALSE(has_temporary(root_path));
    }
    // A guard that holds throughout is called exactly three times.
    int calls = 0;
    auto guard = counting_guard(kind, [&calls](int call) {
      calls = call;
      return norvi::Status();
    });
    ASSERT_TRUE(journal::write_cas(*lock, name, digest, "new", guard).ok());
    EXPECT_EQ(calls, 3);
    ASSERT_TRUE(journal::write_cas(*lock, name, journal::sha256_hex_of("new"), "old", journal::no_guard()).ok());
  }
}

TEST_F(JournalFolder, TargetReplacedByIdenticalBytesBeforeTheRenameIsAConflict) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  const std::string name = record_name(4);
  ASSERT_TRUE(journal::write_cas(*lock, name, std::nullopt, "same", journal::no_guard()).ok());
  auto guard = counting_guard(journal::live_authority_guard, [&](int call) {
    if (call == 2) {  // same content, new inode
      write_file(t / "copy", "same", 0600);
      ::rename((t / "copy").c_str(), at(name).c_str());
    }
    return norvi::Status();
  });
  EXPECT_EQ(code_of(journal::write_cas(*lock, name, journal::sha256_hex_of("same"), "new", guard)),
            "JOURNAL_CAS_CONFLICT");
  EXPECT_EQ(slurp(at(name)), "same");
  EXPECT_FALSE(has_temporary(root_path));
}

TEST_F(JournalFolder, TemporarySwappedForAStrangerIsRefusedAndTheStrangerKept) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  const std::string name = record_name(5);
  std::string swapped;
  auto guard = counting_guard(journal::owner_authority_guard, [&](int call) {
    if (call == 3) {
      swapped = only_temporary(root_path);
      write_file(t / "stranger", "new", 0600);  // even the same bytes: it is not the file written
      ::rename((t / "stranger").c_str(), at(swapped).c_str());
    }
    return norvi::Status();
  });
  EXPECT_EQ(code_of(journal::write_cas(*lock, name, std::nullopt, "new", guard)), "JOURNAL_TEMP_CUSTODY");
  ASSERT_FALSE(swapped.empty());
  EXPECT_EQ(slurp(at(swapped)), "new");  // the stranger's file stays
  EXPECT_FALSE(exists(at(name)));
}

// The ledger update against the bytes its writer holds still reads the ledger afresh at each of its three
// comparisons: a change by anyone else at any of them, down to the last byte of the last part, is a conflict.
TEST_F(JournalFolder, HeldLedgerUpdateSeesAnotherWritersChangeAtEachComparison) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  const std::string ledger = at(journal::kRecoveryLedgerName);
  const std::string held(2 * journal::kReadChunk + 5, 'l');
  std::string last_byte = held;
  last_byte.back() = 'm';
  const std::vector<std::optional<std::string>> strangers = {last_byte, held.substr(0, held.size() - 1), held + "l",
                                                             std::nullopt};
  for (int k = 1; k <= 3; ++k) {
    for (const auto& stranger : strangers) {
      SCOPED_TRACE(testing::Message() << "guard call " << k << ", " << (stranger ? stranger->size() : 0));
      write_file(ledger, held, 0600);
      auto guard = counting_guard(journal::destination_owner_guard, [&](int call) {
        if (call == k) {
          if (stranger) {
            write_file(ledger, *stranger, 0600);
          } else {
            ::unlink(ledger.c_str());
          }
        }
        return norvi::Status();
      });
      EXPECT_EQ(code_of(journal::update_recovery_ledger_held(*lock, held, "new", guard)), "JOURNAL_CAS_CONFLICT");
      EXPECT_EQ(exists(ledger), stranger.has_value());
      if (stranger) EXPECT_EQ(slurp(ledger), *stranger);
      EXPECT_FALSE(has_temporary(root_path));
    }
  }
  write_file(ledger, held, 0600);
  const auto holds = journal::destination_owner_guard([] { return norvi::Status(); }, [] { return norvi::Status(); });
  ASSERT_TRUE(journal::update_recovery_ledger_held(*lock, held, "new", holds).ok());
  EXPECT_EQ(slurp(ledger), "new");
}

TEST_F(JournalFolder, FixedNameMembersExpectAbsenceExceptTheLedgerUpdate) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  const auto guard = journal::destination_owner_guard([] { return norvi::Status(); },
                                                      [] { return norvi::Status(); });
  ASSERT_TRUE(journal::create_recovery_header(*lock, "header", guard).ok());
  EXPECT_EQ(slurp(at("00000000000000000000000000000000.json")), "header");
  EXPECT_EQ(code_of(journal::create_recovery_header(*lock, "again", guard)), "JOURNAL_CAS_CONFLICT");
  ASSERT_TRUE(journal::create_recovery_ledger(*lock, "ledger", guard).ok());
  EXPECT_EQ(code_of(journal::create_recovery_ledger(*lock, "ledger", guard)), "JOURNAL_CAS_CONFLICT");
  ASSERT_TRUE(journal::update_recovery_ledger(*lock, journal::sha256_hex_of("ledger"), "ledger 2", guard).ok());
  EXPECT_EQ(slurp(at("11111111111111111111111111111111.json")), "ledger 2");
  ASSERT_TRUE(journal::import_cas(*lock, record_name(9), "imported", guard).ok());
  EXPECT_EQ(code_of(journal::import_cas(*lock, record_name(9), "imported", guard)), "JOURNAL_CAS_CONFLICT");
  EXPECT_EQ(code_of(journal::import_cas(*lock, "README", "x", guard)), "JOURNAL_NAME_CUSTODY");
}

TEST_F(JournalFolder, LeftoversOfCommitsCutShortGoUnderTheLockAndNothingElseDoes) {
  const std::string stale = ".tmp-0123456789abcdef0123456789abcdef";
  write_file(at(stale), "partial");
  // Not a commit's: another name, another mode, a second name, a folder.
  write_file(at(".tmp-0123"), "keep");
  write_file(at(".tmp-1123456789abcdef0123456789abcdef"), "keep", 0644);
  write_file(at(record_name(1)), "{}");
  ASSERT_EQ(::link(at(record_name(1)).c_str(), at(".tmp-2123456789abcdef0123456789abcdef").c_str()), 0);
  ASSERT_EQ(::mkdir(at(".tmp-3123456789abcdef0123456789abcdef").c_str(), 0700), 0);
  const std::size_t before = names_in(at("")).size();
  // Found by path, the folder's lock taken for it.
  EXPECT_EQ(journal::remove_commit_leftovers_at(at("")), 1u);
  EXPECT_FALSE(exists(at(stale)));
  EXPECT_EQ(names_in(at("")).size(), before);  // the lock file made, the leftover gone
  // Under a lock held already: nothing more to remove.
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  write_file(at(stale), "partial again");
  auto removed = journal::remove_commit_leftovers(*lock);
  ASSERT_TRUE(removed.ok()) << code_of(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(exists(at(stale)));
  // A folder that does not exist has none.
  EXPECT_EQ(journal::remove_commit_leftovers_at(at("missing")), 0u);
}
