// Machine inventory reads: uname, system files under /etc and /proc, sysconf, the DRM cards under /sys and the
// display of the running session. Every reading may be missing; none of these functions fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvi::machine {

// uname(2)'s machine field ("x86_64", "aarch64").
std::optional<std::string> uname_machine();

// The start of a system file (links followed, non-blocking open), at most `cap` bytes.
std::optional<std::string> read_system_file(const std::string& path, std::size_t cap = 65536);

// sysconf: processors online, and physical pages times the page size.
std::optional<std::uint64_t> online_cpus();
std::optional<std::uint64_t> physical_memory_bytes();

// One DRM card (cardN, not its connectors), as its sysfs folder tells it.
struct DrmCard {
  std::string name;                         // "card0"
  std::optional<std::string> vendor_id;     // device/vendor, e.g. "0x8086"
  std::optional<std::string> product_name;  // device/product_name, where the driver gives one
  std::optional<std::string> driver;        // basename of the device/driver link
  std::optional<std::string> vram_total;    // device/mem_info_vram_total, as written
};
// The cards under `class_dir` in numeric order.
std::vector<DrmCard> drm_cards(const std::string& class_dir = "/sys/class/drm");

struct SessionDisplay {
  bool available = false;
  std::string backend = "none";  // "x11", "wayland" or "none"
};
// The window shell's reading of its own display (GDK's), asked on its main thread. The shell sets it as it starts;
// a process without a window shell has none.
using ShellDisplayReader = SessionDisplay (*)();
void set_shell_display_reader(ShellDisplayReader reader);
// The display of the running session: asked of the window shell on its main thread while its main loop runs
// (waiting at most `wait`); otherwise judged from the session's display sockets.
SessionDisplay session_display(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
// The socket judgement alone: WAYLAND_DISPLAY under XDG_RUNTIME_DIR, then a local DISPLAY's X socket.
SessionDisplay session_display_from_sockets();

}  // namespace norvi::machine
