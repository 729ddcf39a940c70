#include "mail/toolkit/journal_locks.hpp"

#include "platform/file_paths.hpp"

namespace gmail_outgoing::journal {

namespace fs = norvi::fs;

namespace {

Status lock_code(const char* c) { return Status::Error(c); }

constexpr const char* kJournalLockName = ".outgoing.lock";

// A refusal about the journal's lock file, which is never written: it stays empty.
Status about_lock(const Status& s, const PrivateRoot& root) {
  return s.about(fs::join_path(root.path(), kJournalLockName), norvi::RefusedPath::Form::kEmptyRecord);
}

// One status query of a descriptor that serves both the custody check and the status the caller then looks at:
// the two queries a re-check makes of one descriptor, back to back, read the same status.
Result<SourceStamp> custody_status(int fd) {
  auto id = fs::identity_of(fd);
  if (!id || !fs::check_private_record(*id, fs::RecordRule::kExact0600).ok() || id->bytes > kFileLimit) {
    return lock_code("JOURNAL_FILE_CUSTODY");
  }
  return *id;
}

struct FolderLockCodes {
  const char* open_failed;
  const char* failed;
  const char* busy;
  fs::LockRetry retry;
};

// Opens "." of the held root and locks that descriptor: at most 100 attempts, 5 ms after each failed one. Only a
// folder another holds is busy; a lock request that fails otherwise is a failure of the folder itself, about it.
Result<fs::UniqueFd> lock_folder(const PrivateRoot& root, const FolderLockCodes& codes) {
  auto folder = fs::open_dir_at(root.fd(), ".", false);
  if (!folder) return lock_code(codes.open_failed);
  fs::FsStatus locked = fs::lock_attempts(folder->get(), kLockAttempts, kLockPause, codes.retry);
  if (locked.ok()) return std::move(*folder);
  if (locked.kind() == fs::FsError::kBusy) return lock_code(codes.busy);
  return lock_code(codes.failed).about(root.path(), norvi::RefusedPath::Form::kFolder);
}

}  // namespace

// ---- The journal lock ----

Result<JournalLock> lock_journal(const PrivateRoot& root) {
  if (Status s = check_private_root(root); !s.ok()) return s;
  auto folder = lock_folder(root, {"JOURNAL_LOCK_CUSTODY", "JOURNAL_LOCK_FAILED", "JOURNAL_BUSY",
                                   fs::LockRetry::kWouldBlock});
  if (!folder) return folder.status();
  if (Status s = check_private_root(root); !s.ok()) return s;
  auto lock_file = fs::open_or_create_at(root.fd(), kJournalLockName, 0600, fs::OpenAccess::kReadWrite);
  if (!lock_file) return about_lock(lock_code("JOURNAL_LOCK_CUSTODY"), root);
  JournalLock lock;
  lock.root_ = &root;
  lock.folder_ = std::move(*folder);
  lock.lock_file_ = std::move(*lock_file);
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  return lock;
}

Status check_journal_lock(const JournalLock& lock) {
  if (Status s = check_private_root(lock.root()); !s.ok()) return s;
  auto held = custody_status(lock.lock_file_fd());
  if (!held) return about_lock(held.status(), lock.root());
  if (held->bytes != 0) return about_lock(lock_code("JOURNAL_LOCK_CUSTODY"), lock.root());
  // The name looked up as opening it would find it; only a name that is not a file in custody is opened.
  const NamedStatus named = named_status(lock.root().fd(), kJournalLockName);
  if (named.kind == NamedStatus::kMissing) return lock_code("JOURNAL_LOCK_REPLACED");
  if (named.kind == NamedStatus::kInCustody) {
    if (!named.stamp.same_file(*held) || named.stamp.bytes != 0) return lock_code("JOURNAL_LOCK_REPLACED");
    return {};
  }
  auto again = fs::open_file_at(lock.root().fd(), kJournalLockName, fs::OpenAccess::kRead);
  if (!again) return about_lock(lock_code("JOURNAL_LOCK_REPLACED"), lock.root());
  auto fresh = custody_status(again->get());
  if (!fresh) return about_lock(fresh.status(), lock.root());
  if (!fresh->same_file(*held) || fresh->bytes != 0) {
    return about_lock(lock_code("JOURNAL_LOCK_REPLACED"), lock.root());
  }
  return {};
}

// ---- Another channel's store ----

namespace {

// The folder of another channel's store locked, for the lock file `name`.
Result<fs::UniqueFd> lock_source_store(const PrivateRoot& root, std::string_view name) {
  if (name != ".transmit.lock" && name != ".outgoing.lock") return lock_code("SOURCE_LOCK_NAME");
  if (Status s = check_private_root(root); !s.ok()) return s;
  return lock_folder(root, {"SOURCE_DIRECTORY_CUSTODY", "SOURCE_LOCK_FAILED", "SOURCE_BUSY",
                            fs::LockRetry::kWouldBlockOrInterrupt});
}

}  // namespace

Result<SourceLock> lock_source(const PrivateRoot& root, std::string_view name) {
  auto folder = lock_source_store(root, name);
  if (!folder) return folder.status();
  if (Status s = check_private_root(root); !s.ok()) return s;
  auto cname = c_name(name);
  if (!cname) return cname.status();
  // The other channel's lock file is only ever opened, never created.
  auto lock_file = fs::open_file_at(root.fd(), *cname, fs::OpenAccess::kRead);
  if (!lock_file) return lock_code("SOURCE_EXISTING_LOCK_REQUIRED");
  if (Status s = check_file_custody(lock_file->get()); !s.ok()) return s;
  auto stamp = fs::identity_of(lock_file->get());
  if (!stamp || stamp->bytes != 0) return lock_code("SOURCE_LOCK_CUSTODY");
  // One attempt: the lock file held elsewhere is busy; a request that fails otherwise is the lock file's failure.
  fs::FsStatus locked = fs::lock_attempts(lock_file->get(), 1, std::chrono::nanoseconds(0), fs::LockRetry::kWouldBlock);
  if (!locked.ok()) {
    if (locked.kind() == fs::FsError::kBusy) return lock_code("SOURCE_BUSY");
    return lock_code("SOURCE_LOCK_FAILED").about(fs::join_path(root.path(), *cname),
                                                 norvi::RefusedPath::Form::kEmptyRecord);
  }
  SourceLock lock;
  lock.name_ = *cname;
  lock.root_ = &root;
  lock.stamp_ = *stamp;
  lock.folder_ = std::move(*folder);
  lock.lock_file_ = std::move(*lock_file);
  if (Status s = check_source_lock(lock); !s.ok()) return s;
  return lock;
}

Result<SourceLock> lock_source_folder(const PrivateRoot& root, std::string_view name) {
  auto folder = lock_source_store(root, name);
  if (!folder) return folder.status();
  auto cname = c_name(name);
  if (!cname) return cname.status();
  SourceLock lock;
  lock.name_ = *cname;
  lock.root_ = &root;
  lock.folder_ = std::move(*folder);
  if (Status s = check_source_lock(lock); !s.ok()) return s;
  return lock;
}

Status check_source_lock(const SourceLock& lock) {
  if (Status s = check_private_root(lock.root()); !s.ok()) return s;
  if (!lock.has_lock_file()) {
    // Held by the folder alone: the lock file must still be missing.
    auto cname = c_name(lock.name());
    if (!cname) return cname.status();
    if (named_status(lock.root().fd(), *cname).kind != NamedStatus::kMissing) return lock_code("SOURCE_LOCK_REPLACED");
    return {};
  }
  auto held = custody_status(lock.lock_file_fd());
  if (!held) return held.status();
  auto cname = c_name(lock.name());
  if (!cname) return cname.status();
  // The name looked up as opening it would find it; only a name that is not a file in custody is opened.
  const NamedStatus named = named_status(lock.root().fd(), *cname);
  if (named.kind == NamedStatus::kMissing) return lock_code("SOURCE_LOCK_REPLACED");
  std::optional<SourceStamp> fresh;
  if (named.kind == NamedStatus::kInCustody) {
    fresh = named.stamp;
  } else {
    auto again = fs::open_file_at(lock.root().fd(), *cname, fs::OpenAccess::kRead);
    if (!again) return lock_code("SOURCE_LOCK_REPLACED");
    auto status = custody_status(again->get());
    if (!status) return status.status();
    fresh = *status;
  }
  // The change time moves with a chmod and back; the modification time, size or inode do not without a write.
  if (!stamp_eq_except_change_time(lock.stamp(), *held) || !stamp_eq_except_change_time(*held, *fresh)) {
    return lock_code("SOURCE_LOCK_REPLACED");
  }
  return {};
}

Result<SourceAbsenceLock> lock_source_absent(const PrivateRoot& root, std::string_view store_name,
                                             std::string_view lock_name) {
  if (store_name != "transmit-drafts-v1.json" || lock_name != ".transmit.lock") return lock_code("SOURCE_ABSENCE_NAME");
  if (Status s = check_private_root(root); !s.ok()) return s;
  auto folder = lock_folder(root, {"SOURCE_DIRECTORY_CUSTODY", "SOURCE_LOCK_FAILED", "SOURCE_BUSY",
                                   fs::LockRetry::kWouldBlockOrInterrupt});
  if (!folder) return folder.status();
  SourceAbsenceLock lock;
  lock.store_name_ = std::string(store_name);
  lock.lock_name_ = std::string(lock_name);
  lock.root_ = &root;
  lock.folder_ = std::move(*folder);
  if (Status s = check_source_absence(lock); !s.ok()) return s;
  return lock;
}

Status check_source_absence(const SourceAbsenceLock& lock) {
  if (Status s = check_private_root(lock.root()); !s.ok()) return s;
  for (const std::string* name : {&lock.store_name(), &lock.lock_name()}) {
    auto probe = open_transfer_name(lock.root().fd(), *name);
    if (!probe) return probe.status();
    if (probe->has_value()) return lock_code("SOURCE_ABSENCE_CHANGED");  // the probe closes with it
  }
  return check_private_root(lock.root());
}

Result<std::vector<std::string>> list_transfer_entries_locked(const JournalLock& lock) {
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  auto names = list_transfer_entries(lock.root());
  if (!names) return names;
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  return names;
}

Result<std::optional<SourceStamp>> stat_transfer_file_locked(const JournalLock& lock, const std::string& name) {
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  auto stamp = stat_transfer_file(lock.root(), name);
  if (!stamp) return stamp;
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  return stamp;
}

}  // namespace gmail_outgoing::journal
