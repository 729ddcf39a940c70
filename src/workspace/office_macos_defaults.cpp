// Office document defaults: the state document the page shows, and making the verified LibreOffice the default
// application for the 18 document types: review every current handler, save them to a backup file in HOME, verify
// again, check that nothing moved, set LibreOffice where it is not yet the handler, read every setting back and
// confirm the whole set; when applying fails, put the saved handlers back in reverse order.
//
// This platform keeps one default per type, so every type has one role (the viewer role, 2). LibreOffice is
// named by its one identifier "org.libreoffice.script"; on disk that is the desktop id of its component for the
// type's family (Writer, Calc or Impress), read back as the identifier.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "platform/environment.hpp"
#include "platform/file_paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "workspace/office_macos.hpp"

namespace office_macos {

namespace {

namespace fs = norvi::fs;

// Only the read-back in write_defaults_backup uses this bound: a document larger than 262144 bytes
// would be written and then refused when it is read again.
constexpr std::size_t kBackupLimit = 262144;  // 256 KiB
constexpr const char kBackupSchema[] = "NORVI_MACOS_OFFICE_DEFAULTS_BACKUP_V1";
constexpr const char kNotRegistered[] = "An Office file type is not registered; review the LibreOffice installation.";

norvi::Status refuse(const char* sentence) { return norvi::Status::Error("OFFICE", sentence); }

// Pairs with kLibreOfficeId: default_role_handler maps this id to the identifier, and
// set_role_handler maps the identifier back to this id. Both directions must go through here, or a
// setting just written would not read back as LibreOffice. A value outside the three families
// gives an empty string.
const char* desktop_id_of(Family family) {
  switch (family) {
    case Family::kWriter: return "libreoffice-writer.desktop";
    case Family::kCalc: return "libreoffice-calc.desktop";
    case Family::kImpress: return "libreoffice-impress.desktop";
  }
  return "";
}

// Exact, case-sensitive search of document_types(). A MIME type outside that table yields nothing,
// which libreoffice_is_default turns into false.
std::optional<Family> family_of_mime(const std::string& mime) {
  for (const auto& [type, family] : document_types()) {
    if (type == mime) return family;
  }
  return std::nullopt;
}

// Where an application's program lies: a path as written, or the first match on PATH; then its canonical form.
// Inside an accepted folder the folder stands for the application; anywhere else the path itself is verified
// (and fails as a path that needs review).
norvi::Result<std::string> handler_application(const OfficeEnvironment& env, const std::string& program) {
  std::string path;
  if (program.find('/') != std::string::npos) {
    // front() is reached only after a slash was found, so the string is not empty here. A relative
    // path with a slash, such as "bin/app", is refused because its meaning would depend on the
    // working directory.
    if (program.front() != '/') return refuse("Office default does not resolve to a local application.");
    path = program;
  } else {
    auto found = norvi::process::find_on_path(program);
    if (!found.ok()) return refuse("Office default does not resolve to a local application.");
    path = *found;
  }
  auto canonical = fs::canonical_path(path);
  if (!canonical) return refuse("Office application is not installed.");
  // With root "/", a program at /usr/lib/libreoffice/program/soffice comes back as
  // /usr/lib/libreoffice. That reduction is needed because verify_application accepts only the
  // folder, never a file inside it.
  const std::string bundle = office_bundle(env);
  if (fs::inside_components(*canonical, bundle)) return bundle;
  return *canonical;
}

// The handler read again during the change; errors pass through, no handler reads as nothing.
struct Reading {
  // Check this first: when it is not Ok, `handler` is empty because the read failed, not because
  // the type has no default.
  norvi::Status error;
  std::optional<std::string> handler;
};
// Passes the entry's own family along, since the same desktop id reads as LibreOffice in one
// family and as a plain id in another.
Reading read_handler(const OfficeEnvironment& env, const SavedHandler& entry) {
  auto h = default_role_handler(env, entry.content_type, entry.role, entry.family);
  if (!h.ok()) return {h.status(), std::nullopt};
  return {norvi::Status::Ok(), *h};
}

// Algorithms of the apply step: every change that is made is recorded in `touched`.
norvi::Status apply_defaults(const OfficeEnvironment& env, const std::vector<SavedHandler>& review,
                             std::vector<const SavedHandler*>& touched) {
  for (const auto& entry : review) {
    // Entries that were LibreOffice from the start are not set and not recorded, so a restore
    // leaves them alone. The second loop still checks them.
    if (entry.bundle_id == kLibreOfficeId) continue;
    Reading now = read_handler(env, entry);
    if (!now.error.ok()) return now.error;
    // Compares an optional with a string, so a default that has disappeared counts as changed too.
    // Stopping here keeps a choice made since the backup from being overwritten.
    if (now.handler != entry.bundle_id) return refuse("Office defaults changed during application.");
    // Recorded before the set call, so that a call that reports failure after taking effect is
    // still undone. The pointers refer into `review`, which must outlive `touched` and must not
    // grow in the meantime.
    touched.push_back(&entry);
    if (norvi::Status s = set_role_handler(env, entry.content_type, entry.role, kLibreOfficeId, entry.family);
        !s.ok()) {
      return s;
    }
    // A successful set call is not taken as proof: the identifier must read back as LibreOffice,
    // and the program behind it must then resolve to the verified copy.
    Reading after = read_handler(env, entry);
    if (!after.error.ok()) return after.error;
    if (after.handler != kLibreOfficeId) return refuse("macOS did not confirm the Office default.");
    if (norvi::Status s = default_resolves_to_libreoffice(env, entry.content_type, entry.role); !s.ok()) return s;
  }
  // Second pass over the whole set, once every change is in. It covers the entries skipped above
  // and notices when an earlier type moved while later ones were being set.
  for (const auto& entry : review) {
    Reading now = read_handler(env, entry);
    if (!now.error.ok()) return now.error;
    if (now.handler != kLibreOfficeId) return refuse("Office defaults changed before confirmation.");
    if (norvi::Status s = default_resolves_to_libreoffice(env, entry.content_type, entry.role); !s.ok()) return s;
  }
  return norvi::Status::Ok();
}

// Puts the saved handlers of the touched entries back, last first; false when any step did not hold.
bool restore_defaults(const OfficeEnvironment& env, const std::vector<const SavedHandler*>& touched) {
  // One failed entry clears this flag but does not stop the loop, so the remaining entries still
  // get their handlers back. With nothing touched the result is true.
  bool complete = true;
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
    const SavedHandler& entry = **it;
    Reading now = read_handler(env, entry);
    // Without a readable current handler there is no telling whose setting would be overwritten,
    // so the entry is left as it is and reported as incomplete.
    if (!now.error.ok() || !now.handler) {
      complete = false;
      continue;
    }
    // Only a handler that is still LibreOffice is replaced. If it already equals the saved one,
    // nothing needs doing; if it is a third application, somebody chose it in the meantime, so it
    // stays and the restore counts as incomplete.
    if (*now.handler == kLibreOfficeId) {
      if (!set_role_handler(env, entry.content_type, entry.role, entry.bundle_id, entry.family).ok()) {
        complete = false;
        continue;
      }
      Reading back = read_handler(env, entry);
      if (!back.error.ok() || back.handler != entry.bundle_id) complete = false;
    } else if (*now.handler != entry.bundle_id) {
      complete = false;
    }
  }
  return complete;
}

}  // namespace

// Six Writer, seven Calc and five Impress types. The table is a function-local static, built on
// first use, so the returned reference stays valid for the life of the program. The family given
// here decides which desktop id a type is set to.
const std::vector<std::pair<std::string, Family>>& document_types() {
  static const std::vector<std::pair<std::string, Family>> kTypes{
      {"application/msword", Family::kWriter},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", Family::kWriter},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.template", Family::kWriter},
      {"application/vnd.ms-word.document.macroEnabled.12", Family::kWriter},
      {"application/vnd.ms-word.template.macroEnabled.12", Family::kWriter},
      {"application/vnd.oasis.opendocument.text", Family::kWriter},
      {"application/vnd.ms-excel", Family::kCalc},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", Family::kCalc},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.template", Family::kCalc},
      {"application/vnd.ms-excel.sheet.macroEnabled.12", Family::kCalc},
      {"application/vnd.ms-excel.template.macroEnabled.12", Family::kCalc},
      {"application/vnd.oasis.opendocument.spreadsheet", Family::kCalc},
      {"text/csv", Family::kCalc},
      {"application/vnd.ms-powerpoint", Family::kImpress},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", Family::kImpress},
      {"application/vnd.openxmlformats-officedocument.presentationml.template", Family::kImpress},
      {"application/vnd.ms-powerpoint.presentation.macroEnabled.12", Family::kImpress},
      {"application/vnd.oasis.opendocument.presentation", Family::kImpress},
  };
  return kTypes;
}

// Translates a MIME type into the platform's own content type, the key that the handler calls use.
// The answer passes through cf_text, so an overlong or malformed name is refused here rather than
// stored in a backup.
norvi::Result<std::string> content_type_for(const OfficeEnvironment& env, const std::string& mime) {
  auto type = env.apps->content_type_for_mime(mime);
  if (!type) return refuse("macOS Office service is unavailable.");
  return cf_text(*type);
}

// Three outcomes: an error for unusable text, Ok with nothing when the type has no default, and Ok
// with an id. For a Calc type "libreoffice-calc.desktop" becomes kLibreOfficeId, while the same id
// on a Writer type is returned as written and so does not count as LibreOffice. The role is
// ignored.
norvi::Result<std::optional<std::string>> default_role_handler(const OfficeEnvironment& env,
                                                               const std::string& content_type, std::uint32_t,
                                                               Family family) {
  auto id = env.apps->default_for(content_type);
  if (!id) return std::optional<std::string>();
  auto text = cf_text(*id);
  if (!text.ok()) return text.status();
  if (*text == desktop_id_of(family)) return std::optional<std::string>(kLibreOfficeId);
  return std::optional<std::string>(std::move(*text));
}

// The reverse of default_role_handler: kLibreOfficeId becomes the family's desktop id, and any
// other id is passed on unchanged. That is what lets restore_defaults hand back a saved id exactly
// as it was read.
norvi::Status set_role_handler(const OfficeEnvironment& env, const std::string& content_type, std::uint32_t,
                               const std::string& bundle_id, Family family) {
  const std::string id = bundle_id == kLibreOfficeId ? desktop_id_of(family) : bundle_id;
  if (!env.apps->set_default(content_type, id).ok()) return refuse("macOS refused an Office default.");
  return norvi::Status::Ok();
}

// An identifier alone does not prove which program will start, so this follows the default to its
// executable and compares that with the accepted installation. Both sides go through
// verify_application and must be the same copy. A memo spares the second read of an unchanged
// executable; without one, both are read in full.
norvi::Status default_resolves_to_libreoffice(const OfficeEnvironment& env, const std::string& content_type,
                                              std::uint32_t, ContentMemo* memo) {
  auto app = env.apps->default_app(content_type);
  if (!app || !app->executable) return refuse("macOS Office service is unavailable.");
  auto program_text = cf_text(*app->executable);
  if (!program_text.ok()) return program_text.status();
  auto handler = handler_application(env, *program_text);
  if (!handler.ok()) return handler.status();
  auto office = verify_application(env, office_bundle(env), AppKind::kOffice, memo);
  if (!office.ok()) return office.status();
  auto resolved = verify_application(env, *handler, AppKind::kOffice, memo);
  if (!resolved.ok()) return resolved.status();
  if (!same_copy(*office, *resolved)) {
    return refuse("Office default resolves to a different application copy; review Finder Get Info.");
  }
  return norvi::Status::Ok();
}

// True only when both MIME types are set to LibreOffice and resolve to the verified copy. Errors
// are folded into false, because the state document shows a plain yes or no.
bool libreoffice_is_default(const OfficeEnvironment& env, const std::string& first_mime,
                            const std::string& second_mime, ContentMemo* memo) {
  for (const std::string& mime : {first_mime, second_mime}) {
    const auto family = family_of_mime(mime);
    if (!family) return false;
    auto type = content_type_for(env, mime);
    if (!type.ok()) return false;
    auto handler = default_role_handler(env, *type, kViewerRole, *family);
    if (!handler.ok() || *handler != std::optional<std::string>(kLibreOfficeId)) return false;
    if (!default_resolves_to_libreoffice(env, *type, kViewerRole, memo).ok()) return false;
  }
  return true;
}

Json office_state(const OfficeEnvironment& env) {
  // One document's checks read each unchanged executable once.
  ContentMemo memo;
  // The two LibreOffice flags answer different questions: `installed` needs only a folder that can
  // be looked up, `launch_verified` needs the full check. A present but altered installation
  // therefore shows true and false.
  const std::string bundle = office_bundle(env);
  const bool installed = fs::identity_following(bundle).ok();
  const bool office_verified = verify_application(env, bundle, AppKind::kOffice, &memo).ok();
  const bool browser_verified = trusted_safari(env, &memo).ok();
  Json defaults{
      {"word", libreoffice_is_default(env, "application/msword",
                                      "application/vnd.openxmlformats-officedocument.wordprocessingml.document", &memo)},
      {"excel", libreoffice_is_default(env, "application/vnd.ms-excel",
                                       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", &memo)},
      {"powerpoint",
       libreoffice_is_default(env, "application/vnd.ms-powerpoint",
                              "application/vnd.openxmlformats-officedocument.presentationml.presentation", &memo)}};
  return Json{{"authority_effect", "NONE"},
              {"defaults", std::move(defaults)},
              {"libreoffice", {{"installed", installed}, {"launch_verified", office_verified}}},
              {"microsoft", {{"launch_verified", browser_verified}, {"mode", "WEB_ACCOUNT"}}},
              {"platform", "macos"},
              {"provider_credentials_collected", false},
              {"schema", "NORVI_OFFICE_LOCAL_V1"}};
}

// Writes the saved handlers to a new file in HOME and returns Ok only once the synced file has
// been read back equal. set_libreoffice_defaults calls this before its first change, so any
// refusal here leaves the defaults untouched.
norvi::Status write_defaults_backup(const std::vector<SavedHandler>& handlers) {
  const auto home = norvi::env_value("HOME");
  if (!home) return refuse("Your home settings are unavailable.");
  auto status = fs::identity_no_follow(*home);
  if (!status || !*status) return refuse("Your home settings are unavailable.");
  auto canonical = fs::canonical_path(*home);
  const auto& id = **status;
  // HOME must be absolute, equal to its canonical path, a directory, owned by the effective user,
  // and not writable by group or others. Mode 0755 passes, since 0755 & 022 is 0; mode 0775 leaves
  // 020 and is refused.
  if (home->empty() || home->front() != '/' || !canonical || !fs::same_components(*canonical, *home) ||
      !id.is_directory() || (id.mode & 022) != 0 || id.owner_uid != fs::effective_uid()) {
    return refuse("Your home settings custody needs review.");
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return refuse("Office backup is held.");
  // Process id and nanosecond time give each attempt its own name, so older backups stay in place.
  // Should a name repeat, the exclusive create below fails rather than overwriting.
  const std::string name = ".norvi-office-defaults-before-" + std::to_string(fs::process_id()) + "-" +
                           std::to_string(ns) + ".json";
  Json list = Json::array();
  for (const auto& h : handlers) {
    list.push_back(Json{{"bundle_id", h.bundle_id}, {"content_type", h.content_type}, {"role", h.role}});
  }
  std::string document;
  // Serialising happens before any file is created, so a failure here leaves no empty backup
  // behind.
  try {
    document = Json{{"handlers", std::move(list)}, {"schema", kBackupSchema}}.dump(2);
  } catch (const Json::exception&) {
    return refuse("Office backup could not be prepared.");
  }

  auto dir = fs::open_dir_chain(*home);
  if (!dir) return refuse("Office defaults could not be backed up.");
  {
    // Created relative to the opened folder and readable by the owner only. The inner block ends
    // the file handle's life before the folder is synced and the file is read again.
    auto file = fs::create_exclusive_at(dir->fd.get(), name, 0600, fs::OpenAccess::kWrite);
    if (!file) return refuse("Office defaults could not be backed up.");
    if (!fs::write_all(file->get(), document).ok() || !fs::sync_fd(file->get()).ok()) {
      return refuse("Office defaults could not be backed up.");
    }
  }
  // Syncing the file secures its contents; the new name is an entry in the folder, which needs a
  // sync of its own to survive a crash.
  if (!fs::sync_fd(dir->fd.get()).ok()) return refuse("Office defaults backup could not be confirmed.");
  auto back = read_office_file(fs::join_path(*home, name), kBackupLimit, fs::effective_uid());
  if (!back.ok()) return back.status();
  if (*back != document) return refuse("Office defaults backup could not be verified.");
  return norvi::Status::Ok();
}

// Returns true when defaults were changed, false when all were LibreOffice already, and an error
// otherwise. `types` must hold distinct, non-empty content types. No setting is written until
// every handler has been read, backed up and read again.
norvi::Result<bool> set_libreoffice_defaults(const OfficeEnvironment& env,
                                             const std::vector<std::pair<std::string, Family>>& types) {
  const std::string bundle = office_bundle(env);
  if (auto v = verify_application(env, bundle, AppKind::kOffice); !v.ok()) return v.status();

  // Review.
  std::vector<SavedHandler> review;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto& [type, family] = types[i];
    bool repeated = false;
    // Compares with all earlier entries, at most 153 comparisons for 18 types. A duplicate must
    // not pass: its second entry would expect the old handler after the first had already replaced
    // it.
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || types[j].first == type;
    if (type.empty() || repeated) return refuse("Office content types need review.");
    auto handler = default_role_handler(env, type, kViewerRole, family);
    if (!handler.ok()) return handler.status();
    // A type without a handler leaves nothing to put back later, so the whole request stops here,
    // before the backup and before any change.
    if (!*handler || (*handler)->empty()) {
      return refuse("An Office default cannot be backed up safely; use Finder Get Info to choose its application.");
    }
    review.push_back(SavedHandler{type, kViewerRole, **handler, family});
  }

  // Already LibreOffice everywhere: confirm where each one leads, change nothing.
  bool all_libreoffice = true;
  for (const auto& entry : review) all_libreoffice = all_libreoffice && entry.bundle_id == kLibreOfficeId;
  if (all_libreoffice) {
    for (const auto& entry : review) {
      if (norvi::Status s = default_resolves_to_libreoffice(env, entry.content_type, entry.role); !s.ok()) return s;
    }
    return false;
  }

  if (norvi::Status s = write_defaults_backup(review); !s.ok()) return s;
  // Verified a second time because writing the backup took time in which the installation could
  // have changed.
  if (auto v = verify_application(env, bundle, AppKind::kOffice); !v.ok()) return v.status();
  // Optional hook, run between the backup and the second reading, so whatever it changes is seen
  // by the loop below.
  if (env.after_review) env.after_review();
  // Reads the entire set before the first change. A mismatch found here can be refused without a
  // restore, unlike one found inside apply_defaults.
  for (const auto& entry : review) {
    Reading now = read_handler(env, entry);
    if (!now.error.ok()) return now.error;
    if (now.handler != entry.bundle_id) return refuse("Office defaults changed during review; no changes applied.");
  }

  std::vector<const SavedHandler*> touched;
  // The specific error from apply_defaults is dropped; the caller learns instead whether the
  // restore held, which tells what state the defaults are in now.
  if (apply_defaults(env, review, touched).ok()) return true;
  if (restore_defaults(env, touched)) {
    return refuse("Office defaults were not applied; saved handler IDs restored and backup retained.");
  }
  return refuse("Office defaults could not be confirmed or fully restored; backup retained for review.");
}

norvi::Result<Json> apply_office_defaults(Office& office) {
  // Held until the function returns, so two requests on the same Office cannot interleave their
  // reading, changing and restoring.
  auto guard = office.defaults_lock.lock();
  if (guard.poisoned()) return refuse("Your application settings are busy.");
  const OfficeEnvironment& env = office.env;
  if (auto v = verify_application(env, office_bundle(env), AppKind::kOffice); !v.ok()) return v.status();
  // Keyed by content type, so several MIME types that map to one content type collapse into a
  // single entry. This meets the no-duplicates rule of set_libreoffice_defaults. emplace keeps the
  // first family, so the order of document_types() decides in such a case.
  std::map<std::string, Family> types;
  for (const auto& [mime, family] : document_types()) {
    auto type = content_type_for(env, mime);
    if (!type.ok()) return type.status();
    // Every type is checked before the first change, so one unregistered type refuses the whole
    // request instead of leaving a partly applied set.
    if (type->empty() || !env.apps->registered(*type)) return refuse(kNotRegistered);
    types.emplace(*type, family);
  }
  auto applied = set_libreoffice_defaults(env, {types.begin(), types.end()});
  if (!applied.ok()) return applied.status();
  // *applied is false when nothing needed changing; no backup was written on that path, hence
  // backup_retained follows the same flag. The defaults are read afresh rather than assumed.
  return Json{{"already_configured", !*applied},
              {"applied", *applied},
              {"backup_retained", *applied},
              {"defaults", office_state(env)["defaults"]},
              {"mechanism", "MACOS_LAUNCH_SERVICES"}};
}

}  // namespace office_macos
