// Owner-private lock files: the advisory locks that stores take on their own lock records (created owner-only if
// absent, opened only when they are still the record validated a moment before), waited for with a deadline, and
// re-checked for binding the same file before and after the lock is taken, so a lock file replaced meanwhile is
// never trusted.
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/private_files.hpp"

namespace norvi::fs {

namespace {

FsFailure lock_refusal(FsError kind) { return FsFailure{kind, 0, -1}; }
FsFailure lock_last_error() { return from_errno(errno); }

}  // namespace

// The deadline is tested only after a failed attempt, so a zero timeout still gets one try. The
// pause isn't shortened to fit: with a 100 ms timeout and a 30 ms pause, tries fall near 0, 30,
// 60, 90 and 120 ms, and the last one can still succeed.
FsStatus lock_with_deadline(int fd, const LockWait& wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  for (;;) {
    if (wait.before_attempt) {
      // A failing hook ends the wait before this round's flock call, so no lock is left behind.
      if (FsStatus s = wait.before_attempt(); !s.ok()) return s;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    const int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) return from_errno(e);
    if (std::chrono::steady_clock::now() >= deadline) return FsFailure{FsError::kBusy, EWOULDBLOCK, -1};
    std::this_thread::sleep_for(wait.pause);
  }
}

// Bounded by count, not by clock: three refused tries with a 10 ms pause take about 30 ms before
// kBusy, and a count of zero gives kBusy without trying. EINTR uses up a try, or is returned as a
// failure, depending on `retry`.
FsStatus lock_attempts(int fd, int attempts, std::chrono::nanoseconds pause, LockRetry retry) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    const int e = errno;
    const bool again = e == EWOULDBLOCK || (retry == LockRetry::kWouldBlockOrInterrupt && e == EINTR);
    if (!again) return from_errno(e);
    std::this_thread::sleep_for(pause);
  }
  return FsFailure{FsError::kBusy, EWOULDBLOCK, -1};
}

FsStatus lock_blocking(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return {};
    if (errno != EINTR) return lock_last_error();
  }
}

void unlock(int fd) {
  if (fd >= 0) ::flock(fd, LOCK_UN);
}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    // The old lock must be released while its descriptor is still held here; the self-assignment
    // test keeps a lock from dropping itself.
    unlock(fd_.get());
    fd_ = std::move(other.fd_);
    name_ = std::move(other.name_);
    identity_ = other.identity_;
  }
  return *this;
}

HeldLock::~HeldLock() { unlock(fd_.get()); }

FsStatus HeldLock::still_binds(int dir_fd, RecordRule rule) const {
  auto now = validate_record_at(dir_fd, name_, rule);
  if (!now) return now.failure();
  // A name that no longer exists counts as changed, just like one that now leads to a different
  // file.
  if (!now->has_value() || !(*now)->same_except_ctime(identity_)) return lock_refusal(FsError::kChanged);
  return {};
}

FsResult<HeldLock> acquire_lock_file(int dir_fd, const std::string& name, RecordRule rule, const LockWait& wait) {
  if (FsStatus s = check_name(name); !s.ok()) return s.failure();
  auto validated = validate_record_at(dir_fd, name, rule);
  if (!validated) return validated.failure();
  UniqueFd fd;
  std::optional<FileIdentity> expected = *validated;
  if (!expected) {
    auto created = create_exclusive_at(dir_fd, name, 0600, OpenAccess::kReadWrite);
    if (created) {
      if (FsStatus s = sync_fd(created->get()); !s.ok()) return s.failure();
      // The new name lives in the directory, so syncing the file alone would not make the entry
      // durable.
      if (FsStatus s = sync_fd(dir_fd); !s.ok()) return s.failure();
      fd = std::move(*created);
    } else if (created.kind() == FsError::kExists) {
      // Another process created the file first, so its record is adopted if it passes the same
      // rule. If it has vanished again, the call gives up instead of looping.
      auto again = validate_record_at(dir_fd, name, rule);
      if (!again) return again.failure();
      if (!again->has_value()) return lock_refusal(FsError::kChanged);
      expected = *again;
    } else {
      return created.failure();
    }
  }
  if (!fd.valid()) {
    auto opened = open_file_at(dir_fd, name, OpenAccess::kReadWrite);
    if (!opened) return opened.failure();
    auto id = identity_of(opened->get());
    if (!id) return id.failure();
    // The name could be repointed between validation and open, so the descriptor itself is
    // compared.
    if (!id->same_except_ctime(*expected)) return lock_refusal(FsError::kChanged);
    fd = std::move(*opened);
  }
  auto held_id = identity_of(fd.get());
  if (!held_id) return held_id.failure();
  HeldLock lock;
  lock.fd_ = std::move(fd);
  lock.name_ = name;
  lock.identity_ = *held_id;
  LockWait checked = wait;
  checked.before_attempt = [&]() -> FsStatus {
    if (wait.before_attempt) {
      if (FsStatus s = wait.before_attempt(); !s.ok()) return s;
    }
    return lock.still_binds(dir_fd, rule);
  };
  if (FsStatus s = lock_with_deadline(lock.fd(), checked); !s.ok()) return s.failure();
  // A swap after the last hook but before flock succeeds would leave this lock on an unlinked file
  // while others lock its replacement. On failure, the destructor of `lock` releases it.
  if (FsStatus s = lock.still_binds(dir_fd, rule); !s.ok()) return s.failure();
  return lock;
}

}  // namespace norvi::fs
