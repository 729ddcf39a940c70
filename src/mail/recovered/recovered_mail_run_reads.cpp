/*
 * Reads private files by name through the directory descriptor of a folder the caller already
 * holds, and tells three outcomes apart: the file's data, an empty optional for a name that does
 * not exist, and a fixed error code. The two content reads share one pattern: the lock file is
 * proved first, the file is opened and read between custody checks, the lock file is proved again,
 * and the name must still lead to the file that was read. The stat takes no lock and proves none,
 * so it vouches only for the moment it runs.
 */
#include "mail/recovered/recovered_mail_run_reads.hpp"

#include "platform/crypto.hpp"

namespace recovered_mail {

namespace fs = norvi::fs;
namespace journal = gmail_outgoing::journal;
using journal::JournalFile;
using journal::SourceFile;
using journal::SourceStamp;
using norvi::Result;
using norvi::Status;

namespace {

Status code(const char* c) { return Status::Error(c); }

bool is_plain_name(std::string_view name) {
  // The name is opened relative to the folder's descriptor, so a slash or ".." could lead out of
  // it; "a..b" still passes as an ordinary name.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The lock-file half of `check_source_lock`.
Status source_lock_file_held(const journal::SourceLock& lock) {
  if (Status s = journal::check_file_custody(lock.lock_file_fd()); !s.ok()) return s;
  auto held = fs::identity_of(lock.lock_file_fd());
  if (!held) return code("SOURCE_LOCK_CUSTODY");
  auto cname = journal::c_name(lock.name());
  if (!cname) return cname.status();
  // The held descriptor stays on its file even after a rename or unlink, so a fresh open is needed
  // to see which file the name gives now.
  auto again = fs::open_file_at(lock.root().fd(), *cname, fs::OpenAccess::kRead);
  if (!again) return code("SOURCE_LOCK_REPLACED");
  if (Status s = journal::check_file_custody(again->get()); !s.ok()) return s;
  auto fresh = fs::identity_of(again->get());
  if (!fresh) return code("SOURCE_LOCK_CUSTODY");
  // Chains three observations: the stamp kept in the lock, the held descriptor now, and the file
  // under the name now.
  if (!journal::stamp_eq_except_change_time(lock.stamp(), *held) ||
      !journal::stamp_eq_except_change_time(*held, *fresh)) {
    return code("SOURCE_LOCK_REPLACED");
  }
  return {};
}

// The lock-file half of `check_journal_lock`.
Status journal_lock_file_held(const journal::JournalLock& lock) {
  if (Status s = journal::check_file_custody(lock.lock_file_fd()); !s.ok()) return s;
  auto held = fs::identity_of(lock.lock_file_fd());
  if (!held || held->bytes != 0) return code("JOURNAL_LOCK_CUSTODY");
  auto again = fs::open_file_at(lock.root().fd(), ".outgoing.lock", fs::OpenAccess::kRead);
  if (!again) return code("JOURNAL_LOCK_REPLACED");
  if (Status s = journal::check_file_custody(again->get()); !s.ok()) return s;
  auto fresh = fs::identity_of(again->get());
  if (!fresh) return code("JOURNAL_LOCK_CUSTODY");
  // Unlike the source variant, this compares file identity and emptiness, not the stamp kept in
  // the lock.
  if (!fresh->same_file(*held) || fresh->bytes != 0) return code("JOURNAL_LOCK_REPLACED");
  return {};
}

}  // namespace

Result<std::optional<SourceFile>> read_source_in_run(const journal::SourceLock& lock, std::string_view name,
                                                     std::size_t cap) {
  if (!is_plain_name(name) || cap > journal::kFileLimit) return code("SOURCE_NAME_OR_LIMIT");
  if (Status s = source_lock_file_held(lock); !s.ok()) return s;
  auto cname = journal::c_name(name);
  if (!cname) return cname.status();
  const int dir = lock.root().fd();
  auto fd = fs::open_file_at(dir, *cname, fs::OpenAccess::kRead);
  if (!fd) {
    if (fd.kind() != fs::FsError::kNotFound) return code("SOURCE_READ_CUSTODY");
    // Absence is an answer too, so it is given only if the lock file still holds after the failed
    // open.
    if (Status s = source_lock_file_held(lock); !s.ok()) return s;
    return std::optional<SourceFile>();
  }
  if (Status s = journal::check_file_custody(fd->get()); !s.ok()) return s;
  auto stamp = fs::identity_of(fd->get());
  if (!stamp) return code("SOURCE_READ_CUSTODY");
  // A file of exactly `cap` bytes passes; one byte more is refused before any content is read.
  if (stamp->bytes > cap) return code("SOURCE_SIZE_LIMIT");
  auto bytes = fs::read_to_end(fd->get(), cap);
  // The stamp was within `cap`, so an overrun here means the file grew since; it is reported below
  // as a change, not as a size limit.
  const bool over = !bytes && bytes.kind() == fs::FsError::kTooLarge;
  if (!bytes && !over) return code("SOURCE_READ_FAILED");
  if (Status s = journal::check_file_custody(fd->get()); !s.ok()) return s;
  auto second = fs::open_file_at(dir, *cname, fs::OpenAccess::kRead);
  if (!second) return code("SOURCE_READ_CHANGED");
  if (Status s = journal::check_file_custody(second->get()); !s.ok()) return s;
  auto fresh = fs::identity_of(fd->get());
  auto other = fs::identity_of(second->get());
  // `over` must come first: it stops the evaluation before `bytes`, which then holds an error, is
  // dereferenced. With a stamp of 100 bytes, a read of 90 counts as changed.
  if (over || bytes->size() != stamp->bytes || !fresh || !other || !journal::stamp_eq(*fresh, *stamp) ||
      !journal::stamp_eq(*other, *stamp)) {
    return code("SOURCE_READ_CHANGED");
  }
  if (Status s = source_lock_file_held(lock); !s.ok()) return s;
  return std::optional<SourceFile>(SourceFile{std::move(*bytes), *stamp});
}

Result<std::optional<JournalFile>> read_journal_in_run(const journal::JournalLock& lock, std::string_view name) {
  if (Status s = journal::check_journal_name(name); !s.ok()) return s;
  if (Status s = journal_lock_file_held(lock); !s.ok()) return s;
  auto cname = journal::c_name(name);
  if (!cname) return cname.status();
  const int dir = lock.root().fd();
  auto fd = fs::open_file_at(dir, *cname, fs::OpenAccess::kRead);
  if (!fd) {
    if (fd.kind() == fs::FsError::kNotFound) return std::optional<JournalFile>();
    return code("JOURNAL_READ_CUSTODY");
  }
  if (Status s = journal::check_file_custody(fd->get()); !s.ok()) return s;
  auto bytes = fs::read_to_end(fd->get(), journal::kFileLimit);
  // No size was taken beforehand, so an overrun is a plain size limit here; it is held back so
  // that custody and lock failures are reported first.
  const bool over = !bytes && bytes.kind() == fs::FsError::kTooLarge;
  if (!bytes && !over) return code("JOURNAL_READ_FAILED");
  if (Status s = journal::check_file_custody(fd->get()); !s.ok()) return s;
  if (Status s = journal_lock_file_held(lock); !s.ok()) return s;
  if (over) return code("JOURNAL_SIZE_LIMIT");
  // A rename over the name during the read would leave these bytes belonging to a file the journal
  // no longer shows.
  auto same = journal::name_matches_file(dir, *cname, fd->get());
  if (!same) return same.status();
  if (!*same) return code("JOURNAL_READ_CUSTODY");
  JournalFile out;
  // The digest has to be taken before the next line moves the bytes away.
  out.digest = norvi::crypto::sha256_hex(*bytes);
  out.bytes = std::move(*bytes);
  return std::optional<JournalFile>(std::move(out));
}

Result<std::optional<SourceStamp>> stat_in_run(const journal::PrivateRoot& folder, const std::string& name) {
  auto fd = journal::open_transfer_name(folder.fd(), name);
  if (!fd) return fd.status();
  // A missing file is a successful, empty result; callers must test the inner optional as well as
  // the status.
  if (!fd->has_value()) return std::optional<SourceStamp>();
  if (Status s = journal::check_file_custody((*fd)->get()); !s.ok()) return s;
  auto stamp = fs::identity_of((*fd)->get());
  if (!stamp) return code("TRANSFER_FILE_CUSTODY");
  return std::optional<SourceStamp>(*stamp);
}

}  // namespace recovered_mail
