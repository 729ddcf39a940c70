// Default applications for content types: GIO over shared-mime-info and the freedesktop "mimeapps.list".
//
// On this platform a content type is its MIME type (after shared-mime-info's aliases), "registered" means the MIME
// database knows it, and an application is named by its desktop id ("libreoffice-writer.desktop"). There is one
// default per type (no viewer and editor roles). Setting a default rewrites "$XDG_CONFIG_HOME/mimeapps.list"
// through GIO. Texts come back exactly as GIO gives them; callers judge their length and encoding.
//
// `DefaultApps` is the seam: the program uses `system_default_apps()`, tests may wrap it (a setter that refuses,
// for instance). Calls may come from several threads; GIO serialises its own caches.
#pragma once

#include <optional>
#include <string>

#include "platform/status.hpp"

namespace norvi::apps {

// A type's default application: its desktop id and the program of its Exec line (nothing when it has none).
struct DefaultApp {
  std::string id;
  std::optional<std::string> executable;
};

class DefaultApps {
 public:
  virtual ~DefaultApps() = default;
  // g_content_type_from_mime_type: nothing when GIO gives no type.
  virtual std::optional<std::string> content_type_for_mime(const std::string& mime) = 0;
  // Whether the type is among g_content_types_get_registered(), compared ignoring ASCII case (the database spells
  // "macroEnabled" in its own way).
  virtual bool registered(const std::string& content_type) = 0;
  // The desktop id of g_app_info_get_default_for_type: nothing when no application handles the type; "" for an
  // application without an id.
  virtual std::optional<std::string> default_for(const std::string& content_type) = 0;
  // The same application with the program of its Exec line as written there (g_app_info_get_executable: a name to
  // find on PATH, or a path), from one lookup.
  virtual std::optional<DefaultApp> default_app(const std::string& content_type) = 0;
  // g_app_info_set_as_default_for_type for the application with this desktop id. Fails with APP_UNKNOWN when no
  // installed desktop file has the id, DEFAULT_REFUSED (GIO's message) when the setting could not be written.
  virtual Status set_default(const std::string& content_type, const std::string& desktop_id) = 0;
};

// GIO itself.
DefaultApps& system_default_apps();

}  // namespace norvi::apps
