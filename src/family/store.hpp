// The family ledger store: "family.json" in the hub client's device folder, its lock file ".family.lock", and the
// transaction that every ledger operation runs.
//
// The folder is reached by a descriptor chain walked from "/" without following links and must be a directory of
// the effective user with no group or other permission bits; it is re-checked (same device and inode by path)
// before the read, before the rename and after it. The document is {"data": ledger, "owner": owner tag}, compact,
// keys in ascending byte order, at most 4 MiB. A save writes generation + 1 through a temporary file
// "family-write-" + 48 hex digits (write, fsync, rename, folder fsync); a failed save leaves the old file in place.
//
// One transaction: the process-wide ledger mutex (broken for good when an operation leaves it by an exception),
// then the blocking flock on ".family.lock", load, the operation's change in memory, at most one save, release.
// Errors are texts "FAMILY_" + code, with no sentence.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace family {

using norvi::Json;
using norvi::Result;
using norvi::Status;

// The ledger: the "data" object of "family.json", held as a JSON object (keys in ascending byte order).
using FamilyLedger = norvi::Json;

inline constexpr std::size_t kMaxLedgerBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxEntries = 2000;
inline constexpr std::string_view kLedgerName = "family.json";
inline constexpr std::string_view kLockName = ".family.lock";
inline constexpr std::string_view kTempPrefix = "family-write";
inline constexpr std::string_view kSchema = "velko.norvi.family.v1";

// The held lock of one operation. Dropping it closes the lock file (releasing the flock) and the folder.
struct LedgerLock {
  std::string root_path;
  norvi::fs::UniqueFd root;
  norvi::fs::UniqueFd lock;
};

// A save's temporary name: "family-write-" and 48 lower-case hex digits.
bool is_write_temporary(std::string_view name);

// lowercase hex SHA-256 of "VELKO.NORVI/family/v1", one 0x00 byte and the identity.
std::string owner_tag(std::string_view identity);

// The ledger of a folder that has no "family.json" yet (generation 0).
FamilyLedger new_ledger();

Result<norvi::fs::UniqueFd> open_root(std::string_view path);
Status check_root_unchanged(const LedgerLock& lock);
Result<LedgerLock> lock_ledger(std::string_view root_path);
Result<FamilyLedger> load_ledger(const LedgerLock& lock, std::string_view owner);
// Raises the generation, writes the ledger and gives {"ok": true, "data": ledger as written}.
Result<Json> save_ledger(const LedgerLock& lock, std::string_view owner, FamilyLedger ledger);

// Re-binds another channel's "family.json" to this device: the same checks as the reader, then the same data
// under the destination's owner tag. Writes nothing, takes no lock, keeps the generation.
Result<std::string> rebind_ledger(std::string_view bytes, std::string_view source_identity,
                                  std::string_view destination_identity);

// One ledger operation in progress: the loaded ledger and the one save it may make.
class Transaction {
 public:
  Transaction(const LedgerLock& lock, std::string owner, Json ledger)
      : lock_(lock), owner_(std::move(owner)), ledger_(std::move(ledger)) {}
  const std::string& owner() const { return owner_; }
  Json& ledger() { return ledger_; }
  // The reply of an outcome that saves nothing: {"ok": true, "data": ledger}.
  Json unchanged_reply() const;
  // Saves the ledger as it now stands; the operation's last step.
  Result<Json> save();

 private:
  const LedgerLock& lock_;
  std::string owner_;
  Json ledger_;
  bool saved_ = false;
};

using TransactionBody = std::function<Result<Json>(Transaction&)>;

// Runs `body` inside the ledger's transaction. When `body` throws, the ledger mutex is broken for the life of the
// process (every later transaction answers FAMILY_LOCK) and this one answers FAMILY_REQUEST_FAILED.
Result<Json> run_transaction(std::string_view root, std::string_view owner, const TransactionBody& body);

}  // namespace family
