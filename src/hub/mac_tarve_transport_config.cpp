// The transport configuration: the folder path, the guarded read of "mac-tarve-transport-v1.json", the strict
// record with its field rules, its binding and the unchanged test.
//
// The read never follows a link: the folder path is looked at component by component before and after the read,
// the folder and the file are opened without following a final link, and the file is read once (at most 4,097
// bytes) between two looks that must agree on size, mode, owner, link count and modification time, while the
// folder path and the file name must still name what was opened. Both descriptors close on every path.
#include <fcntl.h>

#include <array>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "hub/mac_tarve_transport.hpp"
#include "platform/crypto.hpp"
#include "platform/environment.hpp"
#include "platform/fd_io.hpp"
#include "platform/network_probe.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"
#include "twin_local/twin_local.hpp"

namespace mac_tarve_transport {
namespace {

namespace fs = norvi::fs;
using norvi::Json;
using norvi::Status;

Status unsafe() { return Status::Error(kConfigUnsafe); }
Status invalid() { return Status::Error(kConfigInvalid); }

std::string join(std::string base, std::string_view name) {
  if (!base.empty() && base.back() != '/') base += '/';
  base += name;
  return base;
}

bool has_dot_dot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool each_of(std::string_view text, std::string_view extra) {
  for (char c : text) {
    if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool private_ipv4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

const std::array<const char*, 6> kKeys = {"schema",   "tarve_id", "tarve_pubkey_b64",
                                          "ssh_host", "ssh_user", "ssh_port"};

}  // namespace

Status Config::validate() const {
  auto key = norvi::crypto::base64_decode(tarve_pubkey_b64);
  if (!key.ok() || key->size() != 32) return invalid();
  auto host = norvi::net::parse_ipv4(ssh_host);
  if (!host || !private_ipv4(*host)) return invalid();
  if (schema != kSchema) return invalid();
  if (ssh_port == 0) return invalid();
  if (ssh_user.empty() || ssh_user.size() > 64 || !ascii_alnum(ssh_user.front()) || !each_of(ssh_user, "-._")) {
    return invalid();
  }
  if (tarve_id.empty() || tarve_id.size() > 128 || !each_of(tarve_id, "-.:_")) return invalid();
  return Status::Ok();
}

norvi::Result<std::string> config_path_from(const std::optional<std::string>& xdg_config_home,
                                            const std::optional<std::string>& home, std::string_view channel) {
  // A refusal names the variable the folder comes from, so that a stop at start-up can tell which one to set.
  const bool from_xdg = xdg_config_home && !xdg_config_home->empty();
  const Status refused =
      Status::Error(kConfigPathRefused).with_entry(norvi::EntryAtFault{from_xdg ? "XDG_CONFIG_HOME" : "HOME", twin_local::kEntryVariable});
  std::string base;
  if (from_xdg) {
    base = *xdg_config_home;
  } else {
    if (!home) return refused;
    base = join(*home, ".config");
  }
  if (base.empty() || base.front() != '/' || base.find('\0') != std::string::npos) return refused;
  if (has_dot_dot(base)) return refused;
  if (channel != "free" && channel != "lite") return refused;
  return join(join(base, "velko-norvi/native-tarve"), channel);
}

norvi::Result<std::string> config_path(std::string_view channel) {
  return config_path_from(norvi::env_value("XDG_CONFIG_HOME"), norvi::env_value("HOME"), channel);
}

norvi::Result<Config> parse_config(std::string_view bytes) {
  if (!norvi::text::valid_utf8(bytes)) return invalid();
  auto parsed = norvi::parse_strict(bytes, norvi::StrictOptions{.refuse_bom = true});
  if (!parsed.ok() || !parsed->is_object() || parsed->size() != kKeys.size()) return invalid();
  const Json& j = *parsed;
  for (const char* key : kKeys) {
    auto it = j.find(key);
    if (it == j.end()) return invalid();
    if (std::string_view(key) == "ssh_port" ? !it->is_number_integer() : !it->is_string()) return invalid();
  }
  const Json& port = j["ssh_port"];
  const std::uint64_t value = port.is_number_unsigned() ? port.get<std::uint64_t>()
                              : port.get<std::int64_t>() < 0 ? UINT64_MAX
                                                              : static_cast<std::uint64_t>(port.get<std::int64_t>());
  if (value > 65535) return invalid();
  Config c;
  c.schema = j["schema"].get<std::string>();
  c.tarve_id = j["tarve_id"].get<std::string>();
  c.tarve_pubkey_b64 = j["tarve_pubkey_b64"].get<std::string>();
  c.ssh_host = j["ssh_host"].get<std::string>();
  c.ssh_user = j["ssh_user"].get<std::string>();
  c.ssh_port = static_cast<std::uint16_t>(value);
  return c;
}

norvi::Result<std::optional<Config>> read_config(const std::string& folder) {
  // Numbered below: the steps of reading the hub port's configuration file.
  using Absent = std::optional<Config>;
  // 1-2. An absolute path without "..", and no link anywhere along it.
  if (folder.empty() || folder.front() != '/' || has_dot_dot(folder)) return unsafe();
  if (!fs::check_path_has_no_links(folder).ok()) return unsafe();
  // 3-4. The folder, opened without following a final link: ours, exactly 0700.
  auto dir = fs::open_dir_at(AT_FDCWD, folder);
  if (!dir) return dir.kind() == fs::FsError::kNotFound ? norvi::Result<Absent>(Absent()) : unsafe();
  auto dir_id = fs::identity_of(dir->get());
  if (!dir_id || !dir_id->is_directory() || dir_id->owner_uid != fs::effective_uid() ||
      (dir_id->mode & 07777) != 0700) {
    return unsafe();
  }
  // 5-6. The file: regular, the folder owner's, exactly 0600, one link, at most 4,096 bytes.
  auto file = fs::open_file_at(dir->get(), kConfigFileName);
  if (!file) return file.kind() == fs::FsError::kNotFound ? norvi::Result<Absent>(Absent()) : unsafe();
  auto first = fs::identity_of(file->get());
  if (!first || !first->is_regular() || first->owner_uid != dir_id->owner_uid || (first->mode & 07777) != 0600 ||
      first->links != 1 || first->bytes > kMaxConfigBytes) {
    return unsafe();
  }
  // 7. One read of at most 4,097 bytes: a 4,097th byte means the file grew.
  std::string bytes(kMaxConfigBytes + 1, '\0');
  auto got = norvi::read_some(file->get(), bytes.data(), bytes.size());
  if (!got.ok()) return unsafe();
  bytes.resize(*got);
  // 8. The file's status again, and the path's links again.
  auto second = fs::identity_of(file->get());
  if (!second) return unsafe();
  if (!fs::check_path_has_no_links(folder).ok()) return unsafe();
  // 9. Nothing moved between the two looks.
  auto folder_now = fs::identity_at(AT_FDCWD, folder);
  if (!folder_now || !folder_now->has_value()) return unsafe();
  const fs::FileIdentity& f = **folder_now;
  if (f.is_symlink() || f.owner_uid != dir_id->owner_uid || f.mode != dir_id->mode || !f.same_file(*dir_id)) {
    return unsafe();
  }
  if (second->bytes != first->bytes || bytes.size() > kMaxConfigBytes || bytes.size() != first->bytes || second->mode != first->mode ||
      second->links != 1 || second->owner_uid != dir_id->owner_uid || second->modified != first->modified ||
      second->modified_ns != first->modified_ns) {
    return unsafe();
  }
  auto named = fs::identity_at(dir->get(), kConfigFileName);
  if (!named || !named->has_value() || !(*named)->same_file(*first)) return unsafe();
  // 10-11. The record and its field rules.
  auto config = parse_config(bytes);
  if (!config.ok()) return config.status();
  if (Status valid = config->validate(); !valid.ok()) return valid;
  return Absent(std::move(*config));
}

std::string config_binding(const Config& c) {
  return tarve_client::routing_wire::json_digest(Json{{"schema", c.schema},
                                                      {"tarve_id", c.tarve_id},
                                                      {"tarve_pubkey_b64", c.tarve_pubkey_b64},
                                                      {"ssh_host", c.ssh_host},
                                                      {"ssh_user", c.ssh_user},
                                                      {"ssh_port", c.ssh_port}});
}

bool config_unchanged(const std::string& folder, const Config& config) {
  auto now = read_config(folder);
  return now.ok() && now->has_value() && **now == config;
}

}  // namespace mac_tarve_transport
