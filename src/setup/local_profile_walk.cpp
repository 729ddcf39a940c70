// Custody of the owner's files and the bounded walk of a picked source.
//
// A picked path is opened from "/" one name at a time, read-only, non-blocking, without following a link and
// close-on-exec; only a folder, or a regular file with one link of at most 2 MiB, owned by the effective user, is
// ever read as a source or an entry. A picked source that is anything else (a FIFO or a device among them) is looked
// at by name and left unopened; an entry of another kind inside a picked folder is opened without blocking, seen by
// its status and closed unread. Every entry is re-opened after it was walked and must still be the one walked; every folder and file
// must keep its status through the walk. Limits stop the walk where they are hit and are recorded once; only
// identity changes and read errors fail it, as SOURCE_CHANGED.
#include <algorithm>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "setup/local_profile.hpp"

namespace local_profile {

namespace fs = norvi::fs;

namespace {

constexpr const char kSourceTag[] = "velko.norvi.local-profile.v1";

Status walk_fail(const char* code) { return Status::Error(std::string("LOCAL_PROFILE_") + code); }

const char* const kReservedWords[] = {"credentials", "credential", "secrets",     "secret",     "tokens",
                                      "token",       "passwords",  "password",    "auth",       "vault",
                                      "velkosvault", "node_modules", "target",    "private-run-state"};
const char* const kPrivateEndings[] = {".pem", ".key", ".p12", ".pfx", ".sqlite", ".sqlite3", ".db"};

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The plain names of a path ("" and "." pieces dropped); nothing when a piece is "..".
std::optional<std::vector<std::string_view>> components(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(pos, slash - pos);
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") names.push_back(piece);
    pos = slash + 1;
  }
  return names;
}

// What custody allows to be opened: a folder, or a regular file with one link of at most 2 MiB, of this user.
bool custody_allows(const fs::FileIdentity& id) {
  if (id.owner_uid != fs::effective_uid()) return false;
  if (id.is_directory()) return true;
  return id.is_regular() && id.links == 1 && id.bytes <= kFileSizeLimit;
}

// The last name of a picked path, judged by its status without following a link before it is opened: nothing
// there (a mistyped name) or a status that cannot be read (a folder this user may not search) is a source that
// cannot be reached; what custody never opens (a link, a FIFO, a socket, a device) or never reads (another user's,
// a file of several links or above 2 MiB) is unsafe, told as such even where it could not be opened.
Status judge_last_name(int folder, const std::string& name) {
  auto looked = fs::identity_at(folder, name);
  if (!looked || !looked->has_value()) return walk_fail("SOURCE_UNAVAILABLE");
  const fs::FileIdentity& id = **looked;
  if (!id.is_directory() && !id.is_regular()) return walk_fail("UNSAFE_SOURCE");
  if (!custody_allows(id)) return walk_fail("UNSAFE_SOURCE");
  return Status::Ok();
}

// Why a name of a picked path did not open: a link where a link is never followed is unsafe (on the way a link
// fails a folder's open as not a folder, so the name's own status tells it from a file there); anything else (the
// name gone, a file where the way needs a folder, a folder this user may not read, a refusal of the system) leaves
// the source out of reach.
Status unopened(int folder, const std::string& name, const fs::FsFailure& failure) {
  if (failure.kind == fs::FsError::kSymlink) return walk_fail("UNSAFE_SOURCE");
  if (failure.kind == fs::FsError::kNotDirectory) {
    auto looked = fs::identity_at(folder, name);
    if (looked && looked->has_value() && (*looked)->is_symlink()) return walk_fail("UNSAFE_SOURCE");
  }
  return walk_fail("SOURCE_UNAVAILABLE");
}

// Opens one name read-only, non-blocking, without following a link, close-on-exec.
fs::FsResult<fs::UniqueFd> open_name(int folder, const std::string& name, bool folder_only) {
  if (folder_only) return fs::open_dir_at(folder, name, true);
  return fs::open_file_at(folder, name, fs::OpenAccess::kRead);
}

// The identity a walk compares: device, inode, size, modification and status-change times.
bool same_state(const fs::FileIdentity& a, const fs::FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.bytes == b.bytes && a.modified == b.modified &&
         a.modified_ns == b.modified_ns && a.changed == b.changed && a.changed_ns == b.changed_ns;
}

// The file's reference inside its source: its name for a file source, its path below the picked folder for a
// folder source, byte for byte (a name that is not UTF-8 stays as it is, so the caller can pass the file over).
std::optional<std::string> record_ref_of(const std::string& entry, const std::string& root) {
  auto e = components(entry);
  auto r = components(root);
  if (!e || !r || e->size() < r->size() || e->empty()) return std::nullopt;
  for (std::size_t i = 0; i < r->size(); ++i) {
    if ((*e)[i] != (*r)[i]) return std::nullopt;
  }
  std::string ref;
  if (e->size() == r->size()) {
    ref = e->back();
  } else {
    for (std::size_t i = r->size(); i < e->size(); ++i) {
      if (!ref.empty()) ref.push_back('/');
      ref.append((*e)[i]);
    }
  }
  return ref;
}

// A reference the stored record can hold: UTF-8 (a reference must name the very file it came from, which a
// replacement character would not), no control character and no credential marker (the stored record takes
// references as bounded text).
bool storable_ref(const std::string& ref) {
  return norvi::text::valid_utf8(ref) && text_value(Json(ref), kRecordRefLimit).has_value();
}

// An entry opened under custody, with the status custody judged it by.
struct OpenedEntry {
  fs::UniqueFd fd;
  fs::FileIdentity status;
};

Result<OpenedEntry> open_entry_status(int folder, const std::string& name) {
  if (name.find('\0') != std::string::npos) return walk_fail("PATH_INVALID");
  // Opened without blocking (a FIFO's open never waits for a writer), and never read unless its status shows a
  // folder or a regular file.
  auto opened = open_name(folder, name, false);
  if (!opened) return walk_fail("UNSAFE_SOURCE");
  auto id = fs::identity_of(opened->get());
  if (!id || !custody_allows(*id)) return walk_fail("UNSAFE_SOURCE");
  return OpenedEntry{std::move(*opened), *id};
}

Status walk_known(fs::UniqueFd handle, const fs::FileIdentity& status, const std::string& entry,
                  const std::string& root, std::uint64_t depth, Json& source, ProfileCollector& c);

Status walk_file(int handle, const fs::FileIdentity& status, const std::string& entry, const std::string& root,
                 Json& source, ProfileCollector& c) {
  const auto parts = components(entry);
  const auto format = supported_extension(parts && !parts->empty() ? parts->back() : std::string_view());
  if (!format) {
    ++c.skipped;
    return Status::Ok();
  }
  if (c.files_read >= kFileLimit) {
    add_limit(c, "FILE_LIMIT");
    return Status::Ok();
  }
  if (status.bytes > kByteLimit || c.bytes_read + status.bytes > kByteLimit) {
    add_limit(c, "BYTE_LIMIT");
    return Status::Ok();
  }
  // At most one byte more than the status tells is asked for; any other count than the status's is a change.
  auto bytes = fs::read_all_at(handle, static_cast<std::size_t>(status.bytes));
  if (!bytes || bytes->size() != status.bytes) return walk_fail("SOURCE_CHANGED");
  if (c.file_read) c.file_read(entry);
  auto after = fs::identity_of(handle);
  if (!after || !same_state(*after, status)) return walk_fail("SOURCE_CHANGED");
  ++c.files_read;
  c.bytes_read += bytes->size();
  if (!norvi::text::valid_utf8(*bytes)) {
    ++c.skipped;
    return Status::Ok();
  }
  auto ref = record_ref_of(entry, root);
  if (!ref) return walk_fail("SOURCE_CHANGED");
  if (ref->size() > kRecordRefLimit || !storable_ref(*ref)) {
    ++c.skipped;
    return Status::Ok();
  }
  const std::string digest = norvi::crypto::sha256_hex(*bytes);
  const std::string& source_id = source.at("id").get_ref<const std::string&>();
  const CollectorMark before = mark(c);
  auto parser = import_records(c, *bytes, *format, source_id, digest, *ref);
  if (!parser) {
    roll_back(c, before);
    ++c.skipped;
    return Status::Ok();
  }
  source["observations"].push_back(
      Json{{"observed_at", c.observed_at}, {"parser", *parser}, {"record_ref", *ref}, {"sha256", digest}});
  return Status::Ok();
}

Status walk_folder(int handle, const std::string& entry, const std::string& root, std::uint64_t depth, Json& source,
                   ProfileCollector& c) {
  std::vector<std::string> names;
  bool full = false;
  fs::FsStatus listed = fs::list_directory(handle, [&](std::string_view name) -> fs::FsStatus {
    if (name == "." || name == "..") return fs::FsStatus::Ok();
    if (names.size() >= kEntryLimit) {
      full = true;
      return fs::FsFailure{fs::FsError::kTooLarge, 0, -1};
    }
    names.emplace_back(name);
    return fs::FsStatus::Ok();
  });
  if (full) {
    add_limit(c, "ENTRY_LIMIT");
  } else if (!listed.ok()) {
    return walk_fail("SOURCE_CHANGED");
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (c.entries >= kEntryLimit) {
      add_limit(c, "ENTRY_LIMIT");
      break;
    }
    if (c.files_read >= kFileLimit) {
      add_limit(c, "FILE_LIMIT");
      break;
    }
    if (c.time_up()) {
      add_limit(c, "TIME_LIMIT");
      break;
    }
    const std::string_view text = norvi::text::valid_utf8(name) ? std::string_view(name) : std::string_view();
    if (is_private_name(text) || refuse_credential_text(text)) {
      ++c.skipped;
      continue;
    }
    auto opened = open_entry_status(handle, name);
    if (!opened.ok()) {
      ++c.skipped;
      continue;
    }
    // The status custody read on opening is the identity kept for the checks after the walk.
    const fs::FileIdentity kept = opened->status;
    const std::string child = entry + (entry.empty() || entry.back() == '/' ? "" : "/") + name;
    if (Status s = walk_known(std::move(opened->fd), kept, child, root, depth + 1, source, c); !s.ok()) return s;
    auto again = open_entry_status(handle, name);
    if (!again.ok() || !same_state(again->status, kept)) return walk_fail("SOURCE_CHANGED");
  }
  return Status::Ok();
}

}  // namespace

std::optional<std::string> supported_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext = ascii_lowered(name.substr(dot + 1));
  if (ext == "md" || ext == "txt" || ext == "csv" || ext == "ics" || ext == "json") return ext;
  return std::nullopt;
}

bool is_private_name(std::string_view name) {
  auto lowered = norvi::text::to_lower_per_code_point(name);
  const std::string low = lowered ? *lowered : ascii_lowered(name);
  if (!low.empty() && low.front() == '.') return true;
  for (const char* word : kReservedWords) {
    const std::string_view w(word);
    if (low == w || (low.size() > w.size() && low.compare(0, w.size(), w) == 0 && low[w.size()] == '.')) return true;
  }
  for (const char* tail : kPrivateEndings) {
    if (ends_with(low, tail)) return true;
  }
  return false;
}

Result<fs::UniqueFd> open_source(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > kPathLimit) return walk_fail("PATH_INVALID");
  auto names = components(path);
  if (!names) return walk_fail("PATH_INVALID");
  // First pass, before anything is opened: plain UTF-8 names, none private, none with a credential marker.
  for (std::string_view name : *names) {
    if (!norvi::text::valid_utf8(name)) return walk_fail("PATH_INVALID");
    if (is_private_name(name) || refuse_credential_text(name)) return walk_fail("PRIVATE_SOURCE_REFUSED");
  }
  auto root = fs::open_dir_chain("/", fs::DotPolicy::kSkip);
  if (!root) return walk_fail("SOURCE_UNAVAILABLE");
  fs::UniqueFd held = std::move(root->fd);
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string name((*names)[i]);
    if (name.find('\0') != std::string::npos) return walk_fail("PATH_INVALID");
    const bool last = i + 1 == names->size();
    // Every name above the last is a folder; the last is opened only when it is a folder or a regular file.
    if (last) {
      if (Status judged = judge_last_name(held.get(), name); !judged.ok()) return judged;
    }
    auto next = open_name(held.get(), name, !last);
    if (!next) return unopened(held.get(), name, next.failure());
    held = std::move(*next);
  }
  auto id = fs::identity_of(held.get());
  if (!id) return walk_fail("SOURCE_UNAVAILABLE");
  if (!custody_allows(*id)) return walk_fail("UNSAFE_SOURCE");
  return held;
}

Result<fs::UniqueFd> open_entry(int folder, const std::string& name) {
  auto opened = open_entry_status(folder, name);
  if (!opened.ok()) return opened.status();
  return std::move(opened->fd);
}

Json source_binding(const fs::FileIdentity& id) {
  return Json{{"dev", id.device}, {"ino", id.inode}, {"uid", static_cast<std::uint64_t>(id.owner_uid)}};
}

Result<Json> read_source(std::string_view path) {
  auto opened = open_source(path);
  if (!opened.ok()) return opened.status();
  auto id = fs::identity_of(opened->get());
  if (!id) return walk_fail("SOURCE_UNAVAILABLE");
  auto names = components(path);
  const std::string_view last = names && !names->empty() ? names->back() : std::string_view();
  if (id->is_regular() && !supported_extension(last)) return walk_fail("FORMAT_UNSUPPORTED");
  if (last.empty() || !norvi::text::valid_utf8(last)) return walk_fail("PATH_INVALID");
  std::string label;
  std::size_t count = 0;
  for (std::size_t i = 0; i < last.size();) {
    const auto c = norvi::text::decode_at(last, i);
    if (norvi::text::is_control(c.value)) return walk_fail("PATH_INVALID");
    if (count < kLabelLimit) label.append(last.substr(i, c.length));
    ++count;
    i += c.length;
  }
  Json binding = source_binding(*id);
  const std::string p(path);
  const std::string source_id = tarve_client::routing_wire::json_digest(Json::array({kSourceTag, p, binding}));
  return Json{{"binding", std::move(binding)},
              {"enabled", true},
              {"id", source_id},
              {"kind", id->is_directory() ? "directory" : "file"},
              {"label", label},
              {"observations", Json::array()},
              {"path", p}};
}

Status refresh_source(Json& source, ProfileCollector& c) {
  const std::string path = source.at("path").get<std::string>();
  auto opened = open_source(path);
  if (!opened.ok()) return walk_fail("SOURCE_CHANGED");
  auto before = fs::identity_of(opened->get());
  if (!before || !norvi::strict_equal(source_binding(*before), source.at("binding"))) return walk_fail("SOURCE_CHANGED");
  if (Status s = walk_source(std::move(*opened), path, path, 0, source, c); !s.ok()) return s;
  auto again = open_source(path);
  if (!again.ok()) return walk_fail("SOURCE_CHANGED");
  auto after = fs::identity_of(again->get());
  if (!after || !same_state(*after, *before)) return walk_fail("SOURCE_CHANGED");
  return Status::Ok();
}

Status walk_source(fs::UniqueFd handle, const std::string& entry, const std::string& root, std::uint64_t depth,
                   Json& source, ProfileCollector& c) {
  auto status = fs::identity_of(handle.get());
  if (!status) return walk_fail("SOURCE_CHANGED");
  return walk_known(std::move(handle), *status, entry, root, depth, source, c);
}

namespace {

// The walk of one entry whose status was read when it was opened.
Status walk_known(fs::UniqueFd handle, const fs::FileIdentity& status, const std::string& entry,
                  const std::string& root, std::uint64_t depth, Json& source, ProfileCollector& c) {
  if (c.entry_visited) c.entry_visited(entry);
  if (c.time_up()) {
    add_limit(c, "TIME_LIMIT");
    return Status::Ok();
  }
  if (++c.entries > kEntryLimit) {
    add_limit(c, "ENTRY_LIMIT");
    return Status::Ok();
  }
  if (depth > kDepthLimit) {
    add_limit(c, "DEPTH_LIMIT");
    return Status::Ok();
  }
  if (status.is_directory()) {
    if (Status s = walk_folder(handle.get(), entry, root, depth, source, c); !s.ok()) return s;
    // Also when a limit stopped the loop: the folder must still be the one listed.
    auto now = fs::identity_of(handle.get());
    if (!now || !same_state(*now, status)) return walk_fail("SOURCE_CHANGED");
    return Status::Ok();
  }
  if (!status.is_regular()) return walk_fail("SOURCE_CHANGED");
  return walk_file(handle.get(), status, entry, root, source, c);
}

}  // namespace

}  // namespace local_profile
