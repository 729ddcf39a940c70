/*
 * Keeps the setup record in state.json and answers the page's setup requests against it. A request
 * passes handle_request and dispatch, is decoded, and for the actions on built-in modules gets a
 * fresh module listing. Under the lock file the record is then read, apply changes it in memory,
 * and a changed record is written back. Reading and writing both pass through decode_core and
 * validate_state, so a record that reading would refuse is not written. The phase moves forward
 * only, and later phases lock what was reviewed earlier.
 */
#include "core_setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "command_layer.hpp"
#include "machine_probe.hpp"
#include "module_host.hpp"
#include "private_files.hpp"

namespace core_setup {

using norvi::Result;
using norvi::Status;

namespace {

// ---- Small readers --------------------------------------------------------------------------------------------

Status refuse(const std::string& why) { return Status::Error("DECODE", why); }

// The members of a record by field position (nullptr: absent). Objects: strict keys. Arrays: between min and max
// elements, the missing tail absent.
Result<std::vector<const Json*>> fields_of(const Json& v, const std::vector<const char*>& names,
                                           std::size_t min_array, std::size_t max_array) {
  // A field the object does not carry stays nullptr, and the caller decides whether that is a
  // refusal. The pointers lead into v, so v has to outlive the result.
  std::vector<const Json*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto pos = std::find_if(names.begin(), names.end(), [&](const char* n) { return it.key() == n; });
      if (pos == names.end()) return refuse("unknown field " + it.key());
      out[static_cast<std::size_t>(pos - names.begin())] = &it.value();
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() < min_array || v.size() > max_array) return refuse("invalid length");
    // One slot exists per name, so max_array must not exceed the number of names. With 7 names and
    // limits 4 to 7, an array of 5 fills slots 0 to 4 and leaves 5 and 6 absent.
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return refuse("expected a record");
}

bool is_null_or_absent(const Json* v) { return !v || v->is_null(); }

Result<std::string> text_of(const Json* v) {
  if (!v || !v->is_string()) return refuse("expected text");
  return v->get<std::string>();
}

Result<std::optional<std::string>> opt_text_of(const Json* v) {
  if (is_null_or_absent(v)) return std::optional<std::string>();
  if (!v->is_string()) return refuse("expected text or null");
  return std::optional<std::string>(v->get<std::string>());
}

bool is_unsigned(const Json& v) {
  // The order of the tests matters: a value such as 2^63 is unsigned but does not fit in int64_t,
  // so it must be accepted before the signed comparison is tried.
  return v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0);
}

Result<std::optional<std::uint64_t>> opt_u64_of(const Json* v, std::uint64_t max = UINT64_MAX) {
  if (is_null_or_absent(v)) return std::optional<std::uint64_t>();
  if (!is_unsigned(*v)) return refuse("expected an unsigned integer");
  const auto n = v->get<std::uint64_t>();
  if (n > max) return refuse("integer out of range");
  return std::optional<std::uint64_t>(n);
}

Result<bool> bool_of(const Json* v) {
  if (!v || !v->is_boolean()) return refuse("expected a boolean");
  return v->get<bool>();
}

// An enumeration word: a string, or an object whose only key is the word and whose value is null (inside a
// request also an empty object).
template <typename E, std::size_t N>
Result<E> enum_of(const Json* v, const std::array<const char*, N>& words, bool in_request) {
  if (!v) return refuse("missing enumeration");
  std::string word;
  if (v->is_string()) {
    word = v->get<std::string>();
  } else if (v->is_object() && v->size() == 1) {
    const Json& inner = v->begin().value();
    const bool empty_object = inner.is_object() && inner.empty();
    // In a request {"PLAN_REMOTE": {}} counts as the word alone; in a stored record the value has
    // to be null. Another value is refused instead of being dropped unseen.
    if (!inner.is_null() && !(in_request && empty_object)) return refuse("enumeration with a value");
    word = v->begin().key();
  } else {
    return refuse("expected an enumeration word");
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (word == words[i]) return static_cast<E>(i);
  }
  return refuse("unknown word " + word);
}

// These tables are indexed by enumerator value: enum_of casts a position to the enum and the
// encoders go the other way, so their order must follow the enums. "ARRAY_REVIEWED" at position 2
// becomes the Phase with value 2. The order of the phases also carries comparisons such as phase
// >= DisclosuresAccepted.
constexpr std::array<const char*, 5> kPhaseWords{"WELCOME", "DEVICE_CHECKED", "ARRAY_REVIEWED",
                                                  "DISCLOSURES_ACCEPTED", "COMPLETE"};
constexpr std::array<const char*, 2> kModeWords{"LOCAL_ONLY", "PLAN_REMOTE"};
constexpr std::array<const char*, 4> kKindWords{"machine", "router", "switch", "other"};
constexpr std::array<const char*, 4> kLegacyVendorWords{"intel", "amd", "nvidia", "other"};
constexpr std::array<const char*, 3> kMemoryKindWords{"dedicated", "shared", "unknown"};
constexpr std::array<const char*, 3> kVramSourceWords{"driver", "pci_aperture", "none"};
constexpr std::array<const char*, 6> kTierWords{"none", "unknown", "light", "capable", "strong", "workstation"};
constexpr std::array<const char*, 4> kBasisWords{"no_gpu", "memory_unreadable", "shared_memory", "dedicated_vram"};
// decode_request casts the position found here to Request::Action, so a new action needs the same
// place in both.
constexpr std::array<const char*, 9> kActionWords{"status", "check_machine", "refresh_machine",
                                                   "configure_array", "accept_disclosures", "complete",
                                                   "prepare_bundled", "preview_additions", "review_additions"};

// On failure this returns from the enclosing function, so it fits only functions whose result can
// be built from a Status. The target is assigned on success only, and the loop form makes the
// macro a single statement.
#define TRY_ASSIGN(lhs, expr)                      \
  do {                                             \
    auto _r = (expr);                              \
    if (!_r.ok()) return _r.status();              \
    lhs = std::move(_r.value());                   \
  } while (0)

// A member missing from the object form arrives as nullptr and is refused by enum_of or text_of,
// so all three are required in both forms. in_request only widens how the kind may be spelled.
Result<Device> decode_device(const Json& v, bool in_request) {
  std::vector<const Json*> f;
  TRY_ASSIGN(f, fields_of(v, {"kind", "label", "address"}, 3, 3));
  Device d;
  TRY_ASSIGN(d.kind, (enum_of<DeviceKind>(f[0], kKindWords, in_request)));
  TRY_ASSIGN(d.label, text_of(f[1]));
  TRY_ASSIGN(d.address, text_of(f[2]));
  return d;
}

Result<std::vector<Device>> decode_devices(const Json* v, bool in_request) {
  if (!v || !v->is_array()) return refuse("devices must be an array");
  std::vector<Device> out;
  for (const Json& e : *v) {
    auto d = decode_device(e, in_request);
    if (!d.ok()) return d.status();
    out.push_back(std::move(*d));
  }
  return out;
}

Result<ArrayPlan> decode_plan(const Json& v) {
  std::vector<const Json*> f;
  TRY_ASSIGN(f, fields_of(v, {"mode", "devices"}, 2, 2));
  ArrayPlan p;
  TRY_ASSIGN(p.mode, (enum_of<ArrayMode>(f[0], kModeWords, false)));
  TRY_ASSIGN(p.devices, decode_devices(f[1], false));
  return p;
}

// Writes the object form even when the plan was read as an array, so a full save changes the
// layout of such a record but not its meaning.
Json encode_plan(const ArrayPlan& p) {
  Json devices = Json::array();
  for (const auto& d : p.devices) {
    devices.push_back(Json{{"address", d.address},
                           {"kind", kKindWords[static_cast<std::size_t>(d.kind)]},
                           {"label", d.label}});
  }
  return Json{{"devices", std::move(devices)}, {"mode", kModeWords[static_cast<std::size_t>(p.mode)]}};
}

template <typename T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// ---- UTF-8 ----------------------------------------------------------------------------------------------------

// Code points of a UTF-8 text; nothing when the bytes are not UTF-8.
std::optional<std::vector<char32_t>> code_points(const std::string& s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t n;
    // The leading byte gives the length and the first bits, and each following byte adds six. E2
    // 82 AC starts with 0x2, becomes 0x82 and ends as 0x20AC.
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else return std::nullopt;
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (i + n > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses forms longer than needed, surrogates and values above 0x10FFFF. The bytes C0 80 give
    // code point 0 with n = 2 and fail, so a control character has no second spelling.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Has to be asked of code points, not bytes: the values 0x80 to 0x9F also occur as continuation
// bytes of ordinary text, like the 82 in E2 82 AC.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool lower_hex(const std::string& s, std::size_t len) {
  if (s.size() != len) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Text of at most `max` bytes without control characters, blank allowed.
bool plain_text(const std::optional<std::string>& t, std::size_t max) {
  // An absent text passes, and so does an empty one.
  return !t || valid_text(*t, max, true);
}

}  // namespace

const char* phase_word(Phase p) { return kPhaseWords[static_cast<std::size_t>(p)]; }

// ---- Record rules ---------------------------------------------------------------------------------------------

bool has_control_chars(const std::string& text) {
  auto cps = code_points(text);
  // Bytes that are not UTF-8 count as having control characters, so a caller that refuses on true
  // also refuses undecodable text.
  if (!cps) return true;
  return std::any_of(cps->begin(), cps->end(), is_control);
}

bool valid_text(const std::string& text, std::size_t max_bytes, bool allow_blank) {
  // The limit counts bytes, not characters: 50 letters of two bytes each fail a limit of 80.
  // Checking it first also bounds the decoding work.
  if (text.size() > max_bytes) return false;
  auto cps = code_points(text);
  if (!cps) return false;
  if (std::any_of(cps->begin(), cps->end(), is_control)) return false;
  // all_of over no elements is true, so an empty text counts as blank and is refused here unless
  // blanks are allowed.
  if (!allow_blank && std::all_of(cps->begin(), cps->end(), is_unicode_space)) return false;
  return true;
}

bool is_sha256_hex(const Json& v) { return v.is_string() && lower_hex(v.get<std::string>(), 64); }

bool valid_permissions(const Json& v) {
  if (!v.is_array()) return false;
  // An empty list passes. Repeated permissions pass here too; build_bundled_review refuses them in
  // a fresh listing.
  return std::all_of(v.begin(), v.end(),
                     [](const Json& p) { return p.is_string() && valid_text(p.get<std::string>(), 256, false); });
}

bool valid_array_plan(const ArrayPlan& plan) {
  if (plan.devices.size() > 32) return false;
  // Devices belong to a PLAN_REMOTE plan. A LOCAL_ONLY plan has to be empty, while a PLAN_REMOTE
  // plan may be.
  if (!plan.devices.empty() && plan.mode != ArrayMode::PlanRemote) return false;
  for (const auto& d : plan.devices) {
    if (!valid_text(d.label, 80, false)) return false;
    // Unlike the label, the address may be empty or blank. has_control_chars also turns away bytes
    // that are not UTF-8.
    if (d.address.size() > 255 || has_control_chars(d.address)) return false;
  }
  return true;
}

bool valid_gpus(const std::vector<Gpu>& gpus) {
  if (gpus.size() > 8) return false;
  for (const auto& g : gpus) {
    if (!plain_text(g.model, 200) || !plain_text(g.vendor, 64) || !plain_text(g.driver, 64)) return false;
    if (g.vram_bytes) {
      // From 2^53 upwards a double no longer holds every whole number, so a reader that keeps JSON
      // numbers as doubles could change the value.
      if (*g.vram_bytes >= (std::uint64_t{1} << 53)) return false;
      // Together with the last check of this loop, a GPU marked as unified carries neither a
      // memory size nor a memory source.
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
  // The vendor word must agree with the id. "10de" demands Nvidia, and an id outside the three
  // demands Other, so "8086" stored with Other is refused.
  LegacyVendor expected = LegacyVendor::Other;
  if (g.vendor_id == "8086") expected = LegacyVendor::Intel;
  else if (g.vendor_id == "1002") expected = LegacyVendor::Amd;
  else if (g.vendor_id == "10de") expected = LegacyVendor::Nvidia;
  if (g.vendor != expected) return false;
  // read_machine relies on this rule: it dereferences vram_bytes of every dedicated entry without
  // asking again.
  if (g.memory_kind == LegacyMemoryKind::Dedicated && !g.vram_bytes) return false;
  if (g.vram_bytes && (*g.vram_bytes < 1 || *g.vram_bytes > (std::uint64_t{1} << 50))) return false;
  // A size and its source come together: a size with source None is refused, and so is a source
  // without a size.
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
  // The member has to be present and true; an entry recorded as not verified makes the whole
  // record corrupt. Members beyond the five looked at here are let through, since
  // build_bundled_review checks the exact key set on a fresh listing.
  if (verified == e.end() || !verified->is_boolean() || !verified->get<bool>()) return false;
  auto id = e.find("module_id");
  if (id == e.end() || !id->is_string() || !valid_text(id->get<std::string>(), 128, false)) return false;
  auto sha = e.find("module_sha256");
  if (sha == e.end() || !is_sha256_hex(*sha)) return false;
  auto count = e.find("asset_count");
  if (count == e.end() || !is_unsigned(*count)) return false;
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
  // From DISCLOSURES_ACCEPTED on, a module list must be recorded. apply refuses the acceptance on
  // an empty list for the same reason, as the result could not be saved.
  if (c.bundled.empty() && c.phase >= Phase::DisclosuresAccepted) return bad;
  // A machine is present exactly when the phase is past WELCOME. Code that changes one of the two
  // must change the other in the same step, as check_machine does.
  if (c.machine.has_value() != (c.phase != Phase::Welcome)) return bad;
  if (c.machine) {
    const MachineWire& m = *c.machine;
    if (!valid_text(m.os, 80, false) || !valid_text(m.architecture, 80, false)) return bad;
    if (!plain_text(m.os_version, 200) || !plain_text(m.cpu_model, 200)) return bad;
    if (m.logical_cpus && (*m.logical_cpus < 1 || *m.logical_cpus > 1000000)) return bad;
    const std::string& b = m.display_backend;
    // The backend and the display flag must agree: "x11" without a display fails, and so does
    // "none" with one. "macos" and "win32" count only on their own system and with a display.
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
  // dispatch writes the record only when this answers false, so a field added to Core must be
  // compared here or a change to it alone is not saved.
  if (a.schema != b.schema || a.phase != b.phase || a.machine != b.machine || !(a.array == b.array)) return false;
  if (a.bundled.size() != b.bundled.size()) return false;
  for (std::size_t i = 0; i < a.bundled.size(); ++i) {
    if (!norvi::strict_equal(a.bundled[i], b.bundled[i])) return false;
  }
  return true;
}

// ---- Codecs ---------------------------------------------------------------------------------------------------

Result<Gpu> decode_gpu(const Json& v) {
  std::vector<const Json*> f;
  // An array may leave off the last three fields, and an object may leave off any of them: {}
  // decodes to a GPU of which nothing is known.
  TRY_ASSIGN(f, fields_of(v, {"model", "vendor", "driver", "vram_bytes", "vram_source", "compute_engines",
                              "unified_memory"},
                          4, 7));
  Gpu g;
  TRY_ASSIGN(g.model, opt_text_of(f[0]));
  TRY_ASSIGN(g.vendor, opt_text_of(f[1]));
  TRY_ASSIGN(g.driver, opt_text_of(f[2]));
  TRY_ASSIGN(g.vram_bytes, opt_u64_of(f[3]));
  TRY_ASSIGN(g.vram_source, opt_text_of(f[4]));
  // The decoder bounds this to 32 bits only, and valid_gpus then sets the limit of 256. A stored
  // 300 therefore decodes and is refused by validate_state.
  TRY_ASSIGN(g.compute_engines, opt_u64_of(f[5], 4294967295u));
  if (!is_null_or_absent(f[6])) {
    if (!f[6]->is_boolean()) return refuse("unified_memory must be a boolean");
    g.unified_memory = f[6]->get<bool>();
  }
  return g;
}

Result<LegacyGpu> decode_legacy_gpu(const Json& v) {
  std::vector<const Json*> f;
  // The array form needs exactly 8 elements, one more than decode_gpu takes at most, so a GPU
  // array fits one of the two layouts and not both.
  TRY_ASSIGN(f, fields_of(v, {"vendor", "vendor_id", "device_id", "name", "driver", "memory_kind", "vram_bytes",
                              "vram_source"},
                          8, 8));
  LegacyGpu g;
  TRY_ASSIGN(g.vendor, (enum_of<LegacyVendor>(f[0], kLegacyVendorWords, false)));
  TRY_ASSIGN(g.vendor_id, text_of(f[1]));
  TRY_ASSIGN(g.device_id, text_of(f[2]));
  TRY_ASSIGN(g.name, opt_text_of(f[3]));
  TRY_ASSIGN(g.driver, opt_text_of(f[4]));
  TRY_ASSIGN(g.memory_kind, (enum_of<LegacyMemoryKind>(f[5], kMemoryKindWords, false)));
  TRY_ASSIGN(g.vram_bytes, opt_u64_of(f[6]));
  TRY_ASSIGN(g.vram_source, (enum_of<LegacyVramSource>(f[7], kVramSourceWords, false)));
  return g;
}

Result<LegacyGpuStrength> decode_gpu_strength(const Json& v) {
  std::vector<const Json*> f;
  TRY_ASSIGN(f, fields_of(v, {"tier", "basis", "gpu_index", "ruled"}, 4, 4));
  LegacyGpuStrength s;
  TRY_ASSIGN(s.tier, (enum_of<LegacyTier>(f[0], kTierWords, false)));
  TRY_ASSIGN(s.basis, (enum_of<LegacyBasis>(f[1], kBasisWords, false)));
  TRY_ASSIGN(s.gpu_index, opt_u64_of(f[2]));
  TRY_ASSIGN(s.ruled, bool_of(f[3]));
  return s;
}

Result<StoredMachine> decode_stored_machine(const Json& v) {
  std::vector<const Json*> f;
  // "gpus" and "gpu_strength" may be left off the end of an array. A missing "gpus" means no
  // entries, whereas null is refused because it is not an array.
  TRY_ASSIGN(f, fields_of(v, {"os", "os_version", "architecture", "cpu_model", "logical_cpus", "memory_bytes",
                              "display_available", "display_backend", "gpus", "gpu_strength"},
                          8, 10));
  StoredMachine s;
  MachineWire& m = s.machine;
  TRY_ASSIGN(m.os, text_of(f[0]));
  TRY_ASSIGN(m.os_version, opt_text_of(f[1]));
  TRY_ASSIGN(m.architecture, text_of(f[2]));
  TRY_ASSIGN(m.cpu_model, opt_text_of(f[3]));
  TRY_ASSIGN(m.logical_cpus, opt_u64_of(f[4]));
  TRY_ASSIGN(m.memory_bytes, opt_u64_of(f[5]));
  TRY_ASSIGN(m.display_available, bool_of(f[6]));
  TRY_ASSIGN(m.display_backend, text_of(f[7]));
  if (f[8]) {
    if (!f[8]->is_array()) return refuse("gpus must be an array");
    for (const Json& e : *f[8]) {
      // The layout is found by trying. An older entry must have "vendor_id", which decode_gpu
      // refuses as an unknown field, so the order of the attempts does not change the outcome.
      // Limits on the values are checked later.
      if (auto g = decode_gpu(e); g.ok()) {
        s.gpus.emplace_back(std::move(*g));
      } else if (auto l = decode_legacy_gpu(e); l.ok()) {
        s.gpus.emplace_back(std::move(*l));
      } else {
        return refuse("data did not match any variant of untagged enum GpuWire");
      }
    }
  }
  if (!is_null_or_absent(f[9])) {
    auto strength = decode_gpu_strength(*f[9]);
    if (!strength.ok()) return strength.status();
    s.gpu_strength = *strength;
  }
  return s;
}

Result<MachineWire> read_machine(const StoredMachine& stored) {
  MachineWire m = stored.machine;
  m.gpus.clear();
  const bool any_legacy = std::any_of(stored.gpus.begin(), stored.gpus.end(),
                                      [](const GpuWire& g) { return std::holds_alternative<LegacyGpu>(g); });
  // No older entry and no stored verdict means the current layout, and each entry can be taken as
  // a Gpu. An empty list that comes with a verdict still goes down the older path.
  if (!any_legacy && !stored.gpu_strength) {
    for (const auto& g : stored.gpus) m.gpus.push_back(std::get<Gpu>(g));
    m.legacy = false;
    return m;
  }
  const Status bad = Status::Error(kCorrupt);
  // The older layout is accepted only as a whole: a missing verdict, or one current entry among
  // older ones, makes the record corrupt.
  if (stored.gpus.size() > 8 || !stored.gpu_strength) return bad;
  std::vector<LegacyGpu> entries;
  for (const auto& g : stored.gpus) {
    if (!std::holds_alternative<LegacyGpu>(g)) return bad;
    const auto& l = std::get<LegacyGpu>(g);
    if (!valid_legacy_gpu(l)) return bad;
    entries.push_back(l);
  }
  // The verdict older versions derived from the entries.
  LegacyTier tier = LegacyTier::None;
  LegacyBasis basis = LegacyBasis::NoGpu;
  std::optional<std::uint64_t> index;
  if (!entries.empty()) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].memory_kind != LegacyMemoryKind::Dedicated) continue;
      // With >= the later entry wins a tie: dedicated sizes of 8, 24 and 24 GiB give index 2. The
      // verdict below compares the index too, so changing this to > would refuse such stored
      // records.
      if (!best || *entries[i].vram_bytes >= *entries[*best].vram_bytes) best = i;
    }
    if (best) {
      const std::uint64_t vram = *entries[*best].vram_bytes;
      constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
      // The limits are inclusive and tested from the top: exactly 12 GiB is Strong, one byte less
      // is Capable, and anything under 6 GiB is Light.
      tier = vram >= 24 * GiB ? LegacyTier::Workstation
             : vram >= 12 * GiB ? LegacyTier::Strong
             : vram >= 6 * GiB  ? LegacyTier::Capable
                                : LegacyTier::Light;
      basis = LegacyBasis::DedicatedVram;
      index = *best;
    } else {
      auto shared = std::find_if(entries.begin(), entries.end(),
                                 [](const LegacyGpu& g) { return g.memory_kind == LegacyMemoryKind::Shared; });
      if (shared != entries.end()) {
        tier = LegacyTier::Light;
        basis = LegacyBasis::SharedMemory;
        index = static_cast<std::uint64_t>(shared - entries.begin());
      } else {
        // Entries exist but none is dedicated or shared, so the memory of all of them is unknown
        // and the first one stands for the list.
        tier = LegacyTier::Unknown;
        basis = LegacyBasis::MemoryUnreadable;
        index = 0;
      }
    }
  }
  const LegacyGpuStrength& s = *stored.gpu_strength;
  // The stored verdict must equal the one worked out from the entries, and "ruled" must be false.
  // For an empty list that means None, NoGpu and no index.
  if (s.tier != tier || s.basis != basis || s.ruled || s.gpu_index != index) return bad;
  for (const auto& l : entries) {
    Gpu g;
    // Only the name, vendor word and driver carry over. The memory size and source are left unset,
    // and the legacy flag below lets view_of tell the page that a refresh is needed.
    g.model = l.name;
    g.vendor = kLegacyVendorWords[static_cast<std::size_t>(l.vendor)];
    g.driver = l.driver;
    m.gpus.push_back(std::move(g));
  }
  m.legacy = true;
  return m;
}

Result<Core> decode_core(const Json& v) {
  std::vector<const Json*> f;
  TRY_ASSIGN(f, fields_of(v, {"schema", "phase", "machine", "array", "bundled"}, 5, 5));
  Core c;
  TRY_ASSIGN(c.schema, text_of(f[0]));
  TRY_ASSIGN(c.phase, (enum_of<Phase>(f[1], kPhaseWords, false)));
  // An absent or null machine is no refusal here; validate_state decides whether the phase allows
  // it. Apart from the older GPU layout, this function checks shape and not limits.
  if (!is_null_or_absent(f[2])) {
    auto stored = decode_stored_machine(*f[2]);
    if (!stored.ok()) return stored.status();
    auto machine = read_machine(*stored);
    if (!machine.ok()) return machine.status();
    c.machine = std::move(*machine);
  }
  if (!f[3]) return refuse("missing array");
  TRY_ASSIGN(c.array, decode_plan(*f[3]));
  if (!f[4] || !f[4]->is_array()) return refuse("bundled must be an array");
  c.bundled.assign(f[4]->begin(), f[4]->end());
  return c;
}

// Neither the legacy flag nor a "gpu_strength" is written. A machine that read_machine converted
// is therefore stored in the current layout after a full save.
Json encode_machine(const MachineWire& m) {
  Json gpus = Json::array();
  for (const auto& g : m.gpus) {
    Json o{{"model", opt_json(g.model)},           {"vendor", opt_json(g.vendor)},
           {"driver", opt_json(g.driver)},         {"vram_bytes", opt_json(g.vram_bytes)},
           {"vram_source", opt_json(g.vram_source)}, {"compute_engines", opt_json(g.compute_engines)}};
    // An unknown value is left out here, while the other optional members are written as null.
    // decode_gpu reads both as absent.
    if (g.unified_memory) o["unified_memory"] = *g.unified_memory;
    gpus.push_back(std::move(o));
  }
  return Json{{"os", m.os},
              {"os_version", opt_json(m.os_version)},
              {"architecture", m.architecture},
              {"cpu_model", opt_json(m.cpu_model)},
              {"logical_cpus", opt_json(m.logical_cpus)},
              {"memory_bytes", opt_json(m.memory_bytes)},
              {"display_available", m.display_available},
              {"display_backend", m.display_backend},
              {"gpus", std::move(gpus)}};
}

Json encode_core(const Core& c) {
  Json bundled = Json::array();
  for (const auto& e : c.bundled) bundled.push_back(e);
  return Json{{"array", encode_plan(c.array)},
              {"bundled", std::move(bundled)},
              {"machine", c.machine ? encode_machine(*c.machine) : Json(nullptr)},
              {"phase", phase_word(c.phase)},
              {"schema", c.schema}};
}

Result<Request> decode_request(const Json& v) {
  // The action word and the variant's fields, by name (object form) or in order (array form).
  std::string action_word;
  std::vector<std::pair<std::string, const Json*>> given;  // object form: named members
  std::vector<const Json*> ordered;                          // array form: positional members
  const bool as_object = v.is_object();
  if (as_object) {
    auto a = v.find("action");
    if (a == v.end() || !a->is_string()) return refuse("missing action");
    action_word = a->get<std::string>();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() != "action") given.emplace_back(it.key(), &it.value());
    }
  } else if (v.is_array()) {
    if (v.empty() || !v[0].is_string()) return refuse("missing action");
    action_word = v[0].get<std::string>();
    for (std::size_t i = 1; i < v.size(); ++i) ordered.push_back(&v[i]);
  } else {
    return refuse("expected a request");
  }
  auto pos = std::find(kActionWords.begin(), kActionWords.end(), action_word);
  if (pos == kActionWords.end()) return refuse("unknown action");
  Request r;
  r.action = static_cast<Request::Action>(pos - kActionWords.begin());

  // The order of these names fixes what f[0] and f[1] mean below. Actions without an entry take no
  // members, so {"action": "status", "mode": "LOCAL_ONLY"} is refused for an unknown field.
  std::vector<const char*> names;
  switch (r.action) {
    case Request::Action::ConfigureArray: names = {"mode", "devices"}; break;
    case Request::Action::AcceptDisclosures: names = {"acknowledged"}; break;
    case Request::Action::ReviewAdditions: names = {"acknowledged", "reviewed"}; break;
    default: break;
  }
  std::vector<const Json*> f(names.size(), nullptr);
  if (as_object) {
    for (const auto& [key, value] : given) {
      auto n = std::find_if(names.begin(), names.end(), [&](const char* x) { return key == x; });
      if (n == names.end()) return refuse("unknown field " + key);
      f[static_cast<std::size_t>(n - names.begin())] = value;
    }
    // Each named member is required. This is also what allows f[1] to be dereferenced below
    // without a null check.
    for (const Json* x : f) {
      if (!x) return refuse("missing field");
    }
  } else {
    // The action word is already taken off, so ["configure_array", "LOCAL_ONLY", []] has two
    // ordered members for two names.
    if (ordered.size() != names.size()) return refuse("invalid length");
    f = ordered;
  }
  switch (r.action) {
    case Request::Action::ConfigureArray:
      TRY_ASSIGN(r.plan.mode, (enum_of<ArrayMode>(f[0], kModeWords, true)));
      TRY_ASSIGN(r.plan.devices, decode_devices(f[1], true));
      break;
    case Request::Action::AcceptDisclosures:
      TRY_ASSIGN(r.acknowledged, bool_of(f[0]));
      break;
    case Request::Action::ReviewAdditions:
      TRY_ASSIGN(r.acknowledged, bool_of(f[0]));
      if (!f[1]->is_array()) return refuse("reviewed must be an array");
      r.reviewed.assign(f[1]->begin(), f[1]->end());
      break;
    default:
      break;
  }
  return r;
}

std::vector<Json> review_additions_of(const std::vector<Json>& current, const std::vector<Json>& recorded) {
  std::vector<Json> out;
  for (const auto& e : current) {
    // An entry counts as known only if the whole of it is equal. A module with a new checksum is
    // thus an addition again, while one that has gone from the listing is not reported.
    const bool known = std::any_of(recorded.begin(), recorded.end(),
                                   [&](const Json& r) { return norvi::strict_equal(e, r); });
    if (!known) out.push_back(e);
  }
  return out;
}

std::vector<Json> changed_module_ids(const std::vector<Json>& current, const std::vector<Json>& recorded) {
  auto member = [](const Json& e, const char* key) {
    if (!e.is_object()) return Json(nullptr);
    auto it = e.find(key);
    return it == e.end() ? Json(nullptr) : *it;
  };
  std::vector<Json> out;
  for (const auto& e : current) {
    const Json id = member(e, "module_id");
    const Json perms = member(e, "permissions");
    // Only the id and the permissions are compared. A module whose checksum alone changed appears
    // among the additions but not here; a module not recorded before appears in both.
    const bool known = std::any_of(recorded.begin(), recorded.end(), [&](const Json& r) {
      return norvi::strict_equal(member(r, "module_id"), id) && norvi::strict_equal(member(r, "permissions"), perms);
    });
    if (!known) out.push_back(id);
  }
  return out;
}

// ---- Store ----------------------------------------------------------------------------------------------------

namespace {

namespace fs = norvi::fs;

constexpr const char kStateFile[] = "state.json";
constexpr const char kLockFile[] = "state.lock";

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

// The folder "core", opened by a link-free walk from "/" and checked to be the effective user's, mode 0700.
// Nothing when it does not exist and `create` is false.
Result<std::optional<fs::DirChain>> open_core_chain(const std::string& path, bool create) {
  auto pieces = fs::split_absolute(path, fs::DotPolicy::kRefuse);
  if (!pieces.ok()) return code(kCustody);
  fs::WalkOptions options;
  options.create_missing = create;
  auto chain = fs::DirChain::open(path, options);
  if (!chain.ok()) {
    switch (chain.kind()) {
      // Absence is an answer for a reader, but a failure for a caller that asked for the folder to
      // be created.
      case fs::FsError::kNotFound:
        if (!create) return std::optional<fs::DirChain>();
        return code(kStorage);
      case fs::FsError::kSymlink:
      case fs::FsError::kNotDirectory:
      case fs::FsError::kInvalidPath:
        return code(kCustody);
      default:
        return code(kStorage);
    }
  }
  // The identity comes from the chain just opened, and callers then work through its descriptor,
  // so the folder that was checked is the folder that is used.
  auto id = chain->final_identity();
  if (!id.ok()) return code(kStorage);
  if (!fs::check_private_directory(*id, fs::DirRule::kExact0700).ok()) return code(kCustody);
  return std::optional<fs::DirChain>(std::move(*chain));
}

Result<std::optional<StoredState>> read_state_at(const std::string& core_dir) {
  auto chain = open_core_chain(core_dir, false);
  if (!chain.ok()) return chain.status();
  if (!chain->has_value()) return std::optional<StoredState>();
  auto record = fs::read_record_at((*chain)->fd(), kStateFile, fs::RecordRule::kExact0600, kMaxStateBytes);
  if (!record.ok()) {
    return record.kind() == fs::FsError::kTooLarge ? code(kCustody) : store_failure(record.failure());
  }
  // No file yet is not an error: the caller gets an empty optional, and dispatch then starts from
  // new_state.
  if (!record->has_value()) return std::optional<StoredState>();
  auto parsed = norvi::parse_strict((*record)->bytes);
  if (!parsed.ok()) return code(kCorrupt);
  auto core = decode_core(*parsed);
  if (!core.ok()) return code(kCorrupt);
  if (!validate_state(*core).ok()) return code(kCorrupt);
  // The parsed document is kept next to the decoded record because review_additions replaces one
  // member of it and leaves the rest as it was stored.
  return std::optional<StoredState>(StoredState{std::move(*core), std::move(*parsed)});
}

std::string temp_prefix() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A clock set before the epoch would give a negative number and put a second minus sign into the
  // name, so it counts as 0.
  const long long ns = since.count() < 0 ? 0 : duration_cast<nanoseconds>(since).count();
  return ".state-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + "-";
}

}  // namespace

Result<DirState> open_core_dir(const std::string& path, bool create) {
  // The folder is closed again on return, so the answer holds for this moment only and gives the
  // caller no hold on the folder.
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
  // The document is decoded and validated just as read_state_at would do it, so that a write
  // cannot leave a file the next start refuses as corrupt.
  auto core = decode_core(document);
  if (!core.ok() || !validate_state(*core).ok()) return code(kCorrupt);
  auto text = norvi::dump_compact_checked(document);
  // This is the limit that reading uses as well; a larger file could be written but not read back.
  if (!text.ok() || text->size() > kMaxStateBytes) return code(kStorage);
  // The folder is not created here. take_state_lock has done that, so a missing folder at this
  // point is a storage failure.
  auto chain = open_core_chain(core_dir, false);
  if (!chain.ok()) return chain.status();
  if (!chain->has_value()) return code(kStorage);
  fs::PublishOptions options;
  options.temp_prefix = temp_prefix();
  options.temp_suffix = "";
  options.replace = fs::Replace::kOverwrite;
  auto published = fs::publish_at((*chain)->fd(), kStateFile, *text, options);
  if (!published.ok()) return code(kStorage);
  return Status::Ok();
}

Status save_state(const std::string& core_dir, const Core& c) {
  if (!validate_state(c).ok()) return code(kCorrupt);
  // write_state decodes the encoded record once more, which also checks that encode_core and
  // decode_core still agree.
  return write_state(core_dir, encode_core(c));
}

Result<bool> is_complete(const velko_norvi::CoreSetup& state) {
  auto read = load_state(state);
  if (!read.ok()) return read.status();
  // No record at all means setup is not complete, which is not an error. A record that cannot be
  // read is one, so callers must keep the two apart.
  return read->has_value() && (*read)->phase == Phase::Complete;
}

Result<std::vector<Json>> completed_bundled_review(const velko_norvi::CoreSetup& state) {
  auto read = load_state(state);
  if (!read.ok()) return read.status();
  if (!read->has_value() || (*read)->phase != Phase::Complete) return code(kIncomplete);
  return (*read)->bundled;
}

// Members are destroyed in reverse order, so the lock goes before the folder chain it was taken
// in. Keep the chain first.
struct StateLock::Held {
  fs::DirChain chain;
  fs::HeldLock lock;
};
StateLock::StateLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
StateLock::StateLock(StateLock&& other) noexcept = default;
StateLock::~StateLock() = default;

Status StateLock::still_binds() const {
  // Moving a StateLock empties the source, and an emptied one answers a custody failure instead of
  // reaching through a null pointer.
  if (!held_) return code(kCustody);
  // Both halves are looked at again, the folder with its mode and then the lock file inside it,
  // because either could have been replaced on disk while the lock was held.
  auto current = held_->chain.verify();
  if (!current.ok()) return current.kind() == fs::FsError::kIo ? code(kStorage) : code(kCustody);
  if (!fs::check_private_directory(*current, fs::DirRule::kExact0700).ok()) return code(kCustody);
  if (!held_->lock.still_binds(held_->chain.fd(), fs::RecordRule::kExact0600).ok()) return code(kCustody);
  return Status::Ok();
}

Result<StateLock> take_state_lock(const std::string& core_dir) {
  // Creates the folder when it is missing. As dispatch takes the lock for every action it carries
  // out, even "status" on a new installation leaves the folder behind.
  auto chain = open_core_chain(core_dir, true);
  if (!chain.ok()) return chain.status();
  if (!chain->has_value()) return code(kStorage);
  int tries = 0;
  fs::LockWait wait;
  wait.pause = std::chrono::milliseconds(kLockRetryMs);
  wait.timeout = std::chrono::milliseconds(60000);  // the try count below ends the wait first
  // Counts attempts and ends the wait with kBusy at the call after the last permitted one. The
  // counter is captured by reference, so it must outlive the acquire_lock_file call.
  wait.before_attempt = [&tries]() -> fs::FsStatus {
    if (++tries > kLockTries) return fs::FsFailure{fs::FsError::kBusy, 0, -1};
    return fs::FsStatus::Ok();
  };
  auto lock = fs::acquire_lock_file((*chain)->fd(), kLockFile, fs::RecordRule::kExact0600, wait);
  if (!lock.ok()) {
    if (lock.kind() == fs::FsError::kBusy) return code(kBusy);
    if (lock.kind() == fs::FsError::kNotFound) return code(kCustody);
    return store_failure(lock.failure());
  }
  return StateLock(std::make_unique<StateLock::Held>(StateLock::Held{std::move(**chain), std::move(*lock)}));
}

// ---- Built-in module review -----------------------------------------------------------------------------------

Result<std::vector<Json>> list_bundled_modules(velko_norvi::Modules* modules) {
  if (!modules) return Status::Error("CORE_BUNDLES_UNAVAILABLE");
  auto guard = modules->lock();
  if (guard.poisoned()) return Status::Error("Module registry lock failed.");
  // The guarded value is either a start-up failure text or the host. The text is passed on as the
  // status code, which handle_request puts into "error".
  if (const auto* failure = std::get_if<std::string>(&*guard)) return Status::Error(*failure);
  return module_host::verify_core_bundles(std::get<module_host::ModuleHost>(*guard));
}

Result<BundledPreview> build_bundled_review(const Core& c, const std::vector<Json>& listing) {
  const Status required = Status::Error("CORE_BUNDLE_VERIFICATION_REQUIRED");
  if (listing.empty() || listing.size() > 32) return required;
  static const std::array<const char*, 7> kKeys{"module_id", "display_name", "module_version", "module_sha256",
                                                "permissions", "asset_count", "verified"};
  std::vector<std::string> seen_ids;
  for (const Json& e : listing) {
    // Exactly seven members, with each of the seven names present, leaves no room for an unknown
    // one. Presence is settled before the members are read by name.
    if (!e.is_object() || e.size() != kKeys.size()) return required;
    for (const char* k : kKeys) {
      if (!e.contains(k)) return required;
    }
    const Json& perms = e["permissions"];
    if (!perms.is_array()) return required;
    // An id that is not text becomes an empty string for this comparison only; validate_state
    // below refuses the entry itself.
    const std::string id = e["module_id"].is_string() ? e["module_id"].get<std::string>() : std::string();
    if (std::find(seen_ids.begin(), seen_ids.end(), id) != seen_ids.end()) return required;
    seen_ids.push_back(id);
    const Json& name = e["display_name"];
    if (!name.is_string() || !valid_text(name.get<std::string>(), 256, false)) return required;
    const Json& version = e["module_version"];
    if (!version.is_string() || !valid_text(version.get<std::string>(), 128, false)) return required;
    for (std::size_t i = 0; i < perms.size(); ++i) {
      for (std::size_t j = i + 1; j < perms.size(); ++j) {
        if (norvi::strict_equal(perms[i], perms[j])) return required;
      }
    }
  }
  // The listing is tried out as the recorded list on a copy, so its entries meet the same limits
  // as stored ones and c stays as it is.
  Core copy = c;
  copy.bundled = listing;
  if (!validate_state(copy).ok()) return required;
  BundledPreview p;
  p.listing = listing;
  p.additions = review_additions_of(listing, c.bundled);
  p.permission_changes = changed_module_ids(listing, c.bundled);
  return p;
}

// ---- Requests -------------------------------------------------------------------------------------------------

namespace {

bool same_list(const std::vector<Json>& a, const std::vector<Json>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!norvi::strict_equal(a[i], b[i])) return false;
  }
  return true;
}

struct Applied {
  std::optional<BundledPreview> preview;  // preview_additions, review_additions
  bool partial_rewrite = false;
};

// Changes c in memory only. After a refusal the caller must drop c and save nothing, as dispatch
// does by returning at once.
Result<Applied> apply(Core& c, const Request& r, const std::optional<std::vector<Json>>& listing) {
  using A = Request::Action;
  Applied out;
  switch (r.action) {
    case A::Status:
      break;
    case A::CheckMachine:
      // Past WELCOME this action does nothing, so repeating it neither probes again nor writes. A
      // new probe is what refresh_machine is for.
      if (c.phase == Phase::Welcome) {
        c.machine = probe_machine();
        c.phase = Phase::DeviceChecked;
      }
      break;
    case A::RefreshMachine:
      if (c.phase == Phase::Welcome) return code("CORE_PHASE_REQUIRED");
      // Replaces the whole machine and leaves the phase alone. This also ends the legacy state of
      // a machine read from the older layout, whose GPU memory was unknown.
      c.machine = probe_machine();
      break;
    case A::ConfigureArray:
      if (c.phase == Phase::Welcome) return code("CORE_PHASE_REQUIRED");
      if (!valid_array_plan(r.plan)) return code("CORE_ARRAY_INVALID");
      // Once the disclosures are accepted, the same plan may be sent again without effect, but a
      // different one is refused.
      if (c.phase >= Phase::DisclosuresAccepted && !(r.plan == c.array)) return code("CORE_PHASE_LOCKED");
      c.array = r.plan;
      // Advances from DEVICE_CHECKED only, so that changing the plan again later does not move the
      // phase back.
      if (c.phase == Phase::DeviceChecked) c.phase = Phase::ArrayReviewed;
      break;
    case A::AcceptDisclosures:
      if (!r.acknowledged) return code("CORE_DISCLOSURES_REQUIRED");
      if (c.phase < Phase::ArrayReviewed) return code("CORE_PHASE_REQUIRED");
      if (c.bundled.empty()) return code("CORE_BUNDLE_VERIFICATION_REQUIRED");
      // A repeated acceptance in a later phase succeeds without changing anything, so COMPLETE
      // does not fall back.
      if (c.phase == Phase::ArrayReviewed) c.phase = Phase::DisclosuresAccepted;
      break;
    case A::Complete: {
      if (c.phase < Phase::DisclosuresAccepted) return code("CORE_PHASE_REQUIRED");
      if (!listing || listing->empty()) return code("CORE_BUNDLE_VERIFICATION_REQUIRED");
      Core copy = c;
      copy.bundled = *listing;
      if (!validate_state(copy).ok()) return code(kCorrupt);
      // The modules present now must be those recorded by prepare_bundled, in the same order.
      // Otherwise setup would complete on a list that is not the accepted one.
      if (!same_list(*listing, c.bundled)) return code("CORE_BUNDLED_REVIEW_CHANGED");
      c.phase = Phase::Complete;
      break;
    }
    case A::PrepareBundled: {
      if (!listing || listing->empty()) return code("CORE_BUNDLE_VERIFICATION_REQUIRED");
      Core copy = c;
      copy.bundled = *listing;
      if (!validate_state(copy).ok()) return code(kCorrupt);
      // Before the acceptance the recorded list may be replaced freely, in any phase. After it,
      // only an equal list passes, and then nothing changes.
      if (c.phase >= Phase::DisclosuresAccepted && !same_list(*listing, c.bundled))
        return code("CORE_BUNDLED_REVIEW_LOCKED");
      c.bundled = *listing;
      break;
    }
    case A::PreviewAdditions: {
      if (c.phase != Phase::Complete) return code("CORE_PHASE_REQUIRED");
      auto preview = build_bundled_review(c, listing ? *listing : std::vector<Json>{});
      if (!preview.ok()) return preview.status();
      out.preview = std::move(*preview);
      break;
    }
    case A::ReviewAdditions: {
      if (c.phase != Phase::Complete) return code("CORE_PHASE_REQUIRED");
      auto preview = build_bundled_review(c, listing ? *listing : std::vector<Json>{});
      if (!preview.ok()) return preview.status();
      if (!r.acknowledged) return code("CORE_DISCLOSURES_REQUIRED");
      // The page sends back what it showed. If the modules changed since its preview, the lists
      // differ and nothing is recorded, so the owner does not acknowledge entries they have not
      // seen.
      if (!same_list(r.reviewed, preview->additions)) return code("CORE_BUNDLED_PREVIEW_CHANGED");
      if (!preview->additions.empty()) {
        // The whole listing is recorded, not just the additions. With A1 and B recorded and A2, B
        // and C listed, the additions are A2 and C, and the record becomes A2, B, C.
        c.bundled = preview->listing;
        out.partial_rewrite = true;
      }
      // After a successful review nothing is left to look at, so the view carries two empty lists.
      BundledPreview empty;
      out.preview = std::move(empty);
      break;
    }
  }
  return out;
}

Json view_of(const Core& c, const Applied& applied) {
  Json view = encode_core(c);
  // This and the members below are worked out for the page and are not part of the stored record.
  view["complete"] = c.phase == Phase::Complete;
  if (applied.preview) {
    view["additions"] = Json(applied.preview->additions);
    view["permission_changes"] = Json(applied.preview->permission_changes);
    // The page gets a list in both members, also where an empty one would otherwise appear as
    // null.
    if (view["additions"].is_null()) view["additions"] = Json::array();
    if (view["permission_changes"].is_null()) view["permission_changes"] = Json::array();
  }
  if (c.machine && c.machine->legacy) view["machine"]["gpu_observation_status"] = "LEGACY_UNVERIFIED_REFRESH_REQUIRED";
  return view;
}

}  // namespace

Result<Json> dispatch(const velko_norvi::CoreSetup& state, const Json& request, velko_norvi::Modules* modules) {
  auto compact = norvi::dump_compact_checked(request);
  if (!compact.ok() || compact->size() > kMaxRequestBytes) return code("CORE_REQUEST_INVALID");
  auto decoded = decode_request(request);
  if (!decoded.ok()) return code("CORE_REQUEST_INVALID");
  const Request& r = *decoded;

  // Before the state lock: the listing of the built-in modules, under the module host's lock only.
  std::optional<std::vector<Json>> listing;
  using A = Request::Action;
  // An early look without the lock, so that the modules are not verified for a request that is
  // bound to fail. apply tests the phase again under the lock, and that test decides.
  if (r.action == A::Complete) {
    auto loaded = load_state(state);
    if (!loaded.ok()) return loaded.status();
    if (!loaded->has_value() || (*loaded)->phase < Phase::DisclosuresAccepted) return code("CORE_PHASE_REQUIRED");
  }
  if (r.action == A::Complete || r.action == A::PrepareBundled || r.action == A::PreviewAdditions ||
      r.action == A::ReviewAdditions) {
    // The module guard is released when this call returns, before the state lock is taken. The two
    // are thus not held together, and a slow verification does not block other users of the
    // record.
    auto listed = list_bundled_modules(modules);
    if (!listed.ok()) return listed.status();
    listing = std::move(*listed);
  }

  auto lock = take_state_lock(state.core_dir);
  if (!lock.ok()) return lock.status();
  auto read = read_state(state);
  if (!read.ok()) return read.status();
  Core record;
  Json document;
  if (read->has_value()) {
    record = std::move((*read)->core);
    document = std::move((*read)->document);
  } else {
    // The new record exists in memory only. It reaches the disk once an action changes it, so
    // "status" alone creates no state file.
    record = new_state();
    document = encode_core(record);
  }
  const Core before = record;
  auto applied = apply(record, r, listing);
  if (!applied.ok()) return applied.status();
  if (!same_record(before, record)) {
    // Asked right before the write: if the folder or lock file was replaced in the meantime,
    // another process could hold a lock of its own, and writing now could overwrite its work.
    if (Status bound = lock->still_binds(); !bound.ok()) return bound;
    Status written;
    if (applied->partial_rewrite) {
      Json rewritten = document;
      // The stored record may be an array of its five fields, where "bundled" is the last, at
      // index 4. Only that member is replaced, so an older machine layout with its "gpu_strength"
      // survives, which save_state would convert.
      if (rewritten.is_array() && rewritten.size() == 5) rewritten[4] = Json(record.bundled);
      else rewritten["bundled"] = Json(record.bundled);
      written = write_state(state.core_dir, rewritten);
    } else {
      written = save_state(state.core_dir, record);
    }
    if (!written.ok()) return written;
  }
  return view_of(record, *applied);
}

Json handle_request(const velko_norvi::CoreSetup& state, const std::string& window, const Json& request,
                    velko_norvi::Modules* modules) {
  // Refused before anything is read or locked, so another window cannot even learn the state.
  if (window != "main") return Json{{"error", "CORE_OWNER_WINDOW_REQUIRED"}, {"ok", false}};
  auto view = dispatch(state, request, modules);
  // Only the code goes to the page; the longer reason inside a decoding refusal stays here.
  if (!view.ok()) return Json{{"error", view.status().code()}, {"ok", false}};
  return Json{{"core", std::move(*view)}, {"ok", true}};
}

}  // namespace core_setup

namespace velko_norvi {

void register_core_setup_commands(CommandLayer& layer) {
  layer.set_body("norvi_core_request", [](const CommandCall& call) -> BodyResult {
    auto core = call.app->states().state<CoreSetup>();
    if (!core.ok()) return BodyResult::reject(Json(core.status().text()));
    auto modules = call.app->states().state<Modules>();
    // Without a module host the other actions still work; those that need the listing answer
    // CORE_BUNDLES_UNAVAILABLE.
    Modules* host = modules.ok() ? modules->get() : nullptr;
    auto request = call.args.find("request");
    // A call without "request" is handled as null, which decode_request refuses, so it ends as
    // CORE_REQUEST_INVALID like other malformed requests.
    const Json value = request == call.args.end() ? Json(nullptr) : *request;
    // Refused requests also resolve, with "ok" false in the reply. The command itself is rejected
    // only when the setup state is not available.
    return BodyResult::resolve(core_setup::handle_request(**core, call.window, value, host));
  });
}

}  // namespace velko_norvi
