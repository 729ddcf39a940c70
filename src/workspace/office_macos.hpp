// The office integration: LibreOffice and the system browser found, verified and started, and LibreOffice made
// the default application for office documents.
//
// Before anything is started, pointed to or reported as verified, an application must sit at a fixed location,
// be owned and protected as expected, carry a native (ELF) executable, and be the copy its Debian package
// installed (package provenance stands where a vendor signature would). A second verification just before the
// start must find the very same copy, and the process started is the verified descriptor itself, so the file
// that was checked is the file that runs. Defaults are read and set through GIO; before a change the current
// handlers are reviewed and saved to a backup file in HOME, and a failed change puts them back.
//
// Every failure is one English sentence (the status message), passed to the page unchanged; none names a path
// or a system error, and nothing is logged. Nothing is kept between requests. The page contract keeps its words
// ("platform": "macos", "mechanism": "MACOS_LAUNCH_SERVICES", "Finder Get Info").
//
// Split by concern: office_macos_verify.cpp (locations, custody, the ELF check, provenance), office_macos_launch.cpp
// (starting a component or a web page), office_macos_defaults.cpp (the defaults request and the state document).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/default_apps.hpp"
#include "platform/json.hpp"
#include "platform/poisonable.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace office_macos {

using norvi::Json;

// Where the applications and the package database are looked for, and the seams tests inject.
struct OfficeEnvironment {
  // Stands for "/": the accepted locations, "usr/bin/x-www-browser" and "var/lib/dpkg" lie under it. A canonical
  // path (no links on the way).
  std::string root = "/";
  // The default applications (GIO in the program).
  norvi::apps::DefaultApps* apps = nullptr;
  // Runs in a defaults change after the backup and the second verification, just before the handlers are read
  // again (tests: another program changes a handler there). Empty in the program.
  std::function<void()> after_review;
};

// What the program uses: "/", GIO, no hook.
OfficeEnvironment system_office_environment();

// The shared state of the office commands: the environment and the process-wide defaults lock.
struct Office {
  explicit Office(OfficeEnvironment environment) : env(std::move(environment)) {}
  OfficeEnvironment env;
  norvi::Poisonable<bool> defaults_lock{false};
};

enum class AppKind { kOffice, kBrowser };

struct VerifiedOfficeApp {
  std::string app_path;           // canonical bundle folder
  std::string executable_sha256;  // lowercase hex of the bytes read
  std::uint64_t app_device = 0, app_inode = 0;
  std::uint64_t executable_device = 0, executable_inode = 0;
  std::uint32_t executable_owner = 0;
  std::uint32_t executable_mode = 0;  // mode & 0x8fff
};

// A verification that keeps the executable open, for a launch of that very file.
struct VerifiedExecutable {
  VerifiedOfficeApp app;
  std::string executable_path;  // where it was found (argv[0] of a launch)
  norvi::fs::UniqueFd fd;
};

// The content checks of one state document's verifications (the executable's ELF magic, digest and package
// record), kept for an executable whose status is unchanged since it was read: a state document verifies the
// same two files a dozen times. Every verification still resolves the location and checks custody and the opened
// file's status; only the reading and hashing of unchanged bytes is skipped. Lives for one state request; launches
// and defaults changes never use it.
class ContentMemo {
 public:
  struct Entry {
    norvi::fs::FileIdentity identity;
    std::string requirement;
    norvi::Status outcome;  // the sentence of the ELF or provenance check, or success
    std::string sha256;
  };
  const Entry* find(const norvi::fs::FileIdentity& identity, const std::string& requirement) const {
    for (const auto& e : entries_) {
      if (e.identity == identity && e.requirement == requirement) return &e;
    }
    return nullptr;
  }
  void add(Entry entry) { entries_.push_back(std::move(entry)); }

 private:
  std::vector<Entry> entries_;
};

enum class OfficeSuite { kWriter = 0, kCalc, kImpress, kMicrosoft, kMicrosoftLicense, kLibreofficeDownload };

// The suite words of requests, in declared order.
std::optional<OfficeSuite> suite_from_word(const std::string& word);

// ---- Verification ----

// The canonical LibreOffice folder under the root ("/usr/lib/libreoffice").
std::string office_bundle(const OfficeEnvironment& env);
norvi::Result<VerifiedOfficeApp> verify_application(const OfficeEnvironment& env, const std::string& path, AppKind kind,
                                                    ContentMemo* memo = nullptr);
norvi::Result<VerifiedExecutable> verify_for_launch(const OfficeEnvironment& env, const std::string& path, AppKind kind,
                                                    ContentMemo* memo = nullptr);
// The provenance check: the requirement text names the package ('package "libreoffice-core"'); the executable's
// installed path and the bytes read of it are checked against dpkg's records under the root.
norvi::Status check_designated_requirement(const OfficeEnvironment& env, const std::string& requirement,
                                           const std::string& installed_path, const std::string& bytes);
// Reads a file (no final link) of at most `limit` bytes, owned by `owner`, writable by nobody else.
norvi::Result<std::string> read_office_file(const std::string& path, std::size_t limit, std::uint32_t owner);
// The first browser candidate that verifies, with the candidate path tried.
norvi::Result<std::pair<VerifiedOfficeApp, std::string>> trusted_safari(const OfficeEnvironment& env,
                                                                        ContentMemo* memo = nullptr);
bool same_copy(const VerifiedOfficeApp& a, const VerifiedOfficeApp& b);
// A text from the platform: at most 2,047 bytes of UTF-8 (with its end, 2,048).
norvi::Result<std::string> cf_text(const std::string& text);

// ---- Launch ----

struct LaunchCommand {
  std::string program;  // the fixed executable path
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::string cwd = "/";
};
// The command for a suite: its argument (a LibreOffice switch, or the page address for the browser), the emptied
// environment with PATH and the variables copied from this process when set.
LaunchCommand launch_command(const OfficeEnvironment& env, OfficeSuite suite, const std::string& program);
// The page address of a web suite.
std::string page_address(OfficeSuite suite);
// Code of the failure whose request the command layer answers as a failed body (the waiter could not start).
inline constexpr const char kWaiterUnavailable[] = "OFFICE_WAITER_UNAVAILABLE";
norvi::Status open_suite(const OfficeEnvironment& env, OfficeSuite suite);

// ---- Defaults ----

inline constexpr const char kLibreOfficeId[] = "org.libreoffice.script";
inline constexpr std::uint32_t kViewerRole = 2;  // the one role this platform has

// The LibreOffice component that owns a document family.
enum class Family { kWriter, kCalc, kImpress };

struct SavedHandler {
  std::string content_type;
  std::uint32_t role = kViewerRole;
  std::string bundle_id;
  Family family = Family::kWriter;
};

// The 18 document MIME types in order, with their families.
const std::vector<std::pair<std::string, Family>>& document_types();

norvi::Result<std::string> content_type_for(const OfficeEnvironment& env, const std::string& mime);
norvi::Result<std::optional<std::string>> default_role_handler(const OfficeEnvironment& env,
                                                               const std::string& content_type, std::uint32_t role,
                                                               Family family);
norvi::Status set_role_handler(const OfficeEnvironment& env, const std::string& content_type, std::uint32_t role,
                               const std::string& bundle_id, Family family);
norvi::Status default_resolves_to_libreoffice(const OfficeEnvironment& env, const std::string& content_type,
                                              std::uint32_t role, ContentMemo* memo = nullptr);
bool libreoffice_is_default(const OfficeEnvironment& env, const std::string& first_mime,
                            const std::string& second_mime, ContentMemo* memo = nullptr);
Json office_state(const OfficeEnvironment& env);
// The change itself over the sorted content types; gives whether a handler was changed.
norvi::Result<bool> set_libreoffice_defaults(const OfficeEnvironment& env,
                                             const std::vector<std::pair<std::string, Family>>& types);
norvi::Status write_defaults_backup(const std::vector<SavedHandler>& handlers);
norvi::Result<Json> apply_office_defaults(Office& office);

}  // namespace office_macos
