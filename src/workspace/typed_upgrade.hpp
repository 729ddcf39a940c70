// The runner of the Python records component ("local-records" among the application's resources) and the checks
// every run of it passes: the two channel data roots handed to it, the resource tree against the built-in manifest
// (before and after every run), and the custody of the interpreter. The records archive of the page runs the
// component's reader script through the same checks.
//
// A run: roots checked, resources verified, interpreter checked, the child started from its canonical path with a
// fixed command line, an emptied environment, the working directory "/" and a process group of its own; its one
// JSON result read from standard output with a byte cap and a deadline; the child gone (exited, or its group
// killed while it is still unreaped, then reaped); roots and resources verified again. Every failure is one text,
// "TWIN_TYPED_" and a code word (the Status code, no sentence). Nothing here writes a file.
//
// The manifest and the deadline come in a `ComponentOptions` whose production values are built in; tests hand
// their own (a test tree's manifest, a shorter deadline).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace typed_upgrade {

// ---- Codes ----
inline constexpr const char* kChannelPathInvalid = "TWIN_TYPED_CHANNEL_PATH_INVALID";
inline constexpr const char* kChannelRootChanged = "TWIN_TYPED_CHANNEL_ROOT_CHANGED";
inline constexpr const char* kManifestInvalid = "TWIN_TYPED_RESOURCE_MANIFEST_INVALID";
inline constexpr const char* kComponentUnavailable = "TWIN_TYPED_RECORDS_COMPONENT_UNAVAILABLE";
inline constexpr const char* kResourceUnavailable = "TWIN_TYPED_RESOURCE_UNAVAILABLE";
inline constexpr const char* kCustodyInvalid = "TWIN_TYPED_RESOURCE_CUSTODY_INVALID";
inline constexpr const char* kExtraEntry = "TWIN_TYPED_RESOURCE_EXTRA_ENTRY";
inline constexpr const char* kBytesChanged = "TWIN_TYPED_RESOURCE_BYTES_CHANGED";
inline constexpr const char* kResourceRootChanged = "TWIN_TYPED_RESOURCE_ROOT_CHANGED";
inline constexpr const char* kPythonUnavailable = "TWIN_TYPED_PYTHON_UNAVAILABLE";
inline constexpr const char* kPythonCustodyInvalid = "TWIN_TYPED_PYTHON_CUSTODY_INVALID";
inline constexpr const char* kProcessFailed = "TWIN_TYPED_PROCESS_FAILED";
inline constexpr const char* kMetadataLimit = "TWIN_TYPED_METADATA_LIMIT";
inline constexpr const char* kTimeout = "TWIN_TYPED_TIMEOUT";
inline constexpr const char* kMetadataInvalid = "TWIN_TYPED_METADATA_INVALID";
inline constexpr const char* kComponentRefused = "TWIN_TYPED_COMPONENT_REFUSED";

// The refusal codes the component itself may report, passed on as "TWIN_TYPED_" + code.
inline constexpr const char* kRefusalCodes[] = {
    "METADATA_LIMIT",        "ARGUMENTS_INVALID",         "UPGRADE_JOB_UNSAFE",
    "CHANNEL_PATH_INVALID",  "CHANNEL_ROOT_CHANGED",      "JSONSCHEMA_UNAVAILABLE",
    "RECORDS_UPGRADE_REFUSED", "DESTINATION_STORE_UNSAFE", "EXPORT_SPOOL_ALREADY_EXISTS",
    "RECORDS_COMPONENT_UNAVAILABLE", "WINDOWS_RECORDS_WRITER_UNQUALIFIED"};

inline constexpr const char* kStatusType = "NORVI_TYPED_RECORDS_UPGRADE_STATUS_V1";
inline constexpr const char* kExportType = "NORVI_FINALIZED_CONVERSATIONS_SPOOL_RESULT_V1";
inline constexpr const char* kImportType = "NORVI_FINALIZED_CONVERSATIONS_IMPORT_RESULT_V1";

// ---- Paths inside the resource root ----
inline constexpr const char* kComponentDir = "local-records";
inline constexpr const char* kInterpreterPath = "local-records/vendor/python-runtime/bin/python3.12";
inline constexpr const char* kUpgradeScript = "local-records/records_upgrade.py";
inline constexpr const char* kReaderScript = "local-records/records_store.py";

// Per-file size bounds of the resource check.
inline constexpr std::uint64_t kRuntimeFileLimit = 64ull * 1024 * 1024;  // under "vendor/python-runtime/"
inline constexpr std::uint64_t kOtherFileLimit = 2ull * 1024 * 1024;
inline constexpr std::size_t kMaxResultBytes = 8192;
inline constexpr std::uint64_t kMaxExportRecords = 10000;
inline constexpr std::uint64_t kMaxExportPayloadBytes = 64ull * 1024 * 1024;

// The manifest of "local-records": its JSON text and the table of its paths in ascending byte order.
struct ResourceManifest {
  std::string text;
  std::vector<std::string> paths;
};
// The manifest generated from the shipped tree at build time.
const ResourceManifest& built_in_manifest();

struct ComponentOptions {
  ResourceManifest manifest = built_in_manifest();
  std::chrono::milliseconds deadline{120000};
};
// The production options: the built-in manifest and 120 seconds.
const ComponentOptions& production_options();

// The (device, inode) of each directory opened below "/" along a path, in path order.
using DirectoryChain = norvi::fs::PathChain;

struct OpenedDirectory {
  norvi::fs::UniqueFd fd;
  DirectoryChain chain;
};

// The path's last directory, walked from "/" without following a link (a "." or ".." or NUL component, or a
// relative path: CHANNEL_PATH_INVALID; an open or status failure: RESOURCE_UNAVAILABLE).
norvi::Result<OpenedDirectory> open_directory_chain(std::string_view path);

// Both roots are directories of the effective user with permission bits exactly 0700, reached without a link,
// named by their channel's application identifier, with the same parent. Any failure: CHANNEL_PATH_INVALID.
norvi::Status check_channel_root(std::string_view free_root, std::string_view lite_root);

// The interpreter's canonical path, after the custody checks of it and of its folder.
norvi::Result<std::string> python_interpreter(std::string_view resource_root);

// The resource tree "local-records" under `resource_root` against `manifest`.
norvi::Status verify_resources(std::string_view resource_root, const ResourceManifest& manifest = built_in_manifest());

// The component's JSON result for an exit status of 0, or a text. `action` is "preflight", "export" or "import".
norvi::Result<norvi::Json> run_component(std::string_view resource_root, std::string_view action,
                                         std::string_view free_root, std::string_view lite_root,
                                         const std::optional<std::string>& manifest_sha256,
                                         const ComponentOptions& options = production_options());

struct RecordsExportResult {
  std::string manifest_sha256;
  std::string snapshot_sha256;
  std::uint64_t records = 0;
  std::uint64_t payload_bytes = 0;
};

struct RecordsImportResult {
  std::string snapshot_sha256;
  std::uint64_t imported = 0;
  std::uint64_t existing = 0;
};

norvi::Status preflight(std::string_view resource_root, std::string_view free_root, std::string_view lite_root,
                        const ComponentOptions& options = production_options());
norvi::Result<RecordsExportResult> export_records(std::string_view resource_root, std::string_view free_root,
                                                  std::string_view lite_root,
                                                  const ComponentOptions& options = production_options());
norvi::Result<RecordsImportResult> import_records(std::string_view resource_root, std::string_view free_root,
                                                  std::string_view lite_root, std::string_view manifest_sha256,
                                                  const ComponentOptions& options = production_options());

// 64 characters "0"-"9" and "a"-"f".
bool is_digest_text(std::string_view text);

}  // namespace typed_upgrade
