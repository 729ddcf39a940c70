// Verification of the office application and the system browser: the accepted locations, custody of the folder
// and the executable, the bounded read, the ELF check and the package provenance, and the same-copy rule.
#include <fcntl.h>

#include <array>

#include "platform/crypto.hpp"
#include "platform/file_paths.hpp"
#include "platform/package_provenance.hpp"
#include "platform/text.hpp"
#include "workspace/office_macos.hpp"

namespace office_macos {

namespace {

namespace fs = norvi::fs;

constexpr std::size_t kExecutableLimit = 134217728;  // 128 MiB
constexpr std::size_t kTextLimit = 2048;             // a platform text with its terminating NUL

norvi::Status refuse(const char* sentence) { return norvi::Status::Error("OFFICE", sentence); }

// One accepted location of a kind: the folder (relative to the root), its executable, and the requirement its
// executable must meet.
struct Location {
  const char* bundle;
  const char* executable;
  const char* requirement;
};

// office_bundle uses the first entry as the one office folder, so the order matters if another
// location is ever added.
constexpr Location kOfficeLocations[] = {
    {"usr/lib/libreoffice", "program/oosplash", "package \"libreoffice-core\""},
};
// The order is also the preference: trusted_safari tries these from top to bottom.
constexpr Location kBrowserLocations[] = {
    {"usr/lib/firefox-esr", "firefox-esr", "package \"firefox-esr\""},
    {"usr/lib/chromium", "chromium", "package \"chromium\""},
};

// Any kind other than kOffice gets the browser locations, so a new AppKind needs a branch of its
// own here.
std::vector<Location> locations_of(AppKind kind) {
  if (kind == AppKind::kOffice) return {std::begin(kOfficeLocations), std::end(kOfficeLocations)};
  return {std::begin(kBrowserLocations), std::end(kBrowserLocations)};
}

// Root is accepted for both kinds. The current user is accepted for the office application only; a
// browser owned by that user is refused.
bool owner_accepted(std::uint32_t owner, AppKind kind) {
  return owner == 0 || (kind == AppKind::kOffice && owner == fs::effective_uid());
}

// The first four steps of the bounded read: the file opened without a final link, its status judged.
norvi::Result<std::pair<fs::UniqueFd, fs::FileIdentity>> open_office_file(const std::string& path, std::size_t limit,
                                                                          std::uint32_t owner) {
  auto fd = fs::open_file_at(AT_FDCWD, path, fs::OpenAccess::kRead);
  if (!fd) return refuse("Office file is unavailable.");
  // The status comes from the open descriptor, not from the path, so the file judged here is the
  // one whose bytes are read later, even if the path is replaced in between.
  auto id = fs::identity_of(fd->get());
  if (!id) return refuse("Office file could not be checked.");
  if (!id->is_regular() || id->bytes > limit) return refuse("Office file is invalid.");
  // The owner must match the caller's value exactly, and neither group nor others may write: 0755
  // passes, 0664 leaves 020 under the mask and is refused.
  if (id->owner_uid != owner || (id->mode & 022) != 0) return refuse("Office file custody is invalid.");
  return std::make_pair(std::move(*fd), *id);
}

// The last step: at most `limit` + 1 bytes.
norvi::Result<std::string> read_opened(int fd, std::size_t limit) {
  // The bound is applied again while reading, because the file may have grown since its size was
  // checked.
  auto bytes = fs::read_to_end(fd, limit);
  if (!bytes) {
    if (bytes.kind() == fs::FsError::kTooLarge) return refuse("Office file is too large.");
    return refuse("Office file could not be read.");
  }
  return std::move(*bytes);
}

bool elf_magic(const std::string& bytes) {
  // The literal is split on purpose: E is a hexadecimal digit, so "\x7fELF" written in one piece
  // would take it into the escape.
  return bytes.size() >= 4 && bytes.compare(0, 4, "\x7f" "ELF") == 0;
}

}  // namespace

OfficeEnvironment system_office_environment() {
  OfficeEnvironment env;
  env.root = "/";
  env.apps = &norvi::apps::system_default_apps();
  return env;
}

std::optional<OfficeSuite> suite_from_word(const std::string& word) {
  static const std::array<std::pair<const char*, OfficeSuite>, 6> kWords{{
      {"writer", OfficeSuite::kWriter},
      {"calc", OfficeSuite::kCalc},
      {"impress", OfficeSuite::kImpress},
      {"microsoft", OfficeSuite::kMicrosoft},
      {"microsoft_license", OfficeSuite::kMicrosoftLicense},
      {"libreoffice_download", OfficeSuite::kLibreofficeDownload},
  }};
  for (const auto& [name, suite] : kWords) {
    if (word == name) return suite;
  }
  return std::nullopt;
}

// Purely a joined path; nothing is checked to exist. Callers pass the result to verify_application
// or look it up themselves.
std::string office_bundle(const OfficeEnvironment& env) {
  return fs::join_path(env.root, kOfficeLocations[0].bundle);
}

norvi::Result<std::string> cf_text(const std::string& text) {
  // The limit counts a terminating NUL, so 2047 bytes is the longest text that passes: 2047 + 1 is
  // not above 2048.
  if (text.size() + 1 > kTextLimit || !norvi::text::valid_utf8(text)) return refuse("macOS Office setting is invalid.");
  // A NUL byte is valid UTF-8, so the check above lets it through. It needs this separate test,
  // since C interfaces would cut the text short there.
  if (text.find('\0') != std::string::npos) return refuse("macOS Office setting contains invalid string data.");
  return text;
}

norvi::Result<std::string> read_office_file(const std::string& path, std::size_t limit, std::uint32_t owner) {
  auto opened = open_office_file(path, limit, owner);
  if (!opened.ok()) return opened.status();
  return read_opened(opened->first.get(), limit);
}

norvi::Status check_designated_requirement(const OfficeEnvironment& env, const std::string& requirement,
                                           const std::string& installed_path, const std::string& bytes) {
  // The one form of requirement this platform has: package "<name>".
  static constexpr std::string_view kPrefix = "package \"";
  // The prefix has 9 characters, so a length of 10 or less leaves no room for a name and a closing
  // quote. The requirement for chromium is 18 long, and the substr below takes 18 - 9 - 1 = 8
  // characters.
  if (requirement.size() <= kPrefix.size() + 1 || requirement.compare(0, kPrefix.size(), kPrefix) != 0 ||
      requirement.back() != '"') {
    return refuse("Office trust policy is unavailable.");
  }
  const std::string package = requirement.substr(kPrefix.size(), requirement.size() - kPrefix.size() - 1);
  // Only lower-case letters, digits, plus, minus and dot may appear in the name, so it can carry
  // neither a slash nor a quote into the database lookup.
  for (char c : package) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return refuse("Office trust policy is unavailable.");
  }
  switch (norvi::packages::check_installed_file(fs::join_path(env.root, "var/lib/dpkg"), package, installed_path,
                                                bytes)) {
    case norvi::packages::Provenance::kMatches:
      return norvi::Status::Ok();
    case norvi::packages::Provenance::kDatabaseUnavailable:
      return refuse("Office application signature is unavailable.");
    case norvi::packages::Provenance::kNotMatching:
      break;
  }
  return refuse("Office application is untrusted or changed; review its official installation.");
}

// The result carries the open descriptor of the very file that was checked, so a caller can run
// that file without going through the path again. The order of the steps matters: location and
// custody are settled before any bytes are read, and a memo can save only the reading, never the
// status checks.
norvi::Result<VerifiedExecutable> verify_for_launch(const OfficeEnvironment& env, const std::string& path,
                                                    AppKind kind, ContentMemo* memo) {
  // Numbered below: the steps of the check before an office program is launched.
  // 1-2. The canonical path must be one of the kind's locations.
  auto canonical = fs::canonical_path(path);
  if (!canonical) return refuse("Office application is not installed.");
  std::optional<Location> location;
  for (const auto& candidate : locations_of(kind)) {
    if (fs::same_components(*canonical, fs::join_path(env.root, candidate.bundle))) {
      location = candidate;
      break;
    }
  }
  if (!location) return refuse("Office application path needs review.");
  // 3-4. The folder itself.
  auto bundle = fs::identity_no_follow(*canonical);
  if (!bundle || !*bundle) return refuse("Office application is unavailable.");
  // One mask tests type and permissions together: 040755 & 0170022 is 040000 and passes, while
  // 040775 gives 040020 and is refused. A regular file fails on its type bits.
  if (((*bundle)->mode & 0170022) != 0040000 || !owner_accepted((*bundle)->owner_uid, kind)) {
    return refuse("Office application custody is invalid.");
  }
  // 5. No link inside the folder on the way to the executable.
  const std::string executable = fs::join_path(*canonical, location->executable);
  const std::string parent = executable.substr(0, executable.rfind('/'));
  auto exe_canonical = fs::canonical_path(executable);
  auto parent_canonical = fs::canonical_path(parent);
  // Each path must equal its own canonical form, so a link anywhere below the accepted folder is
  // refused even when its target lies inside the folder.
  if (!exe_canonical || *exe_canonical != executable || !parent_canonical || *parent_canonical != parent) {
    return refuse("Office application executable needs review.");
  }
  // 6-7. The executable's status.
  auto exe = fs::identity_no_follow(executable);
  if (!exe || !*exe) return refuse("Office executable is unavailable.");
  if (!(*exe)->is_regular() || ((*exe)->mode & 0111) == 0 || !owner_accepted((*exe)->owner_uid, kind)) {
    return refuse("Office executable custody is invalid.");
  }
  // 8. The file that will run, opened and judged; its bytes read unless this request already read them unchanged.
  auto opened = open_office_file(executable, kExecutableLimit, (*exe)->owner_uid);
  if (!opened.ok()) return opened.status();
  // Ties the status taken by path to the descriptor opened after it. If the file was swapped
  // between the two calls, the check stops here.
  if (!opened->second.same_file(**exe)) return refuse("Office executable is unavailable.");
  // Built from "/" and not from env.root, because the package records name files by their
  // installed path. With root /srv/test the file read is /srv/test/usr/lib/chromium/chromium, but
  // the record sought is /usr/lib/chromium/chromium.
  const std::string installed = fs::join_path("/", std::string(location->bundle) + "/" + location->executable);
  // The lookup takes both identity and requirement, as an outcome holds only for the requirement
  // it was checked against.
  const ContentMemo::Entry* known = memo ? memo->find(opened->second, location->requirement) : nullptr;
  ContentMemo::Entry checked;
  if (!known) {
    auto bytes = read_opened(opened->first.get(), kExecutableLimit);
    if (!bytes.ok()) return bytes.status();
    checked.identity = opened->second;
    checked.requirement = location->requirement;
    // 9. A native executable. 10. The package's own record of this file.
    if (!elf_magic(*bytes)) {
      checked.outcome = refuse("Office executable is not a native application.");
    } else {
      checked.outcome = check_designated_requirement(env, location->requirement, installed, *bytes);
    }
    if (checked.outcome.ok()) checked.sha256 = norvi::crypto::sha256_hex(*bytes);
    // Refusals are remembered as well, so a rejected executable is not read again within the
    // request. Read failures returned earlier and are not stored, so those are tried anew.
    if (memo) memo->add(checked);
    known = &checked;
  }
  if (!known->outcome.ok()) return known->outcome;
  // 11.
  VerifiedExecutable out;
  out.app.app_path = *canonical;
  out.app.executable_sha256 = known->sha256;
  out.app.app_device = (*bundle)->device;
  out.app.app_inode = (*bundle)->inode;
  out.app.executable_device = (*exe)->device;
  out.app.executable_inode = (*exe)->inode;
  out.app.executable_owner = (*exe)->owner_uid;
  // The mask equals octal 0107777: it keeps the regular-file bit, the set-id and sticky bits and
  // the permissions. A mode of 0100755 comes through unchanged, and same_copy later compares this
  // value.
  out.app.executable_mode = (*exe)->mode & 0x8fff;
  out.executable_path = executable;
  out.fd = std::move(opened->first);
  return out;
}

// Same check as verify_for_launch, but the descriptor is dropped on return. Use it to ask or
// compare; to start a program, take the descriptor from verify_for_launch.
norvi::Result<VerifiedOfficeApp> verify_application(const OfficeEnvironment& env, const std::string& path,
                                                    AppKind kind, ContentMemo* memo) {
  auto verified = verify_for_launch(env, path, kind, memo);
  if (!verified.ok()) return verified.status();
  return std::move(verified->app);
}

// Compares folder and executable by device and inode as well as by path and digest. Identical
// bytes in a second installation are therefore not the same copy, and neither is the same file
// after its owner or mode has changed.
bool same_copy(const VerifiedOfficeApp& a, const VerifiedOfficeApp& b) {
  return a.app_device == b.app_device && a.app_inode == b.app_inode && a.executable_device == b.executable_device &&
         a.executable_inode == b.executable_inode && a.executable_owner == b.executable_owner &&
         a.executable_mode == b.executable_mode && fs::same_components(a.app_path, b.app_path) &&
         a.executable_sha256 == b.executable_sha256;
}

// Returns the first candidate that verifies, together with its path, which open_suite verifies
// once more before launching. The reasons for rejected candidates are dropped in favour of one
// general refusal.
norvi::Result<std::pair<VerifiedOfficeApp, std::string>> trusted_safari(const OfficeEnvironment& env,
                                                                        ContentMemo* memo) {
  std::vector<std::string> candidates;
  for (const auto& location : kBrowserLocations) candidates.push_back(fs::join_path(env.root, location.bundle));
  // Where the system's browser alternative points, taken as the folder it lies in when that is an accepted one.
  if (auto chosen = fs::canonical_path(fs::join_path(env.root, "usr/bin/x-www-browser"))) {
    // A target outside the accepted folders stays as it is and fails the location check in
    // verify_for_launch, so the alternative cannot bring in another browser.
    std::string candidate = *chosen;
    for (const auto& location : kBrowserLocations) {
      const std::string folder = fs::join_path(env.root, location.bundle);
      if (fs::inside_components(*chosen, folder)) candidate = folder;
    }
    candidates.push_back(candidate);
  }
  for (const auto& candidate : candidates) {
    auto verified = verify_application(env, candidate, AppKind::kBrowser, memo);
    if (verified.ok()) return std::make_pair(std::move(*verified), candidate);
  }
  return refuse("The trusted system Safari application is unavailable.");
}

}  // namespace office_macos
