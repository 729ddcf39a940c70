// The machine inventory that core setup records: operating system, processor, memory, the session's display and
// up to eight graphics processors. Reading never fails; what cannot be read stays without a value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/machine_info.hpp"
#include "setup/core_setup.hpp"

namespace core_setup {

// The raw readings the probe works from.
struct MachineReadings {
  std::optional<std::string> uname_machine;
  std::optional<std::string> os_release;  // text of /etc/os-release
  std::optional<std::string> cpuinfo;     // text of /proc/cpuinfo
  std::optional<std::uint64_t> online_cpus;
  std::optional<std::uint64_t> memory_bytes;
  norvi::machine::SessionDisplay display;
  std::vector<norvi::machine::DrmCard> cards;
};

// A system text kept only when, trimmed of surrounding white space, it is UTF-8 of 1 to 200 bytes without
// control characters.
std::optional<std::string> clean_reading(const std::string& raw, std::size_t max_bytes = 200);
// The first line "KEY=value" of an os-release text for `key`, unquoted and cleaned; nothing when absent or unclean.
std::optional<std::string> os_release_value(const std::string& text, const std::string& key);
std::optional<std::string> os_version_from_os_release(const std::string& text);
// The distribution's name ("Debian GNU/Linux") from this system's os-release, for the page only: the stored
// machine record keeps its own fields.
std::optional<std::string> os_name_of_this_system();
std::optional<std::string> cpu_model_from_cpuinfo(const std::string& text);
std::optional<std::string> vendor_word(const std::string& pci_vendor_id);
Gpu gpu_from_card(const norvi::machine::DrmCard& card);

// The record made from the readings (the older-form mark clear).
MachineWire machine_from_readings(const MachineReadings& r);
// Reads the system now.
MachineReadings read_machine_readings();
MachineWire probe_machine();

}  // namespace core_setup
