#include "twin_local/twin_local.hpp"

#include <optional>

#include "platform/crypto.hpp"
#include "platform/environment.hpp"
#include "platform/private_files.hpp"
#include "twin_local/canonical_records_roots.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_journal.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;

norvi::Status code(const char* c) { return norvi::Status::Error(c); }

// Path joining: one separator between the parts; an empty base gives the part alone.
std::string join(std::string base, std::string_view part) {
  if (base.empty()) return std::string(part);
  if (base.back() != '/') base += '/';
  base.append(part);
  return base;
}

// A home from its variable when set and not empty, else the default under HOME; `named` is the variable it came
// from.
std::string home_dir(const char* variable, const std::string& home, std::string_view fallback, const char** named) {
  std::optional<std::string> value = norvi::env_value(variable);
  *named = "HOME";
  if (value && !value->empty()) {
    *named = variable;
    return *value;
  }
  return join(home, fallback);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

norvi::Status require_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return code(kAbsolutePathRequired);
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (path.substr(pos, next - pos) == "..") return code(kAbsolutePathRequired);
    pos = next + 1;
  }
  return norvi::Status::Ok();
}

norvi::Result<TwinLayout> resolve_layout(std::string data_root) {
  std::optional<std::string> home = norvi::env_value("HOME");
  if (!home) return code(kHomeRequired);
  const char* data_from = nullptr;
  const char* state_from = nullptr;
  const char* cache_from = nullptr;
  const std::string data_home = home_dir("XDG_DATA_HOME", *home, ".local/share", &data_from);
  const std::string state_home = home_dir("XDG_STATE_HOME", *home, ".local/state", &state_from);
  const std::string cache_home = home_dir("XDG_CACHE_HOME", *home, ".cache", &cache_from);
  // A refusal names the variable the path came from (the data root lies under the data home), so that a stop at
  // start-up can tell the owner which one to set; the code stays the whole error.
  const std::pair<std::string_view, const char*> homes[] = {
      {data_root, data_from}, {data_home, data_from}, {state_home, state_from}, {cache_home, cache_from}};
  for (const auto& [p, variable] : homes) {
    if (norvi::Status s = require_absolute_path(p); !s.ok()) {
      return s.with_entry(norvi::EntryAtFault{variable, kEntryVariable});
    }
  }
  TwinLayout layout;
  layout.data_root = std::move(data_root);
  layout.state_dir = join(join(state_home, "velko-norvi"), "lite");
  layout.cache_dir = join(join(cache_home, "velko-norvi"), "lite");
  layout.logs_dir = join(layout.state_dir, "logs");
  layout.route_receipts_dir = join(layout.state_dir, kRouteReceiptsName);
  layout.experiments_dir = join(layout.state_dir, "experiments");
  layout.shared_dir = join(join(data_home, "velko-norvi"), "shared");
  layout.records_root = canonical_records_roots::lite_records_root(data_home);
  return layout;
}

norvi::Status ensure_private_directory(const std::string& path) {
  if (norvi::Status s = require_absolute_path(path); !s.ok()) return s;
  // One link-free walk from "/": a link on the way is refused before anything is made below it; a missing
  // component is made with mode 0700 (one made meanwhile by another process is accepted). Search permission
  // is all the walk needs, so a 0300 or 0711 directory on the way is walked like the system would.
  fs::WalkOptions walk;
  walk.create_missing = true;
  walk.dots = fs::DotPolicy::kSkip;
  walk.search_only = true;
  // A refusal names the folder, so that a stop at start-up can tell the owner which one and what mends it.
  const auto refused = [&path](const char* c) { return code(c).about(path, norvi::RefusedPath::Form::kFolder); };
  auto chain = fs::DirChain::open(path, walk);
  if (!chain) {
    const fs::FsFailure& f = chain.failure();
    auto names = fs::split_absolute(path, fs::DotPolicy::kSkip);
    if (!names) return code(kAbsolutePathRequired);
    const std::size_t depth = names->size();
    switch (f.kind) {
      case fs::FsError::kSymlink:
        return refused(kSymlinkDirectoryRefused);
      case fs::FsError::kNotDirectory:
        // Something other than a directory at the path itself; on the way it blocks creation.
        return refused(f.index == static_cast<int>(depth) ? kDirectoryRequired : kDirectoryCreateFailed);
      case fs::FsError::kNotFound:
        return refused(kDirectoryRequired);
      case fs::FsError::kNoSpace:
        return refused(kDirectoryCreateFailed).with_no_room(refused_room(f, path));
      default:
        return refused(kDirectoryCreateFailed);
    }
  }
  auto id = chain->final_identity();
  if (!id) return refused(kDirectoryRequired);
  fs::FsStatus rule = fs::check_private_directory(*id, fs::DirRule::kNoGroupOther);
  if (!rule.ok()) {
    return refused(rule.kind() == fs::FsError::kNotDirectory ? kDirectoryRequired : kPrivateDirectoryRequired);
  }
  return norvi::Status::Ok();
}

norvi::Status ensure_parent_directory(const std::string& file_path) {
  std::string_view p = file_path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return norvi::Status::Ok();
  if (slash == 0) return ensure_private_directory("/");
  return ensure_private_directory(std::string(p.substr(0, slash)));
}

norvi::Status create_layout_directories(const TwinLayout& layout) {
  for (const std::string* dir : {&layout.state_dir, &layout.cache_dir, &layout.logs_dir, &layout.route_receipts_dir,
                                 &layout.experiments_dir, &layout.shared_dir}) {
    if (norvi::Status s = ensure_private_directory(*dir); !s.ok()) return s;
  }
  return norvi::Status::Ok();
}

std::string sha256_hex(std::string_view bytes) { return norvi::crypto::sha256_hex(bytes); }

norvi::Json TarveAuthorityPin::to_json() const {
  norvi::Json doc = norvi::Json::object();
  doc["fingerprint"] = fingerprint;
  doc["schema"] = schema;
  doc["tarve_id"] = tarve_id;
  doc["url"] = url;
  return doc;
}

namespace {

constexpr std::uint64_t kPinMaxBytes = 4096;

// Creates the pin. A pin that was created but not wholly written and synced is removed again (while its name
// still holds the file made here), so a failed write cannot block every later start with an unreadable pin.
norvi::Status create_pin(int dir_fd, const norvi::Json& expected) {
  auto fd = fs::create_exclusive_at(dir_fd, kAuthorityPinName, 0600, fs::OpenAccess::kWrite);
  if (!fd) return code(kAuthorityPinCreateFailed);
  auto made = fs::identity_of(fd->get());
  if (!made) {
    fs::unlink_at(dir_fd, kAuthorityPinName);  // created exclusively a moment ago: certainly ours
    return code(kAuthorityPinSaveFailed);
  }
  const fs::DevIno made_id{made->device, made->inode};
  auto mend = [&](const char* c) {
    fd->reset();
    fs::unlink_if_same(dir_fd, kAuthorityPinName, made_id);
    fs::sync_fd(dir_fd);
    return code(c);
  };
  auto text = norvi::dump_compact_checked(expected);
  if (!text.ok()) return mend(kAuthorityPinEncodingFailed);
  if (!fs::write_all(fd->get(), *text).ok()) return mend(kAuthorityPinSaveFailed);
  if (!fs::sync_fd(fd->get()).ok()) return mend(kAuthorityPinSaveFailed);
  if (!fs::sync_fd(dir_fd).ok()) return mend(kAuthorityPinSaveFailed);
  return norvi::Status::Ok();
}

norvi::Status confirm_pin(int dir_fd, const fs::FileIdentity& by_name, const norvi::Json& expected) {
  if (!fs::check_private_record(by_name, fs::RecordRule::kNoGroupOther).ok() || by_name.bytes > kPinMaxBytes) {
    return code(kAuthorityPinUnsafe);
  }
  auto fd = fs::open_file_at(dir_fd, kAuthorityPinName, fs::OpenAccess::kRead);
  if (!fd) return code(kAuthorityPinUnsafe);
  auto opened = fs::identity_of(fd->get());
  if (!opened) return code(kAuthorityPinUnsafe);
  if (!opened->same_file(by_name) || opened->bytes != by_name.bytes) return code(kAuthorityPinChanged);
  auto bytes = fs::read_to_end(fd->get(), kPinMaxBytes);
  if (!bytes) {
    return code(bytes.kind() == fs::FsError::kTooLarge ? kAuthorityPinChanged : kAuthorityPinUnsafe);
  }
  auto parsed = norvi::parse_strict(*bytes);
  if (!parsed.ok()) return code(kAuthorityPinInvalid);
  if (!norvi::strict_equal(*parsed, expected)) return code(kSharedAuthorityMismatch);
  return norvi::Status::Ok();
}

}  // namespace

norvi::Status pin_shared_authority(const std::string& shared_dir, std::string_view url, std::string_view tarve_id,
                                   std::string_view fingerprint) {
  if (url != kLocalTarveUrl) return code(kLocalTarveRequired);
  bool fingerprint_ok = fingerprint.size() == 64;
  for (char c : fingerprint) fingerprint_ok = fingerprint_ok && is_hex_digit(c);
  if (tarve_id.empty() || tarve_id.size() > 256 || !fingerprint_ok) return code(kTarveIdentityRequired);
  if (norvi::Status s = ensure_private_directory(shared_dir); !s.ok()) return s;

  // The shared folder itself is the lock of both channels' pin operations; closing it releases the lock.
  auto dir = fs::DirChain::open(shared_dir, fs::WalkOptions{.create_missing = false,
                                                            .dots = fs::DotPolicy::kSkip,
                                                            .search_only = true,
                                                            .readable_final = true,
                                                            .nonblock = false});
  if (!dir) return code(kAuthorityLockFailed).about(shared_dir, norvi::RefusedPath::Form::kFolder);
  if (!fs::lock_blocking(dir->fd()).ok()) return code(kAuthorityLockFailed);

  TarveAuthorityPin pin;
  pin.fingerprint = std::string(fingerprint);
  pin.tarve_id = std::string(tarve_id);
  const norvi::Json expected = pin.to_json();

  auto by_name = fs::identity_at(dir->fd(), kAuthorityPinName);
  norvi::Status result;
  if (!by_name) {
    result = code(kAuthorityPinUnsafe);
  } else if (!by_name->has_value()) {
    result = create_pin(dir->fd(), expected);
  } else {
    result = confirm_pin(dir->fd(), **by_name, expected);
  }
  fs::unlock(dir->fd());
  // A refused pin names its file, for a stop at start-up to tell the owner.
  return result.about(join(shared_dir, kAuthorityPinName), norvi::RefusedPath::Form::kJsonRecord);
}

norvi::Json ChannelDescriptor::to_json() const {
  norvi::Json doc = norvi::Json::object();
  doc["app_id"] = app_id;
  doc["authority_writer"] = authority_writer;
  doc["channel"] = channel;
  doc["jev_cloud_enabled"] = jev_cloud_enabled;
  doc["jev_default_mode"] = jev_default_mode;
  doc["starts_authority_service"] = starts_authority_service;
  return doc;
}

norvi::Json channel_descriptor(bool lite) {
  ChannelDescriptor d;
  d.channel = lite ? "lite" : "free";
  d.app_id = lite ? velko_norvi::channel_ids::kLiteAppId : velko_norvi::channel_ids::kFreeAppId;
  return d.to_json();
}

}  // namespace twin_local
