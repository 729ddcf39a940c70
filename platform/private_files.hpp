// Owner-private files: the one file layer that every store builds on.
//
// Directories are reached by descriptor chains walked from "/" one component at a time, never following a link,
// and re-verified by their (device, inode) chain before use. Records are small whole files validated by owner,
// mode and link count, read with a byte bound and their identity compared before and after, and published through
// an exclusive temporary file in the same directory (fsync, rename or link-if-absent, directory fsync). Lock files
// are flock'ed on their own open file description.
//
// Errors are neutral kinds (`FsError`) plus the system error number when a system call failed. Each store maps
// the kinds to its own codes and texts; `describe` gives a fixed text per kind for logs and tests only.
// Every descriptor is opened O_CLOEXEC. Nothing here ever changes the mode of an existing file or directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/status.hpp"

namespace norvi::fs {

enum class FsError {
  kInvalidPath = 1,  // relative path, "." or ".." piece, or a name that is empty, ".", "..", has "/" or NUL
  kNotFound,         // ENOENT
  kSymlink,          // a symbolic link where links are never followed (ELOOP, or a status that shows a link)
  kNotDirectory,     // ENOTDIR, or a status that is not a directory
  kNotRegular,       // a record or lock file that is not a regular file
  kForeignOwner,     // owned by a uid other than the effective one
  kBadMode,          // permission bits other than the rule asks
  kLinkCount,        // a record with other than exactly one link
  kExists,           // EEXIST: the name is already taken
  kDenied,           // EACCES or EPERM
  kChanged,          // an identity or a chain differs between two looks
  kTooLarge,         // more bytes than the caller's bound
  kBusy,             // the lock was not obtained before the deadline (or EWOULDBLOCK)
  kNoSpace,          // ENOSPC or EDQUOT
  kRandom,           // the OS random source failed
  kIo,               // any other system error (see os_error)
};

struct FsFailure {
  FsError kind = FsError::kIo;
  int os_error = 0;      // errno of the failed system call, or 0 when the layer itself refused
  int index = -1;        // for chain checks: 0 = "/", i = i-th named component; else -1
};

// A fixed English text per kind; never includes an errno text or a path.
const char* describe(FsError kind);
// The system's text for an errno value, for stores that pass OS errors on: "No such file or directory (os error 2)".
std::string os_error_text(int os_error);
// A failure from the current errno, classified.
FsFailure from_errno(int os_error);

class FsStatus {
 public:
  FsStatus() = default;
  FsStatus(FsFailure failure) : failure_(failure) {}
  static FsStatus Ok() { return {}; }
  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }
  const FsFailure& failure() const { return *failure_; }
  FsError kind() const { return failure_->kind; }
  int os_error() const { return failure_->os_error; }

 private:
  std::optional<FsFailure> failure_;
};

template <typename T>
class FsResult {
 public:
  FsResult(T value) : v_(std::move(value)) {}
  FsResult(FsFailure failure) : v_(failure) {}
  FsResult(const FsStatus& status) : v_(status.failure()) {}  // only from a failed status

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const FsFailure& failure() const { return std::get<FsFailure>(v_); }
  FsError kind() const { return failure().kind; }
  FsStatus status() const { return ok() ? FsStatus() : FsStatus(failure()); }

 private:
  std::variant<T, FsFailure> v_;
};

// An owned descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The status of one file. Equal only when all eleven fields are equal. `mode` is the full mode word; `device`
// is the kernel's dev_t unchanged.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner_uid = 0;
  std::uint32_t mode = 0;
  std::uint64_t links = 0;
  std::uint64_t bytes = 0;
  std::int64_t modified = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed = 0;
  std::int64_t changed_ns = 0;
  std::uint32_t group_gid = 0;

  bool operator==(const FileIdentity&) const = default;
  bool same_file(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
  // Every field but the change time (lock files: flock and re-opens do not matter, a new inode does).
  bool same_except_ctime(const FileIdentity& o) const;
  bool is_directory() const;
  bool is_regular() const;
  bool is_symlink() const;
  std::uint32_t permissions() const { return mode & 07777; }
};

struct DevIno {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DevIno&) const = default;
};
using PathChain = std::vector<DevIno>;  // one pair per named component, outermost first

std::uint32_t effective_uid();

FsResult<FileIdentity> identity_of(int fd);  // fstat
// fstatat(AT_SYMLINK_NOFOLLOW) relative to `dir_fd`; nullopt when the name does not exist.
FsResult<std::optional<FileIdentity>> identity_at(int dir_fd, const std::string& name);
// The same following a final link: what the name leads to (nullopt when it leads nowhere). A status only: nothing
// is opened through the link.
FsResult<std::optional<FileIdentity>> identity_led_to_at(int dir_fd, const std::string& name);
// The name of user `uid` in the user database; nullopt when it has none.
std::optional<std::string> user_name(std::uint32_t uid);
// The home folder the user database gives user `uid`; nullopt when it gives none that is an absolute path.
std::optional<std::string> user_home(std::uint32_t uid);

// ---- Names and paths ----

// One normal file name: not empty, not "." or "..", no "/", no NUL. Fails with kInvalidPath.
FsStatus check_name(std::string_view name);

enum class DotPolicy { kRefuse, kSkip };  // "." pieces; ".." is always refused
// The named components of an absolute path (empty pieces from repeated or trailing "/" are skipped).
FsResult<std::vector<std::string>> split_absolute(std::string_view path, DotPolicy dots = DotPolicy::kRefuse);

// ---- Rules ----

enum class DirRule { kExact0700, kNoGroupOther };  // permission bits exactly 0700, or (mode & 077) == 0
enum class RecordRule { kExact0600, kNoGroupOther };

// A directory of the effective user under `rule`: kNotDirectory, kForeignOwner or kBadMode.
FsStatus check_private_directory(const FileIdentity& id, DirRule rule);
// A regular file of the effective user with exactly one link under `rule`: kNotRegular (links included),
// kForeignOwner, kLinkCount or kBadMode.
FsStatus check_private_record(const FileIdentity& id, RecordRule rule);

// ---- Directory chains ----

struct WalkOptions {
  bool create_missing = false;  // a missing component is made with mkdirat 0700 and its parent fsynced
  DotPolicy dots = DotPolicy::kRefuse;
  // Open every component O_PATH: search permission is enough, and the descriptors serve fstat and *at calls
  // only (no read, fsync or flock on them).
  bool search_only = false;
  // With search_only: the final directory is opened O_RDONLY all the same (for flock, fsync and listing).
  bool readable_final = false;
  bool nonblock = true;         // O_NONBLOCK on every open
};

// The open chain of an absolute directory path: "/" and every named component, each opened relative to the one
// above with O_RDONLY|O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC, so a link or a non-directory anywhere fails (kSymlink,
// kNotDirectory). Holds every descriptor until destroyed. Checks no owner or mode: callers apply their rule to
// `final_identity()`. A failed walk's `index` names the component (1 = first below "/").
class DirChain {
 public:
  static FsResult<DirChain> open(std::string_view absolute_path, const WalkOptions& options = {});

  DirChain(DirChain&&) noexcept = default;
  DirChain& operator=(DirChain&&) noexcept = default;

  int fd() const;  // the final directory ("/" for the path "/")
  const std::string& path() const { return path_; }
  const std::vector<std::string>& names() const { return names_; }
  const DevIno& root_id() const { return root_id_; }
  const PathChain& chain() const { return ids_; }
  FsResult<FileIdentity> final_identity() const { return identity_of(fd()); }
  // Components created by this walk, outermost first.
  const std::vector<std::string>& created() const { return created_; }

  // Re-walks the path from a fresh "/" and compares: the root (index 0) and each component (index i) must have
  // the recorded (device, inode), both freshly opened and as held. kChanged with `index`, or the open failure.
  // On success the freshly opened final directory's identity is returned.
  FsResult<FileIdentity> verify() const;

  // The same answer as a successful fresh walk of the path, read through the held descriptors without opening
  // anything: "/" is still the held root, each name in its held parent still names the held directory on the
  // mount it was opened on, and every one of them would open for reading. Returns the final directory's status;
  // nullopt whenever that cannot be shown (a status query failed, anything differs, a mount stacked over a held
  // directory, or a directory's readability or mount is not known), and the caller then walks as before to get
  // the walk's own answer.
  std::optional<FileIdentity> held_in_place() const;

 private:
  DirChain() = default;
  std::string path_;
  std::vector<std::string> names_;
  UniqueFd root_;
  DevIno root_id_;
  std::vector<UniqueFd> fds_;
  PathChain ids_;
  std::vector<std::uint64_t> mounts_;  // the mount of "/" and of each component; empty when not known
  std::vector<std::string> created_;
  bool search_only_ = false;
  bool readable_final_ = false;
};

// Walks and returns only the final descriptor and the chain, closing each parent as it goes. A failed walk's
// `index` is 0 for "/" and i for the i-th named component.
struct OpenedDir {
  UniqueFd fd;
  PathChain chain;
};
FsResult<OpenedDir> open_dir_chain(std::string_view absolute_path, DotPolicy dots = DotPolicy::kRefuse);

// Looks at "/" and then at every prefix of an absolute path, one component more each time, without following
// links (lstat-style, by path). A prefix that is a link fails with kSymlink (its `index`); a prefix that does not
// exist is passed over and the look goes on, so a path that is missing in part is not an error here; any other
// failed look is its classified failure. Nothing is opened. kInvalidPath for a relative path or a ".." piece.
FsStatus check_path_has_no_links(std::string_view absolute_path);

// mkdirat(dir_fd, name, 0700). kExists when taken. Never touches an existing directory.
FsStatus make_private_dir_at(int dir_fd, const std::string& name);
// openat(dir_fd, name, O_RDONLY|O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC[|O_NONBLOCK]).
FsResult<UniqueFd> open_dir_at(int dir_fd, const std::string& name, bool nonblock = true);

// ---- Files ----

enum class OpenAccess { kRead, kReadWrite, kWrite };

enum class Replace {
  kOverwrite,    // renameat over whatever the name holds
  kIfAbsent,     // the name must not exist: renameat2(RENAME_NOREPLACE), linkat + unlinkat where unsupported
};
// Opens an existing file without following links (O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK).
FsResult<UniqueFd> open_file_at(int dir_fd, const std::string& name, OpenAccess access = OpenAccess::kRead);
// Creates a new file exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK) with `mode`, then fchmod's it
// to `mode` so the umask does not matter. kExists when the name is taken.
FsResult<UniqueFd> create_exclusive_at(int dir_fd, const std::string& name, std::uint32_t mode = 0600,
                                       OpenAccess access = OpenAccess::kReadWrite);

// Opens an existing `name` as it is (O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK; its mode is never changed), or creates it
// exclusively with `mode` (whatever the umask) when it is missing.
FsResult<UniqueFd> open_or_create_at(int dir_fd, const std::string& name, std::uint32_t mode,
                                     OpenAccess access = OpenAccess::kReadWrite);

FsStatus write_all(int fd, std::string_view bytes);  // loops on short writes and EINTR
FsStatus sync_fd(int fd);                            // fsync, repeated only on EINTR; the first error is final
// Reads to the end: up to `limit` bytes; one more byte gives kTooLarge.
FsResult<std::string> read_to_end(int fd, std::size_t limit);
// `read_to_end` for a caller that has just taken the descriptor's status: `size` is the size it showed (0 when
// unknown), so the file's status is not asked for again. The end of the file still decides what is read.
FsResult<std::string> read_to_end_sized(int fd, std::size_t limit, std::uint64_t size);
// `read_to_end_sized` into the caller's `buffer`, which keeps its size between calls (it only grows), so a walk that
// reads many files whole allocates and clears memory once rather than per file (for files that hold no secret: the
// buffer keeps what it read). The bytes read are the view's, valid until the buffer is next used or changed.
FsResult<std::string_view> read_to_end_into(int fd, std::size_t limit, std::uint64_t size, std::string& buffer);
// Reads to the end through the caller's buffer, handing each filled part to `each` as it arrives, so a large file
// is hashed or compared without a buffer of its size: up to `limit` bytes; one more byte gives kTooLarge (after
// `each` saw at most that byte). The buffer is reused, so the caller keeps nothing `each` was given.
FsStatus read_through(int fd, std::size_t limit, char* buffer, std::size_t buffer_size,
                      const std::function<void(std::string_view part)>& each);
// Positioned reads from offset 0 (the file offset is not used): exactly `size` bytes; a file that ends sooner gives
// kChanged.
FsResult<std::string> read_exact_at(int fd, std::size_t size);
// Positioned reads from offset 0 to the end: up to `limit` bytes; one more byte gives kTooLarge.
FsResult<std::string> read_all_at(int fd, std::size_t limit);

// Removes `name` only while it still names `expected` (device and inode). Quiet: reports nothing.
void unlink_if_same(int dir_fd, const std::string& name, const DevIno& expected);
FsStatus unlink_at(int dir_fd, const std::string& name);
// Removes the empty folder `name` of `dir_fd`; a folder that still holds anything stays (the failure, ENOTEMPTY).
FsStatus remove_empty_dir_at(int dir_fd, const std::string& name);
// renameat(from_dir, from, to_dir, to): with kOverwrite whatever `to` names is replaced; with kIfAbsent the name
// must be free (kExists otherwise), so a name made elsewhere is never destroyed. AT_FDCWD takes paths.
FsStatus rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                   Replace replace = Replace::kOverwrite);

// The running process's id (for temporary names that say which process made them).
std::uint64_t process_id();

// 32 lowercase hex digits from 16 random bytes of the OS source (kRandom on failure).
FsResult<std::string> random_hex32();

// ---- Listings ----

// Reads every entry of the directory `dir_fd`, "." and ".." included, through a fresh descriptor of its "."
// (O_RDONLY|O_DIRECTORY|O_CLOEXEC), telling a read error apart from the end of the directory. `each` sees the
// names in the order read and may stop the listing with a failure, which comes back as is.
FsStatus list_directory(int dir_fd, const std::function<FsStatus(std::string_view name)>& each);

// ---- Records ----

// Looks `name` up without following links. nullopt: absent. Present: must pass `rule`; then it is opened
// read-only and the opened file must be the same (device, inode) and still pass (else kChanged). Gives the
// opened descriptor's identity.
FsResult<std::optional<FileIdentity>> validate_record_at(int dir_fd, const std::string& name, RecordRule rule);

struct RecordBytes {
  std::string bytes;
  FileIdentity identity;
};
// Validated bounded read. Absent gives nullopt. A record larger than `limit` is refused (kTooLarge) before it is
// opened; the opened file must equal the validated identity (kChanged); at most limit + 1 bytes are read (more:
// kChanged, the file grew); after reading the descriptor's identity and a fresh validation by name must still
// equal it (kChanged).
FsResult<std::optional<RecordBytes>> read_record_at(int dir_fd, const std::string& name, RecordRule rule,
                                                    std::size_t limit);

// ---- Publication ----

// The step of a publication that failed (see `PublishOptions::failed_step`). kIdentify: the new temporary file's
// status could not be read; kReadBack: the written file did not read back as written (see `read_back`).
enum class PublishStep { kCreate, kWrite, kSync, kBeforeReplace, kReplace, kSyncDirectory, kIdentify, kReadBack };

struct PublishOptions {
  std::string temp_prefix = ".norvi-private-";  // temporary name: prefix + 32 hex digits + suffix
  std::string temp_suffix = ".tmp";
  // When set, the temporary file takes exactly this name instead (a store's own naming scheme); it must be a
  // normal file name, and an existing file of that name fails the publication (kExists) untouched.
  std::string temp_name;
  // When set, writes the content into the temporary file's descriptor instead of `bytes` (a streamed copy).
  std::function<FsStatus(int fd)> write_content;
  Replace replace = Replace::kOverwrite;
  // Runs after the temporary file is written and synced, just before the replace; may fail the publication or
  // choose the replace mode (compare-and-swap: re-validate the target there).
  std::function<FsResult<Replace>()> before_replace;
  bool sync_directory = true;
  // After the sync, before `before_replace`: the temporary file must still be a regular 0600 file of the effective
  // user with one link and exactly `bytes.size()` bytes, and reading it back from the start must give `bytes`
  // (not with `write_content`). A difference fails the publication at kReadBack.
  bool read_back = false;
  // When set, receives the step that failed, so a store can tell a refused temporary file from a failed write.
  PublishStep* failed_step = nullptr;
};

// A second name for an existing file of `dir_fd` (linkat, links not followed). Never replaces: kExists.
FsStatus link_at(int dir_fd, const std::string& existing, const std::string& name);

// Writes `bytes` to an exclusive 0600 temporary file in `dir_fd`, syncs it, then puts it in place under `name`
// and syncs the directory. The temporary file never survives: it is removed on every failure (while its name
// still holds the file written). Gives the published file's identity as written (before the rename).
FsResult<FileIdentity> publish_at(int dir_fd, const std::string& name, std::string_view bytes,
                                  const PublishOptions& options = {});

// Removes the temporary files that publications into `dir_fd` left behind when their process ended mid-write:
// every entry whose name `is_temporary` recognises as the store's own and that is a regular file of the effective
// user, each only while its name still holds the file looked at. Only a store that holds the lock serialising
// every publication under such names in this directory may call it (a live publication's file would go too).
// Gives how many were removed; a listing that fails gives its failure and removes nothing.
// A store without such a lock passes `unlocked`: then the file of `identity` (one this process just made) goes
// always, any other only once its modification time lies `min_age` or more in the past and it has exactly one link
// (a file whose time lies in the future goes only by identity), so another process's live publication stays.
// With `form`, a leftover must moreover be of the exact form `publish_at` makes (check_private_record under that
// rule: one link, and with kExact0600 mode 0600); anything else under such a name is left alone.
struct UnlockedLeftovers {
  std::optional<DevIno> identity;
  std::chrono::seconds min_age{60};
};
FsResult<std::size_t> remove_leftover_temporaries(int dir_fd,
                                                  const std::function<bool(std::string_view)>& is_temporary,
                                                  const std::optional<UnlockedLeftovers>& unlocked = std::nullopt,
                                                  const std::optional<RecordRule>& form = std::nullopt);
// The names of one prefix and one suffix (either may be empty).
std::function<bool(std::string_view)> names_between(std::string prefix, std::string suffix);

// ---- Locks ----

struct LockWait {
  std::chrono::milliseconds timeout{2000};  // deadline from the first attempt; at least one attempt is made
  std::chrono::milliseconds pause{10};      // between non-blocking attempts
  // Runs before every attempt (chain and lock-file re-checks); a failure stops the wait.
  std::function<FsStatus()> before_attempt;
};

// flock(LOCK_EX|LOCK_NB) tried every `pause` until `timeout`: kBusy after the deadline.
FsStatus lock_with_deadline(int fd, const LockWait& wait);
// Which failed attempts of `lock_attempts` are tried again. Only a lock held elsewhere is ever busy: a request that
// fails otherwise (ENOLCK) is no contention, and tried again it would be told as one.
enum class LockRetry {
  kWouldBlock,             // only EWOULDBLOCK (the lock is held elsewhere)
  kWouldBlockOrInterrupt,  // EWOULDBLOCK and EINTR
};
// flock(LOCK_EX|LOCK_NB) on `fd`'s own open file description, at most `attempts` times, pausing `pause` after each
// failed attempt. A failure `retry` does not cover stops at once with that failure; kBusy after the last attempt.
FsStatus lock_attempts(int fd, int attempts, std::chrono::nanoseconds pause, LockRetry retry);
// flock(LOCK_EX), waiting as long as it takes (repeated on EINTR).
FsStatus lock_blocking(int fd);
void unlock(int fd);

// A held lock on a lock file in a directory. Dropping it unlocks and closes the file.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&&) noexcept;
  ~HeldLock();
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  const FileIdentity& identity() const { return identity_; }
  // The lock file name in `dir_fd` must still validate as the held file (ctime aside). kChanged otherwise.
  FsStatus still_binds(int dir_fd, RecordRule rule) const;

 private:
  friend FsResult<HeldLock> acquire_lock_file(int, const std::string&, RecordRule, const LockWait&);
  UniqueFd fd_;
  std::string name_;
  FileIdentity identity_;
};

// Opens (or creates exclusively, 0600, fsynced with its directory) the lock file `name` in `dir_fd`, validated
// by `rule`, then waits for the lock as `wait` says. While waiting, and once held, the name must still name the
// opened file (kChanged otherwise). kBusy after the deadline.
FsResult<HeldLock> acquire_lock_file(int dir_fd, const std::string& name, RecordRule rule, const LockWait& wait);

// ---- Telling the owner ----

// What is wrong now with the owner-private file or folder a refusal was about, and what mends it. The path is looked
// at afresh from "/" without following links, so a link on the way is named first (a folder moved and linked back,
// or a link whose target is gone); then a folder on the way that shuts the owner out or in which the missing part
// cannot be made; then the kind, the owner, the number of names and the mode its form asks, the content of a file
// Norvi keeps empty, and for a JSON record its content; and where nothing is wrong with it, a disk that refuses every
// write (read-only, or full). Nothing when nothing is wrong with it any more.
//
// A command is told only in one of the few forms below (Told commands), each of which touches the one entry it names
// and nothing a link leads to; whatever else is to be done is said in words, naming the entry and what to do. A link
// at any entry of Norvi's, or at a folder of Norvi's on the way to it, is set aside alone, as it is, and the finding
// says where it led; where what it led to may be Norvi's own, moved there by the owner, the words say so and name the
// way that keeps it there (the variable that reaches it with no link, or putting it back by their own hand): whose it
// is, neither its name nor its shape tells. Whatever stands where Norvi keeps an empty file (a link, bytes, a folder)
// is set aside, never emptied or replaced by what it leads to. A folder of another user's is given to the owner whole
// (with everything in it made theirs alone) only where it is the refused entry itself, a folder Norvi named as its
// own; a folder on the way is given back alone, and made open to its owner only where its mode shuts them out. Where
// no command can mend it safely (a link whose target is missing, a folder of another user's that is not in a folder of
// the owner's own), words alone say what to do. The administrator's command is one root pastes as it is, in a root
// shell (no sudo before it). Paths are told, and compared, in their plain form (plain_path).
struct PathMend {
  std::string path;             // what the finding is about: the refused path, or a folder or link on the way
  std::string finding;          // "has mode 0755 where it must be 0700 (yours alone)"
  std::string words;            // what to do, said in words, before the command or instead of one; may be empty
  std::string command;          // one line a POSIX shell reads back exactly; empty where words alone mend it
  bool administrator = false;   // the command is the administrator's, to be run as root
};
std::optional<PathMend> mend_refused_path(const RefusedPath& refused);
// The same for a store Norvi asks while it runs (core setup, the family ledger, a settings store, a mail journal),
// which makes its files anew where none stand: a link at or on the way to the refused path, inside Norvi's folders,
// that leads nowhere (a disk not mounted, a file or folder moved or removed) is set aside alone, as it is, like any
// other link there, so the store starts as in a fresh home; the link kept beside still says where what it stood for
// went. A link at or above the homes Norvi's folders lie in is the owner's, and told as mend_refused_path tells it.
std::optional<PathMend> mend_refused_store_path(const RefusedPath& refused);

// The same as one English line for a stop at start-up: "/home/ada/.local/share/org.velko.norvi.lite has mode 0755
// where it must be 0700 (yours alone). To mend it: cd -P -- /home/ada/.local/share && ...", the command last; the
// administrator's after "To mend it" and kAsRoot. When nothing is wrong with it any more, the path alone is named
// ("the file or folder concerned:").
std::string explain_refused_path(const RefusedPath& refused);
// The mend as that line tells it.
std::string told_mend(const PathMend& mend);
// What follows "To mend it" before the administrator's command: who runs it and how root's shell is had.
inline constexpr const char* kAsRoot = ", as root (su -, or sudo -i where you have sudo)";

// The names a told command gives what it moves aside or copies beside the file or folder it mends: the name, one of
// these suffixes, and "-2" to "-999" after it where the name was taken when told.
inline constexpr const char* kAsideSuffix = ".aside";    // what stands where something else belongs
inline constexpr const char* kCopySuffix = ".copy";      // a record's copy on its way to replace it
inline constexpr const char* kBrokenSuffix = ".broken";  // a record that holds no valid JSON
// What the command of an earlier version left of a link's target on its way into the link's place; no command makes
// it now, and it is known as such a leftover still.
inline constexpr const char* kMovingSuffix = ".moving";
inline constexpr int kLastLeftoverNumber = 999;
// The name a told command made `name` from (the part before the suffix), when `name` has exactly such a shape;
// nullopt otherwise.
std::optional<std::string_view> mend_leftover_base(std::string_view name);

// What stands at `path`, moved aside to a name of its own beside it (kAsideSuffix, a name nothing holds when told),
// kept as it is: the mend of something that is not what Norvi keeps there, told with `finding`. A link is moved as
// the link, and only while it is one (link_aside_command).
PathMend aside_mend(const std::string& path, std::string finding);
// Where the symbolic link at `path` leads (its target, made whole against the link's folder) when nothing is there:
// a disk not mounted, a file or folder moved or removed. nullopt when `path` is no link, or what it leads to is there.
std::optional<std::string> link_leads_nowhere(const std::string& path);
// Whether the system refuses the owner access to `path`, a file or folder of theirs whose mode lets them in (a
// security policy such as AppArmor or SELinux, or a network mount): it is then nothing the owner mends, nor a disk
// that fails, but whoever manages that policy or mount.
bool refused_by_system(const std::string& path);

// A symbolic link that a told command set aside beside Norvi's entry at `path` (named `path` + kAsideSuffix, with
// "-2" to "-999" after it), as it stands now: its whole path, and where it leads (made whole against its folder).
struct SetAsideLink {
  std::string link;
  std::string led_to;
};
// Every such link beside `path`, by name; none where the folder cannot be listed.
std::vector<SetAsideLink> set_aside_links(const std::string& path);
// What the owner does where what a link at Norvi's entry `path` leads to (`led_to`, no link at its own end) may be
// Norvi's own, moved there by them: words (no command) that say so and name the ways that keep it there, with no
// link: the variable that reaches it (where the link stands in a home of Norvi's files, as Norvi's folder there,
// and what it leads to bears that folder's name), or putting it back in the link's place by their own hand. "if
// '/disk/org.velko.norvi.lite' is Norvi's own, moved there by you, set XDG_DATA_HOME to '/disk', which reaches it
// with no link, or put it back in the link's place yourself".
std::string kept_there_words(const std::string& path, const std::string& led_to);
// Whether Norvi, led to its files by a home's variable set to `new_home` in place of `home`, would still find there all
// it reads beside its own entry `own` (a path below `home`): at each folder from the home down to `own`, every entry
// of its kin beside it (in the home, one named as it is up to its last dot, as the Free edition's data folder is
// beside Norvi's; within Norvi's own folders, any, as the Free edition's state folder is beside Norvi's) lies in the
// same place below `new_home` too. Where one does not, the variable would leave it behind: only putting Norvi's own
// back by hand keeps everything. What a told command set aside of the entry itself is none of it.
bool home_moves_whole(const std::string& home, const std::string& new_home, const std::string& own);

// ---- Told commands ----
//
// The commands a mend tells, one line each that bash reads back exactly, built here alone in a few forms with one
// guarantee each. Every one first pins the folder that holds the entry it names (cd -P into it, and on only where
// $PWD is that folder: no link on the way) and then acts on the entry's name in that folder alone, never on what a
// link leads to; every name it makes is one nothing held when told; a guard that stops it (a name taken, the entry a
// link now, or no longer one, the folder reached through a link) says so in one sentence on standard error and exits
// non-zero; the administrator's is root's as it is (no sudo before it). Paths are told in their plain form.

// `path` with repeated "/", "." pieces and a trailing "/" left out: "/home/ada//./x/" gives "/home/ada/x". The one
// form in which a told path is printed and compared (a shell's $PWD after cd -P has it).
std::string plain_path(std::string_view path);
// `path` + `suffix`, or with "-2" to "-999" after it where that name is taken now (plain).
std::string free_name(const std::string& path, const char* suffix);
// What stands at `path`, whatever it is (a link as the link), moved aside to a free name beside it: `path` + `suffix`.
//   cd -P -- FOLDER && { test "$PWD" = FOLDER || STOP; } && mv -n -T -- NAME NAME.aside && { TAKEN? }
std::string move_aside_command(const std::string& path, const char* suffix = kAsideSuffix);
// The link at `path` alone moved aside (kAsideSuffix), what it leads to left as it is: goes on only while `path` is
// still a link.
std::string link_aside_command(const std::string& path);
// The owner's chmod of the entry at `path` with `modes` ("600", "700", "u+wx"), only while it is no link:
//   cd -P -- FOLDER && { test "$PWD" = FOLDER || STOP; } && { test ! -L NAME || STOP; } && chmod MODES -- NAME
std::string owner_chmod_command(const std::string& path, const std::string& modes);
// The record at `path` replaced by a copy of itself (cp -p to a free kCopySuffix name, compared, moved over it): a
// file with more than one name keeps its bytes under this one alone, its other names keeping theirs. Goes on only
// while it is a regular file and no link.
std::string copy_back_command(const std::string& path);
// Root's command that gives the file or folder `path` to the user named `me`: the entry alone, or for a folder Norvi
// names as its own (`tree`) with all it holds:
//   cd -P -- FOLDER && { test "$PWD" = FOLDER || STOP; } && chown [-R] -h ME: -- NAME
// followed, where `modes` gives chmod's arguments ("600", "u+rwx", "-R u=rw,go=,u+X"), by the owner's own step
//   && { test ! -L NAME || STOP; } && setpriv --reuid=UID --regid=GID --clear-groups chmod MODES -- NAME
// (UID and GID this process's own), so that root acts in the folder told, reached through no link, on the entry's name
// alone without following a link, and the modes are changed with the owner's rights alone.
std::string give_back_command(const std::string& path, const std::string& me, bool tree, const char* modes = nullptr);

}  // namespace norvi::fs
