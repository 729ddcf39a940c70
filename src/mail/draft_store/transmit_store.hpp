// The Transmit draft store: the owner's unsent reply drafts in one private JSON document, "transmit-drafts-v1.json",
// inside the folder "transmit-native-drafts" of the Gmail setup folder.
//
// The store never creates its folder, never advances the document's generation and never decides which drafts the
// document holds: the caller hands it a complete document and the digest of the document it read; the store checks,
// binds ("schema" and "owner" are its own) and publishes it, by an exclusive temporary file, a sync, a rename and a
// folder sync. Every operation opens the folder afresh (walked from "/" without links; the folder the effective
// user's with no group or other bits), locks the folder and then ".transmit.lock" (each without blocking, at most
// 100 times with 5 ms pauses while another holds it, else "TRANSMIT_STORAGE_BUSY"; a lock request that fails
// otherwise is "TRANSMIT_STORAGE_CUSTODY", as any failed call on the store's files), and releases both when it
// returns; nothing is cached between calls but the temporary-name counter.
//
// Every failure is one bare code: "TRANSMIT_STORAGE_CUSTODY", "TRANSMIT_STORAGE_BUSY", "TRANSMIT_STORAGE_CHANGED",
// "TRANSMIT_STORAGE_CORRUPT", "TRANSMIT_STORAGE_BINDING", "TRANSMIT_STORED_DRAFT_HELD" (and the legacy codes of the
// owner binding); a guard's own error comes back unchanged. The legacy principal record and the owner-bound writer
// are in transmit_store_owner.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace transmit_store {

using norvi::Json;
using norvi::Result;
using norvi::Status;

inline constexpr const char* kDocumentName = "transmit-drafts-v1.json";
inline constexpr const char* kLockName = ".transmit.lock";
inline constexpr const char* kPrincipalName = ".legacy-principal-v1";
inline constexpr const char* kSchema = "NORVI_TRANSMIT_DRAFT_STORE_V1";
// Every file the store reads, and every document it writes.
inline constexpr std::size_t kStoreLimit = 4194304;
inline constexpr std::size_t kMaxDrafts = 50;
inline constexpr int kLockAttempts = 100;
inline constexpr std::chrono::nanoseconds kLockPause{5'000'000};
// Temporary names tried when a name from an earlier run with the same process id is still there.
inline constexpr int kTempNameAttempts = 64;

// The caller's check of its own standing, run at the points each operation names; its error is returned as is.
using Guard = std::function<Status()>;

// What the store remembers of a file it has seen. Equal when all seven values are equal.
struct StoreEntryStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t bytes = 0;
  std::int64_t mt = 0;
  std::int64_t mtn = 0;
  std::int64_t ct = 0;
  std::int64_t ctn = 0;
  bool operator==(const StoreEntryStamp&) const = default;
};

// The held lock of one operation: the folder and ".transmit.lock", both exclusively locked; dropping it releases
// both.
class StoreLock {
 public:
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) noexcept = default;
  const std::string& path() const { return path_; }
  int folder_fd() const { return folder_.get(); }
  int lock_file_fd() const { return lock_file_.get(); }

 private:
  friend Result<StoreLock> lock_store(std::string_view path);
  StoreLock() = default;
  std::string path_;
  norvi::fs::UniqueFd folder_;
  norvi::fs::UniqueFd lock_file_;
};

// Lower-case hex SHA-256 of the bytes: the compare-and-swap token between a read and the following write.
std::string sha256_hex(std::string_view bytes);

Result<norvi::fs::UniqueFd> open_store_directory(std::string_view path);
// The lock of the store folder at `path`; the temporaries that writes cut short with their process left there are
// removed under it.
Result<StoreLock> lock_store(std::string_view path);
// The held folder is still the one the path reaches.
Status check_directory_binding(const StoreLock& lock);
// The held lock file is still ".transmit.lock", private and empty.
Status check_lock_binding(const StoreLock& lock);
// A read that leads to a decision: both bindings before and after, the file opened twice and unchanged.
Result<std::optional<std::string>> read_stable(const StoreLock& lock, std::string_view name);
// The document, read once under the folder binding.
Result<std::optional<std::string>> read_current(const StoreLock& lock);
Result<std::optional<StoreEntryStamp>> stamp_entry(int folder_fd, std::string_view name);

// The three document checks; each answers the parsed document.
// Bound: schema, the expected owner byte for byte, a 64-byte generation, at most 50 drafts
// ("TRANSMIT_STORAGE_CORRUPT" when it does not parse, else "TRANSMIT_STORAGE_BINDING").
Result<Json> check_bound_document(std::string_view bytes, std::string_view owner_id);
// Full: exactly the four keys, hex owner and generation, every draft valid ("TRANSMIT_STORAGE_CUSTODY" when it does
// not parse, else "TRANSMIT_STORED_DRAFT_HELD").
Result<Json> check_store_document(std::string_view bytes);
// Strict: the full rules, every failure "TRANSMIT_STORED_DRAFT_HELD".
Result<Json> check_store_document_strict(std::string_view bytes);

struct BoundDocument {
  Json document;
  std::string digest;
};
// The locked read with the bound check: nullopt when there is no document.
Result<std::optional<BoundDocument>> read_bound_store(std::string_view folder, std::string_view owner_id);
// Replaces the document if it is still the one the caller read (`expected` nullopt: none was there).
Status write_store(std::string_view folder, std::string_view owner_id, const Json& document,
                   const std::optional<std::string>& expected, const Guard& guard);

// ---- Shared with the owner binding ----

// ".transmit-" or ".transmit-owned-" + process id + "-" + counter, created exclusively (write-only, 0600). The
// counter is process-wide and shared by both writers; a name already taken (a stray of an earlier run whose process
// id repeats) moves on to the next counter value, at most `kTempNameAttempts` times.
struct TempFile {
  std::string name;
  norvi::fs::UniqueFd fd;
};
Result<TempFile> create_temp_file(int folder_fd, std::string_view prefix);
// A name create_temp_file gives.
bool is_store_temporary(std::string_view name);
// A private store file: regular, the effective user's, one link, no group or other bits, at most 4 MiB.
bool is_private_store_file(const norvi::fs::FileIdentity& id);
// The document the caller gave, with "schema" and "owner" set by the store.
Result<Json> bind_document(const Json& document, std::string_view owner_id);

}  // namespace transmit_store
