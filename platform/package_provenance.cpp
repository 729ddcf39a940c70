/*
 * Compares a file's bytes with the records dpkg keeps about the package said to own it.
 * check_installed_file goes from the status file to the package's file list and then to its
 * md5sums file, and stops at the first record that settles the answer. Records are opened relative
 * to a folder descriptor that safe_directory has already accepted, and their contents come through
 * read_record. The field parser returns views into the status text, so that string must outlive
 * them.
 */
#include "platform/package_provenance.hpp"

#include <fcntl.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"

namespace norvi::packages {

namespace {

// Larger than any real status file or file list (a desktop's status file is a few MiB).
constexpr std::size_t kRecordLimit = 64u * 1024 * 1024;

// The mask 022 covers the group and other write bits: 0644 passes, while 0664 leaves 020 and is
// refused.
bool root_custody(const fs::FileIdentity& id) { return id.owner_uid == 0 && (id.mode & 022) == 0; }

// A record in the database folder: no link, a regular file, root's custody, bounded. Nothing on any failure.
std::optional<std::string> read_record(int dir_fd, const std::string& name) {
  auto fd = fs::open_file_at(dir_fd, name, fs::OpenAccess::kRead);
  if (!fd) return std::nullopt;
  auto id = fs::identity_of(fd->get());
  // These checks look at the open descriptor, not the name, so they describe the same file that is
  // read next.
  if (!id || !id->is_regular() || !root_custody(*id) || id->bytes > kRecordLimit) return std::nullopt;
  auto bytes = fs::read_to_end(fd->get(), kRecordLimit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool safe_directory(int fd) {
  auto id = fs::identity_of(fd);
  return id && id->is_directory() && root_custody(*id);
}

// Splits a paragraph of the status file into its "Name: value" fields (continuation lines are skipped).
std::optional<std::string_view> field(std::string_view paragraph, std::string_view name) {
  std::size_t i = 0;
  while (i < paragraph.size()) {
    std::size_t end = paragraph.find('\n', i);
    if (end == std::string_view::npos) end = paragraph.size();
    std::string_view line = paragraph.substr(i, end - i);
    i = end + 1;
    // A continuation line may contain a colon of its own, so it has to be skipped before the colon
    // search.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!text::ascii_iequal(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
    return value;
  }
  return std::nullopt;
}

// The architectures under which the package is "install ok installed" (one entry, or one per multi-arch copy).
std::vector<std::string> installed_architectures(std::string_view status, std::string_view package) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < status.size()) {
    std::size_t end = status.find("\n\n", start);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view paragraph = status.substr(start, end - start);
    start = end + 2;
    const auto name = field(paragraph, "Package");
    if (!name || *name != package) continue;
    const auto state = field(paragraph, "Status");
    if (!state || *state != "install ok installed") continue;
    // An entry without an Architecture field still counts as installed; its empty string just adds
    // no stem later.
    out.emplace_back(field(paragraph, "Architecture").value_or(""));
  }
  return out;
}

bool lists_line(std::string_view list, std::string_view wanted) {
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = list.find('\n', i);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(i, end - i) == wanted) return true;
    i = end + 1;
  }
  return false;
}

// The recorded sum of `relative` ("usr/lib/...") in a md5sums file: "<32 hex digits>  <path>" lines.
std::optional<std::string> recorded_sum(std::string_view sums, std::string_view relative) {
  std::size_t i = 0;
  while (i < sums.size()) {
    std::size_t end = sums.find('\n', i);
    if (end == std::string_view::npos) end = sums.size();
    const std::string_view line = sums.substr(i, end - i);
    i = end + 1;
    // The length test must come first, because substr throws when its start lies past the end. The
    // path begins at 34, after 32 digits and two spaces.
    if (line.size() < 34 || line.substr(32, 2) != "  " || line.substr(34) != relative) continue;
    std::string sum(line.substr(0, 32));
    // The caller compares sums by exact string equality, so capitals are folded here: "AB" becomes
    // "ab".
    for (char& c : sum) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return sum;
  }
  return std::nullopt;
}

}  // namespace

Provenance check_installed_file(std::string_view dpkg_dir, std::string_view package, std::string_view installed_path,
                                std::string_view bytes) {
  // A slash in the package name could lead a record name out of the info folder, and substr(1)
  // below relies on the path's leading slash.
  if (package.empty() || package.find('/') != std::string_view::npos || installed_path.empty() ||
      installed_path.front() != '/') {
    return Provenance::kNotMatching;
  }
  auto dir = fs::open_dir_chain(dpkg_dir);
  if (!dir || !safe_directory(dir->fd.get())) return Provenance::kDatabaseUnavailable;
  const auto status = read_record(dir->fd.get(), "status");
  if (!status) return Provenance::kDatabaseUnavailable;
  const auto architectures = installed_architectures(*status, package);
  if (architectures.empty()) return Provenance::kNotMatching;

  auto info = fs::open_dir_at(dir->fd.get(), "info");
  if (!info || !safe_directory(info->get())) return Provenance::kDatabaseUnavailable;
  // The plain name first; a multi-arch copy keeps its records under "<package>:<arch>".
  std::vector<std::string> stems{std::string(package)};
  for (const auto& arch : architectures) {
    if (!arch.empty()) stems.push_back(std::string(package) + ":" + arch);
  }
  for (const auto& stem : stems) {
    const auto list = read_record(info->get(), stem + ".list");
    // A list that cannot be read only moves on to the next stem: for "libfoo" on amd64,
    // "libfoo.list" and then "libfoo:amd64.list".
    if (!list) continue;
    if (!lists_line(*list, installed_path)) return Provenance::kNotMatching;
    const auto sums = read_record(info->get(), stem + ".md5sums");
    if (!sums) return Provenance::kDatabaseUnavailable;
    // The sums file leaves out the leading slash that the list has: "/usr/lib/x" is looked up as
    // "usr/lib/x".
    const auto recorded = recorded_sum(*sums, installed_path.substr(1));
    if (!recorded) return Provenance::kNotMatching;
    auto actual = crypto::md5_hex(bytes);
    // A failed digest says nothing about the file, so it is not reported as a mismatch.
    if (!actual) return Provenance::kDatabaseUnavailable;
    return *actual == *recorded ? Provenance::kMatches : Provenance::kNotMatching;
  }
  // Reached when status has the package installed but no stem had a readable list.
  return Provenance::kDatabaseUnavailable;
}

}  // namespace norvi::packages
