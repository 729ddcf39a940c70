// The private-record store of the hub client: a few small whole-file records inside one owner-private directory,
// never reached through a link, a moved or replaced directory, a foreign owner or loose permissions.
//
// A directory is held as the chain of open descriptors from "/" down to it; every operation first re-walks that
// chain and compares device and inode numbers. A record is valid only as a regular 0600 file of the effective
// user with exactly one link; nothing changes the permissions of an existing directory or record. Reads, locks
// and publications re-validate after the act against a snapshot taken before.
//
// Errors: a failed Status whose code is the category (kPermissionDenied for the store's own refusals,
// kWouldBlock for a busy lock, kOsError for a failed system call) and whose message is the display text: one of
// the fixed "private …" sentences, or the system's error text. Callers show `text()`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace tarve_client::unix_private {

inline constexpr const char* kPermissionDenied = "PERMISSION_DENIED";
inline constexpr const char* kWouldBlock = "WOULD_BLOCK";
inline constexpr const char* kOsError = "OS_ERROR";

// Largest record read: 64 MiB.
inline constexpr std::uint64_t kReadLimit = 67108864;
// The lock deadline every caller uses.
inline constexpr std::chrono::milliseconds kLockTimeout{2000};

// The status of one record or lock file: device, inode, links, size, times, owner and mode.
using RecordSnapshot = norvi::fs::FileIdentity;

class PrivateDirectory;
class PrivateLock;
norvi::Result<PrivateDirectory> open_directory(std::string_view path, bool create);
norvi::Status check_generation(const PrivateDirectory& dir);
norvi::Result<PrivateLock> acquire_lock(const PrivateDirectory& dir, std::string_view name,
                                        std::chrono::nanoseconds timeout);

// A shared handle of an opened owner-private directory. Copies share the one set of descriptors, which stay
// open while any copy (or a PrivateLock taken in it) lives.
class PrivateDirectory {
 public:
  const std::string& path() const;
  // The normal components of the path, outermost first.
  const std::vector<std::string>& components() const;
  // The descriptor every record operation works relative to.
  int fd() const;
  bool same_handle(const PrivateDirectory& other) const { return state_ == other.state_; }

 private:
  friend norvi::Result<PrivateDirectory> open_directory(std::string_view path, bool create);
  friend norvi::Status check_generation(const PrivateDirectory& dir);
  struct State;
  std::shared_ptr<const State> state_;
};

// A record of `dir` as a refusal names it (norvi::RefusedPath): every refusal of this store names the folder or
// record it was about, so that a stop at start-up can tell the owner which one and what mends it.
norvi::RefusedPath record_path(const PrivateDirectory& dir, std::string_view name,
                               norvi::RefusedPath::Form form = norvi::RefusedPath::Form::kRecord);

// A held initialization/update lock. Dropping it unlocks and closes the lock file, then releases the directory.
class PrivateLock {
 public:
  PrivateLock(PrivateLock&&) noexcept = default;
  PrivateLock& operator=(PrivateLock&&) noexcept = default;
  ~PrivateLock();
  const std::string& name() const { return name_; }
  const RecordSnapshot& snapshot() const { return snapshot_; }
  const PrivateDirectory& directory() const { return directory_; }

 private:
  friend norvi::Result<PrivateLock> acquire_lock(const PrivateDirectory&, std::string_view,
                                                 std::chrono::nanoseconds);
  PrivateLock() = default;
  PrivateDirectory directory_;
  std::string name_;
  RecordSnapshot snapshot_;
  norvi::fs::UniqueFd fd_;
};

// Opens (and with `create`, makes missing components 0700) the absolute directory path, link-free from "/".
// The final directory must be a 0700 directory of the effective user.
norvi::Result<PrivateDirectory> open_directory(std::string_view path, bool create);
norvi::Status check_generation(const PrivateDirectory& dir);
// The name as given when it is one normal file name.
norvi::Result<std::string> record_name(std::string_view name);
// Absent (nullopt), or present with the opened file's snapshot. A refusal is about the file as `form` (a lock file is
// a record that holds nothing).
norvi::Result<std::optional<RecordSnapshot>> validate_record_metadata(
    const PrivateDirectory& dir, const std::string& name,
    norvi::RefusedPath::Form form = norvi::RefusedPath::Form::kRecord);
norvi::Result<bool> record_state(const PrivateDirectory& dir, std::string_view name);
// The record's bytes (at most 64 MiB), or nullopt when absent.
norvi::Result<std::optional<std::string>> read_record(const PrivateDirectory& dir, std::string_view name);
norvi::Result<PrivateLock> acquire_lock(const PrivateDirectory& dir, std::string_view name,
                                        std::chrono::nanoseconds timeout);
norvi::Status check_lock_binds(const PrivateDirectory& dir, const PrivateLock& lock);

// Points inside a publication where a caller may look at (or disturb) the directory. The program passes none;
// tests use them to stage competing writers and interrupted writes.
struct PublishHooks {
  // Called with "written" once the temporary file is written and synced (before the second validation of the
  // target) and with "replacing" after that validation, just before the replace.
  std::function<void(std::string_view point)> at_point;
};

// Compare-and-swap publication of the whole record. A record larger than the read limit is refused before
// anything is written: the store never writes what it would refuse to read back.
norvi::Status publish_record(const PrivateDirectory& dir, std::string_view name, std::string_view bytes,
                             const PublishHooks& hooks = {});
// A publication's temporary name: ".norvi-private-", 32 lower-case hex digits, ".tmp".
bool is_publication_temporary(std::string_view name);
// Removes the temporary files that publications into `dir` left when their process ended mid-write: regular 0600
// files of the effective user with one link under a publication's temporary name, as a publication makes them.
// The caller holds every lock under which records of `dir` are published, so no live publication's file can be
// among them. Best effort.
void remove_leftover_temporaries(const PrivateDirectory& dir);

}  // namespace tarve_client::unix_private
