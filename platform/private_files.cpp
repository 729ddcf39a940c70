/*
 * Opens, checks, reads, publishes and removes files through a directory descriptor plus a name in
 * that directory. A look at a file becomes a FileIdentity, the check functions hold it against
 * type, owner, link and mode rules, and the record functions compare identities taken at different
 * moments to notice a change. On the write side publish_at ties the pieces together: exclusive
 * temporary file, content, sync, optional read-back, rename, directory sync. Failures are taken
 * from errno before a later call can overwrite it. Directory descriptors passed in stay the
 * caller's and are not closed here.
 */
#include "platform/private_files.hpp"
#include "platform/private_files_detail.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/crypto.hpp"
#include "platform/registry_io.hpp"

namespace norvi::fs {

using detail::devino;
using detail::identity_from_stat;
using detail::last_error;

namespace {

FsFailure refusal(FsError kind) { return FsFailure{kind, 0, -1}; }

int access_flags(OpenAccess access) {
  switch (access) {
    case OpenAccess::kRead: return O_RDONLY;
    case OpenAccess::kReadWrite: return O_RDWR;
    case OpenAccess::kWrite: return O_WRONLY;
  }
  // Reached only by a value outside the enumerators, which then gets the access that cannot write.
  return O_RDONLY;
}

}  // namespace

const char* describe(FsError kind) {
  // Without a default case a compiler that checks switches can point out a kind added to FsError
  // but not here.
  switch (kind) {
    case FsError::kInvalidPath: return "path or name refused";
    case FsError::kNotFound: return "not found";
    case FsError::kSymlink: return "symbolic link refused";
    case FsError::kNotDirectory: return "not a directory";
    case FsError::kNotRegular: return "not a regular file";
    case FsError::kForeignOwner: return "owned by another user";
    case FsError::kBadMode: return "permissions not private";
    case FsError::kLinkCount: return "more than one link";
    case FsError::kExists: return "already exists";
    case FsError::kDenied: return "permission denied";
    case FsError::kChanged: return "changed while in use";
    case FsError::kTooLarge: return "too large";
    case FsError::kBusy: return "lock busy";
    case FsError::kNoSpace: return "no space left";
    case FsError::kRandom: return "random source unavailable";
    case FsError::kIo: return "input/output error";
  }
  return "file error";
}

std::string os_error_text(int os_error) {
  // This GNU call gives the untranslated text, so the result does not vary with the locale, and
  // gives null for a number it does not know: 9999 becomes "Unknown error (os error 9999)".
  const char* text = ::strerrordesc_np(os_error);
  std::string out = text ? text : "Unknown error";
  out += " (os error " + std::to_string(os_error) + ")";
  return out;
}

FsFailure from_errno(int e) {
  // An errno with no case below stays kIo. The number itself is kept in the failure either way, so
  // a caller can still tell such errors apart.
  FsError kind = FsError::kIo;
  switch (e) {
    case ENOENT: kind = FsError::kNotFound; break;
    // An open with O_NOFOLLOW reports a link in the last place as ELOOP, which is how a refused
    // link arrives here.
    case ELOOP: kind = FsError::kSymlink; break;
    case ENOTDIR: kind = FsError::kNotDirectory; break;
    case EEXIST: kind = FsError::kExists; break;
    case EACCES:
    case EPERM: kind = FsError::kDenied; break;
    case EWOULDBLOCK: kind = FsError::kBusy; break;
    case ENOSPC:
    case EDQUOT: kind = FsError::kNoSpace; break;
    default: break;
  }
  return FsFailure{kind, e, -1};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// Takes ownership of `fd`. It must not be the number already held, which would be closed first and
// then kept as if still open.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Written out field by field, unlike the defaulted operator==, so a field added to FileIdentity
// must be added here too or a difference in it goes unnoticed.
bool FileIdentity::same_except_ctime(const FileIdentity& o) const {
  return device == o.device && inode == o.inode && owner_uid == o.owner_uid && mode == o.mode &&
         links == o.links && bytes == o.bytes && modified == o.modified && modified_ns == o.modified_ns &&
         group_gid == o.group_gid;
}
bool FileIdentity::is_directory() const { return S_ISDIR(mode); }
bool FileIdentity::is_regular() const { return S_ISREG(mode); }
bool FileIdentity::is_symlink() const { return S_ISLNK(mode); }

// The program never changes its credentials, so the effective user is asked once: the owner checks run for every
// record and every directory of a walk.
std::uint32_t effective_uid() {
  static const std::uint32_t uid = static_cast<std::uint32_t>(::geteuid());
  return uid;
}

FsResult<FileIdentity> identity_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_error();
  return identity_from_stat(st);
}

FsResult<std::optional<FileIdentity>> identity_at(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT counts as absence. Other errors stay failures, so a caller does not take a file
    // it could not look at for a missing one.
    if (errno == ENOENT) return std::optional<FileIdentity>();
    return last_error();
  }
  return std::optional<FileIdentity>(identity_from_stat(st));
}

// A link whose target is missing gives ENOENT and so nullopt, the same answer as a missing name.
// Links that lead in a circle give ELOOP and come back as kSymlink.
FsResult<std::optional<FileIdentity>> identity_led_to_at(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return std::optional<FileIdentity>();
    return last_error();
  }
  return std::optional<FileIdentity>(identity_from_stat(st));
}

std::optional<std::string> user_name(std::uint32_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A return of 0 with `found` null means the user has no entry, so both must be tested. An entry
  // too long for the buffer is an error return and also ends as nullopt.
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || found->pw_name[0] == '\0') {
    return std::nullopt;
  }
  // The entry's strings lie in `buffer`, which ends with this function, so the name is copied out.
  return std::string(found->pw_name);
}

std::optional<std::string> user_home(std::uint32_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // Looked up as in user_name, but a home that does not begin with "/" is treated as none, since
  // it would otherwise depend on the current directory.
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// ---- Names and paths ----

FsStatus check_name(std::string_view name) {
  // A "/" would let the name reach into another directory. A NUL would cut it short at c_str():
  // "a", NUL, "b" would reach the system as "a", a different file from the one checked.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return refusal(FsError::kInvalidPath);
  }
  return {};
}

FsResult<std::vector<std::string>> split_absolute(std::string_view path, DotPolicy dots) {
  if (path.empty() || path.front() != '/') return refusal(FsError::kInvalidPath);
  if (path.find('\0') != std::string_view::npos) return refusal(FsError::kInvalidPath);
  std::vector<std::string> names;
  std::size_t pos = 0;
  // The bound is inclusive so that the piece after the last "/" is looked at too. For "/a//b/"
  // (size 6) the pieces are "", "a", "", "b" and "", the last at position 6, which gives the names
  // a and b. The path "/" gives an empty list, not a failure.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view piece = path.substr(pos, next - pos);
    if (piece == "..") return refusal(FsError::kInvalidPath);
    if (piece == ".") {
      if (dots == DotPolicy::kRefuse) return refusal(FsError::kInvalidPath);
    } else if (!piece.empty()) {
      names.emplace_back(piece);
    }
    pos = next + 1;
  }
  return names;
}

// ---- Rules ----

FsStatus check_private_directory(const FileIdentity& id, DirRule rule) {
  if (!id.is_directory()) return refusal(FsError::kNotDirectory);
  if (id.owner_uid != effective_uid()) return refusal(FsError::kForeignOwner);
  // The exact rule compares the set-id and sticky bits as well, so 02700 fails it. The looser rule
  // looks only at group and other bits, so 02700 and 0500 both pass.
  const bool mode_ok = rule == DirRule::kExact0700 ? id.permissions() == 0700 : (id.mode & 077) == 0;
  if (!mode_ok) return refusal(FsError::kBadMode);
  return {};
}

FsStatus check_private_record(const FileIdentity& id, RecordRule rule) {
  // A link seen by identity_at is told as kSymlink, apart from the other non-regular types.
  if (!id.is_regular()) return refusal(id.is_symlink() ? FsError::kSymlink : FsError::kNotRegular);
  if (id.owner_uid != effective_uid()) return refusal(FsError::kForeignOwner);
  // A second link means the same bytes can be reached and changed under another name. A count of 0
  // is refused as well: an open file whose last name was removed shows that.
  if (id.links != 1) return refusal(FsError::kLinkCount);
  const bool mode_ok = rule == RecordRule::kExact0600 ? id.permissions() == 0600 : (id.mode & 077) == 0;
  if (!mode_ok) return refusal(FsError::kBadMode);
  return {};
}

// ---- Files ----

FsResult<UniqueFd> open_file_at(int dir_fd, const std::string& name, OpenAccess access) {
  // O_NONBLOCK keeps the open from waiting for a peer when the name holds a FIFO, so the type
  // check that follows gets its turn. O_NOFOLLOW guards only the last component, so `name` should
  // be a single one.
  int fd = ::openat(dir_fd, name.c_str(), access_flags(access) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

FsResult<UniqueFd> create_exclusive_at(int dir_fd, const std::string& name, std::uint32_t mode,
                                       OpenAccess access) {
  int fd = ::openat(dir_fd, name.c_str(),
                    access_flags(access) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    static_cast<mode_t>(mode));
  if (fd < 0) return last_error();
  UniqueFd owned(fd);
  // The umask may have taken bits away at creation: 0644 under umask 077 arrives as 0600, and this
  // puts 0644 back.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    // Saved before the clean-up, whose own calls may change errno. The new file is then removed
    // only if the name still holds it, so a caller that gets a failure is not left with a file of
    // the wrong mode.
    FsFailure f = last_error();
    struct stat st;
    if (::fstat(fd, &st) == 0) unlink_if_same(dir_fd, name, DevIno{st.st_dev, st.st_ino});
    return f;
  }
  return owned;
}

FsResult<UniqueFd> open_or_create_at(int dir_fd, const std::string& name, std::uint32_t mode, OpenAccess access) {
  auto existing = open_file_at(dir_fd, name, access);
  if (existing || existing.kind() != FsError::kNotFound) return existing;
  auto created = create_exclusive_at(dir_fd, name, mode, access);
  // kExists here means the name appeared after the first look, so the open is tried once more. If
  // it has gone again by then, that kNotFound is returned and no further round is made.
  if (created || created.kind() != FsError::kExists) return created;
  return open_file_at(dir_fd, name, access);  // made by another between the two looks
}

FsStatus write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write that takes nothing without an error would otherwise repeat forever, so it is turned
    // into EIO.
    if (n == 0) return FsFailure{FsError::kIo, EIO, -1};
    // After a short write the rest goes on from where it stopped: of 10 bytes with 4 taken, the
    // next call offers the last 6.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

FsStatus sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    // An error other than EINTR is not tried again, because Linux may drop the unwritten pages
    // after a failed fsync, and a later success would then prove nothing about them.
    if (errno != EINTR) return last_error();
  }
}

FsResult<std::string> read_to_end(int fd, std::size_t limit) {
  struct stat st;
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The size is only a hint for the first buffer. Pipes and the like pass 0 and start with the
  // default size. Reading begins at the descriptor's current offset.
  return read_to_end_sized(fd, limit, sized ? static_cast<std::uint64_t>(st.st_size) : 0);
}

FsResult<std::string> read_to_end_sized(int fd, std::size_t limit, std::uint64_t size) {
  // Reads straight into the result, sized from the file's status, so a large file is read in a few calls without
  // copies.
  std::string out;
  auto read = read_to_end_into(fd, limit, size, out);
  if (!read.ok()) {
    crypto::zero(out);  // records may be secret
    return read.failure();
  }
  // The buffer is larger than what was read, at least by the byte that looks for the end, so it is
  // cut to the view's length. The view is not used after this.
  out.resize(read->size());
  return out;
}

FsResult<std::string_view> read_to_end_into(int fd, std::size_t limit, std::uint64_t size, std::string& buffer) {
  // Sized from the file's status (one byte more, to see its end or its growth); never asks for more than one byte past
  // the limit in total. The buffer never shrinks: what it held before is overwritten.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t want = 4096;
  // The test against SIZE_MAX keeps the added byte from wrapping. A size of 10000 asks for 10001:
  // one read can fill 10000 and the next, with room for one byte, sees the end without the buffer
  // having to grow. A size of 100 keeps the 4096.
  if (size >= want && size < SIZE_MAX) want = static_cast<std::size_t>(size) + 1;
  if (want > cap) want = cap;
  if (buffer.size() < want) buffer.resize(want);
  std::size_t got = 0;
  for (;;) {
    // Reaching `cap` means the byte past the limit was really read, so the file is too large.
    // Otherwise the buffer is merely full, because the file outgrew its hint, and doubles up to
    // `cap`.
    if (got == buffer.size() || got == cap) {
      if (got == cap) return refusal(FsError::kTooLarge);
      const std::size_t grown = buffer.size() * 2;
      buffer.resize(grown < cap ? grown : cap);
    }
    // A reused buffer may be larger than `cap`, so the smaller of the two bounds the read.
    const std::size_t room = std::min(buffer.size(), cap) - got;
    ssize_t n = ::read(fd, buffer.data() + got, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer.data(), got);
}

FsStatus read_through(int fd, std::size_t limit, char* buffer, std::size_t buffer_size,
                      const std::function<void(std::string_view part)>& each) {
  // Never asks for more than one byte past the limit in total.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t got = 0;
  for (;;) {
    if (got == cap) return refusal(FsError::kTooLarge);
    // With a limit of 10 and a buffer of 4, `cap` is 11. A longer file can arrive as parts of 4, 4
    // and 3 and then fails, so the caller must discard what it computed from the parts. A file of
    // exactly 10 ends with a one-byte request that returns 0.
    const std::size_t want = std::min(buffer_size, cap - got);
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    got += static_cast<std::size_t>(n);
    each(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

namespace {

// Positioned reads from offset 0 until `want` bytes or the end of the file.
FsResult<std::string> pread_upto(int fd, std::size_t want) {
  std::string out(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, out.data() + got, want - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

FsResult<std::string> read_exact_at(int fd, std::size_t size) {
  auto bytes = pread_upto(fd, size);
  if (bytes && bytes->size() != size) return refusal(FsError::kChanged);
  return bytes;
}

FsResult<std::string> read_all_at(int fd, std::size_t limit) {
  auto bytes = pread_upto(fd, limit + 1);
  if (bytes && bytes->size() > limit) return refusal(FsError::kTooLarge);
  return bytes;
}

void unlink_if_same(int dir_fd, const std::string& name, const DevIno& expected) {
  struct stat st;
  // A link is compared as itself, not as its target. A name already gone needs no removal and is
  // passed over.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (static_cast<std::uint64_t>(st.st_dev) != expected.device ||
      static_cast<std::uint64_t>(st.st_ino) != expected.inode) {
    return;
  }
  ::unlinkat(dir_fd, name.c_str(), 0);
}

FsResult<std::size_t> remove_leftover_temporaries(int dir_fd,
                                                  const std::function<bool(std::string_view)>& is_temporary,
                                                  const std::optional<UnlockedLeftovers>& unlocked,
                                                  const std::optional<RecordRule>& form) {
  constexpr std::size_t kMaxEntries = 65536;
  // The names are collected before anything is removed, so removals do not disturb a directory
  // that is still being read.
  auto names = list_names(dir_fd, kMaxEntries);
  if (!names) return names.failure();
  struct timespec now;
  const bool have_now = ::clock_gettime(CLOCK_REALTIME, &now) == 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!is_temporary(name)) continue;
    auto id = identity_at(dir_fd, name);
    // An entry that cannot be looked at, has vanished or belongs to someone else is skipped, and
    // the sweep goes on with the rest.
    if (!id || !id->has_value() || !(*id)->is_regular() || (*id)->owner_uid != effective_uid()) continue;
    if (form && !check_private_record(**id, *form).ok()) continue;
    const DevIno expected{(*id)->device, (*id)->inode};
    if (unlocked && !(unlocked->identity && *unlocked->identity == expected)) {
      // With min_age 60 and a clock at 1000, a file modified at 940 is stale, while 941 is too
      // young and 1010 lies in the future, so both stay. Without a readable clock nothing is
      // stale, and only the file given by `identity` can go.
      const bool stale = have_now && (*id)->links == 1 && (*id)->modified <= now.tv_sec &&
                         now.tv_sec - (*id)->modified >= unlocked->min_age.count();
      if (!stale) continue;
    }
    unlink_if_same(dir_fd, name, expected);
    // unlink_if_same reports nothing, so the name is looked up again. Only a name that is now free
    // is counted, not one that stayed or was taken anew.
    auto after = identity_at(dir_fd, name);
    if (after && !after->has_value()) ++removed;
  }
  return removed;
}

std::function<bool(std::string_view)> names_between(std::string prefix, std::string suffix) {
  // The strings are moved into the function, so it may outlive the call that made it.
  return [prefix = std::move(prefix), suffix = std::move(suffix)](std::string_view name) {
    // The length test comes first so that prefix and suffix cannot share characters and the suffix
    // offset cannot wrap. With "ab" and "bc", "abc" is refused (3 is less than 4) and "abbc" is
    // accepted.
    return name.size() >= prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
           name.substr(name.size() - suffix.size()) == suffix;
  };
}

FsStatus unlink_at(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return last_error();
  return {};
}

FsStatus remove_empty_dir_at(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

FsResult<std::string> random_hex32() {
  unsigned char raw[16];
  if (!crypto::random_bytes(raw, sizeof raw).ok()) return refusal(FsError::kRandom);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : raw) {
    // The high half comes first: the byte 0xa7 gives "a" (10) and then "7", so 16 bytes make 32
    // digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  crypto::zero(raw, sizeof raw);
  return out;
}

// ---- Listings ----

FsStatus list_directory(int dir_fd, const std::function<FsStatus(std::string_view name)>& each) {
  // Opening "." anew gives the listing its own read position. A duplicate of `dir_fd` would share
  // one, and a second listing would start where the first ended.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Only a successful fdopendir takes over the descriptor, which closedir then closes. Here it
    // is still ours and is closed by hand, after errno has been saved.
    FsFailure f = last_error();
    ::close(fd);
    return f;
  }
  FsStatus result;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // it must be cleared before every call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = last_error();
      break;
    }
    // The name lives in the entry, which the next readdir may overwrite, so `each` must copy what
    // it wants to keep.
    if (FsStatus s = each(entry->d_name); !s.ok()) {
      result = s;
      break;
    }
  }
  ::closedir(dir);
  return result;
}

// ---- Records ----

FsResult<std::optional<FileIdentity>> validate_record_at(int dir_fd, const std::string& name, RecordRule rule) {
  auto by_name = identity_at(dir_fd, name);
  if (!by_name) return by_name.failure();
  if (!by_name->has_value()) return std::optional<FileIdentity>();
  // The rule is applied before the open, so a link, a device or another user's file is refused
  // without being opened.
  if (FsStatus s = check_private_record(**by_name, rule); !s.ok()) return s.failure();
  auto fd = open_file_at(dir_fd, name, OpenAccess::kRead);
  if (!fd) {
    // The name held a proper record a moment ago. Finding nothing or a link there now is a change
    // between two looks, not an absent record.
    if (fd.kind() == FsError::kNotFound || fd.kind() == FsError::kSymlink) return refusal(FsError::kChanged);
    return fd.failure();
  }
  auto opened = identity_of(fd->get());
  if (!opened) return opened.failure();
  // Only the file and the rule must hold again. A record rewritten in place between the looks
  // passes, and the identity returned is the later one, from the descriptor.
  if (!opened->same_file(**by_name) || !check_private_record(*opened, rule).ok()) {
    return refusal(FsError::kChanged);
  }
  return std::optional<FileIdentity>(*opened);
}

FsResult<std::optional<RecordBytes>> read_record_at(int dir_fd, const std::string& name, RecordRule rule,
                                                    std::size_t limit) {
  auto validated = validate_record_at(dir_fd, name, rule);
  if (!validated) return validated.failure();
  if (!validated->has_value()) return std::optional<RecordBytes>();
  const FileIdentity before = **validated;
  // Tested on the size from the status, so an oversized record costs no read. Exactly `limit`
  // bytes is allowed.
  if (before.bytes > limit) return refusal(FsError::kTooLarge);
  auto fd = open_file_at(dir_fd, name, OpenAccess::kRead);
  if (!fd) return fd.failure();
  auto opened = identity_of(fd->get());
  if (!opened) return opened.failure();
  // Full equality, change time included, unlike the same_file test in validate_record_at. The
  // access time is not part of FileIdentity, so our own reading does not count as a change.
  if (!(*opened == before)) return refusal(FsError::kChanged);
  auto bytes = read_to_end(fd->get(), limit);
  if (!bytes) {
    // The size was within the limit when checked, so more bytes now mean that the file grew
    // meanwhile.
    if (bytes.kind() == FsError::kTooLarge) return refusal(FsError::kChanged);
    return bytes.failure();
  }
  auto after = identity_of(fd->get());
  if (!after) return after.failure();
  if (!(*after == before)) return refusal(FsError::kChanged);
  // The descriptor stays with the file it opened even if the name has been given to another one,
  // so the name must be validated once more.
  auto again = validate_record_at(dir_fd, name, rule);
  if (!again) return again.failure();
  if (!again->has_value() || !(**again == before)) return refusal(FsError::kChanged);
  return std::optional<RecordBytes>(RecordBytes{std::move(*bytes), before});
}

// ---- Publication ----

FsStatus rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to, Replace replace) {
  if (replace == Replace::kOverwrite) {
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return last_error();
    return {};
  }
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL and ENOSYS are the answers of a file system or kernel without this flag. Others, such
  // as EEXIST for a taken name, are final. In the fallback both names exist for a moment and the
  // old one may remain, since the result of its removal is not looked at.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // The file system cannot rename without replacing: link (which never replaces), then drop the old name.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return last_error();
  ::unlinkat(from_dir, from.c_str(), 0);
  return {};
}

namespace {

// Both names are in one directory, so the rename does not have to cross file systems.
FsStatus put_in_place(int dir_fd, const std::string& temp, const std::string& name, Replace replace) {
  return rename_at(dir_fd, temp, dir_fd, name, replace);
}

}  // namespace

namespace {

// The synced temporary file is what was meant: a private single-link regular file of the written size whose
// contents read back equal, one byte more asked for so a longer file shows.
FsStatus read_back_equal(int fd, const FileIdentity& id, std::string_view bytes) {
  if (!check_private_record(id, RecordRule::kExact0600).ok() || id.bytes != bytes.size()) {
    return refusal(FsError::kChanged);
  }
  std::string back(bytes.size() + 1, '\0');
  std::size_t have = 0;
  while (have < back.size()) {
    auto n = read_at(fd, back.data() + have, back.size() - have, have);
    if (!n) {
      crypto::zero(back);
      return n.failure();
    }
    if (*n == 0) break;
    have += *n;
  }
  // For 5 written bytes 6 are asked for. Had the file grown, `have` would be 6 and the comparison
  // fails even if the first 5 agree.
  const bool same = have == bytes.size() && std::string_view(back.data(), have) == bytes;
  crypto::zero(back);
  return same ? FsStatus() : FsStatus(refusal(FsError::kChanged));
}

}  // namespace

FsStatus link_at(int dir_fd, const std::string& existing, const std::string& name) {
  if (::linkat(dir_fd, existing.c_str(), dir_fd, name.c_str(), 0) != 0) return last_error();
  return {};
}

FsResult<FileIdentity> publish_at(int dir_fd, const std::string& name, std::string_view bytes,
                                  const PublishOptions& options) {
  // Set to kCreate on entry and not cleared on success, so the value has meaning only after a
  // failure. kCreate also covers a refused name and a failed random source.
  auto step = [&](PublishStep at) {
    if (options.failed_step) *options.failed_step = at;
  };
  step(PublishStep::kCreate);
  if (FsStatus s = check_name(name); !s.ok()) return s.failure();
  std::string temp = options.temp_name;
  if (temp.empty()) {
    auto digits = random_hex32();
    if (!digits) return digits.failure();
    temp = options.temp_prefix + *digits + options.temp_suffix;
  }
  if (FsStatus s = check_name(temp); !s.ok()) return s.failure();
  auto fd = create_exclusive_at(dir_fd, temp, 0600, OpenAccess::kReadWrite);
  if (!fd) return fd.failure();
  auto written = identity_of(fd->get());
  if (!written) {
    // Without its identity the file cannot be told apart from another; remove it by name only now, while it is
    // certainly ours (created exclusively a moment ago).
    step(PublishStep::kIdentify);
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return written.failure();
  }
  // Writing changes size and times but not device and inode, so this pair goes on naming the file
  // for every later clean-up.
  const DevIno temp_id = devino(*written);
  // Every failure from here on goes through this, so the temporary name is cleaned up, but only
  // while it still holds our file.
  auto fail = [&](PublishStep at, FsFailure f) -> FsResult<FileIdentity> {
    step(at);
    unlink_if_same(dir_fd, temp, temp_id);
    return f;
  };
  FsStatus wrote = options.write_content ? options.write_content(fd->get()) : write_all(fd->get(), bytes);
  if (!wrote.ok()) return fail(PublishStep::kWrite, wrote.failure());
  // Must come before the rename: otherwise a crash could leave `name` pointing at a file whose
  // content never reached the disk.
  if (FsStatus s = sync_fd(fd->get()); !s.ok()) return fail(PublishStep::kSync, s.failure());
  // Taken anew because the first identity dates from the empty file. This one has the final size
  // and times, but the rename may still move the change time, so same_except_ctime suits a later
  // comparison.
  auto final_id = identity_of(fd->get());
  if (!final_id) return fail(PublishStep::kSync, final_id.failure());
  // With write_content the caller's function made the content, so `bytes` says nothing about what
  // should be read back.
  if (options.read_back && !options.write_content) {
    if (FsStatus s = read_back_equal(fd->get(), *final_id, bytes); !s.ok()) {
      return fail(PublishStep::kReadBack, s.failure());
    }
  }
  Replace replace = options.replace;
  // Its answer overrides options.replace. It runs as late as possible, to keep short the time in
  // which the target can change after it was checked.
  if (options.before_replace) {
    auto decided = options.before_replace();
    if (!decided) return fail(PublishStep::kBeforeReplace, decided.failure());
    replace = *decided;
  }
  if (FsStatus s = put_in_place(dir_fd, temp, name, replace); !s.ok()) {
    return fail(PublishStep::kReplace, s.failure());
  }
  if (options.sync_directory) {
    // The rename has already happened here, so on this failure the new content stays under `name`.
    // Only its lasting through a crash is not assured.
    if (FsStatus s = sync_fd(dir_fd); !s.ok()) return fail(PublishStep::kSyncDirectory, s.failure());
  }
  unlink_if_same(dir_fd, temp, temp_id);  // only the link fallback can leave it
  return *final_id;
}

}  // namespace norvi::fs
