#include "platform/environment.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/rig.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = norvi::fs;

namespace {

using test_support::TempDir;
using test_support::mode_of;
using test_support::write_file;
using test_support::names_in;

}  // namespace

TEST(PrivateFilesPaths, NamesAndAbsolutePaths) {
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(fs::check_name(bad).kind(), fs::FsError::kInvalidPath) << bad;
  EXPECT_EQ(fs::check_name(std::string("a\0b", 3)).kind(), fs::FsError::kInvalidPath);
  EXPECT_TRUE(fs::check_name(".hidden").ok());

  auto parts = fs::split_absolute("//a///b/");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(*parts, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(fs::split_absolute("a/b").ok());
  EXPECT_FALSE(fs::split_absolute("/a/../b").ok());
  EXPECT_FALSE(fs::split_absolute("/a/./b").ok());
  auto skipped = fs::split_absolute("/a/./b", fs::DotPolicy::kSkip);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->size(), 2u);
  EXPECT_FALSE(fs::split_absolute("/a/../b", fs::DotPolicy::kSkip).ok());
}

TEST(PrivateFilesChain, CreatesMissingPrivateDirectoriesAndRefusesLinks) {
  TempDir t;
  const std::string deep = t / "x/y/z";
  fs::WalkOptions create;
  create.create_missing = true;
  auto chain = fs::DirChain::open(deep, create);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(mode_of(t / "x"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(chain->created(), (std::vector<std::string>{"x", "y", "z"}));
  auto final_id = chain->final_identity();
  ASSERT_TRUE(final_id.ok());
  EXPECT_TRUE(fs::check_private_directory(*final_id, fs::DirRule::kExact0700).ok());
  EXPECT_TRUE(chain->verify().ok());

  // Without creation a missing component is the system's not-found.
  EXPECT_EQ(fs::DirChain::open(t / "missing").kind(), fs::FsError::kNotFound);

  // A link anywhere on the way fails the walk, with or without search-only intermediates.
  ASSERT_EQ(::symlink((t / "x").c_str(), (t / "link").c_str()), 0);
  EXPECT_EQ(fs::DirChain::open(t / "link/y").kind(), fs::FsError::kSymlink);
  fs::WalkOptions search;
  search.search_only = true;
  EXPECT_EQ(fs::DirChain::open(t / "link/y", search).kind(), fs::FsError::kSymlink);
  EXPECT_EQ(fs::open_dir_chain(t / "link").failure().kind, fs::FsError::kSymlink);

  // A directory moved away and replaced: the chain no longer verifies, at the replaced component.
  ASSERT_EQ(::rename((t / "x/y").c_str(), (t / "x/old").c_str()), 0);
  ASSERT_EQ(::mkdir((t / "x/y").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "x/y/z").c_str(), 0700), 0);
  auto changed = chain->verify();
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.kind(), fs::FsError::kChanged);
  EXPECT_EQ(changed.failure().index, static_cast<int>(chain->names().size()) - 1);

  // An existing directory's mode is never changed.
  ASSERT_EQ(::mkdir((t / "open").c_str(), 0755), 0);
  ::chmod((t / "open").c_str(), 0755);
  auto open_dir = fs::DirChain::open(t / "open", create);
  ASSERT_TRUE(open_dir.ok());
  EXPECT_EQ(fs::check_private_directory(*open_dir->final_identity(), fs::DirRule::kExact0700).kind(),
            fs::FsError::kBadMode);
  EXPECT_EQ(mode_of(t / "open"), 0755u);
}

// Walks that keep no intermediate descriptors may answer from one resolution of the whole path; their answers must
// be those of the component walk (`DirChain::open` with its defaults opens every component for reading just so):
// the same chain, or the same failure at the same component.
TEST(PrivateFilesChain, OpenDirChainAnswersAsTheComponentWalk) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0700), 0);
  for (const char* dir : {"a/b", "a/b/c", "a/noread", "a/noread/c", "a/nosearch", "a/nosearch/c"}) {
    ASSERT_EQ(::mkdir((t / dir).c_str(), 0700), 0) << dir;
  }
  write_file(t / "a/file", "x");
  ASSERT_EQ(::symlink((t / "a/b").c_str(), (t / "a/link").c_str()), 0);
  ASSERT_EQ(::chmod((t / "a/noread").c_str(), 0300), 0);
  ASSERT_EQ(::chmod((t / "a/nosearch").c_str(), 0600), 0);

  struct Case {
    const char* path;
    fs::DotPolicy dots;
  };
  const Case cases[] = {
      {"a/b/c", fs::DotPolicy::kRefuse},   {"a/./b//c/", fs::DotPolicy::kSkip}, {"a/link/c", fs::DotPolicy::kRefuse},
      {"a/link", fs::DotPolicy::kRefuse},  {"a/file/c", fs::DotPolicy::kRefuse}, {"a/file", fs::DotPolicy::kRefuse},
      {"a/gone/c", fs::DotPolicy::kRefuse}, {"a/noread/c", fs::DotPolicy::kRefuse},
      {"a/nosearch/c", fs::DotPolicy::kRefuse}, {"a/noread", fs::DotPolicy::kRefuse},
  };
  for (const Case& c : cases) {
    const std::string path = t / c.path;
    fs::WalkOptions options;
    options.dots = c.dots;
    // Twice: the second walk retraces directories the first has opened.
    for (int round = 0; round < 2; ++round) {
      auto walked = fs::DirChain::open(path, options);
      auto opened = fs::open_dir_chain(path, c.dots);
      ASSERT_EQ(opened.ok(), walked.ok()) << c.path;
      if (!walked.ok()) {
        EXPECT_EQ(opened.failure().kind, walked.failure().kind) << c.path;
        EXPECT_EQ(opened.failure().index, walked.failure().index) << c.path;
        continue;
      }
      EXPECT_EQ(opened->chain, walked->chain()) << c.path;
      auto held = fs::identity_of(opened->fd.get());
      ASSERT_TRUE(held.ok());
      EXPECT_TRUE(held->same_file(*walked->final_identity())) << c.path;
      EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY) << c.path;
    }
  }
}

// A verified chain answers with the fresh final directory, and a change anywhere is found at its component,
// whichever way the chain was opened.
TEST(PrivateFilesChain, VerifyFindsEachChangeAtItsComponent) {
  for (const bool search_only : {false, true}) {
    TempDir t;
    ASSERT_EQ(::mkdir((t / "a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((t / "a/b").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((t / "a/b/c").c_str(), 0700), 0);
    fs::WalkOptions options;
    options.search_only = search_only;
    options.readable_final = search_only;
    auto chain = fs::DirChain::open(t / "a/b/c", options);
    ASSERT_TRUE(chain.ok());
    const int last = static_cast<int>(chain->names().size());
    auto same = chain->verify();
    ASSERT_TRUE(same.ok());
    EXPECT_TRUE(same->same_file(*chain->final_identity()));

    // The final directory replaced.
    ASSERT_EQ(::rename((t / "a/b/c").c_str(), (t / "a/b/c.old").c_str()), 0);
    ASSERT_EQ(::mkdir((t / "a/b/c").c_str(), 0700), 0);
    auto replaced = chain->verify();
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.kind(), fs::FsError::kChanged);
    EXPECT_EQ(replaced.failure().index, last);
    ASSERT_EQ(::rmdir((t / "a/b/c").c_str()), 0);
    ASSERT_EQ(::rename((t / "a/b/c.old").c_str(), (t / "a/b/c").c_str()), 0);
    EXPECT_TRUE(chain->verify().ok());

    // The final directory moved one level up in place of its parent: the chain is shorter now.
    ASSERT_EQ(::rename((t / "a/b").c_str(), (t / "a/b.old").c_str()), 0);
    ASSERT_EQ(::rename((t / "a/b.old/c").c_str(), (t / "a/b").c_str()), 0);
    auto shorter = chain->verify();
    ASSERT_FALSE(shorter.ok());
    EXPECT_EQ(shorter.failure().index, last - 1);
    ASSERT_EQ(::rename((t / "a/b").c_str(), (t / "a/b.old/c").c_str()), 0);
    ASSERT_EQ(::rename((t / "a/b.old").c_str(), (t / "a/b").c_str()), 0);
    EXPECT_TRUE(chain->verify().ok());

    // An intermediate directory replaced by a link to itself.
    ASSERT_EQ(::rename((t / "a/b").c_str(), (t / "a/b.real").c_str()), 0);
    ASSERT_EQ(::symlink((t / "a/b.real").c_str(), (t / "a/b").c_str()), 0);
    auto linked = chain->verify();
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.kind(), fs::FsError::kSymlink);
    EXPECT_EQ(linked.failure().index, last - 1);

    // Gone altogether.
    ASSERT_EQ(::unlink((t / "a/b").c_str()), 0);
    auto gone = chain->verify();
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.kind(), fs::FsError::kNotFound);
    EXPECT_EQ(gone.failure().index, last - 1);
  }
}

TEST(PrivateFilesRecords, ValidationAndBoundedRead) {
  TempDir t;
  auto dir = fs::DirChain::open(t.path());
  ASSERT_TRUE(dir.ok());
  const int d = dir->fd();

  auto absent = fs::read_record_at(d, "r.json", fs::RecordRule::kExact0600, 16);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  write_file(t / "r.json", "0123456789abcdef", 0600);
  auto exact = fs::read_record_at(d, "r.json", fs::RecordRule::kExact0600, 16);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ((*exact)->bytes, "0123456789abcdef");
  EXPECT_EQ(fs::read_record_at(d, "r.json", fs::RecordRule::kExact0600, 15).kind(), fs::FsError::kTooLarge);

  write_file(t / "loose", "x", 0644);
  EXPECT_EQ(fs::validate_record_at(d, "loose", fs::RecordRule::kExact0600).kind(), fs::FsError::kBadMode);
  EXPECT_EQ(mode_of(t / "loose"), 0644u);
  write_file(t / "tight", "x", 0400);
  EXPECT_EQ(fs::validate_record_at(d, "tight", fs::RecordRule::kExact0600).kind(), fs::FsError::kBadMode);
  EXPECT_TRUE(fs::validate_record_at(d, "tight", fs::RecordRule::kNoGroupOther).ok());
  ASSERT_EQ(::link((t / "r.json").c_str(), (t / "second").c_str()), 0);
  EXPECT_EQ(fs::validate_record_at(d, "r.json", fs::RecordRule::kExact0600).kind(), fs::FsError::kLinkCount);
  ASSERT_EQ(::symlink("tight", (t / "sym").c_str()), 0);
  EXPECT_EQ(fs::validate_record_at(d, "sym", fs::RecordRule::kExact0600).kind(), fs::FsError::kSymlink);
}

TEST(PrivateFilesPublish, ReplaceModesAndNoTemporaryLeft) {
  TempDir t;
  auto dir = fs::DirChain::open(t.path());
  ASSERT_TRUE(dir.ok());
  const int d = dir->fd();

  fs::PublishOptions if_absent;
  if_absent.replace = fs::Replace::kIfAbsent;
  auto first = fs::publish_at(d, "rec", "one", if_absent);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(mode_of(t / "rec"), 0600u);
  auto again = fs::publish_at(d, "rec", "two", if_absent);
  EXPECT_EQ(again.kind(), fs::FsError::kExists);
  auto over = fs::publish_at(d, "rec", "three");
  ASSERT_TRUE(over.ok());
  auto read = fs::read_record_at(d, "rec", fs::RecordRule::kExact0600, 100);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)->bytes, "three");
  EXPECT_TRUE((*read)->identity.same_file(*over));

  // A refusal just before the replace leaves the target alone and removes the temporary file.
  fs::PublishOptions refused;
  refused.before_replace = []() -> fs::FsResult<fs::Replace> { return fs::FsFailure{fs::FsError::kChanged}; };
  EXPECT_EQ(fs::publish_at(d, "rec", "four", refused).kind(), fs::FsError::kChanged);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"rec"});
  EXPECT_EQ((*fs::read_record_at(d, "rec", fs::RecordRule::kExact0600, 100))->bytes, "three");
}

TEST(PrivateFilesPublish, LeftoverTemporariesOfTheStoreAreRemovedAndNothingElse) {
  TempDir t;
  auto dir = fs::DirChain::open(t.path());
  ASSERT_TRUE(dir.ok());
  const std::string temp = ".norvi-private-0123456789abcdef0123456789abcdef.tmp";
  write_file(t / temp, "left by a killed write");
  write_file(t / ".norvi-private-x.tmp", "also ours", 0644);
  write_file(t / "rec", "the record");
  write_file(t / ".norvi-private-other.txt", "another suffix");
  write_file(t / "norvi-private-x.tmp", "another prefix");
  ASSERT_EQ(::mkdir((t / ".norvi-private-dir.tmp").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((t / "rec").c_str(), (t / ".norvi-private-link.tmp").c_str()), 0);
  std::vector<std::string> kept = {".norvi-private-dir.tmp", ".norvi-private-link.tmp", ".norvi-private-other.txt",
                                   "norvi-private-x.tmp", "rec"};
  if (::geteuid() == 0) {
    // Another user's file is never ours, whatever its name.
    write_file(t / ".norvi-private-theirs.tmp", "theirs");
    ASSERT_EQ(::chown((t / ".norvi-private-theirs.tmp").c_str(), 65534, 65534), 0);
    kept.insert(kept.begin() + 3, ".norvi-private-theirs.tmp");
  }
  auto sorted_names = [&] {
    auto names = names_in(t.path());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto removed = fs::remove_leftover_temporaries(dir->fd(), fs::names_between(".norvi-private-", ".tmp"));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(sorted_names(), kept);
  EXPECT_EQ(test_support::slurp(t / "rec"), "the record");
  // An empty suffix takes every name with the prefix.
  write_file(t / ".state-1-2-abc", "x");
  EXPECT_EQ(*fs::remove_leftover_temporaries(dir->fd(), fs::names_between(".state-", "")), 1u);
  EXPECT_EQ(sorted_names(), kept);
  // With the exact form: only the 0600 file with one link goes; another mode or a second link keeps it.
  write_file(t / ".form-0600", "ours");
  write_file(t / ".form-0640", "another mode", 0640);
  write_file(t / ".form-linked", "linked");
  ASSERT_EQ(::link((t / ".form-linked").c_str(), (t / "second-name").c_str()), 0);
  EXPECT_EQ(*fs::remove_leftover_temporaries(dir->fd(), fs::names_between(".form-", ""), std::nullopt,
                                             fs::RecordRule::kExact0600),
            1u);
  auto names = sorted_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), ".form-0600"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".form-0640"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".form-linked"), 1);
}

// A store's own temporary name and a streamed content writer; a taken temporary name is never overwritten.
TEST(PrivateFilesPublish, NamedTemporaryAndStreamedContent) {
  TempDir t;
  auto dir = fs::DirChain::open(t.path());
  ASSERT_TRUE(dir.ok());
  const int d = dir->fd();
  fs::PublishOptions streamed;
  streamed.temp_name = ".mine-1";
  streamed.write_content = [](int fd) { return fs::write_all(fd, "streamed"); };
  ASSERT_TRUE(fs::publish_at(d, "rec", "ignored", streamed).ok());
  EXPECT_EQ((*fs::read_record_at(d, "rec", fs::RecordRule::kExact0600, 100))->bytes, "streamed");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"rec"});

  write_file(t / ".mine-1", "someone else's");
  EXPECT_EQ(fs::publish_at(d, "rec", "x", streamed).kind(), fs::FsError::kExists);
  EXPECT_EQ(test_support::slurp(t / ".mine-1"), "someone else's");

  fs::PublishOptions failing;
  failing.temp_name = ".mine-2";
  failing.write_content = [](int) -> fs::FsStatus { return fs::FsFailure{fs::FsError::kIo, 5, -1}; };
  EXPECT_EQ(fs::publish_at(d, "rec", "", failing).kind(), fs::FsError::kIo);
  EXPECT_FALSE(test_support::exists(t / ".mine-2"));
  EXPECT_EQ((*fs::read_record_at(d, "rec", fs::RecordRule::kExact0600, 100))->bytes, "streamed");

  // Renames between folders, replacing or only into a free name.
  write_file(t / "a", "a");
  write_file(t / "b", "b");
  EXPECT_EQ(fs::rename_at(d, "a", d, "b", fs::Replace::kIfAbsent).kind(), fs::FsError::kExists);
  ASSERT_TRUE(fs::rename_at(AT_FDCWD, t / "a", d, "b").ok());
  EXPECT_EQ(test_support::slurp(t / "b"), "a");
  EXPECT_GT(fs::process_id(), 0u);
}

// A store learns which step failed: a taken temporary name, its own write, or its check before the replace.
TEST(PrivateFilesPublish, TheFailedStepIsReported) {
  TempDir t;
  auto dir = fs::DirChain::open(t.path());
  ASSERT_TRUE(dir.ok());
  const int d = dir->fd();
  fs::PublishStep step = fs::PublishStep::kSyncDirectory;
  fs::PublishOptions options;
  options.temp_name = "store-write-1";
  options.failed_step = &step;
  ASSERT_TRUE(fs::publish_at(d, "rec", "one", options).ok());

  write_file(t / "store-write-1", "theirs");
  EXPECT_EQ(fs::publish_at(d, "rec", "two", options).kind(), fs::FsError::kExists);
  EXPECT_EQ(step, fs::PublishStep::kCreate);
  ::unlink((t / "store-write-1").c_str());

  options.write_content = [](int) -> fs::FsStatus { return fs::FsFailure{fs::FsError::kNoSpace, 28, -1}; };
  EXPECT_EQ(fs::publish_at(d, "rec", "", options).kind(), fs::FsError::kNoSpace);
  EXPECT_EQ(step, fs::PublishStep::kWrite);
  options.write_content = nullptr;

  options.before_replace = []() -> fs::FsResult<fs::Replace> { return fs::FsFailure{fs::FsError::kChanged}; };
  EXPECT_EQ(fs::publish_at(d, "rec", "three", options).kind(), fs::FsError::kChanged);
  EXPECT_EQ(step, fs::PublishStep::kBeforeReplace);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"rec"});
  EXPECT_EQ(test_support::slurp(t / "rec"), "one");
}

TEST(PrivateFilesLocks, DeadlineAcrossOpenFileDescriptions) {
  TempDir t;
  auto dir = fs::DirChain::open(t.path());
  ASSERT_TRUE(dir.ok());
  fs::LockWait wait;
  wait.timeout = std::chrono::milliseconds(200);
  auto first = fs::acquire_lock_file(dir->fd(), ".lock", fs::RecordRule::kExact0600, wait);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(mode_of(t / ".lock"), 0600u);
  const auto start = std::chrono::steady_clock::now();
  auto second = fs::acquire_lock_file(dir->fd(), ".lock", fs::RecordRule::kExact0600, wait);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.kind(), fs::FsError::kBusy);
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  { fs::HeldLock dropped = std::move(*first); }
  EXPECT_TRUE(fs::acquire_lock_file(dir->fd(), ".lock", fs::RecordRule::kExact0600, wait).ok());

  // A lock file replaced while waiting stops the wait.
  auto holder = fs::acquire_lock_file(dir->fd(), ".lock", fs::RecordRule::kExact0600, wait);
  ASSERT_TRUE(holder.ok());
  fs::LockWait swapping = wait;
  int attempts = 0;
  swapping.before_attempt = [&]() -> fs::FsStatus {
    if (++attempts == 2) {
      ::unlink((t / ".lock").c_str());
      write_file(t / ".lock", "", 0600);
    }
    return {};
  };
  EXPECT_EQ(fs::acquire_lock_file(dir->fd(), ".lock", fs::RecordRule::kExact0600, swapping).kind(),
            fs::FsError::kChanged);
}

TEST(PrivateFilesErrors, OsTextsAndKinds) {
  EXPECT_EQ(fs::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(fs::from_errno(ELOOP).kind, fs::FsError::kSymlink);
  EXPECT_EQ(fs::from_errno(EACCES).kind, fs::FsError::kDenied);
  EXPECT_STREQ(fs::describe(fs::FsError::kBusy), "lock busy");
}

// A publication that must appear only if absent and read back as written: the taken name is reported at the
// replace, and the temporary file never stays.
TEST(PrivateFilesPublish, ReadBackAndAppearOnlyIfAbsent) {
  TempDir t;
  auto dir = fs::DirChain::open(t.path());
  ASSERT_TRUE(dir.ok());
  fs::PublishStep step = fs::PublishStep::kCreate;
  fs::PublishOptions options;
  options.temp_name = ".rec.provision-1";
  options.replace = fs::Replace::kIfAbsent;
  options.read_back = true;
  options.failed_step = &step;
  auto first = fs::publish_at(dir->fd(), "rec", "bytes", options);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->bytes, 5u);
  EXPECT_EQ(first->group_gid, static_cast<std::uint32_t>(::getegid()));
  EXPECT_EQ(fs::publish_at(dir->fd(), "rec", "other", options).kind(), fs::FsError::kExists);
  EXPECT_EQ(step, fs::PublishStep::kReplace);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"rec"});
  EXPECT_EQ(test_support::slurp(t / "rec"), "bytes");
}

// Without the store's lock: only stale single-link leftovers go, and the one this process names.
TEST(PrivateFilesLeftovers, WithoutTheLockOnlyStaleOnesOrTheNamedOneGo) {
  TempDir t;
  auto dir = fs::DirChain::open(t.path());
  ASSERT_TRUE(dir.ok());
  auto aged = [&](const std::string& name, time_t age) {
    write_file(t / name, "x");
    struct timespec times[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
    ::utimensat(AT_FDCWD, (t / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  aged("tmp-old", 120);
  aged("tmp-young", 5);
  aged("tmp-future", -3600);
  aged("tmp-linked", 120);
  ASSERT_EQ(::link((t / "tmp-linked").c_str(), (t / "other-link").c_str()), 0);
  aged("keep-old", 120);
  ::mkdir((t / "tmp-dir").c_str(), 0700);
  struct stat st;
  ASSERT_EQ(::stat((t / "tmp-young").c_str(), &st), 0);

  const fs::UnlockedLeftovers unlocked{
      fs::DevIno{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      std::chrono::seconds(60)};
  auto removed = fs::remove_leftover_temporaries(dir->fd(), fs::names_between("tmp-", ""), unlocked);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2u);
  auto names = names_in(t.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep-old", "other-link", "tmp-dir", "tmp-future", "tmp-linked"}));
}

TEST(PrivateFilesSteps, CountedLockRetriesOnlyWhatItIsTold) {
  TempDir t;
  int held = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int other = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(fs::lock_attempts(held, 1, std::chrono::milliseconds(5), fs::LockRetry::kWouldBlock).ok());
  const auto start = std::chrono::steady_clock::now();
  auto busy = fs::lock_attempts(other, 20, std::chrono::milliseconds(5), fs::LockRetry::kWouldBlock);
  EXPECT_EQ(busy.kind(), fs::FsError::kBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // A failure other than contention stops at once with its own error, under every rule and at every count of
  // attempts: it is never told as busy.
  int path_only = ::open(t.path().c_str(), O_PATH | O_CLOEXEC);
  for (fs::LockRetry retry : {fs::LockRetry::kWouldBlock, fs::LockRetry::kWouldBlockOrInterrupt}) {
    for (int attempts : {1, 100}) {
      auto bad = fs::lock_attempts(path_only, attempts, std::chrono::milliseconds(5), retry);
      EXPECT_EQ(bad.os_error(), EBADF) << attempts;
      EXPECT_NE(bad.kind(), fs::FsError::kBusy) << attempts;
    }
  }
  ::close(path_only);
  ::close(other);
  ::close(held);
}

TEST(PrivateFilesSteps, RenameIfAbsentLinksListingsAndPositionedReads) {
  TempDir t;
  int dir = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  write_file(t / "temp", "new");
  write_file(t / "target", "old");
  EXPECT_EQ(fs::rename_at(dir, "temp", dir, "target", fs::Replace::kIfAbsent).kind(), fs::FsError::kExists);
  EXPECT_EQ(test_support::slurp(t / "target"), "old");
  EXPECT_TRUE(test_support::exists(t / "temp"));
  EXPECT_TRUE(fs::rename_at(dir, "temp", dir, "fresh", fs::Replace::kIfAbsent).ok());
  EXPECT_EQ(test_support::slurp(t / "fresh"), "new");
  EXPECT_EQ(fs::link_at(dir, "fresh", "target").kind(), fs::FsError::kExists);
  EXPECT_TRUE(fs::link_at(dir, "fresh", "second").ok());
  struct stat st;
  ASSERT_EQ(::stat((t / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);

  std::vector<std::string> seen;
  ASSERT_TRUE(fs::list_directory(dir, [&](std::string_view n) {
                seen.emplace_back(n);
                return fs::FsStatus();
              }).ok());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "fresh", "second", "target"}));
  auto stopped = fs::list_directory(dir, [](std::string_view) { return fs::FsStatus(fs::FsFailure{fs::FsError::kTooLarge}); });
  EXPECT_EQ(stopped.kind(), fs::FsError::kTooLarge);

  int fd = ::open((t / "fresh").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(*fs::read_exact_at(fd, 3), "new");
  EXPECT_EQ(fs::read_exact_at(fd, 4).kind(), fs::FsError::kChanged);
  EXPECT_EQ(*fs::read_all_at(fd, 3), "new");
  EXPECT_EQ(fs::read_all_at(fd, 2).kind(), fs::FsError::kTooLarge);
  ::close(fd);

  // Open or create: a new file gets the mode asked whatever the umask, an existing one keeps its own.
  const mode_t old_mask = ::umask(0177);
  auto made = fs::open_or_create_at(dir, "lock", 0600);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(mode_of(t / "lock"), 0600u);
  ::umask(old_mask);
  ASSERT_EQ(::chmod((t / "lock").c_str(), 0640), 0);
  EXPECT_TRUE(fs::open_or_create_at(dir, "lock", 0600).ok());
  EXPECT_EQ(mode_of(t / "lock"), 0640u);
  ::close(dir);
}

TEST(PrivateFilesSteps, ReadThroughHandsOverEveryPartAndStopsOneBytePastTheLimit) {
  TempDir t;
  const std::string content = "0123456789abcdefghij";  // 20 bytes
  write_file(t / "f", content);
  struct Case {
    std::size_t limit;
    std::size_t buffer;
    bool fits;
    std::size_t seen;  // bytes handed over
  };
  const Case cases[] = {
      {20, 64, true, 20}, {20, 7, true, 20},  {20, 1, true, 20},  {64, 20, true, 20},
      {19, 64, false, 20}, {19, 7, false, 20}, {0, 64, false, 1}, {5, 2, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.buffer));
    int fd = ::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<char> buffer(c.buffer);
    std::string got;
    std::size_t parts = 0;
    fs::FsStatus s = fs::read_through(fd, c.limit, buffer.data(), buffer.size(), [&](std::string_view part) {
      EXPECT_LE(part.size(), c.buffer);
      got.append(part);
      ++parts;
    });
    ::close(fd);
    EXPECT_EQ(s.ok(), c.fits);
    if (!c.fits) EXPECT_EQ(s.kind(), fs::FsError::kTooLarge);
    EXPECT_EQ(got, content.substr(0, c.seen));
    EXPECT_GE(parts, (c.seen + c.buffer - 1) / c.buffer);
  }
}

// One buffer carried from file to file: each read gives exactly that file's bytes whatever the buffer held before
// and whatever size its caller thought the file had, and the limit holds as in a read of its own.
TEST(PrivateFilesSteps, ReadIntoAReusedBufferGivesEachFileWholeAndStopsOneBytePastTheLimit) {
  TempDir t;
  struct Case {
    std::string content;
    std::size_t limit;
    std::uint64_t size_hint;  // what the caller's status showed
    bool fits;
  };
  const std::string big(10000, 'x');
  const Case cases[] = {
      {big, 10000, 10000, true},  {"short", 64, 5, true},   {"", 64, 0, true},         {big, 10000, 100, true},
      {"grew after", 64, 3, true}, {big, 9999, 10000, false}, {"abc", 2, 3, false},      {"abc", 3, 0, true},
  };
  std::string buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.content.size()) + " bytes, limit " + std::to_string(c.limit));
    write_file(t / "f", c.content);
    int fd = ::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto got = fs::read_to_end_into(fd, c.limit, c.size_hint, buffer);
    ::close(fd);
    ASSERT_EQ(got.ok(), c.fits);
    if (c.fits) EXPECT_EQ(std::string(*got), c.content);
    else EXPECT_EQ(got.kind(), fs::FsError::kTooLarge);
    ::unlink((t / "f").c_str());
  }
}

// A folder can lie on several mounts at once: bound onto itself it has a second mount of the same device and
// inode stacked over it, and what is mounted below it afterwards, through the fresh path, lies on that mount only.
// The held chain is proved in place only where that shows what a fresh walk shows; otherwise the fresh walk
// answers. Runs as root in a mount namespace of its own (ctest starts it under unshare -m).
TEST(HeldChainMounts, InPlaceOnlyWhereEachLookupLandsOnTheHeldMount) {
  if (!test_support::in_own_mount_namespace()) {
    NORVI_RIG_MISSING("runs as root in a mount namespace of its own (unshare -m)");
  }
  for (const bool search_only : {false, true}) {
    SCOPED_TRACE(search_only ? "search-only chain" : "readable chain");
    TempDir t;
    const std::string m = t / "m";
    ASSERT_EQ(::mkdir(m.c_str(), 0700), 0);
    // The tree on a file system of its own, mounted before the walk: a mount on the path all along.
    ASSERT_EQ(::mount("tmpfs", m.c_str(), "tmpfs", 0, "mode=0700"), 0);
    for (const char* dir : {"/a", "/a/b", "/a/b/c", "/other", "/other/c"}) {
      ASSERT_EQ(::mkdir((m + dir).c_str(), 0700), 0) << dir;
    }
    auto bind = [&](const char* from, const char* onto) { return test_support::bind_mount(m + from, m + onto); };
    auto unmount = [&](const char* at) { return ::umount2((m + at).c_str(), MNT_DETACH) == 0; };
    fs::WalkOptions options;
    options.search_only = search_only;
    options.readable_final = search_only;
    {
      auto chain = fs::DirChain::open(m + "/a/b/c", options);
      ASSERT_TRUE(chain.ok());
      const int b = static_cast<int>(chain->names().size()) - 1;
      struct Step {
        const char* what;
        std::function<bool()> change;
        bool in_place;
        int changed_at;  // the component a fresh walk finds changed; 0: none
      };
      const std::vector<Step> steps = {
          {"as walked", [] { return true; }, true, 0},
          {"another folder bound over one on the path", [&] { return bind("/other", "/a/b"); }, false, b},
          {"that bind gone", [&] { return unmount("/a/b"); }, true, 0},
          {"an ancestor bound onto itself", [&] { return bind("/a", "/a"); }, false, 0},
          {"another folder bound over one below it", [&] { return bind("/other", "/a/b"); }, false, b},
          {"that bind gone, the ancestor still stacked", [&] { return unmount("/a/b"); }, false, 0},
          {"the stacked mount gone", [&] { return unmount("/a"); }, true, 0},
      };
      for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.change());
        const auto held = chain->held_in_place();
        EXPECT_EQ(held.has_value(), step.in_place);
        if (held) {
          EXPECT_TRUE(held->same_file(*chain->final_identity()));
        }
        const auto fresh = chain->verify();
        if (step.changed_at == 0) {
          EXPECT_TRUE(fresh.ok());
        } else {
          ASSERT_FALSE(fresh.ok());
          EXPECT_EQ(fresh.kind(), fs::FsError::kChanged);
          EXPECT_EQ(fresh.failure().index, step.changed_at);
        }
      }
    }
    // A chain walked while the ancestor is stacked holds the stacked mount, and is proved in place until a bind
    // below it changes where the path leads.
    ASSERT_TRUE(bind("/a", "/a"));
    {
      auto chain = fs::DirChain::open(m + "/a/b/c", options);
      ASSERT_TRUE(chain.ok());
      EXPECT_TRUE(chain->held_in_place().has_value());
      ASSERT_TRUE(bind("/other", "/a/b"));
      EXPECT_FALSE(chain->held_in_place().has_value());
      EXPECT_EQ(chain->verify().kind(), fs::FsError::kChanged);
    }
    ASSERT_TRUE(unmount("/a/b") && unmount("/a") && unmount(""));
  }
}
