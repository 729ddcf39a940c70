#include "twin_local/twin_local_journal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;

norvi::Status journal_code(const char* c) { return norvi::Status::Error(c); }

std::atomic<std::uint64_t> g_migration_counter{0};

std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view piece = path.substr(pos, next - pos);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    pos = next + 1;
  }
  return out;
}

}  // namespace

std::uint64_t next_migration_counter() { return g_migration_counter.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string migration_temp_name(std::string_view name) {
  const std::string tail = "-" + std::to_string(fs::process_id()) + "-" + std::to_string(next_migration_counter());
  const std::string prefix = kTempPrefix;
  std::string shown = norvi::text::utf8_lossy(name);
  // A name too long to stand in a temporary name of its own (a 255-byte name, or one whose bytes outside UTF-8
  // widen) stands there by its digest instead.
  if (prefix.size() + shown.size() + tail.size() > kNameMax) shown = norvi::crypto::sha256_hex(name);
  return prefix + shown + tail;
}

namespace {

bool decimal_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<MigrationTempName> parse_migration_temp_name(std::string_view name) {
  const std::string_view prefix = kTempPrefix;
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const std::size_t counter = rest.rfind('-');
  if (counter == std::string_view::npos || !decimal_digits(rest.substr(counter + 1))) return std::nullopt;
  rest = rest.substr(0, counter);
  const std::size_t pid = rest.rfind('-');
  if (pid == std::string_view::npos || pid == 0 || !decimal_digits(rest.substr(pid + 1))) return std::nullopt;
  MigrationTempName parts{rest.substr(0, pid), std::nullopt};
  std::uint64_t value = 0;
  const std::string_view digits = rest.substr(pid + 1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc() && end == digits.data() + digits.size()) parts.pid = value;
  return parts;
}

std::vector<std::string> migration_temp_stems(std::string_view name) {
  return {norvi::text::utf8_lossy(name), norvi::crypto::sha256_hex(name)};
}

bool corrupt_copy_shape(std::string_view name) {
  const std::string_view prefix = kCorruptCopyPrefix;
  if (name.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  return dash != std::string_view::npos && decimal_digits(rest.substr(0, dash)) &&
         decimal_digits(rest.substr(dash + 1));
}

std::string corrupt_copy_name() {
  const std::uint64_t seconds = unix_seconds_now();
  return kCorruptCopyPrefix + std::to_string(seconds) + "-" + std::to_string(next_migration_counter());
}

std::optional<SplitPath> split_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return SplitPath{parent.empty() ? std::string("/") : std::string(parent), std::string(name)};
}

bool same_path(std::string_view a, std::string_view b) {
  const bool a_absolute = !a.empty() && a.front() == '/';
  const bool b_absolute = !b.empty() && b.front() == '/';
  return a_absolute == b_absolute && pieces(a) == pieces(b);
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

fs::FsStatus sync_directory(fs::UniqueFd directory) { return fs::sync_fd(directory.get()); }

norvi::NoRoom refused_room(const fs::FsFailure& failure, const std::string& folder) {
  norvi::NoRoom room;
  room.quota = failure.os_error == EDQUOT;
  room.folder = folder;
  return room;
}

norvi::Status save_failed(const fs::FsFailure& failure, const std::string& folder) {
  // The folder is named, for a stop at start-up to tell where the write failed.
  const norvi::Status failed =
      journal_code(kMigrationSaveFailed).about(folder, norvi::RefusedPath::Form::kFolder);
  return failure.kind == fs::FsError::kNoSpace ? failed.with_no_room(refused_room(failure, folder)) : failed;
}

namespace {

// An open the system refused: for now (no descriptor or memory left, a failing disk), or of a file that is as it
// must be, the owner's alone, or of none at all in the folder the lease holds open, is no fault of the file's;
// anything else is. Whatever stands there that is no file at all (a socket, which refuses every open) is no record
// that cannot be read, but something in a record's place, whatever the system answered.
const char* refused_open_code(fs::FsError kind, int root, const std::string& name) {
  auto there = fs::identity_at(root, name);
  if (there && there->has_value() && !(*there)->is_regular()) return kMigrationJournalUnsafe;
  if (kind == fs::FsError::kIo) return kMigrationJournalUnreadable;
  if (kind == fs::FsError::kDenied) {
    if (there && (!there->has_value() || fs::check_private_record(**there, fs::RecordRule::kExact0600).ok())) {
      return kMigrationJournalUnreadable;
    }
  }
  return kMigrationJournalUnsafe;
}

// One journal file by name relative to the open root `root`, checked between `verify` calls (the lease's, or none).
norvi::Result<std::optional<std::string>> read_journal_at(int root, const std::string& name,
                                                          const std::function<norvi::Status()>& verify) {
  if (norvi::Status s = verify(); !s.ok()) return s;
  if (!fs::check_name(name).ok()) return journal_code(kMigrationJournalUnsafe);
  // O_NONBLOCK: a FIFO under a journal name is refused at once instead of waiting for a writer.
  auto opened = fs::open_file_at(root, name, fs::OpenAccess::kRead);
  if (!opened) {
    if (opened.kind() != fs::FsError::kNotFound) return journal_code(refused_open_code(opened.kind(), root, name));
    if (norvi::Status s = verify(); !s.ok()) return s;
    return std::optional<std::string>();
  }
  auto first = fs::identity_of(opened->get());
  if (!first || !fs::check_private_record(*first, fs::RecordRule::kExact0600).ok()) {
    return journal_code(kMigrationJournalUnsafe);
  }
  // The owner's alone, as it must be, but more than the journal reads: told as what it is.
  if (first->bytes > kJournalMaxBytes) return journal_code(kMigrationJournalTooLarge);
  auto bytes = fs::read_to_end(opened->get(), kJournalMaxBytes);
  if (!bytes && bytes.kind() == fs::FsError::kIo) return journal_code(kMigrationJournalUnreadable);
  if (!bytes || bytes->size() != first->bytes) return journal_code(kMigrationJournalUnsafe);
  auto after = fs::identity_of(opened->get());
  if (!after || !(*after == *first)) return journal_code(kMigrationJournalUnsafe);
  auto again = fs::open_file_at(root, name, fs::OpenAccess::kRead);
  if (!again) {
    return journal_code(again.kind() == fs::FsError::kNotFound ? kMigrationJournalUnsafe
                                                               : refused_open_code(again.kind(), root, name));
  }
  auto named = fs::identity_of(again->get());
  if (!named || !(*named == *first)) return journal_code(kMigrationJournalUnsafe);
  if (norvi::Status s = verify(); !s.ok()) return s;
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

norvi::Result<std::optional<std::string>> read_journal_file(const MigrationLease& lease, const std::string& name) {
  auto read = read_journal_at(lease.root_descriptor.get(), name, [&] { return verify_migration_lease(lease); });
  // A refused journal file names itself, for a stop at start-up to tell the owner; each holds a JSON document.
  if (!read.ok()) {
    return read.status().about(join_path(lease.data_root, name), norvi::RefusedPath::Form::kJsonRecord);
  }
  return read;
}

norvi::Result<std::optional<std::string>> read_journal_unleased(const std::string& data_root,
                                                                const std::string& name) {
  auto root = open_path_chain(data_root);
  if (!root) return root.status();
  return read_journal_at(root->fd.get(), name, [] { return norvi::Status::Ok(); });
}

norvi::Status create_journal_file(const MigrationLease& lease, const std::string& path, std::string_view bytes) {
  if (norvi::Status s = verify_migration_lease(lease); !s.ok()) return s;
  auto split = split_path(path);
  if (!split || !same_path(split->parent, lease.data_root) || !fs::check_name(split->name).ok()) {
    return journal_code(kMigrationJournalUnsafe);
  }
  const int root = lease.root_descriptor.get();
  auto created = fs::create_exclusive_at(root, split->name, 0600, fs::OpenAccess::kWrite);
  if (!created) return journal_code(kMigrationJournalUnsafe);
  if (!fs::write_all(created->get(), bytes).ok() || !fs::sync_fd(created->get()).ok() || !fs::sync_fd(root).ok()) {
    return journal_code(kMigrationJournalUnsafe);
  }
  return verify_migration_lease(lease);
}

namespace {

// replace_file and publish_if_absent: true when written, false when `replace` is kIfAbsent and the name was taken
// by the time the temporary file was to be put in place.
norvi::Result<bool> publish_file(const std::string& path, std::string_view bytes, fs::Replace replace) {
  auto split = split_path(path);
  if (!split || !norvi::text::valid_utf8(split->name) || !fs::check_name(split->name).ok()) {
    return journal_code(kMigrationPath);
  }
  // The folder is opened without following links and everything after happens relative to it, so the
  // temporary file and the rename stay in the directory that was checked.
  auto dir = fs::open_dir_chain(split->parent, fs::DotPolicy::kSkip);
  if (!dir) return journal_code(kMigrationSaveFailed);
  fs::PublishOptions options;
  options.temp_name = migration_temp_name(split->name);
  options.replace = replace;
  options.sync_directory = true;
  fs::PublishStep failed = fs::PublishStep::kCreate;
  options.failed_step = &failed;
  auto published = fs::publish_at(dir->fd.get(), split->name, bytes, options);
  if (published) return true;
  if (replace == fs::Replace::kIfAbsent && failed == fs::PublishStep::kReplace &&
      published.kind() == fs::FsError::kExists) {
    return false;
  }
  return save_failed(published.failure(), split->parent);
}

}  // namespace

norvi::Status replace_file(const std::string& path, std::string_view bytes) {
  auto written = publish_file(path, bytes, fs::Replace::kOverwrite);
  return written ? norvi::Status::Ok() : written.status();
}

norvi::Result<bool> publish_if_absent(const std::string& path, std::string_view bytes) {
  return publish_file(path, bytes, fs::Replace::kIfAbsent);
}

}  // namespace twin_local
