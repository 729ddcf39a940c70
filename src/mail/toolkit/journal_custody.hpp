// Private roots and file custody: the lowest floor of the outgoing journal's private-file toolkit.
//
// A `PrivateRoot` is an owner-private folder (0700, the effective user's) opened by walking its absolute path from
// "/" without following a link at any level, and re-checked by a fresh walk before and after every step. A file is
// in custody when it is a regular file of the effective user with permission bits exactly 0600, one link and at
// most 64 MiB. Files are named by a `FileKey` (device, inode) or a `SourceStamp` (ten status fields, always taken
// from an open descriptor). Reads and listings are bounded (64 MiB + 1 byte, 4096 entries), re-check the lock or
// root they run under before and after, and never write.
//
// Every operation answers its result or one bare upper-case code ("JOURNAL_FILE_CUSTODY"); codes of the steps it
// calls come out unchanged. Nothing is left open after a failure. All work is relative to descriptors the toolkit
// opened itself (through `platform/private_files`); the only path string ever resolved is the root's own path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace gmail_outgoing::journal {

using norvi::Result;
using norvi::Status;

// Size of every file in custody and of every read.
inline constexpr std::size_t kFileLimit = 67108864;
// Entries a listing reads or collects.
inline constexpr std::size_t kListingLimit = 4096;
// Operation records of the journal listing.
inline constexpr std::size_t kOperationLimit = 1024;

// The identity of a file as read: dev, ino, uid, mode (the whole word), links, bytes, mt, mtn, ct, ctn.
using SourceStamp = norvi::fs::FileIdentity;
// (device, inode) of a named file that passed custody.
using FileKey = norvi::fs::DevIno;

bool stamp_eq(const SourceStamp& a, const SourceStamp& b);
bool stamp_eq_except_change_time(const SourceStamp& a, const SourceStamp& b);
// dev, ino, bytes, mt and mtn (linking and unlinking move the links and the change time).
bool same_publication(const SourceStamp& a, const SourceStamp& b);

// The stamp's JSON form: {"dev":..,"ino":..,"uid":..,"mode":..,"links":..,"bytes":..,"mt":..,"mtn":..,"ct":..,
// "ctn":..}, integers, no white space.
std::string stamp_json(const SourceStamp& stamp);
// Reads the JSON form from a strictly parsed value: exactly the ten keys, each an integer within its field's range;
// anything else is "SOURCE_STAMP_INVALID".
Result<SourceStamp> stamp_from_json(const norvi::Json& value);

class PrivateRoot {
 public:
  PrivateRoot(PrivateRoot&&) noexcept = default;
  PrivateRoot& operator=(PrivateRoot&&) noexcept = default;

  const std::string& path() const { return chain_.path(); }
  int fd() const { return chain_.fd(); }
  std::uint64_t dev() const { return dev_; }
  std::uint64_t ino() const { return ino_; }
  // "/" and every directory down to the root itself, as opened.
  const norvi::fs::DirChain& chain() const { return chain_; }

 private:
  friend Result<PrivateRoot> open_private_root(std::string_view path);
  PrivateRoot(norvi::fs::DirChain chain, std::uint64_t dev, std::uint64_t ino)
      : chain_(std::move(chain)), dev_(dev), ino_(ino) {}
  norvi::fs::DirChain chain_;  // the ancestors and the root descriptor; all closed when dropped
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

class JournalLock;
class SourceLock;

// The walk from "/": "INVALID_PRIVATE_ROOT" (relative, a "." or ".." piece, a NUL byte) before anything is opened;
// "PRIVATE_ROOT_CUSTODY" when a component cannot be opened without following a link or the final directory is not
// 0700 and the effective user's.
Result<norvi::fs::DirChain> walk_private_root(std::string_view path);
Result<PrivateRoot> open_private_root(std::string_view path);
// A fresh walk must reach the same directories: "PRIVATE_ROOT_REPLACED" otherwise.
Status check_private_root(const PrivateRoot& root);

Status check_file_custody(int fd);
// What opening `name` in `dir_fd` (read flags, no link followed) and querying the descriptor would show, from one
// lookup of the name: the status of a file in custody, or the name missing. Anything else (a link, a file out of
// custody, a failed lookup) is `kOther`, and the caller takes the open itself, which gives each such case its code.
struct NamedStatus {
  enum Kind { kInCustody, kMissing, kOther } kind = kOther;
  SourceStamp stamp;
};
NamedStatus named_status(int dir_fd, const std::string& name);
// Whether `name` in `dir_fd` opens to the same file as `fd`; a name that cannot be opened is "no".
Result<bool> name_matches_file(int dir_fd, const std::string& name, int fd);
Result<std::optional<FileKey>> file_key_at(int dir_fd, const std::string& name);
// A plain entry name ("TRANSFER_NAME", "INVALID_JOURNAL_NAME") opened for reading; nullopt when missing.
Result<std::optional<norvi::fs::UniqueFd>> open_transfer_name(int dir_fd, const std::string& name);
Result<std::optional<SourceStamp>> stat_transfer_file(const PrivateRoot& root, const std::string& name);
// ".outgoing-owner-v1", ".outgoing-session-v1" or 32 lower-case hex digits + ".json".
Status check_journal_name(std::string_view name);
Result<std::string> c_name(std::string_view name);

struct JournalFile {
  std::string bytes;
  std::string digest;  // lower-case hex SHA-256 of the bytes
};
Result<std::optional<JournalFile>> read_journal_file(const JournalLock& lock, std::string_view name);

// One buffer for every read of a write, so that checking a large file costs no fresh memory per read: it grows to
// the largest file read, at most `kReadChunk` bytes, and a larger file is read through it in parts.
inline constexpr std::size_t kReadChunk = 262144;
class ReadBuffer {
 public:
  // At least min(`wanted`, kReadChunk) bytes (and never less than a page).
  char* reserve(std::size_t wanted, std::size_t& size);

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// `read_journal_file` without keeping the bytes: the same checks in the same order and the same codes, each part
// of the content handed to `each` while it is read (parts of a read that then fails are meaningless). false when
// the file is absent.
Result<bool> scan_journal_file(const JournalLock& lock, std::string_view name, ReadBuffer& buffer,
                               const std::function<void(std::string_view part)>& each);
// The digest `read_journal_file` would give, hashed while reading; nullopt when absent.
Result<std::optional<std::string>> journal_file_digest(const JournalLock& lock, std::string_view name,
                                                       ReadBuffer& buffer);

struct SourceFile {
  std::string bytes;
  SourceStamp stamp;
};
Result<std::optional<SourceFile>> read_source_file(const SourceLock& lock, std::string_view name, std::size_t cap);
// The stamp of a file in custody in the locked directory, taken through the lock's own descriptor without a walk
// from "/" or a re-check of the lock: the caller runs `check_source_lock` before and after a run of these.
// nullopt when the name does not exist.
Result<std::optional<SourceStamp>> stat_source_file(const SourceLock& lock, std::string_view name);

// Sorted operation record names; the lock file, the owner and session files and ".tmp-<32 hex>" are skipped.
// A listing that refuses a name it met (one that is not UTF-8, or no name of the journal) carries that name as the
// refusal's entry (`Status::entry`, its path relative to the folder listed, no kind).
Result<std::vector<std::string>> list_journal_entries(const JournalLock& lock);
// Sorted names of every entry but "." and ".."; a name that is not UTF-8 is refused, and carried, as above.
Result<std::vector<std::string>> list_source_entries(const SourceLock& lock);
Result<std::vector<std::string>> list_transfer_entries(const PrivateRoot& root);

std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes);

}  // namespace gmail_outgoing::journal
