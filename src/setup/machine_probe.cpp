/*
 * Builds a record of the host machine in two stages: one function gathers raw texts and numbers
 * from the system, and another turns them into the record without any further system reads. Every
 * text passes through the same trimming and validity check, and numbers are range-checked, so a
 * bad reading costs its own field and not the record. Architecture, display backend and the like
 * fall back to fixed words instead of staying empty. The distribution name is looked up by a
 * separate function that reads os-release itself.
 */
#include "setup/machine_probe.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace core_setup {

namespace {

// 2^53 - 1 = 9007199254740991: up to here a double holds every integer exactly, so a byte count
// survives a JSON reader that uses doubles.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// A fixed ASCII set, independent of the locale; unlike std::isspace, a negative char is no
// undefined behaviour here.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The value of a KEY=VALUE line of os-release: quotes removed, backslash escapes resolved.
std::string unquote(const std::string& raw) {
  std::string v = trim(raw);
  // Quotes go only as a matching pair; a lone quote character or mismatched ends leave the value
  // as it is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      // Escapes count only inside double quotes. The bound keeps the closing quote from being
      // taken as an escaped character: "a\"b" gives a"b, while "a\" gives a\.
      if (q == '"' && v[i] == '\\' && i + 2 < v.size()) {
        out.push_back(v[++i]);
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  }
  return v;
}

// The whole trimmed text must be digits: "12 MB", "-1", "0x10", an empty text and a value beyond
// 64 bits all give nothing.
std::optional<std::uint64_t> parse_decimal(const std::string& text) {
  const std::string t = trim(text);
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

// The build target's architecture, not a reading of the running kernel.
const char* compiled_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

std::optional<std::string> clean_reading(const std::string& raw, std::size_t max_bytes) {
  const std::string t = trim(raw);
  if (t.empty() || t.size() > max_bytes) return std::nullopt;
  if (!valid_text(t, max_bytes, false)) return std::nullopt;
  // Below U+0020 and U+007F to U+009F: valid_text already refuses these.
  return t;
}

std::optional<std::string> os_release_value(const std::string& text, const std::string& wanted) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // The last line may lack a newline: find then gives npos, which min clamps to the text's end.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const auto eq = line.find('=');
    // The first line with the key decides. If its value is unclean the answer is nothing, even
    // when a later line repeats the key.
    if (eq != std::string::npos && trim(line.substr(0, eq)) == wanted) return clean_reading(unquote(line.substr(eq + 1)));
    if (end == text.size()) break;
  }
  return std::nullopt;
}

std::optional<std::string> os_version_from_os_release(const std::string& text) {
  // An empty or unclean VERSION_ID also falls through to PRETTY_NAME.
  if (auto version_id = os_release_value(text, "VERSION_ID")) return version_id;
  return os_release_value(text, "PRETTY_NAME");
}

std::optional<std::string> os_name_of_this_system() {
  auto text = norvi::machine::read_system_file("/etc/os-release");
  // The second path is tried only when the first cannot be read, not when it merely has no NAME.
  if (!text) text = norvi::machine::read_system_file("/usr/lib/os-release");
  if (!text) return std::nullopt;
  return os_release_value(*text, "NAME");
}

std::optional<std::string> cpu_model_from_cpuinfo(const std::string& text) {
  std::optional<std::string> model_name, model, hardware;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = trim(line.substr(0, colon));
    const std::string value = line.substr(colon + 1);
    // Keys repeat for each processor; the first clean value stays, and an unclean one leaves the
    // slot open for a later line. Matching is case-sensitive, so a "model" line is not taken for
    // "Model".
    if (key == "model name" && !model_name) model_name = clean_reading(value);
    else if (key == "Model" && !model) model = clean_reading(value);
    else if (key == "Hardware" && !hardware) hardware = clean_reading(value);
  }
  if (model_name) return model_name;
  if (model) return model;
  return hardware;
}

std::optional<std::string> vendor_word(const std::string& pci_vendor_id) {
  std::string id = trim(pci_vendor_id);
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "0x8086\n" is trimmed and stripped to "8086". Well-formed but unlisted ids give "other";
  // malformed ones give nothing.
  if (id.rfind("0x", 0) == 0) id = id.substr(2);
  if (id.size() != 4 || !std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  if (id == "8086") return "Intel";
  if (id == "1002") return "AMD";
  if (id == "10de") return "NVIDIA";
  if (id == "106b") return "Apple";
  return "other";
}

Gpu gpu_from_card(const norvi::machine::DrmCard& card) {
  Gpu g;
  if (card.product_name) g.model = clean_reading(*card.product_name);
  if (card.vendor_id) g.vendor = vendor_word(*card.vendor_id);
  if (card.driver) g.driver = clean_reading(*card.driver, 64);
  if (card.vram_total) {
    // Size and source are set together, so a source never appears without a size; zero counts as
    // no reading.
    if (auto v = parse_decimal(*card.vram_total); v && *v >= 1 && *v <= kMaxSafeInteger) {
      g.vram_bytes = *v;
      g.vram_source = "sysfs";
    }
  }
  return g;
}

MachineWire machine_from_readings(const MachineReadings& r) {
  MachineWire m;
  m.os = "linux";
  if (r.os_release) m.os_version = os_version_from_os_release(*r.os_release);
  std::optional<std::string> arch;
  if (r.uname_machine) arch = clean_reading(*r.uname_machine, 80);
  m.architecture = arch ? *arch : compiled_architecture();
  if (r.cpuinfo) m.cpu_model = cpu_model_from_cpuinfo(*r.cpuinfo);
  if (r.online_cpus && *r.online_cpus >= 1 && *r.online_cpus <= 1000000) m.logical_cpus = r.online_cpus;
  if (r.memory_bytes && *r.memory_bytes >= 1 && *r.memory_bytes <= kMaxSafeInteger) m.memory_bytes = r.memory_bytes;
  // An unrecognised backend counts as no display, so display_available is true exactly when
  // display_backend is "x11" or "wayland".
  const bool known_backend = r.display.backend == "x11" || r.display.backend == "wayland";
  m.display_available = r.display.available && known_backend;
  m.display_backend = m.display_available ? r.display.backend : "none";
  for (const auto& card : r.cards) {
    // Cards past the eighth are dropped, in the order the readings list them.
    if (m.gpus.size() == 8) break;
    m.gpus.push_back(gpu_from_card(card));
  }
  m.legacy = false;
  return m;
}

MachineReadings read_machine_readings() {
  namespace mi = norvi::machine;
  MachineReadings r;
  r.uname_machine = mi::uname_machine();
  r.os_release = mi::read_system_file("/etc/os-release");
  if (!r.os_release) r.os_release = mi::read_system_file("/usr/lib/os-release");
  r.cpuinfo = mi::read_system_file("/proc/cpuinfo", 1 << 20);
  r.online_cpus = mi::online_cpus();
  r.memory_bytes = mi::physical_memory_bytes();
  r.display = mi::session_display();
  r.cards = mi::drm_cards();
  return r;
}

MachineWire probe_machine() { return machine_from_readings(read_machine_readings()); }

}  // namespace core_setup
