// The local records archive: the page's three questions about the owner's finalized conversations (the catalog, a
// page of the index, a bounded slice of one conversation), each answered by one run of the records reader script
// "records_store.py" of the records component. The application never opens the store itself.
//
// A question's arguments are checked first (page size, conversation id, offset and slice bounds), then the script
// and the store, the resource tree against its manifest and the interpreter's custody; the reader runs from its
// canonical path with a fixed argument vector, an environment of PATH and PYTHONDONTWRITEBYTECODE only, the working
// directory "/" and a process group of its own, its output read on a thread with a 2 MiB cap and a 10 s deadline.
// Its group is killed while the reader is still unreaped (so the group id cannot name anyone else's processes),
// and the reader is reaped before the answer. The reader's JSON answer, of any shape, goes to the page unchanged;
// every failure is one text. No lock is taken and nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_layer.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"
#include "workspace/typed_upgrade.hpp"

namespace velko_norvi {

// Shared state of the archive commands, registered at start-up and read-only afterwards.
struct RecordsArchive {
  std::string script;  // the resource folder + "local-records/records_store.py"
  std::string store;   // the records store folder (records_archive::store_path)
  // The manifest the resource tree is checked against: the built-in one; a test names its own tree's.
  typed_upgrade::ResourceManifest manifest = typed_upgrade::built_in_manifest();
};

}  // namespace velko_norvi

namespace records_archive {

using velko_norvi::RecordsArchive;

inline constexpr const char* kWindowRefusal = "RECORDS is available only in the main Norvi window.";
inline constexpr const char* kPageLimitInvalid = "Invalid RECORDS index page limit.";
inline constexpr const char* kBoundedReadInvalid = "Invalid bounded RECORDS read.";
inline constexpr const char* kUnavailable =
    "RECORDS archive is unavailable. Configure an existing finalized local store.";
inline constexpr const char* kResourcePathInvalid = "RECORDS_RESOURCE_PATH_INVALID";
inline constexpr const char* kReaderUnavailable = "Local records reader is unavailable.";
inline constexpr const char* kNoOutputStream = "RECORDS reader has no output stream.";
inline constexpr const char* kTimedOut = "RECORDS read timed out or failed.";
inline constexpr const char* kOutputTimedOut = "RECORDS reader output timed out or failed.";
inline constexpr const char* kTooLarge = "RECORDS index exceeds the bounded reader limit.";
inline constexpr const char* kCheckHeld = "RECORDS archive integrity or availability check held.";
inline constexpr const char* kInvalidResult = "Invalid RECORDS reader result.";
inline constexpr const char* kRecordReadFailed = "Record read failed.";
inline constexpr const char* kIndexReadFailed = "RECORDS index read failed.";
// The code of a reader whose output thread could not be started: the command answers with its task-failure text.
inline constexpr const char* kThreadStartFailed = "RECORDS_THREAD_START";

inline constexpr std::uint64_t kMaxPage = 100;
inline constexpr std::uint64_t kMaxOffset = 20971520;
inline constexpr std::uint64_t kMinSlice = 4;
inline constexpr std::uint64_t kMaxSlice = 262144;
inline constexpr std::size_t kMaxOutput = 2097152;

// NORVI_LOCAL_RECORDS_STORE when it is set to an absolute path; otherwise the lite records root.
std::string store_path(std::string_view lite_records_root);
// The archive over the resource folder and the store folder of `store_path`.
RecordsArchive make_archive(std::string_view resource_dir, std::string_view lite_records_root);

// "recc1-" and 64 lowercase hex digits, 70 bytes in all.
bool is_conversation_id(std::string_view id);
// Nothing, or "Invalid bounded RECORDS read.".
std::optional<std::string> check_bounded_read(std::string_view id, std::uint64_t offset, std::uint64_t limit);

norvi::Result<norvi::Json> catalog(const RecordsArchive& archive);
norvi::Result<norvi::Json> list_page(const RecordsArchive& archive, std::uint64_t limit,
                                     const std::optional<std::string>& after);
norvi::Result<norvi::Json> read_conversation(const RecordsArchive& archive, std::string_view id,
                                             std::uint64_t offset, std::uint64_t limit);
// Runs the reader with the operation's arguments: its JSON value, or the failure's text.
norvi::Result<norvi::Json> run_reader(const RecordsArchive& archive, const std::vector<std::string>& arguments);

// Installs the fronts and bodies of norvi_local_records_catalog, _list and _read.
void register_records_archive_commands(velko_norvi::CommandLayer& layer);

}  // namespace records_archive
