#include <fcntl.h>

#include "migration/channel_migration.hpp"
#include "platform/private_files.hpp"
#include "twin_local/twin_local_journal.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ".mig-" + a name of at least one byte + "-" + digits + "-" + digits.
bool temporary_name(std::string_view name) {
  const std::string_view prefix = kTempPrefix;
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  const std::size_t counter = rest.rfind('-');
  if (counter == std::string_view::npos || !digits(rest.substr(counter + 1))) return false;
  rest = rest.substr(0, counter);
  const std::size_t pid = rest.rfind('-');
  return pid != std::string_view::npos && pid > 0 && digits(rest.substr(pid + 1));
}

}  // namespace

void remove_migration_temporaries(const std::string& directory) {
  auto dir = fs::open_dir_chain(directory, fs::DotPolicy::kRefuse);
  if (!dir) return;
  std::vector<std::string> names;
  (void)fs::list_directory(dir->fd.get(), [&](std::string_view name) {
    if (temporary_name(name)) names.emplace_back(name);
    return fs::FsStatus();
  });
  bool removed = false;
  for (const std::string& name : names) {
    auto id = fs::identity_at(dir->fd.get(), name);
    if (!id || !id->has_value()) continue;
    if (!fs::check_private_record(**id, fs::RecordRule::kExact0600).ok()) continue;
    fs::unlink_if_same(dir->fd.get(), name, fs::DevIno{(*id)->device, (*id)->inode});
    removed = true;
  }
  if (removed) (void)fs::sync_fd(dir->fd.get());
}

}  // namespace twin_local
