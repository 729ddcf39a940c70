/*
 * Tests the transfer calls against a real temporary folder: publishing a staged record under its
 * final name, creating and opening transfer folders, and writing exports. A publication test opens
 * the folder, takes the journal lock and stages bytes with stage_file, which also records the
 * stamp and digest the publication must find again. The tests then change files behind the lock
 * with plain system calls, and judge the outcome by the returned code and by which names are left
 * on disk. Export tests need only the open folder and a set of guards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// Stands in as a guard that lets the step go on; a default Status counts as success.
norvi::Status ok() { return norvi::Status(); }

// Keeps what was true of the stage when it was written. Tests go on passing these values after
// altering the file, so a refusal shows that the file was compared with them.
struct Staged {
  std::string stage;
  std::string target;
  journal::SourceStamp stamp;
  std::string digest;
};

// Writes `bytes` under a stage name by the commit and takes its stamp there, as the mail transfer does.
Staged stage_file(const journal::JournalLock& lock, const std::string& bytes) {
  // Both names are fixed, so a second call in the same folder meets whatever the first left there.
  // Tests publish or unlink the stage before staging again.
  Staged s{record_name(0xa1), record_name(0xb2), {}, journal::sha256_hex_of(bytes)};
  EXPECT_TRUE(journal::write_cas(lock, s.stage, std::nullopt, bytes, journal::no_guard()).ok());
  auto stamp = journal::stat_transfer_file_locked(lock, s.stage);
  EXPECT_TRUE(stamp.ok() && stamp->has_value());
  s.stamp = **stamp;
  return s;
}

}  // namespace

// Covers a retry after success: the stage is gone by the second call, yet the finished target
// still matches the stamp and digest, so the call succeeds with an equal stamp.
TEST_F(JournalFolder, PublishingTwiceReturnsTheSameStamp) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  Staged s = stage_file(*lock, "payload");
  int guard_calls = 0;
  auto guard = [&] {
    ++guard_calls;
    return ok();
  };
  auto first = journal::publish_transfer_stage(*lock, s.stage, s.target, s.stamp, s.digest, guard);
  ASSERT_TRUE(first.ok()) << code_of(first);
  EXPECT_FALSE(exists(at(s.stage)));
  EXPECT_EQ(slurp(at(s.target)), "payload");
  // Publishing adds the target as a second link and then removes the stage name, so the count goes
  // 1, 2, 1. A stamp taken before the unlink would show 2.
  EXPECT_EQ(first->links, 1u);
  EXPECT_EQ(guard_calls, 4);  // before the link, after it, after the unlink, at the end
  auto second = journal::publish_transfer_stage(*lock, s.stage, s.target, s.stamp, s.digest, guard);
  ASSERT_TRUE(second.ok()) << code_of(second);
  EXPECT_TRUE(journal::stamp_eq(*first, *second));

  // Equal names are refused, since the unlink that ends a publication would otherwise remove the
  // published name itself.
  EXPECT_EQ(code_of(journal::publish_transfer_stage(*lock, s.stage, s.stage, s.stamp, s.digest, guard)),
            "TRANSFER_STAGE_TARGET");
  // A stage name must have the record form of 32 hex digits and ".json".
  EXPECT_EQ(code_of(journal::publish_transfer_stage(*lock, "stage.json", s.target, s.stamp, s.digest, guard)),
            "TRANSFER_NAME");
  // Here neither name exists, so there is no finished target to return, unlike the retry above.
  EXPECT_EQ(code_of(journal::publish_transfer_stage(*lock, record_name(1), record_name(2), s.stamp, s.digest, guard)),
            "TRANSFER_STAGE_MISSING");
  // The checkpoint guard's codes pass through.
  Staged other = stage_file(*lock, "other");
  other.stage = record_name(0xa1);
  // The first publication still occupies the usual target, so this one needs a free name.
  other.target = record_name(0xc3);
  EXPECT_EQ(code_of(journal::publish_transfer_stage(*lock, other.stage, other.target, other.stamp, other.digest,
                                                    [] { return norvi::Status::Error("TRANSFER_CHECKPOINT"); })),
            "TRANSFER_CHECKPOINT");
  // The guard fails on its first call, which comes before the link, so the target never appears.
  EXPECT_FALSE(exists(at(other.target)));
}

// Recreates the state a crash leaves between the link and the unlink: two names for one file.
// Calling again must accept the doubled link count and only remove the stage name.
TEST_F(JournalFolder, PublicationInterruptedAfterTheLinkIsFinished) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  Staged s = stage_file(*lock, "payload");
  ASSERT_EQ(::link(at(s.stage).c_str(), at(s.target).c_str()), 0);  // linked, stage not yet removed
  auto done = journal::publish_transfer_stage(*lock, s.stage, s.target, s.stamp, s.digest, ok);
  ASSERT_TRUE(done.ok()) << code_of(done);
  EXPECT_FALSE(exists(at(s.stage)));
  // The two stamps lie on either side of a link and an unlink, which move the file's change time,
  // so the comparison has to hold across that.
  EXPECT_TRUE(journal::same_publication(*done, s.stamp));
}

TEST_F(JournalFolder, RewrittenStageIsNeverLinked) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  Staged s = stage_file(*lock, "payload");
  // Rewritten in place: the modification time moves.
  {
    int fd = ::open(at(s.stage).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The new text is also 7 bytes long, so the size cannot give the change away.
    ASSERT_EQ(::pwrite(fd, "PAYLOAD", 7, 0), 7);
    EXPECT_EQ(code_of(journal::publish_transfer_stage(*lock, s.stage, s.target, s.stamp, s.digest, ok)),
              "TRANSFER_PENDING_CUSTODY");
    // Size and modification time put back: only the bytes tell.
    const timespec times[2] = {{0, UTIME_OMIT}, {s.stamp.modified, s.stamp.modified_ns}};
    // UTIME_OMIT leaves the access time alone; the second entry restores the stamped seconds and
    // nanoseconds.
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  // With the stamp satisfied again, the refusal moves from the custody code to the bytes code: the
  // digest of "PAYLOAD" is not that of "payload".
  EXPECT_EQ(code_of(journal::publish_transfer_stage(*lock, s.stage, s.target, s.stamp, s.digest, ok)),
            "TRANSFER_PENDING_BYTES");
  EXPECT_FALSE(exists(at(s.target)));
  EXPECT_TRUE(exists(at(s.stage)));

  // A target that already exists as a different file: nothing is unlinked.
  write_file(at(s.target), "payload", 0600);
  // The target's bytes are the expected ones, but it is a separate file from the stamped one, so
  // equal content is not enough.
  EXPECT_EQ(code_of(journal::publish_transfer_stage(*lock, s.stage, s.target, s.stamp, s.digest, ok)),
            "TRANSFER_PENDING_CUSTODY");
  EXPECT_TRUE(exists(at(s.stage)));
  EXPECT_EQ(slurp(at(s.target)), "payload");
}

// A caller that holds the staged bytes still has every name read afresh: a file rewritten behind the lock with its
// size and modification time put back is refused at whichever step it is met, and nothing more is linked or unlinked.
TEST_F(JournalFolder, PublicationWithHeldBytesStillReadsEveryNameAfresh) {
  auto root = open_root();
  auto lock = journal::lock_journal(root);
  ASSERT_TRUE(lock.ok());
  // Changes the content while keeping the length and modification time, so that only reading the
  // bytes can reveal it.
  auto rewrite_in_place = [&](const std::string& name, const journal::SourceStamp& stamp) {
    int fd = ::open(at(name).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "PAYLOAD", 7, 0), 7);
    const timespec times[2] = {{0, UTIME_OMIT}, {stamp.modified, stamp.modified_ns}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  };
  const std::string held = "payload";

  Staged s = stage_file(*lock, held);
  rewrite_in_place(s.stage, s.stamp);
  // The held copy still matches the digest, so this code can only come from reading the file
  // itself.
  EXPECT_EQ(code_of(journal::publish_transfer_stage_read(*lock, s.stage, s.target, s.stamp, s.digest, ok, held)),
            "TRANSFER_PENDING_BYTES");
  EXPECT_FALSE(exists(at(s.target)));
  ASSERT_EQ(::unlink(at(s.stage).c_str()), 0);

  // Linked, then the one file rewritten: the stage name stays.
  s = stage_file(*lock, held);
  ASSERT_EQ(::link(at(s.stage).c_str(), at(s.target).c_str()), 0);
  // Both names lead to one file, so writing through the target changes what the stage name shows
  // too.
  rewrite_in_place(s.target, s.stamp);
  EXPECT_EQ(code_of(journal::publish_transfer_stage_read(*lock, s.stage, s.target, s.stamp, s.digest, ok, held)),
            "TRANSFER_PENDING_BYTES");
  EXPECT_TRUE(exists(at(s.stage)));
  ASSERT_EQ(::unlink(at(s.stage).c_str()), 0);
  ASSERT_EQ(::unlink(at(s.target).c_str()), 0);

  // Unchanged: published, and the content its last check read comes back with the expected digest, whether the
  // caller held the bytes or the publication proved them itself.
  for (const bool holding : {true, false}) {
    // Each round stages a new file under the same names, so the target is unlinked at the end;
    // left in place, it would be a different file and the next round would be refused.
    s = stage_file(*lock, held);
    auto done = journal::publish_transfer_stage_read(*lock, s.stage, s.target, s.stamp, s.digest, ok,
                                                     holding ? std::optional<std::string_view>(held) : std::nullopt);
    ASSERT_TRUE(done.ok()) << code_of(done);
    EXPECT_EQ(done->content.bytes, held);
    EXPECT_EQ(done->content.digest, s.digest);
    EXPECT_TRUE(journal::same_publication(done->stamp, s.stamp));
    EXPECT_FALSE(exists(at(s.stage)));
    ASSERT_EQ(::unlink(at(s.target).c_str()), 0);
  }
}

// Checks that creation never adopts an existing folder, and that opening accepts a private folder
// but not a link to one.
TEST_F(JournalFolder, TransferFoldersAreCreatedExclusivelyAndOpenedOnlyAsThemselves) {
  auto parent = open_root();
  auto made = journal::create_transfer_directory(parent, "spool");
  ASSERT_TRUE(made.ok()) << code_of(made);
  EXPECT_EQ(mode_of(at("spool")), 0700u);
  EXPECT_EQ(code_of(journal::create_transfer_directory(parent, "spool")), "TRANSFER_EXCLUSIVE_DIRECTORY");
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(code_of(journal::create_transfer_directory(parent, bad)), "TRANSFER_NAME") << bad;
  }

  auto opened = journal::open_transfer_directory(parent, "spool");
  ASSERT_TRUE(opened.ok() && opened->has_value()) << code_of(opened);
  // Equal inode numbers show that opening by name reached the very folder that was created.
  EXPECT_EQ((*opened)->ino(), made->ino());
  // A missing folder is not an error: the result is good and holds an empty optional.
  EXPECT_FALSE(journal::open_transfer_directory(parent, "missing")->has_value());
  ASSERT_EQ(::symlink(at("spool").c_str(), at("link").c_str()), 0);
  // The link leads to the acceptable "spool" folder, so it is refused for being a link.
  EXPECT_EQ(code_of(journal::open_transfer_directory(parent, "link")), "TRANSFER_DIRECTORY_CUSTODY");
  ASSERT_EQ(::mkdir(at("loose").c_str(), 0755), 0);
  EXPECT_EQ(code_of(journal::open_transfer_directory(parent, "loose")), "PRIVATE_ROOT_CUSTODY");
}

// The guards log their names, which fixes both their order and their number; the later cases make
// one guard fail at a time.
TEST_F(JournalFolder, ExportAppearsCompleteAndNeverReplacesAName) {
  auto exports = open_root();
  std::vector<std::string> calls;
  journal::ExportGuards guards;
  guards.verify_destination_owner = [&] { calls.push_back("owner"); return ok(); };
  guards.custody_gate = [&] { calls.push_back("gate"); return ok(); };
  guards.native_export_guard = [&] { calls.push_back("export"); return ok(); };

  ASSERT_TRUE(journal::write_transfer_export(exports, "mail.eml", "exported bytes", guards).ok());
  EXPECT_EQ(slurp(at("mail.eml")), "exported bytes");
  struct stat st;
  ASSERT_EQ(::stat(at("mail.eml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  // The temporary file's name must be gone after a successful export.
  EXPECT_EQ(names_in(root_path), std::vector<std::string>{"mail.eml"});
  EXPECT_EQ(calls, (std::vector<std::string>{"owner", "gate", "export", "export"}));

  // An existing name is never replaced; the verified temporary file stays behind for inspection.
  EXPECT_EQ(code_of(journal::write_transfer_export(exports, "mail.eml", "other", guards)),
            "TRANSFER_EXPORT_EXCLUSIVE");
  EXPECT_EQ(slurp(at("mail.eml")), "exported bytes");

  // A backslash is refused as well, although Linux allows it in a file name.
  for (const char* bad : {"a\\b", "", ".", "..", "a/b"}) {
    EXPECT_EQ(code_of(journal::write_transfer_export(exports, bad, "x", guards)), "TRANSFER_EXPORT_NAME") << bad;
  }
  // One byte over the limit is refused with the same code as a bad name.
  EXPECT_EQ(code_of(journal::write_transfer_export(exports, "big", std::string(journal::kFileLimit + 1, 'a'),
                                                   guards)),
            "TRANSFER_EXPORT_NAME");

  // The guards' codes: the owner and gate failures are the toolkit's own, the export guard's pass through.
  guards.verify_destination_owner = [] { return norvi::Status::Error("TWIN_SOURCE_OWNER_UNSAFE"); };
  EXPECT_EQ(code_of(journal::write_transfer_export(exports, "a", "x", guards)), "DESTINATION_OWNER_CHANGED");
  // Each guard is set back to passing before the next one fails, so the code seen belongs to a
  // single guard.
  guards.verify_destination_owner = ok;
  guards.custody_gate = [] { return norvi::Status::Error("CORE_SETUP_INCOMPLETE"); };
  EXPECT_EQ(code_of(journal::write_transfer_export(exports, "a", "x", guards)), "NATIVE_EXPORT_AUTHORITY_CHANGED");
  guards.custody_gate = ok;
  guards.native_export_guard = [] { return norvi::Status::Error("DESTINATION_OWNER_CHANGED"); };
  // The owner guard passes here, so this code is the export guard's own, handed on unchanged.
  EXPECT_EQ(code_of(journal::write_transfer_export(exports, "a", "x", guards)), "DESTINATION_OWNER_CHANGED");
  // None of the three refused exports may leave the requested name behind.
  EXPECT_FALSE(exists(at("a")));
}
