// The application context: everything fixed when the program is built (identity, the window entry, security
// settings, the embedded front end, the page's permissions, the global page API script). Generated code fills it
// once per process; afterwards it is shared read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/embedded_assets.hpp"
#include "platform/page_permissions.hpp"

namespace norvi {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool focus = true, visible = true, decorations = true;
  bool always_on_top = false, skip_taskbar = false;
  Rgba background;
  std::string data_directory;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
};

struct SecurityConfig {
  std::string csp;
  bool freeze_prototype = false;
  bool asset_protocol = false;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct ApplicationContext {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool global_page_api = true;
  std::vector<std::string> bundle_icons;
  PackageInfo package;
  const EmbeddedAssets* assets = nullptr;
  std::vector<std::uint8_t> default_window_icon_rgba;  // 32 x 32 RGBA
  PagePermissions permissions;
  std::string page_api_script;
};

// Parses "MAJOR.MINOR.PATCH" (no prefix, no leading zeros). Fails with CONTEXT_VERSION.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};
std::optional<SemVer> parse_semver(const std::string& text);

}  // namespace norvi
