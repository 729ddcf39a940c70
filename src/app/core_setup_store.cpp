// The core setup state store and its completion gate: the owner-private folder "core" with its record
// "state.json" and lock file "state.lock", the whole-record check that guards both reading and writing, the read
// and the write of the record, the state lock the phase machine holds, and the two read-only questions the rest
// of the application asks (is setup complete, which built-in modules did the owner review).
#include "app/core_setup_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "app/told_refusal.hpp"
#include "platform/file_paths.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"

namespace core_setup {

using norvi::Result;
using norvi::Status;

namespace {

bool is_count(const Json& v) {
  return v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0);
}

// Code points of a UTF-8 text; nothing when the bytes are not UTF-8.
std::optional<std::vector<char32_t>> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const norvi::text::CodePoint c = norvi::text::decode_at(s, i);
    if (c.length == 0) return std::nullopt;
    out.push_back(c.value);
    i += c.length;
  }
  return out;
}

bool lower_hex(const std::string& s, std::size_t len) {
  if (s.size() != len) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Text of at most `max` bytes without control characters, blank allowed.
bool plain_text(const std::optional<std::string>& t, std::size_t max) {
  return !t || valid_text(*t, max, true);
}

}  // namespace

bool has_control_chars(const std::string& text) {
  auto cps = code_points(text);
  if (!cps) return true;
  return std::any_of(cps->begin(), cps->end(), norvi::text::is_control);
}

bool valid_text(const std::string& text, std::size_t max_bytes, bool allow_blank) {
  if (text.size() > max_bytes) return false;
  auto cps = code_points(text);
  if (!cps) return false;
  if (std::any_of(cps->begin(), cps->end(), norvi::text::is_control)) return false;
  if (!allow_blank && std::all_of(cps->begin(), cps->end(), norvi::text::is_white_space)) return false;
  return true;
}

bool is_sha256_hex(const Json& v) { return v.is_string() && lower_hex(v.get<std::string>(), 64); }

bool valid_permissions(const Json& v) {
  if (!v.is_array()) return false;
  return std::all_of(v.begin(), v.end(),
                     [](const Json& p) { return p.is_string() && valid_text(p.get<std::string>(), 256, false); });
}

bool valid_array_plan(const ArrayPlan& plan) {
  if (plan.devices.size() > 32) return false;
  if (!plan.devices.empty() && plan.mode != ArrayMode::PlanRemote) return false;
  for (const auto& d : plan.devices) {
    if (!valid_text(d.label, 80, false)) return false;
    if (d.address.size() > 255 || has_control_chars(d.address)) return false;
  }
  return true;
}

bool valid_gpus(const std::vector<Gpu>& gpus) {
  if (gpus.size() > 8) return false;
  for (const auto& g : gpus) {
    if (!plain_text(g.model, 200) || !plain_text(g.vendor, 64) || !plain_text(g.driver, 64)) return false;
    if (g.vram_bytes) {
      if (*g.vram_bytes >= (std::uint64_t{1} << 53)) return false;
      if (g.unified_memory == true) return false;
    }
    if (g.vram_source && *g.vram_source != "drm-xe-memory-regions" && *g.vram_source != "sysfs") return false;
    if (g.compute_engines && *g.compute_engines > 256) return false;
    if (g.unified_memory == true && !g.vram_bytes && g.vram_source) return false;
  }
  return true;
}

bool valid_legacy_gpu(const LegacyGpu& g) {
  if (g.name && !valid_text(*g.name, 200, false)) return false;
  if (!lower_hex(g.vendor_id, 4) || !lower_hex(g.device_id, 4)) return false;
  LegacyVendor expected = LegacyVendor::Other;
  if (g.vendor_id == "8086") expected = LegacyVendor::Intel;
  else if (g.vendor_id == "1002") expected = LegacyVendor::Amd;
  else if (g.vendor_id == "10de") expected = LegacyVendor::Nvidia;
  if (g.vendor != expected) return false;
  if (g.memory_kind == LegacyMemoryKind::Dedicated && !g.vram_bytes) return false;
  if (g.vram_bytes && (*g.vram_bytes < 1 || *g.vram_bytes > (std::uint64_t{1} << 50))) return false;
  if (g.vram_bytes.has_value() != (g.vram_source != LegacyVramSource::None)) return false;
  if (g.driver) {
    const std::string& d = *g.driver;
    if (d.size() > 64 || !valid_text(d, 64, false)) return false;
    if (!std::all_of(d.begin(), d.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        }))
      return false;
  }
  return true;
}

bool valid_review_entry(const Json& e) {
  if (!e.is_object()) return false;
  auto verified = e.find("verified");
  if (verified == e.end() || !verified->is_boolean() || !verified->get<bool>()) return false;
  auto id = e.find("module_id");
  if (id == e.end() || !id->is_string() || !valid_text(id->get<std::string>(), 128, false)) return false;
  auto sha = e.find("module_sha256");
  if (sha == e.end() || !is_sha256_hex(*sha)) return false;
  auto count = e.find("asset_count");
  if (count == e.end() || !is_count(*count)) return false;
  const auto n = count->get<std::uint64_t>();
  if (n < 1 || n > 1024) return false;
  auto perms = e.find("permissions");
  return perms != e.end() && valid_permissions(*perms);
}

Status validate_state(const Core& c) {
  const Status bad = Status::Error(kCorrupt);
  if (c.schema != kSchema) return bad;
  if (!valid_array_plan(c.array)) return bad;
  if (c.bundled.size() > 32) return bad;
  if (c.bundled.empty() && c.phase >= Phase::DisclosuresAccepted) return bad;
  if (c.machine.has_value() != (c.phase != Phase::Welcome)) return bad;
  if (c.machine) {
    const MachineWire& m = *c.machine;
    if (!valid_text(m.os, 80, false) || !valid_text(m.architecture, 80, false)) return bad;
    if (!plain_text(m.os_version, 200) || !plain_text(m.cpu_model, 200)) return bad;
    if (m.logical_cpus && (*m.logical_cpus < 1 || *m.logical_cpus > 1000000)) return bad;
    const std::string& b = m.display_backend;
    if (b == "x11" || b == "wayland") {
      if (!m.display_available) return bad;
    } else if (b == "none") {
      if (m.display_available) return bad;
    } else if (!((m.os == "macos" && b == "macos") || (m.os == "windows" && b == "win32")) ||
               !m.display_available) {
      return bad;
    }
    if (!valid_gpus(m.gpus)) return bad;
  }
  for (const auto& e : c.bundled) {
    if (!valid_review_entry(e)) return bad;
  }
  return Status::Ok();
}

Core new_state() { return Core{}; }

bool same_record(const Core& a, const Core& b) {
  if (a.schema != b.schema || a.phase != b.phase || a.machine != b.machine || !(a.array == b.array)) return false;
  if (a.bundled.size() != b.bundled.size()) return false;
  for (std::size_t i = 0; i < a.bundled.size(); ++i) {
    if (!norvi::strict_equal(a.bundled[i], b.bundled[i])) return false;
  }
  return true;
}

// ---- Store ----

namespace {

namespace fs = norvi::fs;

constexpr const char kStateFile[] = "state.json";
constexpr const char kLockFile[] = "state.lock";
constexpr const char kTempPrefix[] = ".state-";

Status code(const char* c) { return Status::Error(c); }

// Custody for what the file layer refused on its own rules; storage for what the system failed to do.
Status store_failure(const fs::FsFailure& f) {
  switch (f.kind) {
    case fs::FsError::kIo:
    case fs::FsError::kNoSpace:
    case fs::FsError::kRandom:
      return code(kStorage);
    default:
      return code(kCustody);
  }
}

// A walk to the folder that failed: custody when a name on the way is no plain folder, storage otherwise (a folder
// that could not be made included).
Status walk_failure(fs::FsError kind) {
  switch (kind) {
    case fs::FsError::kSymlink:
    case fs::FsError::kNotDirectory:
    case fs::FsError::kInvalidPath:
      return code(kCustody);
    default:
      return code(kStorage);
  }
}

// A refusal about the folder "core" (or a folder on the way to it, which the told mend names), its record or its
// lock file.
Status about_folder(const Status& s, const std::string& core_dir) {
  return s.about(core_dir, norvi::RefusedPath::Form::kFolder);
}
Status about_record(const Status& s, const std::string& core_dir) {
  return s.about(fs::join_path(core_dir, kStateFile), norvi::RefusedPath::Form::kJsonRecord);
}
Status about_lock(const Status& s, const std::string& core_dir) {
  return s.about(fs::join_path(core_dir, kLockFile), norvi::RefusedPath::Form::kEmptyRecord);
}

// The folder "core", opened by a link-free walk from "/" and checked to be the effective user's, mode 0700.
// Nothing when it does not exist and `create` is false.
Result<std::optional<fs::DirChain>> open_core_chain(const std::string& path, bool create) {
  auto pieces = fs::split_absolute(path, fs::DotPolicy::kRefuse);
  if (!pieces.ok()) return code(kCustody);
  fs::WalkOptions options;
  options.create_missing = create;
  auto chain = fs::DirChain::open(path, options);
  if (!chain.ok()) {
    if (chain.kind() == fs::FsError::kNotFound && !create) return std::optional<fs::DirChain>();
    return about_folder(walk_failure(chain.kind()), path);
  }
  auto id = chain->final_identity();
  if (!id.ok()) return about_folder(code(kStorage), path);
  if (!fs::check_private_directory(*id, fs::DirRule::kExact0700).ok()) return about_folder(code(kCustody), path);
  return std::optional<fs::DirChain>(std::move(*chain));
}

// The state folder as a read needs it: only its final directory, from the platform's walk (one link-refusing open
// and a status per component when nothing is amiss, else its component walk), with the same refusals and codes as
// open_core_chain without creation.
Result<std::optional<fs::UniqueFd>> open_core_dir_to_read(const std::string& path) {
  auto pieces = fs::split_absolute(path, fs::DotPolicy::kRefuse);
  if (!pieces.ok()) return code(kCustody);
  auto opened = fs::open_dir_chain(path, fs::DotPolicy::kRefuse);
  if (!opened.ok()) {
    if (opened.kind() == fs::FsError::kNotFound) return std::optional<fs::UniqueFd>();
    return about_folder(walk_failure(opened.kind()), path);
  }
  auto id = fs::identity_of(opened->fd.get());
  if (!id.ok()) return about_folder(code(kStorage), path);
  if (!fs::check_private_directory(*id, fs::DirRule::kExact0700).ok()) return about_folder(code(kCustody), path);
  return std::optional<fs::UniqueFd>(std::move(opened->fd));
}

Result<std::optional<StoredState>> read_state_at(const std::string& core_dir) {
  auto dir = open_core_dir_to_read(core_dir);
  if (!dir.ok()) return dir.status();
  if (!dir->has_value()) return std::optional<StoredState>();
  auto record = fs::read_record_at((*dir)->get(), kStateFile, fs::RecordRule::kExact0600, kMaxStateBytes);
  if (!record.ok()) {
    // A record larger than a state can be is bytes no setup state is made of, as a damaged one is.
    if (record.kind() == fs::FsError::kTooLarge) {
      return about_record(code(kCustody).with_entry(norvi::EntryAtFault{kStateFile, "damaged"}), core_dir);
    }
    return about_record(store_failure(record.failure()), core_dir);
  }
  if (!record->has_value()) return std::optional<StoredState>();
  const Status corrupt = about_record(code(kCorrupt), core_dir);
  auto parsed = norvi::parse_strict((*record)->bytes);
  if (!parsed.ok()) return corrupt;
  auto core = decode_core(*parsed);
  if (!core.ok()) return corrupt;
  if (!validate_state(*core).ok()) return corrupt;
  return std::optional<StoredState>(StoredState{std::move(*core), std::move(*parsed)});
}

std::string temp_prefix() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const long long ns = since.count() < 0 ? 0 : duration_cast<nanoseconds>(since).count();
  return kTempPrefix + std::to_string(::getpid()) + "-" + std::to_string(ns) + "-";
}

}  // namespace

Result<DirState> open_core_dir(const std::string& path, bool create) {
  auto chain = open_core_chain(path, create);
  if (!chain.ok()) return chain.status();
  return chain->has_value() ? DirState::Present : DirState::Absent;
}

Result<std::optional<StoredState>> read_state(const velko_norvi::CoreSetup& state) {
  return read_state_at(state.core_dir);
}

Result<std::optional<Core>> load_state(const velko_norvi::CoreSetup& state) {
  auto read = read_state(state);
  if (!read.ok()) return read.status();
  if (!read->has_value()) return std::optional<Core>();
  return std::optional<Core>(std::move((*read)->core));
}

Status write_state(const std::string& core_dir, const Json& document) {
  auto core = decode_core(document);
  if (!core.ok() || !validate_state(*core).ok()) return code(kCorrupt);
  auto text = norvi::dump_compact_checked(document);
  if (!text.ok() || text->size() > kMaxStateBytes) return code(kStorage);
  auto chain = open_core_chain(core_dir, false);
  if (!chain.ok()) return chain.status();
  if (!chain->has_value()) return code(kStorage);
  fs::PublishOptions options;
  options.temp_prefix = temp_prefix();
  options.temp_suffix = "";
  options.replace = fs::Replace::kOverwrite;
  auto published = fs::publish_at((*chain)->fd(), kStateFile, *text, options);
  if (!published.ok()) return about_folder(code(kStorage), core_dir);
  return Status::Ok();
}

Status save_state(const std::string& core_dir, const Core& c) {
  if (!validate_state(c).ok()) return code(kCorrupt);
  return write_state(core_dir, encode_core(c));
}

Result<bool> is_complete(const velko_norvi::CoreSetup& state) {
  auto read = load_state(state);
  if (!read.ok()) return read.status();
  return read->has_value() && (*read)->phase == Phase::Complete;
}

std::optional<std::string> folder_to_mend(const velko_norvi::CoreSetup& state, const std::string& code) {
  if (code != kCustody && code != kCorrupt) return std::nullopt;
  return norvi::text::escaped_name(state.core_dir);
}

void tell_state_refusal(Json& refusal, const velko_norvi::CoreSetup& state, const Status& refused) {
  if (refused.ok()) return;
  if (auto folder = folder_to_mend(state, refused.code())) refusal["folder"] = *folder;
  // A record that reads but is not a setup state Norvi can use (or is larger than one can be): set aside as it is,
  // under a name of its own beside it that nothing holds when told, so core setup starts again and the owner keeps
  // what it held.
  const bool damaged = refused.entry() && refused.entry()->kind == "damaged";
  if (refused.code() == kCorrupt || damaged) {
    velko_norvi::tell_mend(refusal, fs::aside_mend(fs::join_path(state.core_dir, kStateFile),
                                                   "does not hold a setup state Norvi can read"));
    return;
  }
  velko_norvi::tell_refused(refusal, refused);
}

Result<std::vector<Json>> completed_bundled_review(const velko_norvi::CoreSetup& state) {
  auto read = load_state(state);
  if (!read.ok()) return read.status();
  if (!read->has_value() || (*read)->phase != Phase::Complete) return code(kIncomplete);
  return (*read)->bundled;
}

struct StateLock::Held {
  fs::DirChain chain;
  fs::HeldLock lock;
};
StateLock::StateLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
StateLock::StateLock(StateLock&& other) noexcept = default;
StateLock::~StateLock() = default;

Status StateLock::still_binds() const {
  if (!held_) return code(kCustody);
  const std::string& core_dir = held_->chain.path();
  auto current = held_->chain.verify();
  if (!current.ok()) {
    return about_folder(current.kind() == fs::FsError::kIo ? code(kStorage) : code(kCustody), core_dir);
  }
  if (!fs::check_private_directory(*current, fs::DirRule::kExact0700).ok()) {
    return about_folder(code(kCustody), core_dir);
  }
  if (!held_->lock.still_binds(held_->chain.fd(), fs::RecordRule::kExact0600).ok()) {
    return about_lock(code(kCustody), core_dir);
  }
  return Status::Ok();
}

void StateLock::remove_write_leftovers() const {
  if (!held_ || !still_binds().ok()) return;
  (void)fs::remove_leftover_temporaries(held_->chain.fd(), fs::names_between(kTempPrefix, ""));
}

Result<StateLock> take_state_lock(const std::string& core_dir) {
  auto chain = open_core_chain(core_dir, true);
  if (!chain.ok()) return chain.status();
  if (!chain->has_value()) return code(kStorage);
  int tries = 0;
  fs::LockWait wait;
  wait.pause = std::chrono::milliseconds(kLockRetryMs);
  wait.timeout = std::chrono::milliseconds(60000);  // the try count below ends the wait first
  wait.before_attempt = [&tries]() -> fs::FsStatus {
    if (++tries > kLockTries) return fs::FsFailure{fs::FsError::kBusy, 0, -1};
    return fs::FsStatus::Ok();
  };
  auto lock = fs::acquire_lock_file((*chain)->fd(), kLockFile, fs::RecordRule::kExact0600, wait);
  if (!lock.ok()) {
    if (lock.kind() == fs::FsError::kBusy) return code(kBusy);
    if (lock.kind() == fs::FsError::kNotFound) return about_lock(code(kCustody), core_dir);
    return about_lock(store_failure(lock.failure()), core_dir);
  }
  return StateLock(std::make_unique<StateLock::Held>(StateLock::Held{std::move(**chain), std::move(*lock)}));
}

}  // namespace core_setup
