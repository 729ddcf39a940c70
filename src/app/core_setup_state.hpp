// The core setup state: the record in the owner-private folder "core" ("state.json", "state.lock"), its codecs
// and whole-record check, the store, and the completion gate the rest of the application asks before it acts.
//
// The definitions live by concern: the record codecs (core_setup_codecs.cpp) and the state store, its
// whole-record check and the completion gate (core_setup_store.cpp). The phase machine and its command, and the
// review of the built-in modules, are setup's (setup/core_setup.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace velko_norvi {

// The core setup state shared at start-up: the absolute path of the folder "core". It holds no record; every
// request and every question reads the file again.
struct CoreSetup {
  std::string core_dir;
};
}  // namespace velko_norvi

namespace core_setup {

using norvi::Json;

inline constexpr const char kSchema[] = "NORVI_CORE_ONBOARDING_V1";
inline constexpr std::size_t kMaxStateBytes = 131072;
inline constexpr std::size_t kMaxRequestBytes = 32768;
inline constexpr int kLockTries = 200;
inline constexpr int kLockRetryMs = 10;

// Codes (plain texts that reach the page unchanged).
inline constexpr const char kCustody[] = "CORE_STATE_CUSTODY";
inline constexpr const char kStorage[] = "CORE_STATE_STORAGE";
inline constexpr const char kCorrupt[] = "CORE_STATE_CORRUPT";
inline constexpr const char kBusy[] = "CORE_BUSY";
inline constexpr const char kIncomplete[] = "CORE_SETUP_INCOMPLETE";

enum class Phase { Welcome, DeviceChecked, ArrayReviewed, DisclosuresAccepted, Complete };
const char* phase_word(Phase p);

enum class ArrayMode { LocalOnly, PlanRemote };
enum class DeviceKind { Machine, Router, Switch, Other };

struct Device {
  DeviceKind kind = DeviceKind::Machine;
  std::string label;
  std::string address;
  bool operator==(const Device&) const = default;
};

struct ArrayPlan {
  ArrayMode mode = ArrayMode::LocalOnly;
  std::vector<Device> devices;
  bool operator==(const ArrayPlan&) const = default;
};

// One graphics processor in the current form; every field may be without a value.
struct Gpu {
  std::optional<std::string> model, vendor, driver;
  std::optional<std::uint64_t> vram_bytes;
  std::optional<std::string> vram_source;
  std::optional<std::uint64_t> compute_engines;
  std::optional<bool> unified_memory;
  bool operator==(const Gpu&) const = default;
};

// The GPU entry of older versions (read only).
enum class LegacyVendor { Intel, Amd, Nvidia, Other };
enum class LegacyMemoryKind { Dedicated, Shared, Unknown };
enum class LegacyVramSource { Driver, PciAperture, None };
struct LegacyGpu {
  LegacyVendor vendor = LegacyVendor::Other;
  std::string vendor_id, device_id;
  std::optional<std::string> name, driver;
  LegacyMemoryKind memory_kind = LegacyMemoryKind::Unknown;
  std::optional<std::uint64_t> vram_bytes;
  LegacyVramSource vram_source = LegacyVramSource::None;
};

enum class LegacyTier { None, Unknown, Light, Capable, Strong, Workstation };
enum class LegacyBasis { NoGpu, MemoryUnreadable, SharedMemory, DedicatedVram };
struct LegacyGpuStrength {
  LegacyTier tier = LegacyTier::None;
  LegacyBasis basis = LegacyBasis::NoGpu;
  std::optional<std::uint64_t> gpu_index;
  bool ruled = false;
};

// The machine description. `legacy` is never written: it marks a machine read from the older form.
struct MachineWire {
  std::string os;
  std::optional<std::string> os_version;
  std::string architecture;
  std::optional<std::string> cpu_model;
  std::optional<std::uint64_t> logical_cpus;
  std::optional<std::uint64_t> memory_bytes;
  bool display_available = false;
  std::string display_backend;
  std::vector<Gpu> gpus;
  bool legacy = false;
  bool operator==(const MachineWire&) const = default;
};

// A machine as stored, before the older form is converted: each GPU entry in whichever form it read as.
using GpuWire = std::variant<Gpu, LegacyGpu>;
struct StoredMachine {
  MachineWire machine;  // every field but gpus
  std::vector<GpuWire> gpus;
  std::optional<LegacyGpuStrength> gpu_strength;
};

struct Core {
  std::string schema = kSchema;
  Phase phase = Phase::Welcome;
  std::optional<MachineWire> machine;
  ArrayPlan array;
  std::vector<Json> bundled;  // review entries, kept as JSON values
};
// Field by field, the legacy mark included; review entries compare as JSON with number kinds kept apart.
bool same_record(const Core& a, const Core& b);

// ---- Codecs -------------------------------------------------------------------------------------------------

// Record readers accept an object (strict keys) or an array of the field values in declaration order. Refusals
// carry a code only the owner of the text sees; callers map them to their own code.
norvi::Result<StoredMachine> decode_stored_machine(const Json& v);
norvi::Result<Gpu> decode_gpu(const Json& v);
norvi::Result<LegacyGpu> decode_legacy_gpu(const Json& v);
norvi::Result<LegacyGpuStrength> decode_gpu_strength(const Json& v);
// The whole record, the machine converted from the older form by `read_machine`.
norvi::Result<Core> decode_core(const Json& v);
Json encode_machine(const MachineWire& m);
Json encode_core(const Core& c);

// Converts a stored machine: older-form entries must agree with the stored verdict (else CORE_STATE_CORRUPT).
norvi::Result<MachineWire> read_machine(const StoredMachine& stored);

struct Request {
  enum class Action {
    Status, CheckMachine, RefreshMachine, ConfigureArray, AcceptDisclosures, Complete,
    PrepareBundled, PreviewAdditions, ReviewAdditions
  };
  Action action = Action::Status;
  ArrayPlan plan;               // configure_array
  bool acknowledged = false;    // accept_disclosures, review_additions
  std::vector<Json> reviewed;   // review_additions
};
norvi::Result<Request> decode_request(const Json& v);

// The entries of `current` equal to no entry of `recorded`, in order.
std::vector<Json> review_additions_of(const std::vector<Json>& current, const std::vector<Json>& recorded);
// The module_id texts of `current` entries with no recorded entry of equal module_id and equal permissions.
std::vector<Json> changed_module_ids(const std::vector<Json>& current, const std::vector<Json>& recorded);

// ---- Record rules -------------------------------------------------------------------------------------------

bool valid_text(const std::string& text, std::size_t max_bytes, bool allow_blank);
bool has_control_chars(const std::string& text);
bool is_sha256_hex(const Json& v);
bool valid_permissions(const Json& v);
bool valid_array_plan(const ArrayPlan& plan);
bool valid_gpus(const std::vector<Gpu>& gpus);
bool valid_legacy_gpu(const LegacyGpu& gpu);
bool valid_review_entry(const Json& entry);
norvi::Status validate_state(const Core& c);
Core new_state();

// ---- Store --------------------------------------------------------------------------------------------------

enum class DirState { Present, Absent };
norvi::Result<DirState> open_core_dir(const std::string& path, bool create);

struct StoredState {
  Core core;
  Json document;  // the parsed document exactly as stored
};
// Nothing when the folder or the file does not exist.
norvi::Result<std::optional<StoredState>> read_state(const velko_norvi::CoreSetup& state);
norvi::Result<std::optional<Core>> load_state(const velko_norvi::CoreSetup& state);
norvi::Status write_state(const std::string& core_dir, const Json& document);
norvi::Status save_state(const std::string& core_dir, const Core& c);
norvi::Result<bool> is_complete(const velko_norvi::CoreSetup& state);
// The folder a refusal of the state names for the owner to mend: for CORE_STATE_CUSTODY (the folder must be made
// private) and CORE_STATE_CORRUPT (its record must be moved aside), the folder "core" as the page shows a name from
// the disk (platform/text.hpp `escaped_name`); nothing for any other code.
std::optional<std::string> folder_to_mend(const velko_norvi::CoreSetup& state, const std::string& code);
// Adds to the refusal object of a command what the page tells of a refusal of the state: "folder" (folder_to_mend),
// and the file or folder refused with what mends it (app/told_refusal.hpp): for CORE_STATE_CORRUPT the record set
// aside as it is under a name of its own; for any other refusal about a file or folder of the state (the folder, a
// folder on the way, the record, the lock file), what the platform tells of it; a record larger than a state can
// be is set aside as a damaged one is.
void tell_state_refusal(Json& refusal, const velko_norvi::CoreSetup& state, const norvi::Status& refused);
norvi::Result<std::vector<Json>> completed_bundled_review(const velko_norvi::CoreSetup& state);

// The held state lock: released (closed) when destroyed.
class StateLock {
 public:
  struct Held;
  explicit StateLock(std::unique_ptr<Held> held);
  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&&) = delete;
  StateLock(const StateLock&) = delete;
  ~StateLock();
  // The folder is still the one the lock was taken in, and the lock file still the one held (else custody).
  norvi::Status still_binds() const;
  // Removes what writes of the record that ended with their process left in the folder (temporary files named
  // ".state-…", regular files of the effective user). Only the lock's holder writes the record, so none of them
  // is a live write's. Best effort.
  void remove_write_leftovers() const;

 private:
  std::unique_ptr<Held> held_;
};
norvi::Result<StateLock> take_state_lock(const std::string& core_dir);

}  // namespace core_setup
