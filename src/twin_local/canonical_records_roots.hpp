// The canonical local-records root of the two channels and the path chains it stands on.
//
// Each channel keeps its local records in "local-records-v1" inside its own directory in the data home. Before
// the migration carries records from the free channel into the lite one, the binding walks every directory
// involved from "/" without links (the data home under "OWNED_SHARED_PARENT", the channel directories and the
// source archive under "PRIVATE_CHANNEL"), holds each open, describes each in a `PathChainEntry`, and re-walks and
// compares them before every records step. When the channels' data roots are not the domain directories the
// domain is split; the binding object is then kept in the migration receipt and every later run must reproduce
// it exactly. Refusals are bare "TWIN_" codes. The only thing ever written is the destination domain directory,
// made once when records wait to come over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace canonical_records_roots {

inline constexpr const char* kRecordsParentUnsafe = "TWIN_RECORDS_PARENT_UNSAFE";
inline constexpr const char* kRecordsRootUnsafe = "TWIN_RECORDS_ROOT_UNSAFE";
inline constexpr const char* kRecordsRootChanged = "TWIN_RECORDS_ROOT_CHANGED";
inline constexpr const char* kRecordsAbsenceChanged = "TWIN_RECORDS_ABSENCE_CHANGED";
inline constexpr const char* kRecordsStoreOverride = "TWIN_RECORDS_STORE_OVERRIDE_UNSUPPORTED";
inline constexpr const char* kRecordsChannelPathInvalid = "TWIN_RECORDS_CHANNEL_PATH_INVALID";
inline constexpr const char* kRecordsLegacyAmbiguous = "TWIN_RECORDS_LEGACY_DOMAIN_AMBIGUOUS";
inline constexpr const char* kRecordsFrozenChanged = "TWIN_RECORDS_FROZEN_ROOT_BINDING_CHANGED";
inline constexpr const char* kRecordsDestinationCreateFailed = "TWIN_RECORDS_DESTINATION_CREATE_FAILED";
inline constexpr const char* kRecordsBindingInvalid = "TWIN_RECORDS_ROOT_BINDING_INVALID";

inline constexpr const char* kBindingSchema = "NORVI_CANONICAL_RECORDS_ROOT_BINDING_V1";
inline constexpr const char* kStoreOverrideVariable = "NORVI_LOCAL_RECORDS_STORE";
inline constexpr const char* kSpoolRelative = ".channel-upgrade-v1/records";

// The final name of a channel's records root, inside the channel's own directory in the data home.
inline constexpr const char* kRecordsRootName = "local-records-v1";

// The lite channel's records root: data home + the lite application identifier + "local-records-v1".
std::string lite_records_root(std::string_view data_home);

// True for a JSON string of exactly 64 lowercase hex digits.
bool is_sha256_hex(const norvi::Json& value);

// ---- Path chains ----

enum class PathChainRole { kPrivateChannel, kOwnedSharedParent };
const char* role_text(PathChainRole role);

// One walked directory, held open. Move-only; destroying it closes the descriptor.
struct HeldPathChain {
  std::string path;
  norvi::fs::PathChain chain;
  norvi::Json entry;  // {"chain","device","inode","mode","path","role","uid"}
  norvi::fs::UniqueFd directory;
  PathChainRole role = PathChainRole::kPrivateChannel;
};

// Walks `path` from "/" under `role`. A path that is not valid UTF-8 gives TWIN_RECORDS_CHANNEL_PATH_INVALID
// before anything is opened. Shared parent: TWIN_RECORDS_PARENT_UNSAFE; private: the lease walk's
// TWIN_MIGRATION_LEASE_UNSAFE; a final status that fails: TWIN_RECORDS_ROOT_UNSAFE.
norvi::Result<HeldPathChain> open_path_chain_entry(const std::string& path, PathChainRole role);
// Walks again and compares entry, chain, device and inode: the walk's code or TWIN_RECORDS_ROOT_CHANGED.
norvi::Status verify_path_chain(const HeldPathChain& held);
// A held chain is verified; a recorded absence must still be an absence (TWIN_RECORDS_ABSENCE_CHANGED).
norvi::Status verify_absence_or_chain(const std::optional<HeldPathChain>& held, const std::string& path);
// nullopt when nothing exists at `path`; else the private walk. TWIN_RECORDS_ROOT_UNSAFE when the status fails.
norvi::Result<std::optional<HeldPathChain>> open_optional_private_chain(const std::string& path);
// The shape of a recorded private entry for `path` (no file is touched).
bool is_private_channel_entry(const norvi::Json& entry, std::string_view path);

// ---- The records root binding ----

struct RecordsRootBinding {
  std::string source_path;       // the source domain directory
  std::string destination_path;  // the destination domain directory
  std::string source_archive_path;
  std::string free_root;
  std::string lite_root;
  HeldPathChain data;
  HeldPathChain app_support_source;
  HeldPathChain app_support_destination;
  std::optional<HeldPathChain> source_root;
  std::optional<HeldPathChain> destination_root;
  std::optional<HeldPathChain> source_archive;
  norvi::Json binding_object;
  bool domain_split = false;
  bool source_present = false;
};

// TWIN_RECORDS_STORE_OVERRIDE_UNSUPPORTED when NORVI_LOCAL_RECORDS_STORE holds an absolute path.
norvi::Status refuse_store_override();
norvi::Result<RecordsRootBinding> bind_records_root(const std::string& free_root, const std::string& lite_root,
                                                    const std::string& records_root, const norvi::Json* recorded);
norvi::Status verify_records_root_binding(const RecordsRootBinding& binding);
// A recorded binding object checked on its own (the records parent and the destination domain walked again).
norvi::Status check_recorded_binding(const norvi::Json& recorded);
// The free channel's saved owner, when the path is named by the free channel's identifier
// (TWIN_SOURCE_OWNER_UNSAFE otherwise, nothing touched).
norvi::Result<std::optional<twin_local::SavedOwner>> capture_source_owner(const std::string& free_root);

}  // namespace canonical_records_roots
