// The running channel's local ground: its directory layout, private directories, the shared hub authority pin
// and the channel descriptor. Refusals are bare "TWIN_" code texts (the Status code; no sentence), compared
// exactly by callers; operating-system details are dropped.
//
// The migration's ground lives beside it, one concept per file: twin_local_lease.hpp (the link-free walk and the
// migration lease), twin_local_owner.hpp (owner snapshots, keys, bindings), twin_local_owner_guard.hpp (the
// owner guard `verify_saved_owner` that the mail and ledger stores run), twin_local_locks.hpp (hub client lock
// snapshot), twin_local_journal.hpp and twin_local_receipt.hpp (the migration's own files), twin_local_copy.hpp
// (file copying) and twin_local_scan.hpp (the channel scans).
#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace twin_local {

// The running channel's directories, in this order.
struct TwinLayout {
  std::string data_root;
  std::string state_dir;           // state home + "velko-norvi" + "lite"
  std::string cache_dir;           // cache home + "velko-norvi" + "lite"
  std::string logs_dir;            // state_dir + "logs"
  std::string route_receipts_dir;  // state_dir + "route-receipts"
  std::string experiments_dir;     // state_dir + "experiments"
  std::string shared_dir;          // data home + "velko-norvi/shared"
  std::string records_root;        // data home + lite app identifier + "local-records-v1"
};

// The name of the routing stores' folder in the state folder.
inline constexpr const char* kRouteReceiptsName = "route-receipts";

inline constexpr const char* kHomeRequired = "TWIN_HOME_REQUIRED";
// The kind of an entry that is an environment variable.
inline constexpr const char* kEntryVariable = "variable";
inline constexpr const char* kAbsolutePathRequired = "TWIN_ABSOLUTE_PATH_REQUIRED";
inline constexpr const char* kSymlinkDirectoryRefused = "TWIN_SYMLINK_DIRECTORY_REFUSED";
inline constexpr const char* kDirectoryCreateFailed = "TWIN_DIRECTORY_CREATE_FAILED";
inline constexpr const char* kDirectoryRequired = "TWIN_DIRECTORY_REQUIRED";
inline constexpr const char* kPrivateDirectoryRequired = "TWIN_PRIVATE_DIRECTORY_REQUIRED";

inline constexpr const char* kLocalTarveRequired = "TWIN_LOCAL_TARVE_REQUIRED";
inline constexpr const char* kTarveIdentityRequired = "TWIN_TARVE_IDENTITY_REQUIRED";
inline constexpr const char* kAuthorityLockFailed = "TWIN_AUTHORITY_LOCK_FAILED";
inline constexpr const char* kAuthorityPinCreateFailed = "TWIN_AUTHORITY_PIN_CREATE_FAILED";
inline constexpr const char* kAuthorityPinEncodingFailed = "TWIN_AUTHORITY_PIN_ENCODING_FAILED";
inline constexpr const char* kAuthorityPinSaveFailed = "TWIN_AUTHORITY_PIN_SAVE_FAILED";
inline constexpr const char* kAuthorityPinUnsafe = "TWIN_AUTHORITY_PIN_UNSAFE";
inline constexpr const char* kAuthorityPinChanged = "TWIN_AUTHORITY_PIN_CHANGED";
inline constexpr const char* kAuthorityPinInvalid = "TWIN_AUTHORITY_PIN_INVALID";
inline constexpr const char* kSharedAuthorityMismatch = "TWIN_SHARED_AUTHORITY_MISMATCH";

// Reads HOME and the XDG data, state and cache homes (an empty variable counts as unset) and joins the layout.
// Touches no file. Codes: TWIN_HOME_REQUIRED, TWIN_ABSOLUTE_PATH_REQUIRED (with the variable the refused path came
// from as its entry, of kind kEntryVariable: "HOME" or an "XDG_..._HOME").
norvi::Result<TwinLayout> resolve_layout(std::string data_root);

// ensure_private_directory on state, cache, logs, route-receipts, experiments and shared, in this order; the
// first code stops it. The data root and the records root are not created here.
norvi::Status create_layout_directories(const TwinLayout& layout);

// An absolute path without "..", reached without a link, created 0700 with every missing parent when absent,
// and accepted only as a directory of the effective user without group or other bits. An existing directory's
// mode is never changed. One the file system had no room to make is refused as marked so (Status::no_room).
norvi::Status ensure_private_directory(const std::string& path);
// Absolute and without a ".." component ("." components are allowed).
norvi::Status require_absolute_path(std::string_view path);
// ensure_private_directory on the file path's parent; a path without a parent passes.
norvi::Status ensure_parent_directory(const std::string& file_path);

// 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

inline constexpr const char* kAuthorityPinName = "tarve-authority-v1.json";
inline constexpr const char* kAuthorityPinSchema = "NORVI_TWIN_LOCAL_AUTHORITY_PIN_V1";
inline constexpr const char* kLocalTarveUrl = "http://127.0.0.1:7433";

// The document of "tarve-authority-v1.json": a generic object (members in key order), written compactly.
struct TarveAuthorityPin {
  std::string fingerprint;
  std::string schema = kAuthorityPinSchema;
  std::string tarve_id;
  std::string url = kLocalTarveUrl;

  norvi::Json to_json() const;
};

// Writes the pin once, or confirms that the existing pin names exactly this hub. Waits for the shared folder's
// lock as long as another process holds it.
norvi::Status pin_shared_authority(const std::string& shared_dir, std::string_view url, std::string_view tarve_id,
                                   std::string_view fingerprint);

// How the running channel stands to the owner's hub: six constant members.
struct ChannelDescriptor {
  std::string channel;
  std::string app_id;
  std::string jev_default_mode = "SHADOW";
  bool jev_cloud_enabled = false;
  std::string authority_writer = "EXISTING_LOCAL_TARVE";
  bool starts_authority_service = false;

  norvi::Json to_json() const;  // members in byte order of their keys
};

// The lite channel's descriptor, or with `lite` false the free channel's.
norvi::Json channel_descriptor(bool lite);

}  // namespace twin_local

namespace velko_norvi {

// Shared state: the running channel's layout, resolved once at start-up.
struct TwinLocal {
  twin_local::TwinLayout layout;
};

}  // namespace velko_norvi
