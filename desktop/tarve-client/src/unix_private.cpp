/*
 * Keeps whole-file records in one owner-only directory, working through a held descriptor and
 * plain file names instead of full paths. open_directory yields the shared handle, and reading,
 * locking and publishing start with check_generation, which proves that the path still leads to
 * the directories held. They then take a snapshot of the file by name, act, and compare later
 * snapshots with it, so a file swapped in between ends in a refusal. Publishing also compares the
 * target again just before replacing it.
 */
#include "desktop/tarve-client/src/unix_private.hpp"

#include <algorithm>
#include <utility>

namespace tarve_client::unix_private {

namespace fs = norvi::fs;

namespace {

// permission_refused gives its refusals one code, so the sentence alone tells which check or stage
// stopped the work.
constexpr const char* kNormalFilename = "private record requires one normal filename";
constexpr const char* kNulInFilename = "NUL in private filename";
constexpr const char* kAbsolutePath = "private directory requires an absolute path";
constexpr const char* kDotComponents = "private directory cannot contain dot components";
constexpr const char* kDirectoryMode =
    "private directory must already be current-UID owned mode 0700; existing permissions are not migrated";
constexpr const char* kRootChanged = "private root generation changed";
constexpr const char* kPathnameChanged = "private directory pathname generation changed";
constexpr const char* kRecordRule = "private record must be a current-UID owned, single-link, regular mode-0600 file";
constexpr const char* kChangedDuringValidation = "private record changed during metadata validation";
constexpr const char* kExceedsLimit = "private record exceeds bounded read limit";
constexpr const char* kWouldExceedLimit = "private record would exceed bounded read limit; nothing was written";
constexpr const char* kTempPrefix = ".norvi-private-";
constexpr const char* kTempSuffix = ".tmp";
constexpr const char* kChangedBeforeRead = "private record changed before read";
constexpr const char* kChangedDuringRead = "private record changed during read";
constexpr const char* kLockGenerationChanged = "private lock generation changed";
constexpr const char* kLockDisappeared = "private lock disappeared";
constexpr const char* kLockPathnameChanged = "private lock pathname changed";
constexpr const char* kLockReplaced = "private lock replaced while acquiring";
constexpr const char* kLockBusy = "private initialization/update lock busy";
constexpr const char* kLockNoLongerBinds = "private update lock no longer binds this directory";
constexpr const char* kTargetChanged = "private target generation changed before replace";
constexpr const char* kPublicationMissing = "private publication missing";
constexpr const char* kPublicationChanged = "private publication generation changed";

norvi::Status permission_refused(const char* text) { return norvi::Status::Error(kPermissionDenied, text); }
norvi::Status os_error(int e) { return norvi::Status::Error(kOsError, fs::os_error_text(e)); }
// A failure of the file layer that came from a system call keeps the system's error; the layer's own refusals
// (which carry no errno) become `text`.
norvi::Status from_fs(const fs::FsFailure& f, const char* text) {
  // The system's error goes first, so `text` is used only when no errno exists; a failed random
  // source gets its own sentence because it is no refusal of permission.
  if (f.os_error != 0) return os_error(f.os_error);
  if (f.kind == fs::FsError::kRandom) return norvi::Status::Error(kOsError, "operating system random source failed");
  return permission_refused(text);
}

constexpr auto kFolder = norvi::RefusedPath::Form::kFolder;
constexpr auto kRecord = norvi::RefusedPath::Form::kRecord;
// A lock file: a record that holds nothing.
constexpr auto kLockFile = norvi::RefusedPath::Form::kEmptyRecord;
std::string in(const PrivateDirectory& dir, std::string_view name) { return record_path(dir, name).path; }

bool private_directory(const fs::FileIdentity& id) {
  return fs::check_private_directory(id, fs::DirRule::kExact0700).ok();
}

}  // namespace

// The state is held as const and shared by the copies of a handle. `path` keeps the caller's text
// for messages, while file operations go through the chain's descriptor.
struct PrivateDirectory::State {
  std::string path;
  fs::DirChain chain;
};

const std::string& PrivateDirectory::path() const { return state_->path; }
const std::vector<std::string>& PrivateDirectory::components() const { return state_->chain.names(); }
int PrivateDirectory::fd() const { return state_->chain.fd(); }

// The body runs while fd_ is still open. The members are then destroyed in reverse order of
// declaration, so the descriptor closes before directory_ gives up its share of the chain.
PrivateLock::~PrivateLock() { fs::unlock(fd_.get()); }

// Joins text only, to name the file in a refusal; nothing is opened by this path, so a name that
// record_name refuses can still be reported.
norvi::RefusedPath record_path(const PrivateDirectory& dir, std::string_view name, norvi::RefusedPath::Form form) {
  return norvi::RefusedPath{dir.path() + "/" + std::string(name), form};
}

// A name with a slash or a dot name could lead out of the directory when looked up relative to its
// descriptor, so callers check the name here before any lookup.
norvi::Result<std::string> record_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return permission_refused(kNormalFilename);
  }
  // System calls take names that end at the first NUL, so "a\0b" would otherwise reach the file
  // "a".
  if (name.find('\0') != std::string_view::npos) return permission_refused(kNulInFilename);
  return std::string(name);
}

norvi::Result<PrivateDirectory> open_directory(std::string_view path, bool create) {
  auto done = [&]() -> norvi::Result<PrivateDirectory> {
    if (path.empty() || path.front() != '/') return permission_refused(kAbsolutePath);
    std::size_t pos = 0;
    // The bound is <= so that the end position is handled too: for "/a/" the pieces are "", "a"
    // and "", the last one taken at pos 3, which equals the size, and pos 4 ends the loop.
    while (pos <= path.size()) {
      std::size_t next = path.find('/', pos);
      if (next == std::string_view::npos) next = path.size();
      std::string_view piece = path.substr(pos, next - pos);
      if (piece == "." || piece == "..") return permission_refused(kDotComponents);
      // Empty pieces from the leading slash, doubled slashes or a trailing slash are skipped. Dots
      // and slashes are ruled out by now, so what record_name can still refuse here is a NUL.
      if (!piece.empty()) {
        if (auto n = record_name(piece); !n.ok()) return n.status();
      }
      pos = next + 1;
    }
    fs::WalkOptions walk;
    walk.create_missing = create;
    walk.dots = fs::DotPolicy::kRefuse;
    auto chain = fs::DirChain::open(path, walk);
    if (!chain) return from_fs(chain.failure(), kDotComponents);
    auto final_id = chain->final_identity();
    if (!final_id) return from_fs(final_id.failure(), kDirectoryMode);
    // The mode rule is applied to the last directory only; with `create` unset or set, an existing
    // directory of another mode is refused and left as it is.
    if (!private_directory(*final_id)) return permission_refused(kDirectoryMode);
    PrivateDirectory dir;
    dir.state_ = std::make_shared<const PrivateDirectory::State>(
        PrivateDirectory::State{std::string(path), std::move(*chain)});
    // The walk takes time, so the path is proved once more against the held chain before the
    // handle is given out.
    if (norvi::Status s = check_generation(dir); !s.ok()) return s;
    return dir;
  }();
  if (!done.ok()) return done.status().about(std::string(path), kFolder);
  return done;
}

// Operations call this before they act and again before they report success. Two proofs are
// possible: the held chain checked in place, or a new walk compared with it.
norvi::Status check_generation(const PrivateDirectory& dir) {
  norvi::Status done = [&]() -> norvi::Status {
    // The held chain is proved in place first: "/" and every name, looked up in its held parent without following
    // a link, must still be the directories held, each one the walk would open. That is what a successful fresh
    // walk shows, so it answers for one. Its final status is that of the held directory itself (the same device
    // and inode), and the mode rule is applied to it once. Anything different, or anything it cannot show, takes
    // the fresh walk from "/", which gives the refusal with its own code.
    if (auto held = dir.state_->chain.held_in_place()) {
      if (!private_directory(*held)) return permission_refused(kDirectoryMode);
      return norvi::Status::Ok();
    }
    auto fresh = dir.state_->chain.verify();
    if (!fresh) {
      const fs::FsFailure& f = fresh.failure();
      // An index of 0 stands for "/" itself and a later one for a name below it, which chooses
      // between the two sentences.
      if (f.kind == fs::FsError::kChanged) return permission_refused(f.index == 0 ? kRootChanged : kPathnameChanged);
      return from_fs(f, kPathnameChanged);
    }
    auto held = fs::identity_of(dir.fd());
    if (!held) return from_fs(held.failure(), kDirectoryMode);
    // Both views must pass: the held descriptor's status, read anew, and the one the new walk
    // arrived at.
    if (!private_directory(*held) || !private_directory(*fresh)) return permission_refused(kDirectoryMode);
    return norvi::Status::Ok();
  }();
  return done.about(dir.path(), kFolder);
}

// An absent file is a success holding nullopt, and a present file that breaks the record rule is a
// failure. The directory's generation is not checked here, so callers do that around the call.
norvi::Result<std::optional<RecordSnapshot>> validate_record_metadata(const PrivateDirectory& dir,
                                                                      const std::string& name,
                                                                      norvi::RefusedPath::Form form) {
  auto done = [&]() -> norvi::Result<std::optional<RecordSnapshot>> {
    auto v = fs::validate_record_at(dir.fd(), name, fs::RecordRule::kExact0600);
    if (!v) {
      const fs::FsFailure& f = v.failure();
      return from_fs(f, f.kind == fs::FsError::kChanged ? kChangedDuringValidation : kRecordRule);
    }
    return *v;
  }();
  if (!done.ok()) return done.status().about(in(dir, name), form);
  return done;
}

// Gives true for a valid record, false for an absent one and a failure for a file that breaks the
// rule, so a caller must not take a failure for absence.
norvi::Result<bool> record_state(const PrivateDirectory& dir, std::string_view name) {
  auto done = [&]() -> norvi::Result<bool> {
    if (norvi::Status s = check_generation(dir); !s.ok()) return s;
    auto n = record_name(name);
    if (!n.ok()) return n.status();
    auto v = validate_record_metadata(dir, *n);
    if (!v.ok()) return v.status();
    // Without this second check the answer could describe a directory that had been moved away
    // during the lookup.
    if (norvi::Status s = check_generation(dir); !s.ok()) return s;
    return v->has_value();
  }();
  if (!done.ok()) return done.status().about(in(dir, name), kRecord);
  return done;
}

// Four looks at the file must agree: by name before the open, by descriptor before and after the
// read, and by name at the end. The bytes are returned only then.
norvi::Result<std::optional<std::string>> read_record(const PrivateDirectory& dir, std::string_view name) {
  auto done = [&]() -> norvi::Result<std::optional<std::string>> {
    if (norvi::Status s = check_generation(dir); !s.ok()) return s;
    auto n = record_name(name);
    if (!n.ok()) return n.status();
    auto v = validate_record_metadata(dir, *n);
    if (!v.ok()) return v.status();
    if (!v->has_value()) {
      // Absence needs the same proof as content, since a replaced directory would also lack the
      // file.
      if (norvi::Status s = check_generation(dir); !s.ok()) return s;
      return std::optional<std::string>();
    }
    const RecordSnapshot validated = **v;
    // The size is tested before the open, so an oversized record costs no read; 67108864 bytes
    // pass and 67108865 are refused.
    if (validated.bytes > kReadLimit) return permission_refused(kExceedsLimit);
    auto fd = fs::open_file_at(dir.fd(), *n, fs::OpenAccess::kRead);
    if (!fd) return from_fs(fd.failure(), kChangedBeforeRead);
    auto opened = fs::identity_of(fd->get());
    if (!opened) return from_fs(opened.failure(), kChangedBeforeRead);
    // Full equality is asked for, change time included, which ties the opened file to the one
    // validated by name.
    if (!(*opened == validated)) return permission_refused(kChangedBeforeRead);
    auto bytes = fs::read_to_end(fd->get(), kReadLimit);
    if (!bytes) return from_fs(bytes.failure(), kChangedDuringRead);
    auto after = fs::identity_of(fd->get());
    if (!after) return from_fs(after.failure(), kChangedDuringRead);
    // Catches a write to the same file during the read, which shows in its size or times.
    if (!(*after == validated)) return permission_refused(kChangedDuringRead);
    auto again = fs::validate_record_at(dir.fd(), *n, fs::RecordRule::kExact0600);
    // The descriptor cannot show that the name was given to another file meanwhile, so the name is
    // looked up again. A failed lookup, an absent file and a different file all give the same
    // refusal.
    if (!again || !again->has_value() || !(**again == validated)) return permission_refused(kChangedDuringRead);
    if (norvi::Status s = check_generation(dir); !s.ok()) return s;
    return std::optional<std::string>(std::move(*bytes));
  }();
  if (!done.ok()) return done.status().about(in(dir, name), kRecord);
  return done;
}

namespace {

// The lock file opened (or made) for one acquisition, with its snapshot.
struct OpenedLock {
  fs::UniqueFd fd;
  // Read from the descriptor, so it describes the file that will be locked and not whatever the
  // name leads to later.
  RecordSnapshot snapshot;
};

// `validated` was taken by name before the open; comparing it with the descriptor's status shows
// that the same file was opened.
norvi::Result<OpenedLock> open_existing_lock(const PrivateDirectory& dir, const std::string& name,
                                            const RecordSnapshot& validated) {
  auto fd = fs::open_file_at(dir.fd(), name, fs::OpenAccess::kReadWrite);
  if (!fd) return from_fs(fd.failure(), kLockGenerationChanged);
  auto id = fs::identity_of(fd->get());
  if (!id) return from_fs(id.failure(), kLockGenerationChanged);
  // A difference in change time alone is accepted for lock files, unlike for records in
  // read_record.
  if (!id->same_except_ctime(validated)) return permission_refused(kLockGenerationChanged);
  return OpenedLock{std::move(*fd), *id};
}

// Tries an existing file first, then an exclusive create, then the file of a process that won the
// race. It does not loop: if that file is gone again, the call fails.
norvi::Result<OpenedLock> open_or_create_lock(const PrivateDirectory& dir, const std::string& name) {
  auto v = validate_record_metadata(dir, name, kLockFile);
  if (!v.ok()) return v.status();
  if (v->has_value()) return open_existing_lock(dir, name, **v);
  auto created = fs::create_exclusive_at(dir.fd(), name, 0600, fs::OpenAccess::kReadWrite);
  if (created) {
    // The new file is synced before the directory that holds its entry, and both before the lock
    // is used, so the lock file's name is meant to outlast a crash.
    if (fs::FsStatus s = fs::sync_fd(created->get()); !s.ok()) return from_fs(s.failure(), kLockDisappeared);
    if (fs::FsStatus s = fs::sync_fd(dir.fd()); !s.ok()) return from_fs(s.failure(), kLockDisappeared);
    auto id = fs::identity_of(created->get());
    if (!id) return from_fs(id.failure(), kLockDisappeared);
    return OpenedLock{std::move(*created), *id};
  }
  if (created.kind() != fs::FsError::kExists) return from_fs(created.failure(), kLockDisappeared);
  // Another process made it first: take theirs.
  auto again = validate_record_metadata(dir, name, kLockFile);
  if (!again.ok()) return again.status();
  if (!again->has_value()) return permission_refused(kLockDisappeared);
  return open_existing_lock(dir, name, **again);
}

// The lock name must still name the opened lock file (change time aside).
norvi::Status lock_name_binds(const PrivateDirectory& dir, const std::string& name, const RecordSnapshot& snapshot,
                              const char* text) {
  auto v = validate_record_metadata(dir, name, kLockFile);
  if (!v.ok()) return v.status();
  // The caller supplies the sentence, which separates a change seen while waiting from one seen
  // after the lock was gained.
  if (!v->has_value() || !(*v)->same_except_ctime(snapshot)) return permission_refused(text);
  return norvi::Status::Ok();
}

}  // namespace

// The lock is taken on a descriptor, but other processes find the file by name. The name is
// therefore compared with the descriptor's snapshot both in the waiting hook and after success.
norvi::Result<PrivateLock> acquire_lock(const PrivateDirectory& dir, std::string_view name,
                                        std::chrono::nanoseconds timeout) {
  auto done = [&]() -> norvi::Result<PrivateLock> {
    if (norvi::Status s = check_generation(dir); !s.ok()) return s;
    auto n = record_name(name);
    if (!n.ok()) return n.status();
    auto opened = open_or_create_lock(dir, *n);
    if (!opened.ok()) return opened.status();
    auto held_id = fs::identity_of(opened->fd.get());
    if (!held_id) return from_fs(held_id.failure(), kLockGenerationChanged);
    PrivateLock lock;
    // This copy keeps the directory's descriptors open for as long as the lock lives, even if the
    // caller drops its own handle.
    lock.directory_ = dir;
    lock.name_ = *n;
    lock.snapshot_ = *held_id;
    lock.fd_ = std::move(opened->fd);

    // The hook can hand back only a file-layer failure, so it leaves the full Status here for the
    // code after the wait.
    norvi::Status stopped;
    fs::LockWait wait;
    // The cast drops fractions of a millisecond: 2,500,000 ns becomes 2 ms, and anything under
    // 1,000,000 ns becomes 0.
    wait.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    wait.pause = std::chrono::milliseconds(10);
    wait.before_attempt = [&]() -> fs::FsStatus {
      stopped = check_generation(dir);
      if (stopped.ok()) stopped = lock_name_binds(dir, lock.name_, lock.snapshot_, kLockPathnameChanged);
      if (stopped.ok()) return {};
      return fs::FsFailure{fs::FsError::kChanged};
    };
    if (fs::FsStatus s = fs::lock_with_deadline(lock.fd_.get(), wait); !s.ok()) {
      // Tested before the kinds of `s`, because the hook's kChanged would otherwise lose its own
      // code and sentence.
      if (!stopped.ok()) return stopped;
      if (s.kind() == fs::FsError::kBusy) return norvi::Status::Error(kWouldBlock, kLockBusy);
      return from_fs(s.failure(), kLockBusy);
    }
    if (norvi::Status s = check_generation(dir); !s.ok()) return s;
    // A lock on a file whose name now leads elsewhere would not keep out a process that opens the
    // new file, so success needs this last comparison.
    if (norvi::Status s = lock_name_binds(dir, lock.name_, lock.snapshot_, kLockReplaced); !s.ok()) return s;
    return lock;
  }();
  if (!done.ok()) return done.status().about(in(dir, name), kLockFile);
  return done;
}

// For callers that hold a lock and are about to rely on it. It compares handles and snapshots and
// makes no locking call.
norvi::Status check_lock_binds(const PrivateDirectory& dir, const PrivateLock& lock) {
  norvi::Status done = [&]() -> norvi::Status {
    if (norvi::Status s = check_generation(dir); !s.ok()) return s;
    // Handles are the same only if they share one state, so a second open_directory of the same
    // path gives a handle that this lock does not bind.
    if (!dir.same_handle(lock.directory())) return permission_refused(kLockNoLongerBinds);
    auto v = validate_record_metadata(dir, lock.name(), kLockFile);
    // Every way to fail here, system errors included, becomes the one sentence about binding.
    if (!v.ok() || !v->has_value() || !(*v)->same_except_ctime(lock.snapshot())) {
      return permission_refused(kLockNoLongerBinds);
    }
    return norvi::Status::Ok();
  }();
  return done.about(in(dir, lock.name()), kLockFile);
}

// Replaces the record only if the target is still what it was at the start. The first snapshot is
// taken before writing, the second in the before_replace hook, and the result is checked by name
// afterwards.
norvi::Status publish_record(const PrivateDirectory& dir, std::string_view name, std::string_view bytes,
                             const PublishHooks& hooks) {
  norvi::Status done = [&]() -> norvi::Status {
    if (norvi::Status s = check_generation(dir); !s.ok()) return s;
    auto n = record_name(name);
    if (!n.ok()) return n.status();
    if (bytes.size() > kReadLimit) return permission_refused(kWouldExceedLimit);
    // A present target that fails validation is never replaced.
    auto first = validate_record_metadata(dir, *n);
    if (!first.ok()) return first.status();
    // An empty value records that the target was absent, which is a state to be compared like any
    // other.
    const std::optional<RecordSnapshot> s0 = *first;

    norvi::Status stopped;
    fs::PublishOptions options;
    // These two must stay the ones is_publication_temporary tests, or leftovers of an interrupted
    // write would not be recognised.
    options.temp_prefix = kTempPrefix;
    options.temp_suffix = kTempSuffix;
    options.before_replace = [&]() -> fs::FsResult<fs::Replace> {
      if (hooks.at_point) hooks.at_point("written");
      stopped = check_generation(dir);
      if (!stopped.ok()) return fs::FsFailure{fs::FsError::kChanged};
      auto second = validate_record_metadata(dir, *n);
      if (!second.ok()) {
        stopped = second.status();
        return fs::FsFailure{fs::FsError::kChanged};
      }
      const std::optional<RecordSnapshot>& s1 = *second;
      // Passes when both snapshots are present and equal or both are absent. A record that
      // appeared, vanished or changed between them stops the replace.
      if (!((s0 && s1 && *s0 == *s1) || (!s0 && !s1))) {
        stopped = permission_refused(kTargetChanged);
        return fs::FsFailure{fs::FsError::kChanged};
      }
      if (hooks.at_point) hooks.at_point("replacing");
      // A target that was absent is published with kIfAbsent, so the request does not ask to
      // overwrite a file that appears after the second look.
      return s0 ? fs::Replace::kOverwrite : fs::Replace::kIfAbsent;
    };
    auto written = fs::publish_at(dir.fd(), *n, bytes, options);
    if (!written) {
      if (!stopped.ok()) return stopped;
      return from_fs(written.failure(), kPublicationMissing);
    }
    // From here on the replace has been done, so a failure no longer means that the old record is
    // still in place.
    if (norvi::Status s = check_generation(dir); !s.ok()) return s;
    auto placed = validate_record_metadata(dir, *n);
    if (!placed.ok()) return placed.status();
    if (!placed->has_value()) return permission_refused(kPublicationMissing);
    // `written` identifies the file just published; a different file under the name means that
    // another writer has replaced it since.
    if (!(*placed)->same_file(*written)) return permission_refused(kPublicationChanged);
    return norvi::Status::Ok();
  }();
  return done.about(in(dir, name), kRecord);
}

bool is_publication_temporary(std::string_view name) {
  const std::string_view prefix = kTempPrefix, suffix = kTempSuffix;
  // The length is tested first, which keeps the substr calls in range: 15 for the prefix, 32
  // digits and 4 for the suffix make 51 characters.
  if (name.size() != prefix.size() + 32 + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::string_view digits = name.substr(prefix.size(), 32);
  // Upper-case digits do not match, so a name with "A" among its 32 digits is left alone by the
  // clean-up.
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_leftover_temporaries(const PrivateDirectory& dir) {
  // Nothing is deleted, and nothing reported, when the path no longer leads to the held directory.
  if (!check_generation(dir).ok()) return;
  // Only what a publication makes: the exact name, a private file with one link; anything else stays.
  (void)fs::remove_leftover_temporaries(dir.fd(), is_publication_temporary, std::nullopt,
                                        fs::RecordRule::kExact0600);
}

}  // namespace tarve_client::unix_private
