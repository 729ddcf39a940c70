// The core setup record codecs: how the state record, its machine (in the current and the older GPU form), the
// array plan and a request's outer layer turn from JSON into typed values and back, with the words of every
// enumeration, and the two list operations on the review of the built-in modules. Every refusal is only a
// refusal (a code the caller maps to its own); no file and no rule of the phase machine is touched here.
#include "app/core_setup_state.hpp"

#include <algorithm>
#include <array>

#include "app/record_reader.hpp"

namespace core_setup {

using norvi::Result;
using norvi::Status;

namespace {

// The application's one record reader: the object or array form with exact keys, and the enumeration forms.
using record_reader::bool_of;
using record_reader::enum_of;
using record_reader::fields_of;
using record_reader::is_null_or_absent;
using record_reader::is_unsigned;
using record_reader::opt_text_of;
using record_reader::opt_u64_of;
using record_reader::refuse;
using record_reader::text_of;

// Word order must follow the Phase enumerators: phase_word indexes this table with the
// enumerator's value, and decode_core reads with the same table, so a swap would change what
// stored records mean.
constexpr std::array<const char*, 5> kPhaseWords{"WELCOME", "DEVICE_CHECKED", "ARRAY_REVIEWED",
                                                  "DISCLOSURES_ACCEPTED", "COMPLETE"};
constexpr std::array<const char*, 2> kModeWords{"LOCAL_ONLY", "PLAN_REMOTE"};
constexpr std::array<const char*, 4> kKindWords{"machine", "router", "switch", "other"};
// Besides reading older entries, this table supplies the vendor text that read_machine puts into a
// converted Gpu.
constexpr std::array<const char*, 4> kLegacyVendorWords{"intel", "amd", "nvidia", "other"};
constexpr std::array<const char*, 3> kMemoryKindWords{"dedicated", "shared", "unknown"};
constexpr std::array<const char*, 3> kVramSourceWords{"driver", "pci_aperture", "none"};
constexpr std::array<const char*, 6> kTierWords{"none", "unknown", "light", "capable", "strong", "workstation"};
constexpr std::array<const char*, 4> kBasisWords{"no_gpu", "memory_unreadable", "shared_memory", "dedicated_vram"};
// The position of a word becomes its Request::Action by a cast in decode_request, so a new action
// needs its word at the same place here as in the enumeration.
constexpr std::array<const char*, 9> kActionWords{"status", "check_machine", "refresh_machine",
                                                   "configure_array", "accept_disclosures", "complete",
                                                   "prepare_bundled", "preview_additions", "review_additions"};

// Only the kind depends on `in_request`, which goes on to the enumeration reader: false for a
// stored plan, true for a request. Label and address are taken as any text; their lengths and
// characters are checked by valid_array_plan.
Result<Device> decode_device(const Json& v, bool in_request) {
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, fields_of(v, {"kind", "label", "address"}, 3, 3));
  Device d;
  RECORD_TRY_ASSIGN(d.kind, (enum_of<DeviceKind>(f[0], kKindWords, in_request)));
  RECORD_TRY_ASSIGN(d.label, text_of(f[1]));
  RECORD_TRY_ASSIGN(d.address, text_of(f[2]));
  return d;
}

// An absent value and a value that is no array are refused alike, so callers may hand over a null
// pointer. The first bad device refuses the whole list; its length is not limited here but in
// valid_array_plan.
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

// Checks form only: LOCAL_ONLY together with devices decodes, and it is valid_array_plan that
// rejects the pair.
Result<ArrayPlan> decode_plan(const Json& v) {
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, fields_of(v, {"mode", "devices"}, 2, 2));
  ArrayPlan p;
  RECORD_TRY_ASSIGN(p.mode, (enum_of<ArrayMode>(f[0], kModeWords, false)));
  RECORD_TRY_ASSIGN(p.devices, decode_devices(f[1], false));
  return p;
}

Json encode_plan(const ArrayPlan& p) {
  Json devices = Json::array();
  for (const auto& d : p.devices) {
    devices.push_back(Json{{"address", d.address},
                           {"kind", kKindWords[static_cast<std::size_t>(d.kind)]},
                           {"label", d.label}});
  }
  return Json{{"devices", std::move(devices)}, {"mode", kModeWords[static_cast<std::size_t>(p.mode)]}};
}

// An empty optional becomes an explicit null, so its key still appears in the written object and
// reads back as no value.
template <typename T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

const char* phase_word(Phase p) { return kPhaseWords[static_cast<std::size_t>(p)]; }

Result<Gpu> decode_gpu(const Json& v) {
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, fields_of(v, {"model", "vendor", "driver", "vram_bytes", "vram_source", "compute_engines",
                              "unified_memory"},
                          4, 7));
  Gpu g;
  RECORD_TRY_ASSIGN(g.model, opt_text_of(f[0]));
  RECORD_TRY_ASSIGN(g.vendor, opt_text_of(f[1]));
  RECORD_TRY_ASSIGN(g.driver, opt_text_of(f[2]));
  RECORD_TRY_ASSIGN(g.vram_bytes, opt_u64_of(f[3]));
  RECORD_TRY_ASSIGN(g.vram_source, opt_text_of(f[4]));
  // Here the count need only fit 32 bits; valid_gpus later holds a whole record to 256.
  RECORD_TRY_ASSIGN(g.compute_engines, opt_u64_of(f[5], 4294967295u));
  // Null and absent both leave the optional empty, which stays distinct from a stored false:
  // encode_machine writes the key back only when there is a value.
  if (!is_null_or_absent(f[6])) {
    if (!f[6]->is_boolean()) return refuse("unified_memory must be a boolean");
    g.unified_memory = f[6]->get<bool>();
  }
  return g;
}

// Reads form and words only. The rules between fields, such as vendor matching vendor_id or
// dedicated memory needing vram_bytes, are applied by valid_legacy_gpu when read_machine converts
// the entry.
Result<LegacyGpu> decode_legacy_gpu(const Json& v) {
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, fields_of(v, {"vendor", "vendor_id", "device_id", "name", "driver", "memory_kind", "vram_bytes",
                              "vram_source"},
                          8, 8));
  LegacyGpu g;
  RECORD_TRY_ASSIGN(g.vendor, (enum_of<LegacyVendor>(f[0], kLegacyVendorWords, false)));
  RECORD_TRY_ASSIGN(g.vendor_id, text_of(f[1]));
  RECORD_TRY_ASSIGN(g.device_id, text_of(f[2]));
  RECORD_TRY_ASSIGN(g.name, opt_text_of(f[3]));
  RECORD_TRY_ASSIGN(g.driver, opt_text_of(f[4]));
  RECORD_TRY_ASSIGN(g.memory_kind, (enum_of<LegacyMemoryKind>(f[5], kMemoryKindWords, false)));
  RECORD_TRY_ASSIGN(g.vram_bytes, opt_u64_of(f[6]));
  RECORD_TRY_ASSIGN(g.vram_source, (enum_of<LegacyVramSource>(f[7], kVramSourceWords, false)));
  return g;
}

// The stored verdict is not taken at its word: read_machine derives it again from the entries and
// compares.
Result<LegacyGpuStrength> decode_gpu_strength(const Json& v) {
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, fields_of(v, {"tier", "basis", "gpu_index", "ruled"}, 4, 4));
  LegacyGpuStrength s;
  RECORD_TRY_ASSIGN(s.tier, (enum_of<LegacyTier>(f[0], kTierWords, false)));
  RECORD_TRY_ASSIGN(s.basis, (enum_of<LegacyBasis>(f[1], kBasisWords, false)));
  RECORD_TRY_ASSIGN(s.gpu_index, opt_u64_of(f[2]));
  RECORD_TRY_ASSIGN(s.ruled, bool_of(f[3]));
  return s;
}

// Keeps each GPU entry in the form it was read as and leaves machine.gpus empty; read_machine
// fills that list, because an older entry can be judged only together with the others and the
// verdict.
Result<StoredMachine> decode_stored_machine(const Json& v) {
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, fields_of(v, {"os", "os_version", "architecture", "cpu_model", "logical_cpus", "memory_bytes",
                              "display_available", "display_backend", "gpus", "gpu_strength"},
                          8, 10));
  StoredMachine s;
  MachineWire& m = s.machine;
  RECORD_TRY_ASSIGN(m.os, text_of(f[0]));
  RECORD_TRY_ASSIGN(m.os_version, opt_text_of(f[1]));
  RECORD_TRY_ASSIGN(m.architecture, text_of(f[2]));
  RECORD_TRY_ASSIGN(m.cpu_model, opt_text_of(f[3]));
  RECORD_TRY_ASSIGN(m.logical_cpus, opt_u64_of(f[4]));
  RECORD_TRY_ASSIGN(m.memory_bytes, opt_u64_of(f[5]));
  RECORD_TRY_ASSIGN(m.display_available, bool_of(f[6]));
  RECORD_TRY_ASSIGN(m.display_backend, text_of(f[7]));
  // An absent list counts as no GPUs, while an explicit null is present but no array, and so is
  // refused.
  if (f[8]) {
    if (!f[8]->is_array()) return refuse("gpus must be an array");
    for (const Json& e : *f[8]) {
      // The current form is tried first, then the older one. The older form has eight fields,
      // among them memory_kind, which the current one does not know, so strict keys tell them
      // apart. Both readers' own refusals are dropped for one common text.
      if (auto g = decode_gpu(e); g.ok()) {
        s.gpus.emplace_back(std::move(*g));
      } else if (auto l = decode_legacy_gpu(e); l.ok()) {
        s.gpus.emplace_back(std::move(*l));
      } else {
        return refuse("data did not match any variant of untagged enum GpuWire");
      }
    }
  }
  // Whether this stays empty matters beyond the value itself: read_machine takes any verdict as a
  // sign of the older form.
  if (!is_null_or_absent(f[9])) {
    auto strength = decode_gpu_strength(*f[9]);
    if (!strength.ok()) return strength.status();
    s.gpu_strength = *strength;
  }
  return s;
}

// Current machines pass through unchanged. For the older form it checks every entry, works out the
// verdict anew, requires the stored one to match, and only then converts the entries to Gpu.
Result<MachineWire> read_machine(const StoredMachine& stored) {
  MachineWire m = stored.machine;
  m.gpus.clear();
  const bool any_legacy = std::any_of(stored.gpus.begin(), stored.gpus.end(),
                                      [](const GpuWire& g) { return std::holds_alternative<LegacyGpu>(g); });
  // A machine with no GPUs and no verdict is current. With a verdict but no GPUs it is the older
  // form, and the verdict must then be none, no_gpu and no index. The std::get below cannot throw,
  // since no entry is legacy.
  if (!any_legacy && !stored.gpu_strength) {
    for (const auto& g : stored.gpus) m.gpus.push_back(std::get<Gpu>(g));
    m.legacy = false;
    return m;
  }
  const Status bad = Status::Error(kCorrupt);
  // An older entry without a verdict ends here, as does a list of more than eight.
  if (stored.gpus.size() > 8 || !stored.gpu_strength) return bad;
  std::vector<LegacyGpu> entries;
  for (const auto& g : stored.gpus) {
    // The forms may not be mixed: one current entry beside an older one, or beside a verdict,
    // makes the record corrupt.
    if (!std::holds_alternative<LegacyGpu>(g)) return bad;
    const auto& l = std::get<LegacyGpu>(g);
    // Must come before the verdict is derived: it ensures that a dedicated entry has vram_bytes,
    // which the code below dereferences without a test.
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
      // With >= the later of two equal entries wins: dedicated cards of 8 GiB at 0 and 1 give
      // index 1. Changing it to > would make such stored verdicts mismatch and their records
      // corrupt.
      if (!best || *entries[i].vram_bytes >= *entries[*best].vram_bytes) best = i;
    }
    if (best) {
      const std::uint64_t vram = *entries[*best].vram_bytes;
      constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
      // Limits are inclusive and tested from the top: 24 GiB is workstation, 16 GiB strong, 8 GiB
      // capable, 4 GiB light.
      tier = vram >= 24 * GiB ? LegacyTier::Workstation
             : vram >= 12 * GiB ? LegacyTier::Strong
             : vram >= 6 * GiB  ? LegacyTier::Capable
                                : LegacyTier::Light;
      basis = LegacyBasis::DedicatedVram;
      index = *best;
    } else {
      // Reached only without a dedicated entry. Here the first shared entry counts, not the last:
      // unknown, shared, shared gives index 1.
      auto shared = std::find_if(entries.begin(), entries.end(),
                                 [](const LegacyGpu& g) { return g.memory_kind == LegacyMemoryKind::Shared; });
      if (shared != entries.end()) {
        tier = LegacyTier::Light;
        basis = LegacyBasis::SharedMemory;
        index = static_cast<std::uint64_t>(shared - entries.begin());
      } else {
        // Every entry has unknown memory, so the verdict points at the first.
        tier = LegacyTier::Unknown;
        basis = LegacyBasis::MemoryUnreadable;
        index = 0;
      }
    }
  }
  const LegacyGpuStrength& s = *stored.gpu_strength;
  // All parts must agree, and a ruled verdict is always refused. A single dedicated 8 GiB card
  // must be stored as capable, dedicated_vram, index 0, ruled false. The indexes compare as
  // optionals, so no index equals only no index.
  if (s.tier != tier || s.basis != basis || s.ruled || s.gpu_index != index) return bad;
  for (const auto& l : entries) {
    // Only name, vendor and driver carry over. Memory size, its source and the PCI ids are
    // dropped, so a converted entry has no vram_bytes even when the older one did.
    Gpu g;
    g.model = l.name;
    g.vendor = kLegacyVendorWords[static_cast<std::size_t>(l.vendor)];
    g.driver = l.driver;
    m.gpus.push_back(std::move(g));
  }
  // The mark takes part in MachineWire equality, so a converted machine differs from the same one
  // read back after saving, where the mark is false.
  m.legacy = true;
  return m;
}

// Succeeds on any record of the right form, whatever its schema text or phase; read_state_at and
// write_state call validate_state afterwards for the rules across fields.
Result<Core> decode_core(const Json& v) {
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, fields_of(v, {"schema", "phase", "machine", "array", "bundled"}, 5, 5));
  Core c;
  RECORD_TRY_ASSIGN(c.schema, text_of(f[0]));
  RECORD_TRY_ASSIGN(c.phase, (enum_of<Phase>(f[1], kPhaseWords, false)));
  // A null machine leaves the optional empty, which validate_state accepts only in the WELCOME
  // phase.
  if (!is_null_or_absent(f[2])) {
    auto stored = decode_stored_machine(*f[2]);
    if (!stored.ok()) return stored.status();
    auto machine = read_machine(*stored);
    if (!machine.ok()) return machine.status();
    c.machine = std::move(*machine);
  }
  if (!f[3]) return refuse("missing array");
  RECORD_TRY_ASSIGN(c.array, decode_plan(*f[3]));
  if (!f[4] || !f[4]->is_array()) return refuse("bundled must be an array");
  // Review entries are copied unread; valid_review_entry looks into them during validate_state.
  c.bundled.assign(f[4]->begin(), f[4]->end());
  return c;
}

// Writes the current form only, with no gpu_strength, so a machine converted from the older form
// is read as a current one once saved.
Json encode_machine(const MachineWire& m) {
  Json gpus = Json::array();
  for (const auto& g : m.gpus) {
    Json o{{"model", opt_json(g.model)},           {"vendor", opt_json(g.vendor)},
           {"driver", opt_json(g.driver)},         {"vram_bytes", opt_json(g.vram_bytes)},
           {"vram_source", opt_json(g.vram_source)}, {"compute_engines", opt_json(g.compute_engines)}};
    // Left out when without a value, unlike the six fields above, which are written as null.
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

// save_state hands this result to write_state, which decodes and validates it again before
// publishing. A key changed here but not in decode_core therefore makes every save fail as
// corrupt.
Json encode_core(const Core& c) {
  Json bundled = Json::array();
  for (const auto& e : c.bundled) bundled.push_back(e);
  return Json{{"array", encode_plan(c.array)},
              {"bundled", std::move(bundled)},
              {"machine", c.machine ? encode_machine(*c.machine) : Json(nullptr)},
              {"phase", phase_word(c.phase)},
              {"schema", c.schema}};
}

// Finds the action first, since it decides which fields are allowed, then brings both forms into
// one list `f` in the order of `names`, and reads the values from there. For example,
// ["configure_array", "LOCAL_ONLY", []] gives a local plan without devices. The plan's own rules
// are not checked here.
Result<Request> decode_request(const Json& v) {
  // The action word and the variant's fields, by name (object form) or in order (array form).
  std::string action_word;
  // These pointers refer into `v`; the values are copied into the request before returning.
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
  // The word's position is the enumerator's value: "configure_array" stands at 3, as
  // ConfigureArray does.
  r.action = static_cast<Request::Action>(pos - kActionWords.begin());

  // The order here is a contract: it sets the positions of the array form and the indexes of `f`
  // in the last switch.
  std::vector<const char*> names;
  switch (r.action) {
    case Request::Action::ConfigureArray: names = {"mode", "devices"}; break;
    case Request::Action::AcceptDisclosures: names = {"acknowledged"}; break;
    case Request::Action::ReviewAdditions: names = {"acknowledged", "reviewed"}; break;
    // The other six actions take no fields, so an extra member or element is refused below.
    default: break;
  }
  std::vector<const Json*> f(names.size(), nullptr);
  if (as_object) {
    for (const auto& [key, value] : given) {
      auto n = std::find_if(names.begin(), names.end(), [&](const char* x) { return key == x; });
      if (n == names.end()) return refuse("unknown field " + key);
      f[static_cast<std::size_t>(n - names.begin())] = value;
    }
    // A slot still null was never named in the object. Refusing it here lets the switch below
    // dereference each `f` entry.
    for (const Json* x : f) {
      if (!x) return refuse("missing field");
    }
  } else {
    // The action word is not counted: ["status"] gives zero against zero, while ["status", 1] is
    // refused.
    if (ordered.size() != names.size()) return refuse("invalid length");
    f = ordered;
  }
  switch (r.action) {
    case Request::Action::ConfigureArray:
      RECORD_TRY_ASSIGN(r.plan.mode, (enum_of<ArrayMode>(f[0], kModeWords, true)));
      RECORD_TRY_ASSIGN(r.plan.devices, decode_devices(f[1], true));
      break;
    case Request::Action::AcceptDisclosures:
      RECORD_TRY_ASSIGN(r.acknowledged, bool_of(f[0]));
      break;
    case Request::Action::ReviewAdditions:
      RECORD_TRY_ASSIGN(r.acknowledged, bool_of(f[0]));
      if (!f[1]->is_array()) return refuse("reviewed must be an array");
      r.reviewed.assign(f[1]->begin(), f[1]->end());
      break;
    default:
      break;
  }
  return r;
}

// Whole entries are compared, so a recorded module with any changed value counts as an addition.
// Entries found only in `recorded` are not reported, and an empty `recorded` returns all of
// `current`.
std::vector<Json> review_additions_of(const std::vector<Json>& current, const std::vector<Json>& recorded) {
  std::vector<Json> out;
  for (const auto& e : current) {
    const bool known = std::any_of(recorded.begin(), recorded.end(),
                                   [&](const Json& r) { return norvi::strict_equal(e, r); });
    if (!known) out.push_back(e);
  }
  return out;
}

// Narrower than review_additions_of: a module whose module_sha256 alone changed is listed there
// but not here. A new module is listed too, having no recorded entry.
std::vector<Json> changed_module_ids(const std::vector<Json>& current, const std::vector<Json>& recorded) {
  using norvi::member;
  std::vector<Json> out;
  for (const auto& e : current) {
    const Json id = member(e, "module_id");
    const Json perms = member(e, "permissions");
    // Id and permissions must match within the same recorded entry; a match spread over two
    // entries does not count.
    const bool known = std::any_of(recorded.begin(), recorded.end(), [&](const Json& r) {
      return norvi::strict_equal(member(r, "module_id"), id) && norvi::strict_equal(member(r, "permissions"), perms);
    });
    if (!known) out.push_back(id);
  }
  return out;
}

}  // namespace core_setup
