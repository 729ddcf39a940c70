// The local profile: the owner's consented profile of facts read from files and folders the owner picks on this
// computer, kept in the local profile instance of the machine-bound store ("local-profile-v1/profile.json").
//
// It owns the record (`LocalProfile`, its strict validator and its binding to this device), the custody of the
// owner's files (a picked path is opened from "/" without following a link, only regular files and folders of the
// effective user are ever opened, and every identity is checked again after use), the four importers that turn a
// file's text into candidate records, and the normaliser that turns a candidate into a fact with its provenance.
// Nothing here ever writes to the owner's files. Every failure is one text, "LOCAL_PROFILE_" and a code; an
// operating-system detail never reaches it.
//
// The files: local_profile.cpp (the requests, the revocation counter and the command body), local_profile_record.cpp
// (the record, its validator, its binding and re-binding), local_profile_walk.cpp (custody and the bounded walk),
// local_profile_importers.cpp (labeled text, iCalendar, CSV and JSON) and local_profile_facts.cpp (the collector,
// the fact rules and the credential rules).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/command_layer.hpp"
#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"
#include "setup/machine_bound_store.hpp"

namespace local_profile {

using norvi::Json;
using norvi::Result;
using norvi::Status;

// ---- Bounds ----
constexpr std::uint64_t kLargestGeneration = 9007199254740991ull;  // 2^53 - 1
constexpr std::size_t kRequestLimit = 65536;                        // compact request bytes
constexpr std::size_t kPathLimit = 4096;                            // picked path: bytes (custody), characters (request)
constexpr std::size_t kLabelLimit = 160;                            // characters of a source label
constexpr std::uint64_t kEntryLimit = 4096;                         // files and folders visited, names kept per folder
constexpr std::uint64_t kDepthLimit = 8;                            // the picked source is depth 0
constexpr std::uint64_t kFileLimit = 256;                           // files read per refresh
constexpr std::uint64_t kByteLimit = 16777216;                      // bytes read per refresh
constexpr std::uint64_t kFileSizeLimit = 2097152;                   // bytes of one file
constexpr std::size_t kRecordRefLimit = 1800;                       // bytes of a file's reference
constexpr std::uint64_t kFactLimit = 2000;                          // facts recorded per refresh
constexpr std::chrono::seconds kTimeBudget{10};

// The eight fact fields in their order; the last six are lists.
const std::array<const char*, 8>& fact_fields();

// ---- Credential and fact rules (local_profile_facts.cpp) ----

// Whether a credential marker starts a word anywhere in the text (the same rule guards the onboarding preferences).
bool refuse_credential_text(std::string_view text);
// A key that, trimmed and lower-cased, names a credential ("token", "password", "api_key", ...).
bool is_credential_key(std::string_view key);
// Bounded text: a string of at most `cap` characters (counted before trimming), without a control character or a
// credential marker; its value is the text trimmed of white space. `nonempty_text` also needs a non-empty value.
std::optional<std::string> text_value(const Json& value, std::size_t cap);
std::optional<std::string> nonempty_text(const Json& value, std::size_t cap);
// YYYY-MM-DD of the Gregorian calendar; YYYY-MM-DDTHH:MM:SSZ.
bool calendar_date(std::string_view text);
bool date_time(std::string_view text);
// A zone name that names a regular file under /usr/share/zoneinfo ("UTC", or "Area/Place").
std::optional<std::string> zone_value(const Json& value);
// The normalised value of a candidate for one fact field, or nothing when a rule refuses it. A normalised value
// comes back unchanged.
std::optional<Json> build_facts(std::string_view field, const Json& candidate);
// name and place null, six empty lists.
Json empty_facts();

// One list field of the collector: the facts in their order and their ids, so a repeated candidate is dropped
// without a search.
struct FactList {
  std::vector<Json> facts;
  std::unordered_set<std::string> ids;
};

// The state of one refresh, shared by the walks of all its sources (the walk state of the source reader and the
// collector of the importers are this one record).
struct ProfileCollector {
  std::vector<std::string> limits;  // each limit code once, in the order first recorded
  std::chrono::steady_clock::time_point started;
  std::function<std::chrono::steady_clock::time_point()> monotonic;  // the clock the time budget runs on
  Json name = nullptr;
  Json place = nullptr;
  std::array<FactList, 6> lists;  // family, interests, payments, events, projects, timezones
  std::uint64_t observed_at = 0;  // Unix seconds, stamped on every observation and provenance
  std::uint64_t files_read = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t entries = 0;
  std::uint64_t records_read = 0;
  std::uint64_t skipped = 0;
  // Tests only: called with the entry path as each entry is visited, and with the record_ref after a file's bytes
  // were read (before its status is read again).
  std::function<void(const std::string& entry_path)> entry_visited;
  std::function<void(const std::string& record_ref)> file_read;

  bool time_up() const;
  // The collected facts as a `ProfileFacts` object; `take_facts` moves them out.
  Json facts() const;
  Json take_facts();
};

// What an importer call may change, so a refused file leaves the collector as it was.
struct CollectorMark {
  std::size_t limits = 0;
  bool name_was_null = true;
  bool place_was_null = true;
  std::array<std::size_t, 6> list_sizes{};
  std::uint64_t records_read = 0;
  std::uint64_t skipped = 0;
};
CollectorMark mark(const ProfileCollector& c);
void roll_back(ProfileCollector& c, const CollectorMark& m);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;
ProfileCollector new_collector(const MonotonicClock& monotonic, const WallClock& wall);
// Appends a limit code unless it is listed.
void add_limit(ProfileCollector& c, std::string_view code);
// Records at most one fact for `candidate` with its provenance.
void add_fact(ProfileCollector& c, std::string_view field, const Json& candidate, const std::string& source_id,
              const std::string& file_digest, const std::string& record_ref, std::string_view importer);

// ---- Importers (local_profile_importers.cpp) ----

// Reads one file's text (valid UTF-8) of the lower-cased `format` into the collector; gives the importer id, or
// nothing when the file is refused (the caller then rolls the collector back).
std::optional<std::string> import_records(ProfileCollector& c, std::string_view text, std::string_view format,
                                          const std::string& source_id, const std::string& file_digest,
                                          const std::string& record_ref);
// Hands one record of a kind to add_fact (a "profile" record as a name and a place).
void route_json_record(ProfileCollector& c, std::string_view kind, const Json& record, const std::string& source_id,
                       const std::string& file_digest, const std::string& record_ref, std::string_view importer);

// ---- Custody and the walk (local_profile_walk.cpp) ----

// md, txt, csv, ics or json, compared in lower case; the lower-cased extension or nothing.
std::optional<std::string> supported_extension(std::string_view name);
// A name that begins with a dot, is a reserved word (credentials, secrets, vault, node_modules, ...) or one
// followed by a dot, or ends in a key, certificate or database extension; compared in lower case.
bool is_private_name(std::string_view name);
// Opens a picked absolute path under custody: PATH_INVALID, PRIVATE_SOURCE_REFUSED, SOURCE_UNAVAILABLE (a name
// that is not there, a file or a folder this user may not enter on the way: the path cannot be reached),
// UNSAFE_SOURCE (a link, or what custody never reads).
Result<norvi::fs::UniqueFd> open_source(std::string_view path);
// Opens one name inside an open folder under the same custody: PATH_INVALID, UNSAFE_SOURCE.
Result<norvi::fs::UniqueFd> open_entry(int folder, const std::string& name);
// {dev, ino, uid} of a status.
Json source_binding(const norvi::fs::FileIdentity& id);
// The source record of a picked path; no file contents are read.
Result<Json> read_source(std::string_view path);
// Reads one stored source (path and binding) into the collector, appending its observations.
Status refresh_source(Json& source, ProfileCollector& c);
// The recursive walk of refresh_source; closes `handle`.
Status walk_source(norvi::fs::UniqueFd handle, const std::string& entry_path, const std::string& root,
                   std::uint64_t depth, Json& source, ProfileCollector& c);

// ---- The record (local_profile_record.cpp) ----

// An object whose keys are exactly `keys`: OBJECT_REQUIRED, UNKNOWN_OR_MISSING_FIELD.
Status require_exact_keys(const Json& value, const std::vector<std::string>& keys);
Json new_profile();
// The strict validator of a stored profile, or of one about to be stored.
Status decode_profile(const Json& profile);
// Facts empty, last_refresh null, every source's observations empty.
void clear_facts(Json& profile);
// The owner binding (machine_id) of a device id, and the document checksum.
std::string owner_binding(std::string_view device_id);
std::string storage_id(std::string_view binding, const Json& data);
velko_norvi::StoreHooks store_hooks();
// A document written under the source device id, re-bound to the destination device id; nothing is written.
Result<std::string> rebind_document(std::string_view bytes, std::string_view source_device_id,
                                    std::string_view destination_device_id);
// The reply of every successful request: the profile without the sources' bindings.
Json source_view(Json profile);

// ---- Requests (local_profile.cpp) ----

// What the requests run with; production passes the defaults.
struct Options {
  MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); };
  WallClock wall = [] { return std::chrono::system_clock::now(); };
  const velko_norvi::StoreFaults* faults = nullptr;
  // Tests only: after the request noted its revocation counter, before the store is opened.
  std::function<void()> epoch_noted;
  // Tests only: handed to the refresh's collector.
  std::function<void(const std::string&)> entry_visited;
  std::function<void(const std::string&)> file_read;
};

// One request ({"op": ..., ...}) against the store in `device_directory`, bound to `device_id`.
Result<Json> handle_op(const std::string& device_directory, const std::string& device_id, const Json& request,
                       const Options& options = {});

}  // namespace local_profile

namespace velko_norvi {

struct Tarve;

// The body of "norvi_local_profile": holds the hub lock only to copy the device directory and id; a broken lock
// rejects with the held-state sentence, a failure with its text.
BodyResult local_profile_body(Tarve& tarve, const norvi::Json& request, const local_profile::Options& options = {});
void register_local_profile_commands(CommandLayer& layer);

}  // namespace velko_norvi
