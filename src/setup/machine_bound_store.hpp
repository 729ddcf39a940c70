// The machine-bound single-file store: one JSON document in an owner-private folder of its own, bound to this
// device by a machine id and a checksum, guarded by an exclusive lock file, and replaced only by an atomic rename
// once the document on disk is still the version the caller read.
//
// One component, configured per instance: the instance row gives the names, the store schema, the checksum tag,
// the size cap, the failure prefix and the lock creation; the hooks give the new document, the key check and the
// data checks. The onboarding preferences and the local profile are its two instances.
//
// Promises: every path is reached from "/" without following a link, every descriptor is close-on-exec, nothing
// ever changes the mode of a file or folder, a failure is one text (the instance prefix and a code, never an OS
// detail), and a failed read or a write that fails before its rename leaves the document byte-identical.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace velko_norvi {

// How an instance creates its lock file when it opens the store.
enum class LockCreation {
  kExclusiveThenOpen,  // an exclusive create; a taken name is opened read-write as it is
  kCreateIfAbsent,     // one open that creates the file when absent
};

// One row of the instance table.
struct StoreInstance {
  std::string root_name;        // the store's folder inside the parent
  std::string lock_name;        // inside the root
  std::string document_name;    // inside the root
  std::string store_schema;     // the envelope's "schema"
  std::string checksum_tag;     // first element of the checksummed array
  std::size_t size_cap = 0;     // of the document on disk and of an encoded new one
  std::string prefix;           // of every failure text: prefix + code
  std::string temp_id_prefix;   // temporary names are ".tmp-" + new_id(temp_id_prefix)
  LockCreation lock_creation = LockCreation::kExclusiveThenOpen;
  std::string name_taken_code;  // code of a file open refused because the name exists
};

// The onboarding and local profile rows.
const StoreInstance& onboarding_store_instance();
const StoreInstance& local_profile_store_instance();

// What an instance plugs in. Each failure is a whole text ("ONBOARDING_STATE_INVALID"), passed on unchanged.
struct StoreHooks {
  // The document a read answers when the file does not exist.
  std::function<norvi::Json()> new_document;
  // The key check of the parsed envelope: an object with exactly schema, machine_id, data and checksum.
  std::function<norvi::Status(const norvi::Json& envelope, const std::vector<std::string>& keys)> check_keys;
  // The data checks after the binding checks, on the store's own copy of the data: may bring it up to date;
  // answers the data to hand back.
  std::function<norvi::Result<norvi::Json>(norvi::Json data)> check_data;
};

// What a read reports about the document, and what a write requires to find again: absent (there was no
// document), or the document's device, inode, size, modification and status-change times as read.
struct StoreStamp {
  std::optional<norvi::fs::FileIdentity> file;
  bool absent() const { return !file.has_value(); }
  // The five compared fields equal.
  bool matches(const norvi::fs::FileIdentity& now) const;
};

struct StoreRead {
  norvi::Json data;
  StoreStamp stamp;
};

// Points of a write where a test may step in (a fault point object the test passes; production passes none).
struct StoreFaults {
  // After the temporary file is written and synced, before the last checks and the rename.
  std::function<void(const std::string& temporary_name)> temporary_written;
};

// The device id an instance's requests bind their store to: 1 to 256 bytes of well-formed UTF-8 without control
// characters.
bool valid_device_id(std::string_view device_id);

// The envelope's checksum: json_digest of [tag, machine id, data].
std::string store_checksum(std::string_view tag, std::string_view machine_id, const norvi::Json& data);
// The envelope of `data` in compact form with sorted keys (checksum, data, machine_id, schema); ENCODE_FAILED when
// a text is not valid UTF-8. The size cap is the caller's.
norvi::Result<std::string> encode_envelope(const StoreInstance& instance, std::string_view machine_id,
                                           const norvi::Json& data);

// One open store: the root folder handle and the held lock; dropping it closes both and releases the lock.
class MachineBoundStore {
 public:
  // Opens the parent (an absolute path of a 0700 folder of the effective user), creates or opens the root, takes
  // the lock (tried every 5 ms for 1 s while another holds it: STORE_BUSY; a lock request that fails otherwise:
  // LOCK_UNAVAILABLE) and runs the binding check.
  static norvi::Result<MachineBoundStore> open(const StoreInstance& instance, StoreHooks hooks,
                                               std::string_view parent, const StoreFaults* faults = nullptr);

  MachineBoundStore(MachineBoundStore&&) noexcept = default;
  MachineBoundStore& operator=(MachineBoundStore&&) noexcept = default;
  ~MachineBoundStore();

  // The data (checked, and brought up to date by the instance's checks) and its stamp; the instance's new
  // document with an absent stamp when there is no document.
  norvi::Result<StoreRead> read(std::string_view machine_id) const;
  // Replaces the document with the envelope of `data`, provided the document is still the one `expected`
  // describes.
  norvi::Status write(std::string_view machine_id, const norvi::Json& data, const StoreStamp& expected) const;

  const std::string& root_path() const { return root_path_; }

  // ---- The operations the three above are made of ----
  // An absolute directory path opened from "/" without following links; the final folder must be a 0700 folder
  // of the effective user.
  static norvi::Result<norvi::fs::UniqueFd> open_directory_chain(const StoreInstance& instance,
                                                                 std::string_view path);
  enum class FileOpen { kRead, kReadWrite, kCreateExclusive, kCreateIfAbsent };
  // A name inside the root, opened without following links and passed through check_private_file.
  norvi::Result<norvi::fs::UniqueFd> open_store_file(const std::string& name, FileOpen how) const;
  // Regular, permission bits exactly 0600, owned by the effective user, one link.
  static bool check_private_file(const norvi::fs::FileIdentity& id);
  // The held root is still the folder at the root path, and the held lock still the file named by the lock name.
  norvi::Status verify_binding() const;
  // The document is still the one `expected` describes (absent: still no document).
  norvi::Status check_expected(const StoreStamp& expected) const;

 private:
  MachineBoundStore() = default;
  norvi::Status fail(const char* code) const;
  // The same refusal, about the file `name` of the root (the root itself for a write's temporary file).
  norvi::Status about_file(const norvi::Status& refused, const std::string& name) const;
  const StoreInstance* instance_ = nullptr;
  StoreHooks hooks_;
  const StoreFaults* faults_ = nullptr;
  std::string root_path_;
  norvi::fs::UniqueFd root_;
  norvi::fs::UniqueFd lock_;
};

}  // namespace velko_norvi
