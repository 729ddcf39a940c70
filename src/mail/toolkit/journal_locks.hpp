// The locks of the outgoing journal's private-file toolkit and their re-checks.
//
// `lock_journal` holds an exclusive advisory lock on a journal-like folder itself (the outgoing journal, the mail
// transfer's spool and recovery folders); its empty ".outgoing.lock" is created when missing and must stay the same
// file, but is not itself locked. `lock_source` holds another channel's store (its Transmit draft folder with
// ".transmit.lock", or its journal folder with ".outgoing.lock"): the folder and the existing lock file are both
// locked, and the lock file is never created. `lock_source_folder` holds such a store whose lock file is missing
// (the store's own writers lock its folder before they make their lock file) and re-checks that it stays missing.
// `lock_source_absent` holds a draft store folder whose store file and lock file are both missing and re-checks
// that they stay missing.
//
// A folder is locked without blocking, at most 100 times with a 5 ms pause after each failed attempt, then it is
// reported busy (about half a second on the calling thread). Only a lock another holds is busy: a lock request that
// fails otherwise (no lock left to the system) is "JOURNAL_LOCK_FAILED" or "SOURCE_LOCK_FAILED", about the folder or
// the lock file it was made on, so that it is told as that file's failure. Every lock is an flock on a descriptor of
// our own (close-on-exec, so no child keeps it); dropping the lock object closes its descriptors and releases it. The
// toolkit takes no in-process mutex: a second lock of the same folder in this process is busy like any other.
#pragma once

#include <string>
#include <string_view>

#include "mail/toolkit/journal_custody.hpp"

namespace gmail_outgoing::journal {

inline constexpr int kLockAttempts = 100;
inline constexpr std::chrono::nanoseconds kLockPause{5'000'000};

class JournalLock {
 public:
  JournalLock(JournalLock&&) noexcept = default;
  JournalLock& operator=(JournalLock&&) noexcept = default;
  const PrivateRoot& root() const { return *root_; }
  int folder_fd() const { return folder_.get(); }
  int lock_file_fd() const { return lock_file_.get(); }

 private:
  friend Result<JournalLock> lock_journal(const PrivateRoot& root);
  JournalLock() = default;
  const PrivateRoot* root_ = nullptr;
  norvi::fs::UniqueFd folder_;     // holds the exclusive lock
  norvi::fs::UniqueFd lock_file_;  // ".outgoing.lock", not itself locked
};

class SourceLock {
 public:
  SourceLock(SourceLock&&) noexcept = default;
  SourceLock& operator=(SourceLock&&) noexcept = default;
  const std::string& name() const { return name_; }
  const PrivateRoot& root() const { return *root_; }
  const SourceStamp& stamp() const { return stamp_; }
  int folder_fd() const { return folder_.get(); }
  int lock_file_fd() const { return lock_file_.get(); }
  // false for a store held by its folder alone, its lock file missing.
  bool has_lock_file() const { return lock_file_.valid(); }

 private:
  friend Result<SourceLock> lock_source(const PrivateRoot& root, std::string_view name);
  friend Result<SourceLock> lock_source_folder(const PrivateRoot& root, std::string_view name);
  SourceLock() = default;
  std::string name_;
  const PrivateRoot* root_ = nullptr;
  SourceStamp stamp_;              // the lock file as it was when the lock was won (bytes 0)
  norvi::fs::UniqueFd folder_;     // locked
  norvi::fs::UniqueFd lock_file_;  // locked; none when the store is held by its folder alone
};

class SourceAbsenceLock {
 public:
  SourceAbsenceLock(SourceAbsenceLock&&) noexcept = default;
  SourceAbsenceLock& operator=(SourceAbsenceLock&&) noexcept = default;
  const std::string& store_name() const { return store_name_; }
  const std::string& lock_name() const { return lock_name_; }
  const PrivateRoot& root() const { return *root_; }
  int folder_fd() const { return folder_.get(); }

 private:
  friend Result<SourceAbsenceLock> lock_source_absent(const PrivateRoot& root, std::string_view store_name,
                                                      std::string_view lock_name);
  SourceAbsenceLock() = default;
  std::string store_name_;
  std::string lock_name_;
  const PrivateRoot* root_ = nullptr;
  norvi::fs::UniqueFd folder_;  // locked
};

// The root must outlive the lock and stay where it is (the lock refers to it).
Result<JournalLock> lock_journal(const PrivateRoot& root);
Status check_journal_lock(const JournalLock& lock);

// `name` is ".transmit.lock" or ".outgoing.lock" ("SOURCE_LOCK_NAME" before anything is opened).
Result<SourceLock> lock_source(const PrivateRoot& root, std::string_view name);
// The same store held by its folder alone, while its lock file `name` is missing ("SOURCE_LOCK_REPLACED" once
// anything is there).
Result<SourceLock> lock_source_folder(const PrivateRoot& root, std::string_view name);
Status check_source_lock(const SourceLock& lock);

// Only ("transmit-drafts-v1.json", ".transmit.lock") is accepted ("SOURCE_ABSENCE_NAME").
Result<SourceAbsenceLock> lock_source_absent(const PrivateRoot& root, std::string_view store_name,
                                             std::string_view lock_name);
Status check_source_absence(const SourceAbsenceLock& lock);

Result<std::vector<std::string>> list_transfer_entries_locked(const JournalLock& lock);
Result<std::optional<SourceStamp>> stat_transfer_file_locked(const JournalLock& lock, const std::string& name);

}  // namespace gmail_outgoing::journal
