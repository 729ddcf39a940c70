/*
 * Implements the DefaultApps interface on top of GIO, turning its C results into owned strings,
 * optionals and statuses. The lookups and the setter keep no state between calls: they query GIO
 * anew, copy what they need and then release the GIO objects.
 */
#include "platform/default_apps.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>

#include "platform/text.hpp"

namespace norvi::apps {

namespace {

// g_object_unref accepts any GObject pointer, so one deleter serves both GAppInfo and
// GDesktopAppInfo.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

class GioDefaultApps final : public DefaultApps {
 public:
  std::optional<std::string> content_type_for_mime(const std::string& mime) override {
    gchar* type = g_content_type_from_mime_type(mime.c_str());
    if (type == nullptr) return std::nullopt;
    std::string out(type);
    g_free(type);
    return out;
  }

  bool registered(const std::string& content_type) override {
    GList* types = g_content_types_get_registered();
    bool found = false;
    for (GList* l = types; l != nullptr; l = l->next) {
      if (!found && text::ascii_iequal(static_cast<const char*>(l->data), content_type)) found = true;
    }
    // The caller owns both the list and its strings, so both are freed, and only after the loop
    // has finished reading them.
    g_list_free_full(types, g_free);
    return found;
  }

  std::optional<std::string> default_for(const std::string& content_type) override {
    std::unique_ptr<GAppInfo, Unref> info(g_app_info_get_default_for_type(content_type.c_str(), FALSE));
    if (!info) return std::nullopt;
    // The id belongs to info, so it is copied into a string before info is released on return.
    const char* id = g_app_info_get_id(info.get());
    return std::string(id ? id : "");
  }

  std::optional<DefaultApp> default_app(const std::string& content_type) override {
    std::unique_ptr<GAppInfo, Unref> info(g_app_info_get_default_for_type(content_type.c_str(), FALSE));
    if (!info) return std::nullopt;
    const char* id = g_app_info_get_id(info.get());
    const char* exe = g_app_info_get_executable(info.get());
    return DefaultApp{id ? id : "", exe ? std::optional<std::string>(exe) : std::nullopt};
  }

  Status set_default(const std::string& content_type, const std::string& desktop_id) override {
    std::unique_ptr<GDesktopAppInfo, Unref> info(g_desktop_app_info_new(desktop_id.c_str()));
    if (!info) return Status::Error("APP_UNKNOWN", "no installed application has this desktop id");
    GError* error = nullptr;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), content_type.c_str(), &error)) {
      // The message is copied before g_error_free releases it; the fixed text covers a failure
      // that comes without a message.
      std::string message = error && error->message ? error->message : "the default could not be set";
      if (error) g_error_free(error);
      return Status::Error("DEFAULT_REFUSED", message);
    }
    return Status::Ok();
  }
};

}  // namespace

DefaultApps& system_default_apps() {
  // Allocated once and never deleted, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static GioDefaultApps* apps = new GioDefaultApps();
  return *apps;
}

}  // namespace norvi::apps
